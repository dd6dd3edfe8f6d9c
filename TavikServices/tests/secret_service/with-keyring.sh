#!/bin/sh
# Runs a command inside a private D-Bus session whose secret service is a fresh, unlocked keyring.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
dbus-run-session -- sh -c 'printf tavik | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
