#!/bin/sh
# Runs the Secret Service test program against a real gnome-keyring without going near the keyring of the
# person running it: a throw-away home, a private D-Bus session, and the secrets component unlocked with a
# throw-away password (an empty one would make the daemon wait for a prompt that never comes).
#
# Usage: private_keyring.sh PROGRAM
# First the program's no-service case runs with no bus at all, then everything else inside the session.
set -u
program=$1
home=$(mktemp -d) || exit 1
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR=
unset DBUS_SESSION_BUS_ADDRESS CORVELLAN_PRIVATE_KEYRING

status=0
"$program" --gtest_filter='SecretStoreUnavailableTest.*' || status=$?
if [ "$status" -eq 0 ]; then
  CORVELLAN_PRIVATE_KEYRING=1 dbus-run-session -- sh -c '
    printf "%s" throw-away-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gdbus wait --session --timeout 10 org.freedesktop.secrets && exec "$1" --gtest_filter="-SecretStoreUnavailableTest.*"
  ' sh "$program" || status=$?
fi
rm -rf "$home"
exit "$status"
