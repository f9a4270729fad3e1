#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test suite.
# Then builds every library again with clang, which checks the lock
# annotations, and runs every fuzz target for a bounded time
# (WEXLAM_FUZZ_SECONDS per target, default 30; 0 skips the fuzzing, not the
# clang build).
# Usage: scripts/test.sh [--sanitize address|thread]
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize="${2:?address or thread}"; fi

scripts/install-deps.sh --fuzz --browser

build="build"
[ -n "$sanitize" ] && build="build-$sanitize"
# Tests run against the local profile, with the agent's test build pointed
# at a development server on a port each test picks (never 17090, where
# scripts/run-local.sh may be running one).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXLAM_BUILD_ENV=local \
  -DWEXLAM_SANITIZE="$sanitize" </dev/null
cmake --build "$build" </dev/null
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 </dev/null

scripts/fuzz.sh "${WEXLAM_FUZZ_SECONDS:-30}" </dev/null
