#!/usr/bin/env bash
# The private keyring wrapper: the program it wraps finds the Secret Service there and unlocked, its exit code
# is the wrapper's, and nothing the wrapper started (the keyring, the session bus) outlives it, even when the
# program cannot be started at all.
#   private_keyring_test.sh PATH/TO/tests/keychain/with_private_keyring.sh
# Exits 77 (skipped) where the wrapper itself would skip.
set -euo pipefail
wrapper=${1:?usage: private_keyring_test.sh WITH_PRIVATE_KEYRING_SCRIPT}
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

# The wrapper's temporary root goes under this folder, which every process it starts has in its environment.
folder=$(mktemp -d "${TMPDIR:-/tmp}/sorvin-keyring-test-XXXXXX")
left=
trap 'for pid in $left; do kill -KILL "$pid" 2>/dev/null; done; rm -rf "$folder"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The processes still running with the folder in their environment.
started_by_wrapper() {
  local environ pids=
  for environ in $(grep -l -z -F "=$folder/" /proc/[0-9]*/environ 2>/dev/null); do
    environ=${environ#/proc/}
    pids="$pids ${environ%/environ}"
  done
  echo $pids
}

cat >"$folder/ask-the-keyring" <<'PROGRAM'
#!/bin/sh
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login \
  --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked
exit 3
PROGRAM
chmod +x "$folder/ask-the-keyring"

for program in "$folder/ask-the-keyring" "$folder/not-there"; do
  status=0
  output=$(TMPDIR=$folder sh "$wrapper" "$program" 2>/dev/null) || status=$?
  left=$(started_by_wrapper)
  [ -z "$left" ] || fail "$program: the wrapper left running: $(ps -o pid=,args= -p "${left// /,}")"
  case $program in
    */ask-the-keyring)
      [ "$status" -eq 3 ] || fail "the program's exit code 3 came back as $status"
      [ "$output" = "(<false>,)" ] || fail "the login keyring was not there unlocked: $output" ;;
    *)
      [ "$status" -eq 127 ] || fail "a program that cannot be started ended the wrapper with $status" ;;
  esac
done
echo "ok"
