#!/usr/bin/env bash
# Fails when a process a test started outlives its test. Every test makes its folders as sorvin-test-XXXXXX
# (tests/support/temp_data_dir.cpp, the script tests) and removes them when it ends, so a process whose command
# line names such a folder that is gone was left running by a test that has ended. Only processes started at or
# after SINCE (seconds since the epoch: the suite's start) count, and one whose folder is still there belongs to
# a test still running (another checkout's suite on the same machine, say). What is still there after a short
# grace (processes a test's last clean-up is still ending) is listed; in CI (CI=true) it is also ended, each by
# its pid.
#   scripts/check-strays.sh SINCE [PREFIX [GRACE_TENTHS]]
set -uo pipefail
since=${1:?usage: scripts/check-strays.sh SINCE [PREFIX [GRACE_TENTHS]]}
prefix=${2:-sorvin-test-}
grace=${3:-50}

strays() {
  local now pid etimes args folder left
  now=$(date +%s)
  ps -eo pid=,etimes=,args= | while read -r pid etimes args; do
    case "$args" in *check-strays.sh*) continue ;; *"$prefix"*) ;; *) continue ;; esac
    [ $((now - etimes)) -ge $((since - 1)) ] || continue
    left=false
    while read -r folder; do
      [ -d "$folder" ] && continue 2
      left=true
    done < <(grep -o -E "(/[^ /]+)*/$prefix[A-Za-z0-9]+" <<< "$args" | sort -u)
    [ "$left" = true ] && echo "$pid $args"
  done
}

for ((i = 0; i <= grace; i++)); do
  found=$(strays)
  [ -z "$found" ] && exit 0
  [ "$i" -lt "$grace" ] && sleep 0.1
done
echo "check-strays: processes that tests started are still running after their tests ended (every test ends" \
     "what it starts):" >&2
echo "$found" >&2
if [ "${CI:-}" = true ]; then
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done <<< "$found"
else
  echo "check-strays: find the test that started them, mend it, and end them by pid." >&2
fi
exit 1
