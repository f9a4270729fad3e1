#!/usr/bin/env bash
# Installs what the build needs, builds the agent in the local profile and
# the development server, starts the development server with a development
# user, logs the agent in and starts it on this directory (or the one given
# with -w) with a harness (claude unless --harness is given). Extra
# arguments go to `start`. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXLAM_BUILD_ENV=local </dev/null
cmake --build build --target wexlam-agent wexlam-devserver </dev/null

agent="$root/build/src/cmd/wexlam-agent"
devserver="$root/build/tools/devserver/wexlam-devserver"

# The development user lives in .devserver/ (its token in .devserver/token).
state="$root/.devserver"
if [ ! -s "$state/users.json" ] || [ ! -s "$state/token" ]; then
  mkdir -p -m 0700 "$state"
  (umask 077 && "$devserver" init-dev "$state" --force > "$state/token")
  echo "Created a development user; its token is in $state/token"
fi

"$devserver" --users "$state/users.json" >"$state/devserver.log" 2>&1 &
dev_pid=$!
trap 'kill "$dev_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$state/devserver.log" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$state/devserver.log" || { cat "$state/devserver.log"; exit 1; }

"$agent" login --token "$(cat "$state/token")" </dev/null

args=("$@")
has_harness=0
for a in "${args[@]}"; do [ "$a" = "--harness" ] && has_harness=1; done
if [ $has_harness -eq 0 ]; then
  args+=(--harness claude)
  # On a machine without Claude Code, the development stand-in answers in
  # its place so that the agent still comes up.
  if [ -z "${CLAUDE_PATH:-}" ] && ! command -v claude >/dev/null 2>&1; then
    export CLAUDE_PATH="$root/tests/fixtures/claude/fake_claude.py"
    echo "Claude Code not found; using the development stand-in $CLAUDE_PATH"
  fi
fi
"$agent" start "${args[@]}"
