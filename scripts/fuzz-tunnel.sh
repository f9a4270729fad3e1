#!/usr/bin/env bash
# Fuzzes the tunnel frame decoder with libFuzzer for a bounded time.
#
#   scripts/fuzz-tunnel.sh [SECONDS]    (default 60)
#
# Builds in build-fuzz/ with clang (address and undefined-behaviour
# sanitizers) and keeps the corpus in build-fuzz/corpus/tunnel_frame, so a
# later run starts from what earlier runs found. Crashing inputs are written
# to build-fuzz/artifacts/. Needs the packages of `install-deps.sh --fuzz`.
set -euo pipefail

seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

cc="" cxx=""
for v in 19 ""; do
  suffix="${v:+-$v}"
  if command -v "clang++$suffix" >/dev/null 2>&1; then
    cc="clang$suffix"
    cxx="clang++$suffix"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "clang not found: run scripts/install-deps.sh --fuzz" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWEXLAM_SANITIZE=address -DWEXLAM_FUZZ=ON >/dev/null
ninja -C "$build" tunnel_frame_fuzz

corpus="$build/corpus/tunnel_frame"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
# Seed with one valid frame so the fuzzer starts past the header checks:
# version 3, session_data, binary, proxy kind, payload "hi", sequence 1.
if [ -z "$(ls -A "$corpus")" ]; then
  printf '\x03\x02\x02\x02\x00\x00\x00\x02\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10\x00\x00\x00\x00\x00\x00\x00\x01hi' \
    >"$corpus/seed-session-data"
fi

# Readable stack traces when a sanitizer or the property check fires.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then
      export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
      break
    fi
  done
fi

exec "$build/utils/tunnel/tunnel_frame_fuzz" \
  -max_total_time="$seconds" -artifact_prefix="$artifacts/" "$corpus"
