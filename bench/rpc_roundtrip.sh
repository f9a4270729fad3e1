#!/usr/bin/env bash
# JSON-RPC round trips on one /ws connection of a running agent, side by
# side with a bare WebSocket echo server on the same library, in one run.
# Also reports the agent's resident memory when idle with one session.
# Usage: bench/rpc_roundtrip.sh [build-dir] [count]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
count="${2:-20000}"
cmake --build "$build" --target wexlam-agent wexlam-devserver ws_echo_server ws_rtt >/dev/null

tmp=$(mktemp -d)
cleanup() { kill "${agent_pid:-}" "${echo_pid:-}" "${dev_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The agent (local profile) verifies its token with the development server.
mkdir -p "$tmp/dev" "$tmp/config/wexlamdev-dev"
token=$("$build/tools/devserver/wexlam-devserver" init-dev "$tmp/dev")
"$build/tools/devserver/wexlam-devserver" --users "$tmp/dev/users.json" >"$tmp/dev.out" 2>&1 &
dev_pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/dev.out" 2>/dev/null && break; sleep 0.05; done
printf '%s' "$token" > "$tmp/config/wexlamdev-dev/token"
env HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_STATE_HOME="$tmp/state" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/none" WEXLAMDEV_PORT="$port" \
    CLAUDE_PATH="$PWD/tests/fixtures/claude/fake_claude.py" \
    "$build/src/cmd/wexlam-agent" start --harness claude -w "$tmp" >"$tmp/agent.out" 2>&1 &
agent_pid=$!
"$build/bench/ws_echo_server" 0 >"$tmp/echo.out" &
echo_pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/echo.out" 2>/dev/null && break; sleep 0.05; done
echo_port=$(awk '{print $2}' "$tmp/echo.out")
for _ in $(seq 100); do grep -q "Agent is running" "$tmp/agent.out" 2>/dev/null && break; sleep 0.05; done
sleep 0.3

known=${BENCH_METHOD:-'wexlam.dev.agent.v1.WorkspaceService/GetWorkingDirectory'}
req_known="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$known\"}"
req_unknown='{"jsonrpc":"2.0","id":1,"method":"bench.NoSuchMethod"}'

echo_us=$("$build/bench/ws_rtt" "$echo_port" / "$req_known" "$count")
known_us=$("$build/bench/ws_rtt" "$port" /ws "$req_known" "$count")
echo_us2=$("$build/bench/ws_rtt" "$echo_port" / "$req_unknown" "$count")
unknown_us=$("$build/bench/ws_rtt" "$port" /ws "$req_unknown" "$count")

# Idle memory with one connected session.
"$build/bench/ws_rtt" "$port" /ws "$req_known" 1 >/dev/null
python3 - "$port" <<'PY' &
import socket, sys, time, base64, os
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
s.recv(4096)
time.sleep(3)
PY
holder=$!
sleep 1.5
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
wait "$holder" || true

printf 'method                         agent_us  echo_us  ratio\n'
printf '%-30s %8s %8s  %s\n' "known ($known)" "$known_us" "$echo_us" "$(python3 -c "print(round($known_us/$echo_us,3))")"
printf '%-30s %8s %8s  %s\n' "unknown method" "$unknown_us" "$echo_us2" "$(python3 -c "print(round($unknown_us/$echo_us2,3))")"
printf 'agent idle RSS with one session: %s KiB\n' "$rss_kb"
