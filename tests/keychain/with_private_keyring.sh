#!/bin/sh
# Runs a test program inside a private session bus with a throwaway, unlocked gnome-keyring, so the libsecret
# store is tested against a real Secret Service without touching anyone's own keyring. The keyring's password
# is in SORVIN_TEST_KEYRING_PASSWORD, so a test that locks it can unlock it again. With SORVIN_NEW_KEYRING=1
# the daemon starts with no keyring at all, as on a desktop where none exists yet: the first write makes it
# ask for a new keyring's password (a prompt nobody can answer here, with no display).
#   with_private_keyring.sh <test program> [gtest arguments...]
# Exits 77 (skipped) when dbus-run-session or gnome-keyring-daemon is not installed.
set -eu

program=$1
shift

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/sorvin-keyring-XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/run"
chmod 700 "$root/run"

# HOME and the XDG folders point into the temporary root: the keyring daemon keeps its files there, and D-Bus
# activation can never reach a real home.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" SORVIN_REAL_KEYRING=1 \
  SORVIN_TEST_KEYRING_PASSWORD=throwaway-test-password \
  dbus-run-session -- sh -c '
    # The keyring runs in the foreground as a child of this shell, so it ends with the wrapper whatever
    # becomes of the program (one that cannot even be started included); a daemon of its own would outlive
    # a session bus that ended before it had joined it. It closes its output once it is ready: a non-empty
    # password has then created and unlocked the login keyring without a prompt.
    ready="$XDG_RUNTIME_DIR/keyring-ready"
    mkfifo "$ready"
    # The keyring shows its prompts on SORVIN_PROMPT_DISPLAY when one is given (answer_new_keyring.sh).
    if [ -n "${SORVIN_PROMPT_DISPLAY:-}" ]; then
      dbus-update-activation-environment DISPLAY="$SORVIN_PROMPT_DISPLAY" || exit 1
    fi
    if [ "${SORVIN_NEW_KEYRING:-}" = 1 ]; then
      gnome-keyring-daemon --foreground --components=secrets >"$ready" </dev/null &
    else
      printf "%s" "$SORVIN_TEST_KEYRING_PASSWORD" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$ready" &
    fi
    keyring=$!
    trap "kill $keyring 2>/dev/null; wait $keyring" EXIT
    trap "exit 143" TERM
    trap "exit 130" INT
    cat "$ready" >/dev/null
    kill -0 "$keyring" 2>/dev/null || exit 1
    "$@"
  ' sh "$program" "$@"
