# Sourced by the test wrappers that need a virtual X server of their own (POSIX sh).
#   start_xvfb SCREEN   e.g. start_xvfb 1280x1024x24; needs $root (a private temporary folder)
# Sets $xvfb_pid (the caller's clean-up ends it) and $display. The server writes the display number it took once
# it accepts clients: no guessed number, no wait.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$root/display" >"$root/xvfb.log" 2>&1 &
  xvfb_pid=$!
  while ! grep -q '^[0-9]' "$root/display" 2>/dev/null; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      echo "the virtual X server did not start:" >&2
      cat "$root/xvfb.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  display=":$(head -n 1 "$root/display")"
}
