#!/usr/bin/env bash
# Terminal output throughput: a command that floods a shell, read raw from
# its pseudo-terminal and read by one /ws session of the real agent, side by
# side in one run.
#
#   raw : bench/terminal_flood_client raw  (shell on a pty in-process, read
#         directly; the ceiling)
#   ws  : wexlam-agent (local profile, against wexlam-devserver on 17090),
#         a new tab, its output as "terminal_output" frames over /ws
#
# Commands: `yes | head -c <MB>M` and `seq 1 20000000`. Reported per command:
# MB/s of both paths and their ratio (best of the rounds), the agent's CPU
# time per MB delivered (utime+stime from /proc/<pid>/stat over the ws runs),
# the agent's peak RSS (VmHWM) and the state file's writes per second during
# the ws runs (the file is watched for replacements every 2 ms).
#
# Usage: bench/terminal_flood.sh [build-dir] [yes-megabytes] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
yes_mb="${2:-200}"
rounds="${3:-2}"

cmake --build "$build" --target wexlam-agent wexlam-devserver terminal_flood_client >/dev/null
client="$build/bench/terminal_flood_client"

. bench/common.sh
field() { awk -v k="$1" '$1 == k {print $2}'; }

# The devserver's port is shared with test runs on this machine.
for _ in $(seq 600); do port_busy 17090 || break; sleep 0.5; done
port_busy 17090 && { echo "port 17090 stays busy" >&2; exit 1; }

token=$("$build/tools/devserver/wexlam-devserver" init-dev "$tmp/server" 2>/dev/null)
mkdir -p "$tmp/ws"
"$build/tools/devserver/wexlam-devserver" --users "$tmp/server/users.json" --listen 127.0.0.1:17090 \
    >"$tmp/server.out" 2>"$tmp/server.log" &
pids+=($!)
wait_for "$tmp/server.out" "listening" 10 || wait_for "$tmp/server.log" "listening" 5 || true
agent_port=$(free_port)
agent_env=(env HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_STATE_HOME="$tmp/state" SHELL=/bin/sh
           DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" WEXLAMDEV_PORT="$agent_port"
           CLAUDE_PATH="$PWD/tests/fixtures/claude/fake_claude.py")
mkdir -p "$tmp/config/wexlamdev-dev"
if ! "${agent_env[@]}" "$build/src/cmd/wexlam-agent" login --token "$token" >/dev/null 2>&1; then
  printf '%s' "$token" >"$tmp/config/wexlamdev-dev/token"
fi
"${agent_env[@]}" "$build/src/cmd/wexlam-agent" start --harness claude -w "$tmp/ws" >"$tmp/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
wait_for "$tmp/agent.out" "Agent is running on port" 20 || { cat "$tmp/agent.out" >&2; exit 1; }
sleep 1
state_file=$(find "$tmp/config/wexlam-dev/terminal-sessions" -name '*.json' | head -1)
[ -n "$state_file" ] || { echo "no terminal state file" >&2; exit 1; }

hz=$(getconf CLK_TCK)
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run"
for cmd in "yes | head -c ${yes_mb}M" "seq 1 20000000"; do
  best_raw="" best_ws="" bytes_raw=0 bytes_ws=0 ticks=0 writes=0 ws_secs=0
  for _ in $(seq "$rounds"); do
    out=$(SHELL=/bin/sh "$client" raw "$cmd")
    t=$(echo "$out" | field seconds); bytes_raw=$(echo "$out" | field bytes)
    best_raw=$(python3 -c "print(min(float('$t'), float('${best_raw:-inf}')))")
    a0=$(cpu_ticks "$agent_pid")
    out=$("$client" ws "$agent_port" "$cmd" "$state_file")
    a1=$(cpu_ticks "$agent_pid")
    ticks=$((ticks + a1 - a0))
    t=$(echo "$out" | field seconds); bytes_ws=$(echo "$out" | field bytes)
    writes=$((writes + $(echo "$out" | field state_writes)))
    ws_secs=$(python3 -c "print($ws_secs + $t)")
    best_ws=$(python3 -c "print(min(float('$t'), float('${best_ws:-inf}')))")
  done
  python3 - "$cmd" "$rounds" "$bytes_raw" "$best_raw" "$bytes_ws" "$best_ws" "$ticks" "$hz" "$writes" "$ws_secs" <<'PY'
import sys
cmd, rounds = sys.argv[1], int(sys.argv[2])
braw, traw, bws, tws = int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
ticks, hz, writes, wsecs = int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9]), float(sys.argv[10])
mb = 1e6
print(f"\n{cmd}  (best of {rounds})")
print(f"  raw pty read      : {braw / mb / traw:8.1f} MB/s ({braw / mb:.1f} MB in {traw:.2f} s)")
print(f"  agent, /ws frames : {bws / mb / tws:8.1f} MB/s ({bws / mb:.1f} MB in {tws:.2f} s)")
print(f"  ratio ws/raw      : {(bws / tws) / (braw / traw):.3f}")
print(f"  agent CPU         : {ticks / hz * 1000 / (bws * rounds / mb):.2f} ms per MB delivered")
print(f"  state file writes : {writes / wsecs:.1f} per second ({writes} in {wsecs:.1f} s)")
PY
done
echo
echo "agent peak RSS (VmHWM): $(( $(hwm_kb "$agent_pid") / 1024 )) MiB"
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
