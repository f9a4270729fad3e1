#!/bin/sh
# Runs a command against a private Secret Service: its own session bus and a
# gnome-keyring daemon with an empty, unlocked login keyring, all under a
# temporary HOME so that the user's own keyring and files are never touched.
# The empty line on gnome-keyring-daemon's standard input is the (empty)
# password that unlocks the new login keyring.
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/runtime"
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
dbus-run-session -- sh -c 'echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$0" "$@"' "$@"
