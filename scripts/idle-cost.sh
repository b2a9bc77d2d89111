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
# left open, the span starting a minute after the window maps; "shown-paused" the same with the worker paused
# (by the backend, before it starts). Their baseline is "bare". "unreachable" is "shown" with the backend
# stopped once the worker is paired with it (every request meets a closed port), the span starting 10 s after
# the window maps; its baseline is "shown" taken the same way (IDLE_SETTLE=10). The bare window takes every
# setting of the panel's web view that changes its cost (src/shell/gtk/web_view_cost.h), so every ratio
# compares like with like.
# Every mode with a display runs on a private X server and session bus with a tray host
# (benchmarks/startup/tray_host.cpp), as on a desktop.
# CPU is counted over the program's whole process tree (WebKit's processes and the engine included), re-read
# every 5 s so that a thread that ends inside the span keeps its time. benchmarks/idle-rounds.sh runs modes in
# alternating rounds and gives the ratios' min, median and max.
# Resident is the process's whole resident size, library pages shared with other programs included;
# private (PSS, proportional set size) counts a shared page's share only.
# IDLE_TRACE=SECONDS also prints both every SECONDS through the span, to show growth over a long run.
#   scripts/idle-cost.sh BUILD_DIR [headless|paired|paired-https|windowed|bare|held|clock|shown|shown-paused|unreachable] [SECONDS] [BARE_WEBVIEW]
# BARE_WEBVIEW defaults to BUILD_DIR/benchmarks/bare_webview (the run build has no benchmarks: pass the one
# of build-rel), the tray host to the tray_host beside it (or TRAY_HOST). Run the modes one after the other in
# one go, so they share the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/idle-cost.sh BUILD_DIR [headless|paired|paired-https|windowed|bare|held|clock|shown|shown-paused|unreachable] [SECONDS] [BARE_WEBVIEW]}
mode=${2:-headless}
span=${3:-60}
bare=${4:-$build/benchmarks/bare_webview}
work=$(mktemp -d)
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
# Everything it started ends with it: the display wrapper does not pass a signal on to the program.
trap 'kill $(tree "$pid") 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" HOME="$work/home" no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
mkdir -p "$HOME"
# On a private display and session bus (the display's name kept in $work/display), with a tray host as a
# desktop's panel runs one: the worker registers its tray item with it. The program runs beside the tray host,
# not under it, so the host's time is not counted.
tray_host=${TRAY_HOST:-$(dirname "$bare")/tray_host}
on_desktop() {
  command -v xdotool >/dev/null || { echo "$mode needs xdotool (scripts/packages.txt)" >&2; exit 1; }
  tests/shell_gtk/with-display.sh bash -c 'echo "$DISPLAY" >"$1/display"; shift; exec "$@"' \
    desktop "$work" benchmarks/startup/with-tray-host.sh "$tray_host" "$@"
}

case "$mode" in
  windowed)
    # The close runs on the same private display, once start-up has settled.
    on_desktop bash -c '
      "$1" & worker=$!
      sleep 15
      python3 scripts/close-window.py "Sorvin Worker" && echo "panel closed" >&2
      wait "$worker"' idle-cost "$build/sorvin-worker" >"$work/log" 2>&1 &
    ;;
  bare) on_desktop "$bare" >"$work/log" 2>&1 & ;;
  headless) env -u DISPLAY -u WAYLAND_DISPLAY "$build/sorvin-worker" >"$work/log" 2>&1 & ;;
  paired | paired-https | held | shown | shown-paused | unreachable)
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
      "$1/tools/fake-backend/fake-backend" --manual 0 >"$2/backend" 2>&1 & backend=$!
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
      if [ "$3" = unreachable ]; then
        # The backend gone once the worker is paired with it: every request meets a closed port.
        kill "$backend"; wait "$backend" 2>/dev/null || true
        echo "the backend stopped" >&2
      fi
      [ "$3" = held ] || exec "${run[@]}"
      "$1/sorvin-worker" & worker=$!
      until curl -sf "$base/control/v1/holds" | grep -q "\"open\""; do sleep 0.5; done
      echo "a form held" >&2
      wait "$worker"'
    if [ "$mode" = held ] || [ "$mode" = shown ] || [ "$mode" = shown-paused ] || [ "$mode" = unreachable ]; then
      on_desktop bash -c "$paired_run" idle-cost "$build" "$work" "$mode" >"$work/log" 2>&1 &
    else
      env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS dbus-run-session -- \
        bash -c "$paired_run" idle-cost "$build" "$work" "$mode" >"$work/log" 2>&1 &
    fi
    ;;
  clock) on_desktop "$bare" --clock >"$work/log" 2>&1 & ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
pid=$!
# The window's map, for the modes whose span is counted from it (the display is the one with-display.sh took).
mapped() {
  for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.1; done
  # Asked again until it answers: a search fails outright when a window it looks at goes away meanwhile.
  for _ in $(seq 1200); do
    DISPLAY=$(cat "$work/display") xdotool search --onlyvisible --name '^Sorvin Worker$' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the panel never mapped" >&2; cat "$work/log" >&2; exit 1
}
if [ "$mode" = held ]; then
  # The fill and the hold take the engine's time: the span starts a settling while after the hold. WebKit
  # compiles the page's script through its tiers over the first minute of pushes, once: the span starts after.
  for _ in $(seq 600); do grep -q "a form held" "$work/log" && break; sleep 0.5; done
  grep -q "a form held" "$work/log" || { echo "no form was held" >&2; cat "$work/log" >&2; exit 1; }
  sleep "${IDLE_SETTLE:-60}"
elif [ "$mode" = shown ] || [ "$mode" = shown-paused ]; then
  mapped
  sleep "${IDLE_SETTLE:-60}"  # as held: the page's script is compiled over its first minute
elif [ "$mode" = unreachable ]; then
  mapped
  sleep "${IDLE_SETTLE:-10}"  # the placeholders' few seconds, then what the panel costs while it waits
else
  sleep "${IDLE_SETTLE:-20}"  # start-up settles (the engine start-up, the first page load, the panel's close)
fi
program=$([ "$mode" = bare ] || [ "$mode" = clock ] && echo bare_webview || echo sorvin-worker)
# Ours among what this script started (other programs of the same name may run on the machine).
main=$(for p in $(tree "$pid"); do [ "$(cat /proc/$p/comm 2>/dev/null)" = "$program" ] && echo "$p"; done; true)
main=${main%%$'\n'*}
[ -n "$main" ] || { echo "$program did not start" >&2; cat "$work/log" >&2; exit 1; }
# CPU from the scheduler's per-thread run times (nanoseconds; the tick counts of /proc/PID/stat are 10 ms
# coarse, a third of the headless target over a minute), of every thread of every process of the program's
# tree: its WebKit processes and the engine included. Read every 5 s, so a thread that ends inside the span
# keeps the time it had at the last reading; a thread that starts inside it counts from zero. One reader for
# the whole span, so the readings cost the measured cores next to nothing.
python3 - "$main" "$span" "$mode" "${IDLE_TRACE:-}" <<'PY'
import os, sys, time
main, span, mode, trace = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def read(path):
    try:
        with open(path, "rb") as f: return f.read().decode("utf-8", "replace")
    except OSError: return None
def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        text = read(f"/proc/{pid}/task/{task}/children")
        if text: found += [int(c) for c in text.split()]
    return found
def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        cmd = read(f"/proc/{p}/cmdline") or ""
        # The stand-in backend and its TLS front are started by the paired worker's shell before it becomes
        # the worker: its children, not part of it.
        if "fake-backend" in cmd or "tls-front.py" in cmd: continue
        out.append(p); todo += children(p)
    return out
def kb(text, key):
    for line in (text or "").splitlines():
        if line.startswith(key): return int(line.split()[1])
    return 0
threads, procs = {}, {}  # tid -> [pid, process, thread, first ns, last ns, first wake-ups, last wake-ups]
def sample(first):
    seen = set()
    for p in tree(main):
        status = read(f"/proc/{p}/status")
        if status is None: continue
        name = (read(f"/proc/{p}/comm") or "?").strip().replace(" ", "_")
        procs[p] = [name, kb(status, "VmRSS:"), kb(read(f"/proc/{p}/smaps_rollup"), "Pss:")]
        try: tasks = os.listdir(f"/proc/{p}/task")
        except OSError: continue
        for t in tasks:
            st, ts = read(f"/proc/{p}/task/{t}/schedstat"), read(f"/proc/{p}/task/{t}/status")
            if not st or not ts: continue
            ns, vol = int(st.split()[0]), kb(ts, "voluntary_ctxt_switches:")
            tname = (read(f"/proc/{p}/task/{t}/comm") or "?").strip().replace(" ", "_")
            seen.add(t)
            if t in threads: threads[t][4], threads[t][6] = ns, vol
            else: threads[t] = [p, name, tname, ns if first else 0, ns, vol if first else 0, vol]
    return seen
def memory_line(at):
    status = read(f"/proc/{main}/status")
    print("at %5d s: resident %.1f MB, private (PSS) %.1f MB" % (at, kb(status, "VmRSS:") / 1024,
          kb(read(f"/proc/{main}/smaps_rollup"), "Pss:") / 1024), flush=True)
first = sample(True)
start, last, next_trace = time.monotonic(), first, 0
while True:
    if trace and time.monotonic() - start >= next_trace:
        memory_line(next_trace); next_trace += int(trace)
    left = span - (time.monotonic() - start)
    if left <= 0: break
    time.sleep(min(5, left))
    last = sample(False)
if trace: memory_line(span)
total, pns, pw = 0, {}, {}
for t, (p, name, tname, ns0, ns1, w0, w1) in threads.items():
    total += ns1 - ns0; pns[p] = pns.get(p, 0) + ns1 - ns0; pw[p] = pw.get(p, 0) + w1 - w0
born = sum(1 for t in threads if t not in first)
gone = sum(1 for t in threads if t not in last)
allrss = sum(procs[p][1] for p in procs)
print("%s: resident %.1f MB (with children %.1f MB), private (PSS) %.1f MB; CPU %.3f %% of a core over %d s (children included)"
      % (mode, procs[main][1] / 1024, allrss / 1024, procs[main][2] / 1024, 100 * total / 1e9 / span, span))
for p in pns:
    print("  process %-16s pid %-7s %8.2f ms (%.3f %%), %5d wake-ups, resident %.1f MB, private %.1f MB"
          % (procs[p][0], p, pns[p] / 1e6, 100 * pns[p] / 1e9 / span, pw[p], procs[p][1] / 1024, procs[p][2] / 1024))
for t, (p, name, tname, ns0, ns1, w0, w1) in threads.items():
    if ns1 > ns0 or w1 > w0:
        print("    %s thread %-16s %8.2f ms, %5d wake-ups" % (name, tname, (ns1 - ns0) / 1e6, w1 - w0))
if born or gone:
    print("  threads started during the span: %d, ended: %d (counted up to their last reading, at most 5 s before the end)" % (born, gone))
PY
[ "$mode" = windowed ] && { grep -q "panel closed" "$work/log" || echo "warning: the panel was not closed" >&2; }
true
