#!/usr/bin/env bash
# Alternating rounds of scripts/idle-cost.sh: each round runs every mode once, the first round in the order
# given and the next in the reverse order, and so on, so the machine's load falls on all of them alike. Prints
# each run's CPU, then each mode's ratio to the first one (the baseline) within its round: min / median / max.
#   benchmarks/idle-rounds.sh BUILD_DIR ROUNDS SPAN BASELINE MODE [MODE...]
# Run it on two cores of its own (taskset -c 6,7 ...). IDLE_SETTLE and the rest of idle-cost.sh's settings
# pass through; each run's whole report is kept in IDLE_ROUNDS_LOG (a folder; default a temporary one, named at
# the end).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: benchmarks/idle-rounds.sh BUILD_DIR ROUNDS SPAN BASELINE MODE [MODE...]}
rounds=${2:?rounds} span=${3:?span}
shift 3
modes=("$@")
[ "${#modes[@]}" -ge 2 ] || { echo "give a baseline and at least one mode" >&2; exit 2; }
logs=${IDLE_ROUNDS_LOG:-$(mktemp -d)}
mkdir -p "$logs"
declare -A cpu
for ((r = 1; r <= rounds; r++)); do
  order=("${modes[@]}")
  if ((r % 2 == 0)); then
    order=()
    for ((i = ${#modes[@]} - 1; i >= 0; i--)); do order+=("${modes[i]}"); done
  fi
  for mode in "${order[@]}"; do
    log="$logs/round$r-$mode.txt"
    bash scripts/idle-cost.sh "$build" "$mode" "$span" >"$log" 2>&1 || { echo "round $r $mode failed:" >&2; cat "$log" >&2; exit 1; }
    cpu[$r,$mode]=$(grep -o 'CPU [0-9.]* %' "$log" | awk '{print $2}')
    echo "round $r ($(date -u +%H:%M), load $(cut -d' ' -f1 /proc/loadavg)): $mode ${cpu[$r,$mode]} %"
  done
done
stats() { sort -g | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
                                           printf "%.3f / %.3f / %.3f", a[1], m, a[NR] }'; }
base=${modes[0]}
for mode in "${modes[@]}"; do
  echo "$mode, % of a core over $span s, min / median / max of $rounds: $(for ((r = 1; r <= rounds; r++)); do echo "${cpu[$r,$mode]}"; done | stats)"
done
for mode in "${modes[@]:1}"; do
  echo "$mode over $base, each round's ratio, min / median / max of $rounds: $(for ((r = 1; r <= rounds; r++)); do
    awk -v a="${cpu[$r,$mode]}" -v b="${cpu[$r,$base]}" 'BEGIN { printf "%.4f\n", a / b }'; done | stats | sed 's/\.\([0-9][0-9]\)[0-9]/.\1/g')"
done
echo "each run's report: $logs"
