#!/usr/bin/env bash
# SOCKS5 servers side by side in one run: the agent's own server
# (socks5_bench serve), microsocks and dante-server, each against a direct
# loopback connection to the same target (socks5_bench target):
#
#   bulk    : <megabytes> MiB up (client to target) and down, best of
#             <rounds>, as a ratio of the direct copy's time;
#   latency : connect, SOCKS5 greeting and CONNECT, one byte asked for and
#             read, <count> times in a row: p50 and p99, also as ratios of
#             the direct connection's;
#   memory  : each server's peak RSS (VmHWM, summed over its processes).
#
# The peers are Debian packages that this script installs when missing.
# The machine is shared: figures are noisy; compare ratios of one run.
#
# Usage: bench/socks5_compare.sh [build-dir] [megabytes] [rounds] [count]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
mb="${2:-256}"
rounds="${3:-3}"
count="${4:-2000}"
bytes=$((mb * 1024 * 1024))

sudo_cmd=""
[ "$(id -u)" = 0 ] || sudo_cmd="sudo"
if ! command -v microsocks >/dev/null || ! command -v danted >/dev/null; then
  $sudo_cmd apt-get install -y -qq microsocks dante-server >/dev/null
fi
cmake --build "$build" --target socks5_bench >/dev/null
tool="$build/bench/socks5_bench"

. bench/common.sh

"$tool" target >"$tmp/target.out" &
pids+=($!)
sleep 0.2
target=$(awk '/^port/ {print $2}' "$tmp/target.out")

"$tool" serve >"$tmp/ours.out" &
ours_pid=$!
pids+=($ours_pid)
sleep 0.2
ours=$(awk '/^port/ {print $2}' "$tmp/ours.out")

micro=$(free_port)
microsocks -i 127.0.0.1 -p "$micro" >/dev/null 2>&1 &
micro_pid=$!
pids+=($micro_pid)

dante=$(free_port)
cat >"$tmp/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $dante
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
CONF
danted -f "$tmp/danted.conf" >/dev/null 2>&1 &
dante_pid=$!
pids+=($dante_pid)
wait_port "$ours"; wait_port "$micro"; wait_port "$dante"

best() {  # mode socks-args...
  local b="" t
  for _ in $(seq "$rounds"); do
    t=$("$tool" "$1" "$target" "$bytes" "${@:2}")
    b=$(python3 -c "print(min(float('$t'), float('${b:-inf}')))")
  done
  echo "$b"
}

results="$tmp/results"
: >"$results"
for name in direct ours microsocks dante; do
  case $name in
    direct) args=() ;;
    ours) args=(--socks "$ours") ;;
    microsocks) args=(--socks "$micro") ;;
    dante) args=(--socks "$dante") ;;
  esac
  up=$(best up "${args[@]}")
  down=$(best down "${args[@]}")
  lat=$("$tool" latency "$target" "$count" "${args[@]}")
  echo "$name $up $down $lat" >>"$results"
done
echo "rss ours $(hwm_tree_kb "$ours_pid") microsocks $(hwm_tree_kb "$micro_pid") dante $(hwm_tree_kb "$dante_pid")" >>"$results"

python3 - "$mb" "$rounds" "$count" "$results" <<'PY'
import sys
mb, rounds, count, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rows, rss = {}, {}
for line in open(path):
    f = line.split()
    if f[0] == "rss":
        rss = dict(zip(f[1::2], (int(x) for x in f[2::2])))
    else:
        rows[f[0]] = [float(x) for x in f[1:]]
d = rows["direct"]
print(f"bulk: {mb} MiB each way, best of {rounds}; latency: {count} connections (connect + SOCKS5 + first byte)")
print(f"{'path':<11} {'up MiB/s':>9} {'ratio':>6} {'down MiB/s':>10} {'ratio':>6} {'p50 us':>8} {'ratio':>6} {'p99 us':>8} {'ratio':>6} {'peak RSS':>9}")
for name in ["direct", "ours", "microsocks", "dante"]:
    up, down, p50, p99 = rows[name]
    mem = f"{rss[name] / 1024:.1f} MiB" if name in rss else "-"
    print(f"{name:<11} {mb / up:9.1f} {d[0] / up:6.3f} {mb / down:10.1f} {d[1] / down:6.3f} "
          f"{p50:8.1f} {p50 / d[2]:6.2f} {p99:8.1f} {p99 / d[3]:6.2f} {mem:>9}")
PY
