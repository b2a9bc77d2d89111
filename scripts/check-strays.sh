#!/usr/bin/env bash
# Fails when a process a test started outlives the suite. Every test makes its folders as sorvin-test-XXXXXX
# (tests/support/temp_data_dir.cpp, the script tests), so the command line of what it starts names one. Only
# processes started at or after SINCE (seconds since the epoch: the suite's start) count, so a suite of another
# checkout on the same machine is not blamed. What is still there after a short grace (processes a test's last
# clean-up is still ending) is listed and ended, each by its pid.
#   scripts/check-strays.sh SINCE [PATTERN [GRACE_TENTHS]]
set -uo pipefail
since=${1:?usage: scripts/check-strays.sh SINCE [PATTERN [GRACE_TENTHS]]}
pattern=${2:-sorvin-test-}
grace=${3:-50}

strays() {
  local now pid etimes args
  now=$(date +%s)
  ps -eo pid=,etimes=,args= | while read -r pid etimes args; do
    case "$args" in *check-strays.sh*) continue ;; *"$pattern"*) ;; *) continue ;; esac
    [ $((now - etimes)) -ge $((since - 1)) ] || continue
    echo "$pid $args"
  done
}

for ((i = 0; i <= grace; i++)); do
  found=$(strays)
  [ -z "$found" ] && exit 0
  [ "$i" -lt "$grace" ] && sleep 0.1
done
echo "check-strays: processes a test started are still running after the suite (every test ends what it" \
     "starts):" >&2
echo "$found" >&2
while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done <<< "$found"
exit 1
