#!/usr/bin/env bash
# Runs a command on the current display beside a tray host, as a desktop's panel runs one, and ends the host
# with it. The command runs beside the host, not under it, so a count of the command's process tree leaves the
# host out. Its status is the script's.
#   benchmarks/startup/with-tray-host.sh TRAY_HOST COMMAND [ARGS...]
set -uo pipefail
host=${1:?usage: benchmarks/startup/with-tray-host.sh TRAY_HOST COMMAND [ARGS...]}
shift
[ -x "$host" ] || { echo "no tray host at $host (ninja -C BUILD_DIR tray_host)" >&2; exit 1; }
log=$(mktemp)
"$host" >"$log" 2>&1 &
tray=$!
trap 'kill "$tray" 2>/dev/null; wait "$tray" 2>/dev/null; rm -f "$log"' EXIT
until grep -q "tray host ready" "$log"; do
  kill -0 "$tray" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
"$@"
