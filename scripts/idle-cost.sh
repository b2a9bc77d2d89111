#!/usr/bin/env bash
# The worker's cost at rest: starts it unpaired with a private data directory (headless, or on a private
# virtual display with "windowed"), lets it settle, then reports its resident size and the share of one core
# it used over the span, its children (the engine, WebKit's processes) included.
#   scripts/idle-cost.sh BUILD_DIR [headless|windowed] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/idle-cost.sh BUILD_DIR [headless|windowed] [SECONDS]}
mode=${2:-headless}
span=${3:-60}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" HOME="$work/home" no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
mkdir -p "$HOME"
if [ "$mode" = windowed ]; then
  tests/shell_gtk/with-display.sh "$build/sorvin-worker" >"$work/log" 2>&1 &
else
  env -u DISPLAY -u WAYLAND_DISPLAY "$build/sorvin-worker" >"$work/log" 2>&1 &
fi
pid=$!
sleep 15  # start-up settles (the engine start-up, the first page load)
worker=$(pgrep -n -x sorvin-worker -s 0 || pgrep -n -x sorvin-worker)
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
ticks() { local t=0; for p in $(tree "$worker"); do
  [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat))); done; echo $t; }
before=$(ticks); sleep "$span"; after=$(ticks)
hz=$(getconf CLK_TCK)
rss=$(awk '/VmRSS/ {print $2}' /proc/$worker/status)
awk -v d=$((after - before)) -v hz="$hz" -v s="$span" -v rss="$rss" -v m="$mode" \
  'BEGIN { printf "%s: worker resident %.1f MB; CPU %.3f %% of a core over %d s (children included)\n", m, rss/1024, 100*d/hz/s, s }'
