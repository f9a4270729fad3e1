#!/usr/bin/env bash
# Compiles thread_safety_violations.cpp with clang's thread-safety analysis
# and checks that exactly the lines marked "expect" draw a warning.
# Usage: thread_safety_check.sh CLANG++ SOURCE_DIR
set -euo pipefail
cxx="$1"
src="$2"
file="$src/tests/internal/runtime/thread_safety_violations.cpp"

out="$("$cxx" -std=c++23 -I"$src/src" -fsyntax-only -Wthread-safety "$file" 2>&1 || true)"
got="$(grep -oE 'thread_safety_violations\.cpp:[0-9]+:[0-9]+: warning: .*\[-Wthread-safety[a-z-]*\]' <<<"$out" |
  cut -d: -f2 | sort -n | uniq || true)"
want="$(grep -n '// expect$' "$file" | cut -d: -f1)"
if [ "$got" != "$want" ]; then
  echo "$out"
  echo "warned on lines: $(echo $got)"
  echo "expected lines:  $(echo $want)"
  exit 1
fi
if grep -q 'error:' <<<"$out"; then
  echo "$out"
  exit 1
fi
echo "thread-safety analysis flags lines $(echo $got)"
