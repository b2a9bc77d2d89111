#!/usr/bin/env bash
# Measures the worker's start-up as a newcomer meets it and its memory, on a private virtual desktop:
#   benchmarks/startup/measure.sh [BUILD_DIR] [ROUNDS]
# BUILD_DIR (default build-rel) holds sorvin-worker with the stand-in engine staged beside it, bare_webview,
# startup_probe and tray_host (ninja -C build-rel sorvin-worker stand-in-engine-layout bare_webview
# startup_probe tray_host).
# Each round starts the bare GTK+WebKit window and the worker, each with a fresh data folder, the bare window
# first in odd rounds and second in even ones, and times both from exec to their first painted picture; the
# ratio of the medians is the worker's cost over the bare window, and each round's own ratio is given as min /
# median / max. A tray host runs on the desktop throughout, as a desktop's panel does. A last run reads the
# worker's resident memory with its panel shown and hidden.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build-rel}" && pwd)
rounds=${2:-10}
exec tests/real_window/private-desktop.sh benchmarks/startup/with-tray-host.sh "$build/benchmarks/tray_host" bash -c '
  set -euo pipefail
  build=$1 rounds=$2
  median() { sort -n | awk "{ a[NR] = \$1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }"; }
  bare=() worker=()
  time_bare() {
    export XDG_DATA_HOME=$(mktemp -d)
    bare+=("$("$build/benchmarks/startup_probe" "Bare WebKit window" -- "$build/benchmarks/bare_webview" | sed "s/ms=//")")
    rm -rf "$XDG_DATA_HOME"
  }
  time_worker() {
    export XDG_DATA_HOME=$(mktemp -d)
    worker+=("$("$build/benchmarks/startup_probe" "Sorvin Worker" -- "$build/sorvin-worker" 2>/dev/null | sed "s/ms=//")")
    rm -rf "$XDG_DATA_HOME"
  }
  for ((i = 1; i <= rounds; i++)); do
    if ((i % 2)); then time_bare; time_worker; else time_worker; time_bare; fi
    echo "round $i: bare ${bare[-1]} ms, worker ${worker[-1]} ms" >&2
  done
  b=$(printf "%s\n" "${bare[@]}" | median)
  w=$(printf "%s\n" "${worker[@]}" | median)
  echo "exec to painted, median of $rounds: bare window $b ms, worker $w ms, ratio $(awk "BEGIN { printf \"%.2f\", $w / $b }")"
  # Each round is a pair run back to back, so the load of the moment falls on both: the ratios of the pairs.
  ratios=$(for ((i = 0; i < rounds; i++)); do awk "BEGIN { printf \"%.3f\n\", ${worker[i]} / ${bare[i]} }"; done | sort -n)
  echo "ratio of each pair: min $(head -n 1 <<<"$ratios"), median $(median <<<"$ratios"), max $(tail -n 1 <<<"$ratios")"
  export XDG_DATA_HOME=$(mktemp -d)
  echo "worker memory (its own process): $("$build/benchmarks/startup_probe" "Sorvin Worker" --memory -- "$build/sorvin-worker" 2>/dev/null)"
  rm -rf "$XDG_DATA_HOME"
' measure "$build" "$rounds"
