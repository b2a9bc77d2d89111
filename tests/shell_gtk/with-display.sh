#!/usr/bin/env bash
# Runs a command on a private virtual X server and a private session bus, as the windowed shell's tests need;
# nothing of the caller's desktop is touched. Exits with the command's status.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY
# No accessibility bus: nothing reads the screen here.
export NO_AT_BRIDGE=1
# Full allocation stacks, so the suppressions below match on the libraries' own frames.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"
# The X server picks a free display itself and writes its number once it accepts clients, so runs side by side
# never race for one (picking a number first and starting the server on it after did, and failed a run whose
# command had passed).
exec dbus-run-session -- bash -c '
  exec 3< <(exec Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
  xvfb=$!
  trap "kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null" EXIT
  trap "exit 143" INT TERM
  read -r display <&3 || { echo "the virtual X server did not start" >&2; exit 1; }
  exec 3<&-
  status=0
  DISPLAY=":$display" "$@" || status=$?
  exit "$status"
' with-display "$@"
