#!/usr/bin/env bash
# Runs a built worker against the stand-in backend (the stand-in engine is staged beside the worker), with its
# own data directory under .run/ (it never touches your real settings). scripts/run.sh builds, then runs this.
#   scripts/run-demo.sh BUILD_DIR [worker options...]
# Ctrl+C or SIGTERM is passed on to the worker; once its orderly shutdown has ended ("shutdown complete") the
# stand-in backend is stopped, so the worker's last calls still find it and nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/run-demo.sh BUILD_DIR [worker options...]}
shift
# The demo's folder holds the stand-in backend's account (the demo's tokens and lockbox keys) and the worker's
# data: its owner's alone, from creation on, and narrowed when an earlier run left it open.
umask 077
mkdir -p .run/data
chmod 700 .run
export XDG_DATA_HOME="$PWD/.run/data"
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1

worker_pid=
stop_requested=false
pass_on_stop() {
  stop_requested=true
  if [ -n "$worker_pid" ]; then kill -TERM "$worker_pid" 2>/dev/null || true; fi
}
trap pass_on_stop INT TERM HUP

# The demo's engine parks two of the picks with a question, for the needs-you tab.
export STANDIN_ENGINE_SCENARIO="$PWD/tools/stand-in-engine/demo-scenario.json"

# The stand-in backend on the build's default backend address, keeping its account under .run/ so a second run
# finds the pairing. It prints its URL once it listens, through a pipe this script reads.
pipe_dir=$(mktemp -d)
mkfifo "$pipe_dir/backend-out"
"$build/tools/fake-backend/fake-backend" --state "$PWD/.run/fake-backend.json" 54321 >"$pipe_dir/backend-out" &
backend_pid=$!
stop_backend() {
  kill -TERM "$backend_pid" 2>/dev/null || true
  wait "$backend_pid" 2>/dev/null || true
}
trap stop_backend EXIT
exec {backend_out}<"$pipe_dir/backend-out"
rm -rf "$pipe_dir"
# The worker sends its device token to whatever answers on that address: it starts only once this run's
# backend listens there. A backend that could not listen (the port taken by another program, or by the demo
# already running from this folder) ends without its URL.
backend_url=
read -r backend_url <&"$backend_out" || true
if [ "$stop_requested" = true ]; then exit 0; fi
if [ "$backend_url" != "http://127.0.0.1:54321" ]; then
  echo "run-demo: the stand-in backend is not listening on 127.0.0.1:54321 (another program holds the port, or" \
    "the demo already runs from this folder); the worker was not started" >&2
  exit 1
fi
echo "run-demo: the stand-in backend listens on $backend_url"

# In the background, so that this shell's traps run while the worker does; stdin stays the terminal's.
"$build/sorvin-worker" "$@" <&0 {backend_out}<&- &
worker_pid=$!
if [ "$stop_requested" = true ]; then kill -TERM "$worker_pid" 2>/dev/null || true; fi
# A trapped signal ends `wait` early, the worker still shutting down: wait again until it has ended.
while :; do
  status=0
  wait "$worker_pid" || status=$?
  kill -0 "$worker_pid" 2>/dev/null || break
done
exit "$status"
