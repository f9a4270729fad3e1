#!/usr/bin/env bash
# The chat file's write cost while a long answer streams: one file write per
# chunk against coalesced writes, in one run on the same disk.
# Two runs: chunks as fast as they come, and chunks 1 ms apart (a tool
# producing text at a pace, where coalescing writes a few times a second).
# Usage: bench/chat_persist.sh [build-dir] [answer bytes] [chunk bytes] [directory]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
total="${2:-204800}"
chunk="${3:-64}"
dir="${4:-}"
cmake --build "$build" --target chat_persist_bench >/dev/null
if [[ -z "$dir" ]]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi
echo "answer ${total} bytes in ${chunk}-byte chunks, no pause:"
"$build/tests/services/chat/chat_persist_bench" "$total" "$chunk" "$dir" 0
echo "answer ${total} bytes in ${chunk}-byte chunks, 1 ms apart:"
"$build/tests/services/chat/chat_persist_bench" "$total" "$chunk" "$dir" 1000
