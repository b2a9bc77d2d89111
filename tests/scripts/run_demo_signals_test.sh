#!/usr/bin/env bash
# The run command's stop: Ctrl+C (SIGINT to the terminal's whole process group) or SIGTERM to the script is
# passed on to the worker; the script waits until the worker's shutdown has ended, then stops the stand-in
# backend, and leaves nothing running. The demo's folder is its owner's alone. Run against stand-ins of both programs in a folder laid out like the
# source tree, so the script's data folder lands there too.
#   run_demo_signals_test.sh PATH/TO/scripts/run-demo.sh
set -euo pipefail
script=${1:?usage: run_demo_signals_test.sh RUN_DEMO_SCRIPT}
root=$(mktemp -d "${TMPDIR:-/tmp}/sorvin-test-XXXXXX")
run_pid=
cleanup() {
  local pid
  for pid in $run_pid $(cat "$root"/*.pid 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; echo "events:" >&2; cat "$root/events" >&2 2>/dev/null || true; exit 1; }
# Waits for a condition the stand-ins bring about; the bound only keeps a broken script from hanging the test.
wait_until() {
  local i
  for ((i = 0; i < 6000; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.01
  done
  fail "never happened: $1"
}
ran() { grep -qx "$1" "$root/events" 2>/dev/null; }

mkdir -p "$root/scripts" "$root/build/tools/fake-backend"
cp "$script" "$root/scripts/run-demo.sh"
# The worker: records its arguments and the exit request, ends its "shutdown" only once told to, with code 0.
cat > "$root/build/sorvin-worker" <<STANDIN
#!/bin/sh
trap 'echo "worker stopping on TERM" >> "$root/events"
      while [ ! -e "$root/release" ]; do sleep 0.01; done
      echo "shutdown complete" >> "$root/events"; exit 0' TERM
echo "worker args: \$*" >> "$root/events"
echo "worker data: \$XDG_DATA_HOME" >> "$root/events"
echo \$\$ > "$root/worker.pid"
while :; do sleep 0.01; done
STANDIN
# The stand-in backend: prints its URL as the real one does once it listens, records that it was stopped.
cat > "$root/build/tools/fake-backend/fake-backend" <<STANDIN
#!/bin/sh
trap 'echo "backend stopped" >> "$root/events"; exit 0' TERM
echo \$\$ > "$root/backend.pid"
echo http://127.0.0.1:54321
while :; do sleep 0.01; done
STANDIN
chmod +x "$root/build/sorvin-worker" "$root/build/tools/fake-backend/fake-backend"

# The demo's folder as an earlier run left it, open to others: the run narrows it to its owner.
mkdir -m 755 "$root/.run"

for signal in TERM INT; do
  rm -f "$root/events" "$root"/*.pid "$root/release"
  # A process group of its own, like a terminal's foreground job: Ctrl+C reaches every process in it. This
  # shell starts it in the background, which ignores SIGINT; a terminal's job does not.
  setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' \
    bash "$root/scripts/run-demo.sh" "$root/build" --demo-flag &
  run_pid=$!
  wait_until '[ -s "$root/worker.pid" ] && [ -s "$root/backend.pid" ]'
  if [ "$signal" = INT ]; then kill -INT -- "-$run_pid"; else kill -TERM "$run_pid"; fi
  wait_until 'ran "worker stopping on TERM" || ! kill -0 "$run_pid" 2>/dev/null'
  kill -0 "$run_pid" 2>/dev/null || fail "$signal: the script ended while the worker was still shutting down"
  ! ran "backend stopped" || fail "$signal: the backend was stopped before the worker had ended"
  touch "$root/release"
  status=0
  wait "$run_pid" || status=$?
  [ "$status" -eq 0 ] || fail "$signal: the script's exit code is $status, not the worker's 0"
  run_pid=
  expected="worker args: --demo-flag
worker data: $root/.run/data
worker stopping on TERM
shutdown complete
backend stopped"
  [ "$(cat "$root/events")" = "$expected" ] || fail "$signal: the events are not, in order: $expected"
  for pid in $(cat "$root"/*.pid); do
    ! kill -0 "$pid" 2>/dev/null || fail "$signal: process $pid is still running"
  done
  [ "$(stat -c %a "$root/.run")" = 700 ] || fail "$signal: .run is $(stat -c %a "$root/.run"), not 700"
  [ "$(stat -c %a "$root/.run/data")" = 700 ] || fail "$signal: .run/data is not 700"
done
