#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test suite.
# Then builds every library again with clang, which checks the lock
# annotations, and runs every fuzz target for a bounded time
# (WEXLAM_FUZZ_SECONDS per target, default 30; 0 skips the fuzzing, not the
# clang build).
# Usage: scripts/test.sh [--sanitize address|thread]
#
# With --sanitize the whole suite runs on a sanitized build (build-address
# or build-thread); the agents and development servers the tests start are
# that build too. Every sanitized process writes its reports to files under
# <build>/sanitizer-reports, and any report there fails the run, also one
# from a child process whose test did not look at its exit status. The fuzz
# targets are not run again: the plain run fuzzes them under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="${2:-}"
  case "$sanitize" in
    address|thread) ;;
    *) echo "usage: $0 [--sanitize address|thread]" >&2; exit 2 ;;
  esac
fi

scripts/install-deps.sh --fuzz --browser

build="build"
[ -n "$sanitize" ] && build="build-$sanitize"
# The thread run is built with clang: GCC 12's ThreadSanitizer crashes
# inside Debian's protobuf library at start-up.
compilers=()
if [ "$sanitize" = thread ]; then
  compilers=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
fi
# Tests run against the local profile, with the agent's test build pointed
# at a development server on a port each test picks (never 17090, where
# scripts/run-local.sh may be running one).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXLAM_BUILD_ENV=local \
  -DWEXLAM_SANITIZE="$sanitize" "${compilers[@]}" </dev/null
cmake --build "$build" </dev/null

if [ -n "$sanitize" ]; then
  reports="$PWD/$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  # log_path: one file per reporting process (<tool>.<program>.<pid>);
  # the exit codes still fail the process that reports. UBSan ends the
  # program at the first finding (the build says -fno-sanitize-recover).
  export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  # Debian's own libraries are not built with ThreadSanitizer; the file
  # names the few whose private locking it cannot see.
  export TSAN_OPTIONS="log_path=$reports/tsan:log_exe_name=1:second_deadlock_stack=1:suppressions=$PWD/scripts/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  # Reports with function names and lines, when a symbolizer is there.
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if path="$(command -v "$s")"; then
      ASAN_OPTIONS="$ASAN_OPTIONS:external_symbolizer_path=$path"
      UBSAN_OPTIONS="$UBSAN_OPTIONS:external_symbolizer_path=$path"
      TSAN_OPTIONS="$TSAN_OPTIONS:external_symbolizer_path=$path"
      break
    fi
  done
fi

status=0
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 </dev/null || status=$?

# A file there may also hold only a runtime's notice (a symbolizer it could
# not start, say): reports are the files that name a finding.
found=()
if [ -n "$sanitize" ]; then
  mapfile -t found < <(grep -lE "Sanitizer|runtime error" "$reports"/* 2>/dev/null || true)
fi
if [ ${#found[@]} -gt 0 ]; then
  echo "== sanitizer reports (in $reports):" >&2
  for f in "${found[@]}"; do
    echo "-- $(basename "$f")" >&2
    cat "$f" >&2
  done
  status=1
fi
[ "$status" = 0 ] || exit "$status"

# The clang build and the fuzzing run in the plain run only (0 seconds still
# builds and checks).
if [ -z "$sanitize" ]; then
  scripts/fuzz.sh "${WEXLAM_FUZZ_SECONDS:-30}" </dev/null
fi
