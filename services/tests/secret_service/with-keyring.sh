#!/bin/sh
# Runs a command inside a private D-Bus session whose secret service is a fresh, unlocked keyring.
# The keyring daemon runs in the foreground of this script, without our output streams, and is
# stopped when the command ends, so nothing is left holding the test runner's pipes.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
dbus-run-session -- sh -c '
  printf tavik | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { kill "$daemon" 2>/dev/null; echo "no secret service" >&2; exit 1; }
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"' sh "$@"
