#!/usr/bin/env bash
# Stream throughput through the development relay, side by side with a
# plain loopback TCP copy of the same bytes in the same run:
#
#   stream_bench source -> wexlam-devserver bridge -> relay tunnel (WebSocket)
#       -> agent relay client -> local connection -> stream_bench sink
#
# The agent side is, in order of preference:
#   1. the full agent (build/src/cmd/wexlam-agent, local profile): an "s:"
#      bridge, with a SOCKS5 CONNECT to the sink carried inside the stream
#      and served by the agent's own SOCKS5 server (on a free port, through
#      WEXLAMDEV_SOCKS_PORT);
#   2. otherwise relay_stream_agent: the agent's own relay library
#      (wexlam_core: tunnel, resumption, stream sessions) with "p:" sessions
#      pointed at the sink instead of the agent's HTTP port.
# The script says which one it measured. The sink answers once it has every
# byte, so the times cover delivery, not only hand-over to the kernel.
#
# A third path in the same run is the relayed path's real ceiling: two bare
# user-space forwarding hops (stream_bench forward, 256 KiB buffers) between
# source and sink, since the relayed path has two user-space hops (the
# devserver's bridge and the agent).
#
# Reported: MB/s of the paths and the relayed path's ratios to the others, the agent process's CPU time
# during the relayed copies (utime+stime from /proc/<pid>/stat) and its peak
# RSS (VmHWM from /proc/<pid>/status), and the same for the devserver.
#
# Usage: bench/stream_throughput.sh [build-dir] [megabytes] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
mb="${2:-256}"
rounds="${3:-2}"
bytes=$((mb * 1024 * 1024))

cmake --build "$build" --target wexlam-devserver stream_bench relay_stream_agent >/dev/null
have_agent=0
if cmake --build "$build" --target wexlam-agent >/dev/null 2>&1 && [ -x "$build/src/cmd/wexlam-agent" ]; then
  have_agent=1
fi

. bench/common.sh
# The agent id the agent builds: u<user>-<host>-<workspace label>-<sha1(path)[:7]>-<harness>.
agent_id() {  # user host workspace
  python3 - "$1" "$2" "$3" <<'PY'
import hashlib, os, re, sys
def sanitize(v):
    return re.sub(r'[^a-z0-9_-]', '-', v.strip().lower()).strip('-')
user, host, ws = sys.argv[1:]
label = sanitize(os.path.basename(ws.rstrip('/'))) or 'workspace'
print('u%s-%s-%s-%s-harness_claude_code' % (user, sanitize(host) or 'agent', label,
      hashlib.sha1(os.path.abspath(ws).encode()).hexdigest()[:7]))
PY
}

token=$("$build/tools/devserver/wexlam-devserver" init-dev "$tmp/server" 2>/dev/null)
mkdir -p "$tmp/ws"

"$build/bench/stream_bench" sink >"$tmp/sink.out" &
pids+=($!)
wait_for "$tmp/sink.out" port 5
sink_port=$(awk '/^port/ {print $2}' "$tmp/sink.out")
"$build/bench/stream_bench" forward "$sink_port" >"$tmp/hop2.out" &
pids+=($!)
wait_for "$tmp/hop2.out" port 5
hop2_port=$(awk '/^port/ {print $2}' "$tmp/hop2.out")
"$build/bench/stream_bench" forward "$hop2_port" >"$tmp/hop1.out" &
pids+=($!)
wait_for "$tmp/hop1.out" port 5
hop1_port=$(awk '/^port/ {print $2}' "$tmp/hop1.out")

mode=""
agent_pid=""
if [ "$have_agent" = 1 ] && ! port_busy 17090; then
  # The local profile's relay address is the devserver's default, 17090.
  id=$(agent_id 1 "$(hostname)" "$tmp/ws")
  bridge_port=$(free_port)
  "$build/tools/devserver/wexlam-devserver" --users "$tmp/server/users.json" --listen 127.0.0.1:17090 \
      --bridge "127.0.0.1:$bridge_port=$id:s" >"$tmp/server.out" 2>"$tmp/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for "$tmp/server.out" "bridge listening" 10
  mkdir -p "$tmp/config/wexlamdev-dev"
  agent_env=(env HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_STATE_HOME="$tmp/state"
             DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" WEXLAMDEV_PORT="$(free_port)" WEXLAMDEV_SOCKS_PORT=0
             CLAUDE_PATH="$PWD/tests/fixtures/claude/fake_claude.py")
  if ! "${agent_env[@]}" "$build/src/cmd/wexlam-agent" login --token "$token" >/dev/null 2>&1; then
    printf '%s' "$token" >"$tmp/config/wexlamdev-dev/token"
  fi
  "${agent_env[@]}" "$build/src/cmd/wexlam-agent" start --harness claude -w "$tmp/ws" >"$tmp/agent.out" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  if wait_for "$tmp/server.log" "agent tunnel connected" 15 && grep -q "Starting SOCKS5 proxy on port" "$tmp/agent.out"; then
    mode="full agent, SOCKS5 (s:) session, CONNECT to the sink inside the stream"
    socks=(--socks 127.0.0.1 "$sink_port")
  else
    echo "note: the full agent did not bring up the relay tunnel; using relay_stream_agent. Its output:" >&2
    sed 's/^/  | /' "$tmp/agent.out" >&2
    kill "$agent_pid" "$server_pid" 2>/dev/null || true
    wait "$agent_pid" "$server_pid" 2>/dev/null || true
    agent_pid=""
  fi
fi

if [ -z "$agent_pid" ]; then
  server_port=$(free_port)
  id=$(agent_id 1 bench "$tmp/ws")
  bridge_port=$(free_port)
  "$build/tools/devserver/wexlam-devserver" --users "$tmp/server/users.json" --listen "127.0.0.1:$server_port" \
      --bridge "127.0.0.1:$bridge_port=$id:p" >"$tmp/server.out" 2>"$tmp/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for "$tmp/server.out" "bridge listening" 10
  "$build/bench/relay_stream_agent" "http://127.0.0.1:$server_port" "$token" 1 "$tmp/ws" "$sink_port" \
      2>"$tmp/agent.log" &
  agent_pid=$!
  pids+=($agent_pid)
  wait_for "$tmp/server.log" "agent tunnel connected" 15 || { echo "agent did not connect" >&2; cat "$tmp/server.log" >&2; exit 1; }
  mode="agent relay library (relay_stream_agent), proxy (p:) session piped to the sink"
  socks=()
fi
grep -q "\"agent_id\":\"$id\"" "$tmp/server.log" || { echo "agent id mismatch: expected $id" >&2; exit 1; }

best_plain=""
best_hops=""
best_relay=""
agent_ticks=0
server_ticks=0
for _ in $(seq "$rounds"); do
  t=$("$build/bench/stream_bench" source "$sink_port" "$bytes")
  best_plain=$(python3 -c "print(min(float('$t'), float('${best_plain:-inf}')))")
  t=$("$build/bench/stream_bench" source "$hop1_port" "$bytes")
  best_hops=$(python3 -c "print(min(float('$t'), float('${best_hops:-inf}')))")
  a0=$(cpu_ticks "$agent_pid"); s0=$(cpu_ticks "$server_pid")
  t=$("$build/bench/stream_bench" source "$bridge_port" "$bytes" "${socks[@]}")
  a1=$(cpu_ticks "$agent_pid"); s1=$(cpu_ticks "$server_pid")
  agent_ticks=$((agent_ticks + a1 - a0))
  server_ticks=$((server_ticks + s1 - s0))
  best_relay=$(python3 -c "print(min(float('$t'), float('${best_relay:-inf}')))")
done

hz=$(getconf CLK_TCK)
python3 - "$mb" "$rounds" "$best_plain" "$best_relay" "$agent_ticks" "$server_ticks" "$hz" \
    "$(hwm_kb "$agent_pid")" "$(hwm_kb "$server_pid")" "$mode" "$best_hops" <<'PY'
import sys
mb, rounds = int(sys.argv[1]), int(sys.argv[2])
plain, relay = float(sys.argv[3]), float(sys.argv[4])
aticks, sticks, hz = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
ahwm, shwm, mode = int(sys.argv[8]), int(sys.argv[9]), sys.argv[10]
hops = float(sys.argv[11])
print(f"measured: {mode}")
print(f"payload: {mb} MiB per copy, best of {rounds} rounds")
print(f"plain loopback TCP copy : {mb / plain:9.1f} MiB/s ({plain:.3f} s)")
print(f"two bare forwarding hops: {mb / hops:9.1f} MiB/s ({hops:.3f} s)")
print(f"relayed stream          : {mb / relay:9.1f} MiB/s ({relay:.3f} s)")
print(f"ratio relayed/plain     : {plain / relay:.3f}")
print(f"ratio relayed/two hops  : {hops / relay:.3f}")
print(f"agent CPU time          : {aticks / hz:.2f} s over {rounds} relayed copies "
      f"({aticks / hz / rounds / mb * 1024:.2f} ms per MiB)")
print(f"agent peak RSS (VmHWM)  : {ahwm / 1024:.1f} MiB")
print(f"devserver CPU time      : {sticks / hz:.2f} s; peak RSS {shwm / 1024:.1f} MiB")
PY
