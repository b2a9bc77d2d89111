#!/usr/bin/env bash
# Lists the slowest tests of the last CTest run in a build directory, so slow tests are seen.
# Usage: scripts/slowest-tests.sh [build-dir] [count]
set -euo pipefail
build=${1:-build-asan}
count=${2:-10}
log="$build/Testing/Temporary/LastTest.log"
if [ ! -f "$log" ]; then
  echo "no CTest log at $log" >&2
  exit 1
fi
echo "Slowest $count tests of the last run:"
# Each test's block in the log starts with "<i>/<n> Test: <name>" and holds one "Test time = <s> sec" line.
awk '
  /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
  /^Test time = / && name != "" { printf "%10.2f s  %s\n", $4, name; name = "" }
' "$log" | sort -rn | head -n "$count"
