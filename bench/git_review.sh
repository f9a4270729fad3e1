#!/usr/bin/env bash
# The review panel's git methods of a running agent on a generated repository
# (5000 tracked files, 1000 of them modified, 300 untracked), each side by
# side with the git commands it runs, run back to back by this script, in the
# same run and alternating round by round. Also reports the agent's peak
# resident memory (VmHWM) after the calls.
# GetGitDiff reads the repository twice (the diff, then the statistics as
# GetGitWorktreeStats reads them), so its reference is two command sets.
# Usage: bench/git_review.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-5}"
cmake --build "$build" --target wexlam-agent wexlam-devserver ws_rtt >/dev/null

tmp=$(mktemp -d)
cleanup() { kill "${agent_pid:-}" "${dev_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

repo="$tmp/repo"
mkdir -p "$repo"
python3 - "$repo" <<'PY'
import os, sys
root = sys.argv[1]
def body(i, tag=""):
    return "".join(f"file {i} line {n}{tag}\n" for n in range(40))
for i in range(5000):
    d = os.path.join(root, f"pkg{i // 50:03d}")
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"src{i:04d}.txt"), "w").write(body(i))
PY
export HOME="$tmp" GIT_CONFIG_NOSYSTEM=1
git -C "$repo" init -q .
git -C "$repo" config user.email bench@example.com
git -C "$repo" config user.name bench
git -C "$repo" add -A
git -C "$repo" commit -q -m base
python3 - "$repo" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(0, 5000, 5):  # 1000 modified: one line changed, one added
    p = os.path.join(root, f"pkg{i // 50:03d}", f"src{i:04d}.txt")
    lines = open(p).read().splitlines(True)
    lines[10] = "changed\n"
    lines.append("appended\n")
    open(p, "w").write("".join(lines))
os.makedirs(os.path.join(root, "new"), exist_ok=True)
for i in range(300):
    open(os.path.join(root, "new", f"n{i:03d}.txt"), "w").write("".join(f"new {i} {n}\n" for n in range(30)))
PY

# The commands one read runs, one after the other.
git_commands() (
  cd "$repo"
  git rev-parse --show-toplevel >/dev/null
  git rev-parse --verify HEAD >/dev/null
  git diff --no-ext-diff --binary --cached -- >/dev/null
  git diff --no-ext-diff --binary -- >/dev/null
  git status --short --untracked-files=all -z >/dev/null
  git ls-files --others --exclude-standard -z >"$tmp/untracked"
  while IFS= read -r -d '' f; do git diff --no-index --binary -- /dev/null "$f" >/dev/null || true; done <"$tmp/untracked"
)
now_us() { echo $(( $(date +%s%N) / 1000 )); }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The agent (local profile) verifies its token at start with the development
# server on its fixed port, which other test runs on the machine share: wait
# for it to be free, and stop the server again once the agent runs.
for _ in $(seq 360); do
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",17090))' 2>/dev/null && break
  sleep 0.5
done
mkdir -p "$tmp/dev" "$tmp/config/wexlamdev-dev"
token=$("$build/tools/devserver/wexlam-devserver" init-dev "$tmp/dev")
"$build/tools/devserver/wexlam-devserver" --users "$tmp/dev/users.json" >"$tmp/dev.out" 2>&1 &
dev_pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/dev.out" 2>/dev/null && break; sleep 0.05; done
printf '%s' "$token" > "$tmp/config/wexlamdev-dev/token"
env XDG_CONFIG_HOME="$tmp/config" XDG_STATE_HOME="$tmp/state" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/none" WEXLAMDEV_PORT="$port" \
    CLAUDE_PATH="$PWD/tests/fixtures/claude/fake_claude.py" \
    "$build/src/cmd/wexlam-agent" start --harness claude -w "$repo" >"$tmp/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 200); do grep -q "Agent is running" "$tmp/agent.out" 2>/dev/null && break; sleep 0.05; done
sleep 0.3
kill "$dev_pid" 2>/dev/null || true
grep -q "Agent is running" "$tmp/agent.out" || { echo "the agent did not start:"; cat "$tmp/agent.out"; exit 1; }
rss_idle=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")

call() { "$build/bench/ws_rtt" "$port" /ws "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"wexlam.dev.agent.v1.GitService/$1\"}" 1; }
# The answer must be a result, not an error (checked once, outside the timing).
python3 - "$port" <<'PY'
import base64, json, os, socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
buf = b""
while b"\r\n\r\n" not in buf: buf += s.recv(4096)
buf = buf.split(b"\r\n\r\n", 1)[1]
msg = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "wexlam.dev.agent.v1.GitService/GetGitWorktreeStats"}).encode()
mask = os.urandom(4)
s.sendall(bytes([0x81, 0x80 | len(msg)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(msg)))  # < 126 bytes
def need(n):
    global buf
    while len(buf) < n: buf += s.recv(1 << 16)
payload = b""
while True:  # frames up to the one with FIN (the agent fragments long messages)
    need(2); fin = buf[0] & 0x80; n = buf[1] & 0x7f; off = 2
    if n == 126: need(4); n = struct.unpack(">H", buf[2:4])[0]; off = 4
    elif n == 127: need(10); n = struct.unpack(">Q", buf[2:10])[0]; off = 10
    need(off + n)
    payload += buf[off:off + n]; buf = buf[off + n:]
    if fin: break
try:
    ans = json.loads(payload)
except Exception:
    sys.exit("bad answer: %r / rest %r" % (payload[:60], buf[:60]))
st = ans.get("result", {}).get("worktreeStats")
if not st: sys.exit("GetGitWorktreeStats failed: %s" % str(ans)[:300])
print("check: %d changed files, %d staged, %d unstaged, +%d -%d lines" % (
    st["changedFileCount"], st.get("stagedFileCount", 0), st["unstagedFileCount"],
    st["addedLineCount"], st["removedLineCount"]))
PY

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ref=(); diff=(); stats=()
for r in $(seq "$rounds"); do
  t0=$(now_us); git_commands; t1=$(now_us)
  ref+=($((t1 - t0)))
  diff+=("$(call GetGitDiff)")
  stats+=("$(call GetGitWorktreeStats)")
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status")

python3 - "${ref[*]}" "${diff[*]}" "${stats[*]}" <<'PY'
import statistics, sys
ref, diff, stats = ([float(x) for x in a.split()] for a in sys.argv[1:4])
med = statistics.median
print("round  git_cmds_ms  GetGitDiff_ms  GetGitWorktreeStats_ms")
for i, (a, b, c) in enumerate(zip(ref, diff, stats), 1):
    print(f"{i:5d}  {a/1000:11.1f}  {b/1000:13.1f}  {c/1000:22.1f}")
print(f"median GetGitDiff / (2 x git commands): {med(d / (2 * r) for d, r in zip(diff, ref)):.3f}")
print(f"median GetGitWorktreeStats / git commands: {med(s / r for s, r in zip(stats, ref)):.3f}")
spread = (max(ref) - min(ref)) / med(ref)
print(f"spread of the git command runs (max-min)/median: {spread:.2f}")
PY
printf 'load average before: %s, after: %s (machine cores: %s)\n' "$load_before" "$load_after" "$(nproc)"
printf 'agent RSS idle: %s KiB, peak (VmHWM) after the calls: %s KiB\n' "$rss_idle" "$hwm"
