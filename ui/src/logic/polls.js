// The two polls the shared pieces run while they are shown. Timers are passed in so the rules can be
// driven by a fake clock; each start returns the way to stop it (after which no reply is acted on).

// The lock code: asks again 2 s after a null reply, at most 8 replies; any other reply or a failure ends it.
export function startLockCodePoll({
  call,
  onCode,
  timers = globalThis,
  retryMs = 2000,
  maxReplies = 8,
}) {
  let stopped = false;
  let timer = null;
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
          if (reply === null && replies < maxReplies) timer = timers.setTimeout(ask, retryMs);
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
  };
}

// The job-site password rows: asked at once and every 4 s; a failure keeps the rows, except that no rows
// yet become an empty list.
export function startPortalListPoll({ call, onRows, timers = globalThis, everyMs = 4000 }) {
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
  refresh();
  const interval = timers.setInterval(refresh, everyMs);
  return {
    refresh: () => {
      if (!stopped) refresh();
    },
    stop: () => {
      stopped = true;
      timers.clearInterval(interval);
    },
  };
}
