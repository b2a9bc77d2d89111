#!/bin/sh
# Runs a command on a desktop of its own: a virtual X server, a private session bus with a throwaway unlocked
# keyring, and HOME and the XDG folders in a temporary root. Nothing of the caller's desktop, keyring or data is
# touched, and runs side by side never share a display (the X server picks a free one itself).
#   private-desktop.sh <program> [arguments...]
# Exits 77 (skipped) when a tool it needs is not installed.
set -eu

for tool in Xvfb dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/sorvin-desktop-XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/run"
chmod 700 "$root/run"

. "$(dirname "$0")/../support/start_xvfb.sh"
start_xvfb 1280x1024x24

# No accessibility bus: nothing reads the screen here. Full allocation stacks, so the suppressions match on the
# libraries' own frames.
here=$(cd "$(dirname "$0")" && pwd)
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  DISPLAY="$display" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0" \
  LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/../shell_gtk/lsan.supp:print_suppressions=0" \
  dbus-run-session -- sh -c '
    # A non-empty password creates and unlocks the login keyring without a prompt.
    printf "throwaway-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    exec "$@"
  ' sh "$@"
