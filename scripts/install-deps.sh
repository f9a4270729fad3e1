#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run repeatedly; needs root (or sudo) and no standard input.
#
#   scripts/install-deps.sh          build, test and benchmark packages
#   scripts/install-deps.sh --fuzz   the same plus the fuzzing toolchain
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libcurl4-openssl-dev
  libprotobuf-dev protobuf-compiler
  libcli11-dev libfmt-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-daemon gnome-keyring
  python3 procps curl
)

# libFuzzer builds (scripts/fuzz.sh). clang 14 cannot compile the
# libstdc++ 12 <expected> header our code uses, so the fuzz build takes
# clang 19; libclang-rt-19-dev carries libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)

# The browser check of a forwarded page (headless).
BROWSER_PACKAGES=(chromium)

for arg in "$@"; do
  case "$arg" in
    --fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    --browser) PACKAGES+=("${BROWSER_PACKAGES[@]}") ;;
    *) echo "usage: $0 [--fuzz] [--browser]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
