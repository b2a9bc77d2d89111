#!/usr/bin/env bash
# Runs a command on a private virtual X server and a private session bus, as the windowed shell's tests need;
# nothing of the caller's desktop is touched.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# No accessibility bus: nothing reads the screen here.
export NO_AT_BRIDGE=1
# Full allocation stacks, so the suppressions below match on the libraries' own frames.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
