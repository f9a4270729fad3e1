#!/usr/bin/env bash
# A long soak of the relay tunnel, not part of the test command: the agent's
# test build (reconnecting after 2 to 20 ms instead of 1 to 16 s) and the
# development relay dropping the tunnel after every few relay frames
# (--fault-drop-after N --fault-drop-limit 0), while a stream session echoes
# data through an "s:" bridge and a coding session runs one chunked prompt
# after another, until the agent has reconnected the given number of times.
#
# Reported (by the test RelaySoakTest.LongRunReport): the drops reached and
# the time taken, the agent's threads (/proc/PID/status), open descriptors
# (/proc/PID/fd) and resident memory before and after, its peak resident
# memory (VmHWM), and whether anything was lost or repeated (stream digests
# both ways, every chunk of every prompt once and in order, requests
# answered once).
#
# Usage: bench/relay_drop_soak.sh [build-dir] [drops] [drop-after-frames] [chunks-per-prompt] [write-pause-ms]
#                                 [reset-chat-every]
# (defaults: build 1000 40 300 4 0; the stream is written in 16 KiB pieces
# with the pause between them). The chat keeps the transcript of every
# prompt, so the agent's memory grows with the prompts run; reset-chat-every
# N resets the chat after every N prompts (0: never), which leaves the
# memory the drops themselves cost. A relay that drops the tunnel after very few
# frames closes it before the agent's replay gets through, and then nothing
# moves at all: keep drop-after well above the frames the stream sends in
# the time a reconnect takes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
drops="${2:-1000}"
drop_after="${3:-40}"
chunks="${4:-300}"
pause="${5:-4}"
reset_every="${6:-0}"

cmake --build "$build" --target relay_e2e_test wexlam-agent-test wexlam-devserver >/dev/null
WEXLAM_BIN_DIR="$(cd "$build" && pwd)" WEXLAM_SOURCE_DIR="$(pwd)" \
WEXLAM_SOAK_DROPS="$drops" WEXLAM_SOAK_DROP_AFTER="$drop_after" WEXLAM_SOAK_CHUNKS="$chunks" \
WEXLAM_SOAK_WRITE_PAUSE_MS="$pause" WEXLAM_SOAK_RESET_CHAT_EVERY="$reset_every" \
  "$build/tests/core/relay_e2e_test" --gtest_filter='RelaySoakTest.LongRunReport' </dev/null
