#!/usr/bin/env bash
# The /ports/<id>/ reverse proxy against nginx as a reverse proxy (one
# worker, default proxy settings, which open a new origin connection per
# request) in front of the same origin (nginx serving two static files),
# measured with wrk in one run; also against nginx keeping origin
# connections open (upstream keepalive 32, HTTP/1.1), as our proxy does:
#
#   small : a 13-byte answer;   big : a 1 MiB answer;
#   wrk with 32 connections and 2 threads for <seconds> each: requests per
#   second and p99 latency, our figures as ratios of nginx's; the peak RSS
#   (VmHWM) of our proxy (ports_bench) and of the nginx proxy's processes.
#
# The peers are Debian packages that this script installs when missing.
# The machine is shared: figures are noisy; compare ratios of one run.
#
# Usage: bench/ports_compare.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-10}"

sudo_cmd=""
[ "$(id -u)" = 0 ] || sudo_cmd="sudo"
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  $sudo_cmd apt-get install -y -qq nginx-light wrk >/dev/null 2>&1 || $sudo_cmd apt-get install -y -qq nginx wrk >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
cmake --build "$build" --target ports_bench >/dev/null

. bench/common.sh

mkdir -p "$tmp/www"
chmod 755 "$tmp" "$tmp/www"  # nginx workers run as an unprivileged user
printf 'hello, world\n' >"$tmp/www/small"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/www/big"
chmod 644 "$tmp/www/small" "$tmp/www/big"
origin=$(free_port)
nproxy=$(free_port)
nginx_conf() {  # name body
  cat >"$tmp/$1.conf" <<CONF
worker_processes 1;
error_log $tmp/$1.err;
pid $tmp/$1.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/$1-body;
  proxy_temp_path $tmp/$1-proxy;
  fastcgi_temp_path $tmp/$1-fcgi;
  uwsgi_temp_path $tmp/$1-uwsgi;
  scgi_temp_path $tmp/$1-scgi;
  keepalive_requests 1000000;
  $2
}
CONF
}
nginx_conf origin "server { listen 127.0.0.1:$origin; root $tmp/www; }"
nginx_conf proxy "server { listen 127.0.0.1:$nproxy; location / { proxy_pass http://127.0.0.1:$origin; } }"
nkeep=$(free_port)
nginx_conf keep "upstream origin { server 127.0.0.1:$origin; keepalive 32; }
  server { listen 127.0.0.1:$nkeep; location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
"$nginx_bin" -p "$tmp" -c "$tmp/origin.conf" -g 'daemon off;' &
pids+=($!)
"$nginx_bin" -p "$tmp" -c "$tmp/proxy.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=($nginx_pid)
"$nginx_bin" -p "$tmp" -c "$tmp/keep.conf" -g 'daemon off;' &
pids+=($!)
"$build/bench/ports_bench" "$origin" >"$tmp/ours.out" &
ours_pid=$!
pids+=($ours_pid)
wait_port "$origin"; wait_port "$nproxy"; wait_port "$nkeep"
sleep 0.2
read -r _ ours _ id <"$tmp/ours.out"

run_wrk() {  # url -> "rps p99_ms"
  wrk -t2 -c32 -d"${secs}s" --latency "$1" | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)", text)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
errs = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errs: sys.exit("non-2xx answers: " + errs.group(1))
print(rps, p99)'
}

# Both paths answer the same bytes.
for url in "http://127.0.0.1:$ours/ports/$id/big" "http://127.0.0.1:$nproxy/big" "http://127.0.0.1:$nkeep/big"; do
  curl -s -o "$tmp/got" "$url"
  cmp -s "$tmp/got" "$tmp/www/big" || { echo "$url answered other bytes:" >&2; head -c 300 "$tmp/got" >&2; exit 1; }
done

results="$tmp/results"
: >"$results"
for f in small big; do
  echo "$f nginx $(run_wrk "http://127.0.0.1:$nproxy/$f")" >>"$results"
  echo "$f nginx-keepalive $(run_wrk "http://127.0.0.1:$nkeep/$f")" >>"$results"
  echo "$f ours $(run_wrk "http://127.0.0.1:$ours/ports/$id/$f")" >>"$results"
done
python3 - "$secs" "$results" "$(hwm_tree_kb "$ours_pid")" "$(hwm_tree_kb "$nginx_pid")" <<'PY'
import sys
secs, path, ours_kb, nginx_kb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
r = {}
for line in open(path):
    f, who, rps, p99 = line.split()
    r[(f, who)] = (float(rps), float(p99))
print(f"wrk -t2 -c32 -d{secs}s; origin: nginx static files")
print(f"{'answer':<6} {'nginx rps':>10} {'ours rps':>10} {'ratio':>6} {'nginx p99':>10} {'ours p99':>10} {'ratio':>6}")
for peer in ["nginx", "nginx-keepalive"]:
    print(f"against {peer}:")
    for f in ["small", "big"]:
        n, o = r[(f, peer)], r[(f, "ours")]
        print(f"{f:<6} {n[0]:10.0f} {o[0]:10.0f} {o[0] / n[0]:6.2f} {n[1]:8.2f}ms {o[1]:8.2f}ms {o[1] / n[1]:6.2f}")
print(f"peak RSS: ours {ours_kb / 1024:.1f} MiB, nginx proxy (master + worker) {nginx_kb / 1024:.1f} MiB")
PY
