#!/usr/bin/env bash
# The worker's cost at rest: starts it unpaired with a private data directory (headless, or on a private
# virtual display with "windowed"), lets it settle, then reports its resident size and the share of one core
# it used over the span, its children (the engine, WebKit's processes) included. "windowed" closes the panel
# as a window manager does once it has settled, so the span is measured with the panel hidden. "bare" measures
# the baseline the windowed worker is held against the same way: the bare GTK+WebKit window
# (benchmarks/startup/bare_webview.c) showing its tiny page, its WebKit processes included.
# "paired" is headless with the worker paired to the stand-in backend and nothing queued (the demo picks
# taken and acknowledged by the script); "paired-https" the same with the backend behind TLS, as a person's
# worker talks to its backend (a throwaway certificate authority the worker trusts in a mount namespace of its
# own, where it replaces the system's bundle; the machine's own bundle is never touched).
# "held" is the panel shown with one form held for approval: windowed and paired as "paired" is, the stand-in
# backend's first demo pick filled by the stand-in engine staged beside the program and held (the backend
# decides nothing; one hold at a time); the span starts a minute after the backend has the hold. "clock" is its
# baseline: the bare window showing a clock its page redraws every second, as the held card's line changes.
# "shown" is the panel shown with nothing to do: windowed and paired as "paired" is (nothing queued), the panel
# left open; "shown-paused" the same with the worker paused (by the backend, before it starts). Their baseline
# is "bare". The bare window takes the panel's WebKit settings (drawn on the CPU, no GPU compositing, the same
# script engine tiers), so every ratio compares like with like.
# Resident is the process's whole resident size, library pages shared with other programs included;
# private (PSS, proportional set size) counts a shared page's share only.
# IDLE_TRACE=SECONDS also prints both every SECONDS through the span, to show growth over a long run.
#   scripts/idle-cost.sh BUILD_DIR [headless|paired|paired-https|windowed|bare|held|clock|shown|shown-paused] [SECONDS] [BARE_WEBVIEW]
# BARE_WEBVIEW defaults to BUILD_DIR/benchmarks/bare_webview (the run build has no benchmarks: pass the one
# of build-rel). Run the modes one after the other in one go, so they share the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/idle-cost.sh BUILD_DIR [headless|paired|paired-https|windowed|bare|held|clock|shown|shown-paused] [SECONDS] [BARE_WEBVIEW]}
mode=${2:-headless}
span=${3:-60}
bare=${4:-$build/benchmarks/bare_webview}
work=$(mktemp -d)
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
# Everything it started ends with it: the display wrapper does not pass a signal on to the program.
trap 'kill $(tree "$pid") 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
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
  paired | paired-https | held | shown | shown-paused)
    # Paired: the stand-in backend on a free port, the device token in a throwaway keyring on a private
    # session bus. "paired" is headless with nothing to do (the demo picks taken by a pull of our own first,
    # so none reaches the worker): only the pull's long poll and the heartbeat may wake it. "held" leaves
    # them to the worker, on a private display, and says "a form held" once the backend has the hold.
    tools=(dbus-run-session gnome-keyring-daemon secret-tool curl)
    [ "$mode" = paired-https ] && tools+=(openssl unshare python3)
    for tool in "${tools[@]}"; do
      command -v "$tool" >/dev/null || { echo "$mode needs $tool (scripts/packages.txt)" >&2; exit 1; }
    done
    export SORVIN_ANON_KEY=idle-cost-key
    paired_run='
      set -eu
      printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      "$1/tools/fake-backend/fake-backend" --manual 0 >"$2/backend" 2>&1 &
      until grep -q "http://" "$2/backend"; do sleep 0.1; done
      base=$(grep -o "http://[0-9.:]*" "$2/backend" | head -n 1)
      ask() { curl -sf -X POST "$base/functions/v1/$1" -H "apikey: $SORVIN_ANON_KEY" \
                -H "authorization: Bearer $SORVIN_ANON_KEY" -H "content-type: application/json" "${@:3}" -d "$2"; }
      token=$(ask worker-register "{\"code\":\"123456\",\"device_name\":\"idle-cost\",\"platform\":\"linux\",\"app_version\":\"0\"}" |
              python3 -c "import json, sys; print(json.load(sys.stdin)[\"device_token\"])")
      if [ "$3" != held ]; then
        # Acknowledged, or their lease runs out after five minutes and the worker pulls them after all.
        ids=$(ask worker-queue "{\"max_wait_seconds\":0,\"capacity\":50}" -H "X-Sorvin-Device-Token: $token" |
              python3 -c "import json, sys; print(json.dumps([p[\"pick_id\"] for p in json.load(sys.stdin)[\"picks\"]]))")
        ask worker-queue "{\"action\":\"ack\",\"pick_ids\":$ids}" -H "X-Sorvin-Device-Token: $token" >/dev/null
      fi
      if [ "$3" = shown-paused ]; then
        ask worker-queue/state "{\"action\":\"pause\"}" -H "X-Sorvin-Device-Token: $token" >/dev/null
      fi
      run=("$1/sorvin-worker")
      if [ "$3" = paired-https ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=idle-cost-ca -keyout "$2/ca.key" \
          -out "$2/ca.pem" 2>/dev/null
        openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$2/tls.key" -out "$2/tls.csr" 2>/dev/null
        printf "subjectAltName=IP:127.0.0.1\n" >"$2/san"
        openssl x509 -req -in "$2/tls.csr" -CA "$2/ca.pem" -CAkey "$2/ca.key" -CAcreateserial -days 2 \
          -extfile "$2/san" -out "$2/tls.pem" 2>/dev/null
        cat /etc/ssl/certs/ca-certificates.crt "$2/ca.pem" >"$2/bundle.crt"
        tls_port=$(python3 -c "import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])")
        python3 scripts/tls-front.py "$2/tls.pem" "$2/tls.key" "$tls_port" "${base##*:}" >"$2/front" 2>&1 &
        until grep -q listening "$2/front"; do sleep 0.1; done
        base="https://127.0.0.1:$tls_port"
        run=(unshare -m sh -c "mount --bind \"\$1\" /etc/ssl/certs/ca-certificates.crt && exec \"\$2\"" \
             sh "$2/bundle.crt" "$1/sorvin-worker")
      fi
      # Under both services: a build whose own backend is on this computer keeps its entries apart, under
      # the ".stand-in" one. The token is kept with the address that issued it, the only one it is sent to.
      for service in app.sorvinlabs.worker app.sorvinlabs.worker.stand-in; do
        printf "{\"api_base\":\"%s\",\"token\":\"%s\"}" "$base" "$token" |
          secret-tool store --label=idle-cost xdg:schema app.sorvinlabs.worker.Credential \
            service "$service" account device-token
      done
      mkdir -p "$XDG_DATA_HOME/Sorvin/worker"
      holds=""; [ "$3" = held ] && holds=",\"max_holds\":1"
      printf "{\"api_base\":\"%s\",\"onboarding_seen\":true%s}\n" "$base" "$holds" \
        >"$XDG_DATA_HOME/Sorvin/worker/config.json"
      echo "paired against $base" >&2
      [ "$3" = held ] || exec "${run[@]}"
      "$1/sorvin-worker" & worker=$!
      until curl -sf "$base/control/v1/holds" | grep -q "\"open\""; do sleep 0.5; done
      echo "a form held" >&2
      wait "$worker"'
    if [ "$mode" = held ] || [ "$mode" = shown ] || [ "$mode" = shown-paused ]; then
      tests/shell_gtk/with-display.sh bash -c "$paired_run" idle-cost "$build" "$work" "$mode" >"$work/log" 2>&1 &
    else
      env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS dbus-run-session -- \
        bash -c "$paired_run" idle-cost "$build" "$work" "$mode" >"$work/log" 2>&1 &
    fi
    ;;
  clock) tests/shell_gtk/with-display.sh "$bare" --clock >"$work/log" 2>&1 & ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
pid=$!
if [ "$mode" = held ]; then
  # The fill and the hold take the engine's time: the span starts a settling while after the hold. WebKit
  # compiles the page's script through its tiers over the first minute of pushes, once: the span starts after.
  for _ in $(seq 600); do grep -q "a form held" "$work/log" && break; sleep 0.5; done
  grep -q "a form held" "$work/log" || { echo "no form was held" >&2; cat "$work/log" >&2; exit 1; }
  sleep "${IDLE_SETTLE:-60}"
elif [ "$mode" = shown ] || [ "$mode" = shown-paused ]; then
  sleep "${IDLE_SETTLE:-60}"  # as held: the page's script is compiled over its first minute
else
  sleep "${IDLE_SETTLE:-20}"  # start-up settles (the engine start-up, the first page load, the panel's close)
fi
program=$([ "$mode" = bare ] || [ "$mode" = clock ] && echo bare_webview || echo sorvin-worker)
# Ours among what this script started (other programs of the same name may run on the machine).
main=$(for p in $(tree "$pid"); do [ "$(cat /proc/$p/comm 2>/dev/null)" = "$program" ] && echo "$p"; done; true)
main=${main%%$'\n'*}
[ -n "$main" ] || { echo "$program did not start" >&2; cat "$work/log" >&2; exit 1; }
# CPU from the scheduler's per-thread run times (nanoseconds; the tick counts of /proc/PID/stat are 10 ms
# coarse, a third of the headless target over a minute). One line per thread of every process of the tree:
# pid tid process-name thread-name run-ns voluntary-switches rss-kB pss-kB.
pss() { awk '/^Pss:/ {print $2}' /proc/$1/smaps_rollup 2>/dev/null; }
sample() { for p in $(tree "$main"); do
  # The stand-in backend and its TLS front are the paired worker's parent shell's children, not the worker's.
  case "$(cat /proc/$p/comm 2>/dev/null)" in fake-backend|python3) continue ;; esac
  local rss pss_kb; rss=$(awk '/VmRSS/ {print $2}' /proc/$p/status 2>/dev/null) || continue
  pss_kb=$(pss "$p")
  for t in /proc/$p/task/*; do
    printf '%s %s %s %s %s %s %s %s\n' "$p" "${t##*/}" "$(tr ' ' _ </proc/$p/comm)" "$(tr ' ' _ <$t/comm)" \
      "$(awk '{print $1}' $t/schedstat)" "$(awk '/^voluntary_ctxt/ {print $2}' $t/status)" "${rss:-0}" "${pss_kb:-0}"
  done 2>/dev/null
done; true; }
sample >"$work/before"
if [ -n "${IDLE_TRACE:-}" ]; then
  # The program's own memory through the span: a long idle run that grows shows it here.
  for ((at = 0; at < span; at += IDLE_TRACE)); do
    printf 'at %5d s: resident %.1f MB, private (PSS) %.1f MB\n' "$at" \
      "$(awk '/VmRSS/ {print $2 / 1024}' /proc/$main/status)" "$(pss "$main" | awk '{print $1 / 1024}')"
    sleep "$(( span - at < IDLE_TRACE ? span - at : IDLE_TRACE ))"
  done
  printf 'at %5d s: resident %.1f MB, private (PSS) %.1f MB\n' "$span" \
    "$(awk '/VmRSS/ {print $2 / 1024}' /proc/$main/status)" "$(pss "$main" | awk '{print $1 / 1024}')"
else
  sleep "$span"
fi
sample >"$work/after"
[ "$mode" = windowed ] && { grep -q "panel closed" "$work/log" || echo "warning: the panel was not closed" >&2; }
# A thread that ended during the span loses its time here; one that started counts from zero. Both are
# reported, so a figure that misses time says so.
# A thread that ends while it is sampled leaves a line with a field missing (its reads fail); such a line
# would shift the others' meaning, so it is left out.
awk -v s="$span" -v m="$mode" -v main="$main" '
  NF != 8 { next }
  FNR == NR { ns0[$2] = $5; vol0[$2] = $6; next }
  { key = $2; d = $5 - ns0[key]; w = $6 - vol0[key]; if (!(key in ns0)) { d = $5; w = $6; born++ }
    seen[key] = 1; total += d; pns[$1] += d; pw[$1] += w; pname[$1] = $3; prss[$1] = $7; ppss[$1] = $8
    if (w > 0 || d > 0) tline[key] = sprintf("    %s thread %-16s %8.2f ms, %5d wake-ups", $3, $4, d / 1e6, w) }
  END {
    for (k in ns0) if (!(k in seen)) gone++
    for (p in prss) all += prss[p]
    printf "%s: resident %.1f MB (with children %.1f MB), private (PSS) %.1f MB; CPU %.3f %% of a core over %d s (children included)\n",
           m, prss[main] / 1024, all / 1024, ppss[main] / 1024, 100 * total / 1e9 / s, s
    for (p in pns) printf "  process %-16s pid %-7s %8.2f ms (%.3f %%), %5d wake-ups, resident %.1f MB, private %.1f MB\n",
                          pname[p], p, pns[p] / 1e6, 100 * pns[p] / 1e9 / s, pw[p], prss[p] / 1024, ppss[p] / 1024
    for (k in tline) print tline[k]
    if (born || gone) printf "  threads started during the span: %d, ended: %d (their time before or after is not counted)\n", born, gone
  }' "$work/before" "$work/after"
