#!/usr/bin/env bash
# Runs every registered libFuzzer target (fuzz/CMakeLists.txt), each for a
# bounded time, starting from its seed inputs in fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    (default 30 seconds per target,
#                                             every target; 0 builds and
#                                             checks the code, runs nothing)
#
# Builds in build-fuzz/ with clang (address and undefined-behaviour
# sanitizers), together with every library and program (the `programs`
# target): clang checks the lock annotations of every file there, and a
# broken lock contract fails the run before any fuzzing. Inputs that reach new code are kept in build-fuzz/corpus/<name>,
# so a later run starts from what earlier runs found; crashing inputs are
# written to build-fuzz/artifacts/<name>/. Stops at the first target that
# finds a fault. Needs the packages of `install-deps.sh --fuzz`.
set -euo pipefail

seconds="${1:-30}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac
shift || true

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

if [ "$seconds" = 0 ]; then
  ninja -C "$build" programs
  exit 0
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets <"$build/fuzz-targets.txt"
fi
ninja -C "$build" programs "${targets[@]/%/_fuzz}"

# Readable stack traces when a sanitizer or a property check fires; any
# undefined behaviour counts as a finding.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then
      export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
      break
    fi
  done
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzzing $name for ${seconds}s"
  "$build/fuzzers/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/corpus/$name"
done
