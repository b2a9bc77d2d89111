#!/usr/bin/env bash
# The worker's cost at rest: starts it unpaired with a private data directory (headless, or on a private
# virtual display with "windowed"), lets it settle, then reports its resident size and the share of one core
# it used over the span, its children (the engine, WebKit's processes) included. "windowed" closes the panel
# as a window manager does once it has settled, so the span is measured with the panel hidden. "bare" measures
# the baseline the windowed worker is held against the same way: the bare GTK+WebKit window
# (benchmarks/startup/bare_webview.c) showing its tiny page, its WebKit processes included.
#   scripts/idle-cost.sh BUILD_DIR [headless|windowed|bare] [SECONDS] [BARE_WEBVIEW]
# BARE_WEBVIEW defaults to BUILD_DIR/benchmarks/bare_webview (the run build has no benchmarks: pass the one
# of build-rel). Run the modes one after the other in one go, so they share the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/idle-cost.sh BUILD_DIR [headless|windowed|bare] [SECONDS] [BARE_WEBVIEW]}
mode=${2:-headless}
span=${3:-60}
bare=${4:-$build/benchmarks/bare_webview}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" HOME="$work/home" no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
mkdir -p "$HOME"

case "$mode" in
  windowed)
    # The close runs on the same private display, once start-up has settled.
    tests/shell_gtk/with-display.sh bash -c '
      "$1" & worker=$!
      sleep 15
      python3 scripts/close-window.py "Sorvin Worker" && echo "panel closed" >&2
      wait "$worker"' idle-cost "$build/sorvin-worker" >"$work/log" 2>&1 &
    ;;
  bare) tests/shell_gtk/with-display.sh "$bare" >"$work/log" 2>&1 & ;;
  headless) env -u DISPLAY -u WAYLAND_DISPLAY "$build/sorvin-worker" >"$work/log" 2>&1 & ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
pid=$!
sleep 20  # start-up settles (the engine start-up, the first page load, the panel's close)
program=$([ "$mode" = bare ] && echo bare_webview || echo sorvin-worker)
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
# Ours among what this script started (other programs of the same name may run on the machine).
main=$(for p in $(tree "$pid"); do [ "$(cat /proc/$p/comm 2>/dev/null)" = "$program" ] && echo "$p"; done; true)
main=${main%%$'\n'*}
[ -n "$main" ] || { echo "$program did not start" >&2; cat "$work/log" >&2; exit 1; }
ticks() { local t=0; for p in $(tree "$main"); do
  [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat))); done; echo $t; }
rss_tree() { local k=0; for p in $(tree "$main"); do
  [ -r /proc/$p/status ] && k=$((k + $(awk '/VmRSS/ {print $2}' /proc/$p/status))); done; echo $k; }
before=$(ticks); sleep "$span"; after=$(ticks)
hz=$(getconf CLK_TCK)
rss=$(awk '/VmRSS/ {print $2}' /proc/$main/status)
all=$(rss_tree)
[ "$mode" = windowed ] && { grep -q "panel closed" "$work/log" || echo "warning: the panel was not closed" >&2; }
awk -v d=$((after - before)) -v hz="$hz" -v s="$span" -v rss="$rss" -v all="$all" -v m="$mode" \
  'BEGIN { printf "%s: resident %.1f MB (with children %.1f MB); CPU %.3f %% of a core over %d s (children included)\n", m, rss/1024, all/1024, 100*d/hz/s, s }'
