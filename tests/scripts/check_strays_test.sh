#!/usr/bin/env bash
# The suite's stray check: a process whose command line names a test folder that is gone, and that started
# with the suite, fails the check (and in CI is ended); one whose folder is still there (its test still runs),
# one that started before the suite, or none at all, passes.
#   check_strays_test.sh PATH/TO/scripts/check-strays.sh
set -euo pipefail
check=${1:?usage: check_strays_test.sh CHECK_STRAYS_SCRIPT}
# A prefix of this test's own, so the check never sees what other tests running beside it started.
prefix=sorvin-strays-check-$$-
folder=$(mktemp -d "${TMPDIR:-/tmp}/${prefix}XXXXXX")
stray_pid=
trap '[ -n "$stray_pid" ] && kill -KILL "$stray_pid" 2>/dev/null; rm -rf "$folder"; true' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
check() { bash "$check" "$1" "$prefix" 0 2>&1; }

now=$(date +%s)
check "$now" > /dev/null || fail "nothing left running, yet the check failed"

sh -c 'while :; do sleep 0.01; done' "$folder/stand-in" &
stray_pid=$!
check "$now" > /dev/null || fail "a process whose test still runs (its folder is there) was blamed"
rm -rf "$folder"
check $((now + 3600)) > /dev/null || fail "a process that started before the suite was blamed"

status=0
output=$(CI=false check "$now") || status=$?
[ "$status" -eq 1 ] || fail "a process left running passed the check ($status)"
[[ "$output" == *"$stray_pid"* ]] || fail "the check did not name the process: $output"
kill -0 "$stray_pid" || fail "outside CI the check ended a process"

status=0
CI=true check "$now" > /dev/null || status=$?
[ "$status" -eq 1 ] || fail "in CI a process left running passed the check ($status)"
status=0
wait "$stray_pid" || status=$?
[ "$status" -eq 137 ] || fail "in CI the check did not end the process (it ended with $status)"
stray_pid=
