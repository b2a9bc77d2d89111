#!/bin/sh
# Runs a test program against a keyring that does not exist yet, with someone there to answer it: a virtual X
# server shows the keyring's own "choose a password for the new keyring" prompt, and a helper types a password
# into it (twice, as asked) as a person would, once the prompt is on screen.
#   answer_new_keyring.sh <test program> [gtest arguments...]
# Exits 77 (skipped) when a tool it needs is not installed.
set -eu

for tool in Xvfb xdotool dbus-run-session dbus-update-activation-environment gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/sorvin-prompt-XXXXXX")
xvfb_pid=
answerer=
cleanup() {
  if [ -n "$answerer" ]; then kill "$answerer" 2>/dev/null || true; wait "$answerer" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

. "$(dirname "$0")/../support/start_xvfb.sh"
start_xvfb 1024x768x24

# The person: waits for the prompt to be on screen, types the new password and its confirmation, and presses
# Enter. A prompt still there afterwards (a key lost while it was being drawn) is answered again.
(
  export DISPLAY="$display"
  password=throwaway-new-keyring
  while window=$(xdotool search --sync --onlyvisible --class gcr-prompter | head -n 1); do
    xdotool windowfocus --sync "$window" key ctrl+a type "$password"
    xdotool key Tab ctrl+a type "$password"
    xdotool key Return
    tries=0
    while xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1 && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  done
) >"$root/answerer.log" 2>&1 &
answerer=$!

status=0
SORVIN_NEW_KEYRING=1 SORVIN_PROMPT_DISPLAY="$display" SORVIN_KEYRING_PROMPT=answered \
  "$here/with_private_keyring.sh" "$@" || status=$?
exit "$status"
