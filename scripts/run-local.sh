#!/usr/bin/env bash
# Installs what the build needs, builds the agent in the local profile and
# starts it on this workspace (or the one given with -w) with a harness
# (claude unless --harness is given). Extra arguments go to `start`.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXLAM_BUILD_ENV=local </dev/null
cmake --build build --target wexlam-agent </dev/null

agent="$root/build/src/cmd/wexlam-agent"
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

# The local profile keeps its token apart from a production install. Until a
# token has been stored for it, store a development token in its fallback
# file so that the agent can start against the local development setup.
conf="${XDG_CONFIG_HOME:-$HOME/.config}/wexlamdev-dev"
if [ ! -s "$conf/token" ]; then
  mkdir -p -m 0700 "$conf"
  (umask 077 && printf '%s' "wexlam-dev-local-token" > "$conf/token")
  echo "Stored a development token for the local profile in $conf/token"
fi
exec "$agent" start "${args[@]}"
