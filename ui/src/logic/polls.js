// The two polls the shared pieces run while they are shown, and the ticking they share. Timers and the
// panel's visibility are passed in so the rules can be driven by a fake clock; each start returns the way to
// stop it (after which no reply is acted on).
//
// The panel hidden is a hidden document (the window tells the page). A timer that only serves what the person
// sees does not wake a hidden page: when it comes due while the panel is hidden, its work waits for the next
// show and is done at once then, so the panel is current as soon as it is seen.

// The panel's visibility as the document knows it; outside a page (node) the panel counts as shown.
export function pageVisibility(doc = globalThis.document) {
  return {
    hidden: () => doc?.visibilityState === 'hidden',
    onChange: (callback) => {
      if (!doc) return () => {};
      doc.addEventListener('visibilitychange', callback);
      return () => doc.removeEventListener('visibilitychange', callback);
    },
  };
}

// Runs `task` now if the panel shows, else at its next show. Returns the way to cancel a task still waiting.
export function whenShown(visibility, task) {
  if (!visibility.hidden()) {
    task();
    return () => {};
  }
  const unwatch = visibility.onChange(() => {
    if (visibility.hidden()) return;
    unwatch();
    task();
  });
  return unwatch;
}

// Runs `tick` at once and every `everyMs` while the panel shows. The first tick that comes due while it is
// hidden stops the ticking; the next show ticks at once and starts it again.
export function startShownTicker({ tick, everyMs, timers = globalThis, visibility = pageVisibility() }) {
  let interval = null;
  let cancelWait = () => {};
  const start = () => {
    tick();
    interval = timers.setInterval(due, everyMs);
  };
  const due = () => {
    if (!visibility.hidden()) {
      tick();
      return;
    }
    timers.clearInterval(interval);
    interval = null;
    cancelWait = whenShown(visibility, start);
  };
  start();
  return () => {
    if (interval !== null) timers.clearInterval(interval);
    interval = null;
    cancelWait();
  };
}

// The lock code: asks again 2 s after a null reply (or at the next show, when the panel is hidden by then), at
// most 8 replies; any other reply or a failure ends it.
export function startLockCodePoll({
  call,
  onCode,
  timers = globalThis,
  visibility = pageVisibility(),
  retryMs = 2000,
  maxReplies = 8,
}) {
  let stopped = false;
  let timer = null;
  let cancelWait = () => {};
  let replies = 0;
  const ask = () => {
    timer = null;
    Promise.resolve()
      .then(call)
      .then(
        (reply) => {
          if (stopped) return;
          replies += 1;
          const code =
            reply !== null && typeof reply === 'object' && typeof reply.code === 'string' ? reply.code : null;
          onCode(code);
          if (reply === null && replies < maxReplies) {
            timer = timers.setTimeout(() => {
              timer = null;
              cancelWait = whenShown(visibility, ask);
            }, retryMs);
          }
        },
        () => {
          if (!stopped) onCode(null);
        },
      );
  };
  ask();
  return () => {
    stopped = true;
    if (timer !== null) timers.clearTimeout(timer);
    cancelWait();
  };
}

// The job-site password rows: asked at once (shown or not), at each show of the panel, and whenever the worker says they
// changed (`onChange` subscribes, as `listen` does); a change while the panel is hidden is asked for at its
// show. Nothing asks on a timer, so an open panel with nothing changing stays asleep. A failure keeps the rows,
// except that no rows yet become an empty list.
export function startPortalListPoll({ call, onRows, onChange, visibility = pageVisibility() }) {
  let stopped = false;
  let haveRows = false;
  const refresh = () => {
    Promise.resolve()
      .then(call)
      .then(
        (rows) => {
          if (stopped) return;
          haveRows = true;
          onRows(rows);
        },
        () => {
          if (stopped || haveRows) return;
          haveRows = true;
          onRows([]);
        },
      );
  };
  const askIfShown = () => {
    if (!stopped && !visibility.hidden()) refresh();
  };
  const unwatchShows = visibility.onChange(askIfShown);
  let unlisten = () => {};
  Promise.resolve()
    .then(() => onChange(askIfShown))
    .then(
      (stop) => {
        const end = typeof stop === 'function' ? stop : () => {};
        if (stopped) end();
        else unlisten = end;
      },
      () => {},
    );
  refresh();
  return {
    refresh: () => {
      if (!stopped) refresh();
    },
    stop: () => {
      stopped = true;
      unwatchShows();
      unlisten();
    },
  };
}
