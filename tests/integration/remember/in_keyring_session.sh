#!/bin/sh
# Runs a program against a real Secret Service: gnome-keyring in a private
# session bus, in a throw-away home, its login keyring created and unlocked
# with a throw-away password. Nothing of the user's own session is touched.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "in_keyring_session: $tool missing (scripts/bootstrap installs it)" >&2; exit 1; }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c '
  printf "%s" "throw-away-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # Until the daemon owns its bus name (a readiness wait, bounded).
  i=0
  while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1)); sleep 0.1
  done
  "$@"' keyring-session "$@"
