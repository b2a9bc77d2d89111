#!/usr/bin/env bash
# The suite's stray check: a process whose command line names a test folder and that started with the suite
# fails the check and is ended; one that started before the suite, or none at all, passes.
#   check_strays_test.sh PATH/TO/scripts/check-strays.sh
set -euo pipefail
check=${1:?usage: check_strays_test.sh CHECK_STRAYS_SCRIPT}
# A name of this test's own, so the check never sees what other tests running beside it started.
marker=sorvin-strays-check-$$-$RANDOM
stray_pid=
trap '[ -n "$stray_pid" ] && kill -KILL "$stray_pid" 2>/dev/null; true' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

now=$(date +%s)
status=0
bash "$check" "$now" "$marker" 0 2>/dev/null || status=$?
[ "$status" -eq 0 ] || fail "nothing left running, yet the check failed ($status)"

sh -c 'while :; do sleep 0.01; done' "$marker" &
stray_pid=$!
status=0
bash "$check" $((now + 3600)) "$marker" 0 2>/dev/null || status=$?
[ "$status" -eq 0 ] || fail "a process that started before the suite was blamed"

status=0
output=$(bash "$check" "$now" "$marker" 0 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "a process left running passed the check ($status)"
[[ "$output" == *"$stray_pid"* ]] || fail "the check did not name the process: $output"
status=0
wait "$stray_pid" || status=$?
[ "$status" -eq 137 ] || fail "the check did not end the process (it ended with $status)"
stray_pid=
