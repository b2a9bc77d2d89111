#!/usr/bin/env bash
# The run command when its stand-in backend cannot listen on 127.0.0.1:54321: a second run from the same folder
# (the first run's backend holds the port) stops with a message and never starts its worker, which would send
# its device token to whatever holds the port. Run with the real stand-in backend and a stand-in worker in a
# folder laid out like the source tree. When another program already holds the port, that case is checked
# alone.
#   run_demo_busy_port_test.sh PATH/TO/scripts/run-demo.sh PATH/TO/fake-backend
set -euo pipefail
script=${1:?usage: run_demo_busy_port_test.sh RUN_DEMO_SCRIPT FAKE_BACKEND}
backend=${2:?usage: run_demo_busy_port_test.sh RUN_DEMO_SCRIPT FAKE_BACKEND}
root=$(mktemp -d "${TMPDIR:-/tmp}/sorvin-test-XXXXXX")
first_pid=
second_pid=
cleanup() {
  local pid
  for pid in $first_pid $second_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for pid in $(cat "$root"/*.pid 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; echo "workers started:" >&2; cat "$root/workers" >&2 2>/dev/null || true; exit 1; }
# Waits for a condition the programs bring about; the bound only keeps a broken script from hanging the test.
wait_until() {
  local i
  for ((i = 0; i < 6000; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.01
  done
  fail "never happened: $1"
}

mkdir -p "$root/scripts" "$root/build/tools/fake-backend"
cp "$script" "$root/scripts/run-demo.sh"
ln -s "$backend" "$root/build/tools/fake-backend/fake-backend"
# The worker: records that it started, runs until TERM.
cat > "$root/build/sorvin-worker" <<STANDIN
#!/bin/sh
trap 'exit 0' TERM
echo "worker \$\$" >> "$root/workers"
echo \$\$ > "$root/worker-\$\$.pid"
while :; do sleep 0.01; done
STANDIN
chmod +x "$root/build/sorvin-worker"

# The first run: its backend takes the port, then its worker starts (or it stops, the port already taken).
bash "$root/scripts/run-demo.sh" "$root/build" >"$root/first.out" 2>&1 &
first_pid=$!
wait_until '[ -s "$root/workers" ] || ! kill -0 "$first_pid" 2>/dev/null'
if [ -s "$root/workers" ]; then
  first_started=true
else
  first_started=false
  echo "note: 127.0.0.1:54321 is held by another program; checking that case alone" >&2
fi

# The second run from the same folder finds the port taken: it ends, or it starts a worker (the fault).
workers_started() { if [ -e "$root/workers" ]; then wc -l < "$root/workers"; else echo 0; fi; }
expected=0
[ "$first_started" = false ] || expected=1
bash "$root/scripts/run-demo.sh" "$root/build" >"$root/second.out" 2>&1 &
second_pid=$!
wait_until '! kill -0 "$second_pid" 2>/dev/null || [ "$(workers_started)" -gt "$expected" ]'
[ "$(workers_started)" -eq "$expected" ] || fail "the second run started a worker"
status=0
wait "$second_pid" || status=$?
second_pid=
out=$(cat "$root/second.out")
[ "$status" -ne 0 ] || fail "the second run ended with 0"
grep -q "not listening on 127.0.0.1:54321" <<<"$out" || fail "no clear message; the run said: $out"
grep -q "the worker was not started" <<<"$out" || fail "the message does not say the worker was not started: $out"

if [ "$first_started" = true ]; then
  # The first run goes on unharmed, and stops as usual.
  kill -0 "$first_pid" 2>/dev/null || fail "the first run ended"
  grep -q "listens on http://127.0.0.1:54321" "$root/first.out" || fail "the first run's backend did not say it listens"
  kill -TERM "$first_pid"
  status=0
  wait "$first_pid" || status=$?
  first_pid=
  [ "$status" -eq 0 ] || fail "the first run's exit code is $status"
fi
