// The lock code and job-site password polls and the ticking they share, driven by node's fake timers and a
// fake visibility of the panel.
import { beforeEach, afterEach, describe, it, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageVisibility,
  startLockCodePoll,
  startPortalListPoll,
  startShownTicker,
} from '../../src/logic/polls.js';

// Lets settled promises run their callbacks.
const drain = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
};

// A subscription as `listen` makes it: the callbacks the worker's event would reach.
const changes = () => {
  const callbacks = new Set();
  return {
    onChange: (callback) => {
      callbacks.add(callback);
      return Promise.resolve(() => callbacks.delete(callback));
    },
    say: () => [...callbacks].forEach((callback) => callback()),
    listening: () => callbacks.size,
  };
};

describe('lock code poll', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval'] }));
  afterEach(() => mock.timers.reset());

  const run = (replies) => {
    const codes = [];
    let asked = 0;
    const stop = startLockCodePoll({
      call: () => {
        const reply = replies[Math.min(asked, replies.length - 1)];
        asked += 1;
        return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
      },
      onCode: (code) => codes.push(code),
    });
    return { codes, asked: () => asked, stop };
  };

  it('asks again every 2 s while the reply is null, for at most 8 replies', async () => {
    const poll = run([null]);
    await drain();
    assert.equal(poll.asked(), 1);
    mock.timers.tick(1999);
    await drain();
    assert.equal(poll.asked(), 1);
    for (let i = 0; i < 20; i += 1) {
      mock.timers.tick(2000);
      await drain();
    }
    assert.equal(poll.asked(), 8);
    assert.deepEqual(poll.codes, Array(8).fill(null));
  });

  it('stops at the first reply that is not null, or a failure', async () => {
    const cases = [
      [[null, { code: 'K7P-2QX' }], [null, 'K7P-2QX'], 2],
      [[null, {}], [null, null], 2],
      [[null, new Error('E_INTERNAL')], [null, null], 2],
      [[{ code: 5 }], [null], 1],
    ];
    for (const [replies, codes, asked] of cases) {
      const poll = run(replies);
      for (let i = 0; i < 10; i += 1) {
        await drain();
        mock.timers.tick(2000);
      }
      assert.deepEqual(poll.codes, codes);
      assert.equal(poll.asked(), asked);
    }
  });

  it('acts on nothing once stopped', async () => {
    const poll = run([null]);
    poll.stop();
    await drain();
    mock.timers.tick(10000);
    await drain();
    assert.deepEqual(poll.codes, []);
    assert.equal(poll.asked(), 1);
  });
});

describe('job-site password poll', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval'] }));
  afterEach(() => mock.timers.reset());

  it('asks at once and at each change the worker reports, never on a timer; a failure keeps the rows', async () => {
    const replies = [new Error('E_INTERNAL'), [{ host: 'a' }], new Error('E_INTERNAL'), [{ host: 'b' }]];
    const seen = [];
    let asked = 0;
    const worker = changes();
    const poll = startPortalListPoll({
      call: () => {
        const reply = replies[asked++];
        return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
      },
      onRows: (rows) => seen.push(rows),
      onChange: worker.onChange,
    });
    await drain();
    assert.deepEqual(seen, [[]]);
    mock.timers.tick(60 * 60 * 1000);
    await drain();
    assert.equal(asked, 1);
    for (let i = 0; i < 3; i += 1) {
      worker.say();
      await drain();
    }
    assert.deepEqual(seen, [[], [{ host: 'a' }], [{ host: 'b' }]]);
    poll.stop();
    await drain();
    assert.equal(worker.listening(), 0);
    worker.say();
    await drain();
    assert.equal(asked, 4);
  });

  it('refreshes at once on request, and never after it stopped', async () => {
    let asked = 0;
    const poll = startPortalListPoll({ call: () => Promise.resolve([asked++]), onRows: () => {}, onChange: () => {} });
    await drain();
    poll.refresh();
    await drain();
    assert.equal(asked, 2);
    poll.stop();
    poll.refresh();
    await drain();
    assert.equal(asked, 2);
  });
});

// The panel's visibility as the window would change it; `watching` counts who waits for a show.
function fakeVisibility() {
  let hidden = false;
  const watchers = new Set();
  return {
    hidden: () => hidden,
    onChange: (callback) => {
      const entry = { callback };
      watchers.add(entry);
      return () => watchers.delete(entry);
    },
    set(isHidden) {
      hidden = isHidden;
      for (const entry of [...watchers]) entry.callback();
    },
    watching: () => watchers.size,
  };
}

// The fake clock's timers, counting those still armed: a hidden panel that is asleep has none.
function armedTimers() {
  const armed = new Set();
  return {
    setTimeout: (f, ms) => {
      const id = setTimeout(() => {
        armed.delete(id);
        f();
      }, ms);
      armed.add(id);
      return id;
    },
    clearTimeout: (id) => {
      armed.delete(id);
      clearTimeout(id);
    },
    // Node 20's fake clock keeps calling an interval that cleared itself in its own callback; a browser does not.
    setInterval: (f, ms) => {
      const id = setInterval(() => armed.has(id) && f(), ms);
      armed.add(id);
      return id;
    },
    clearInterval: (id) => {
      armed.delete(id);
      clearInterval(id);
    },
    armed: () => armed.size,
  };
}

const HOUR = 3_600_000;

describe('timers while the panel is hidden', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval'] }));
  afterEach(() => mock.timers.reset());

  it('the visibility follows the document and its change event', () => {
    const doc = new EventTarget();
    doc.visibilityState = 'visible';
    const visibility = pageVisibility(doc);
    let heard = 0;
    const unwatch = visibility.onChange(() => (heard += 1));
    assert.equal(visibility.hidden(), false);
    doc.visibilityState = 'hidden';
    doc.dispatchEvent(new Event('visibilitychange'));
    assert.equal(visibility.hidden(), true);
    unwatch();
    doc.dispatchEvent(new Event('visibilitychange'));
    assert.equal(heard, 1);
    assert.equal(pageVisibility(undefined).hidden(), false);
  });

  it('a ticker keeps its period while shown, sleeps after one held tick while hidden, and ticks at once on a show', () => {
    const visibility = fakeVisibility();
    const timers = armedTimers();
    let ticks = 0;
    const stop = startShownTicker({ tick: () => (ticks += 1), everyMs: 1000, timers, visibility });
    assert.equal(ticks, 1);
    mock.timers.tick(3000);
    assert.equal(ticks, 4);

    visibility.set(true);
    mock.timers.tick(999);
    assert.equal(ticks, 4);
    mock.timers.tick(1);  // the tick that comes due while hidden is held, and the ticking stops
    assert.equal(ticks, 4);
    assert.equal(timers.armed(), 0);
    mock.timers.tick(3 * HOUR);
    assert.equal(ticks, 4);

    visibility.set(false);
    assert.equal(ticks, 5);
    mock.timers.tick(999);
    assert.equal(ticks, 5);
    mock.timers.tick(1);
    assert.equal(ticks, 6);

    // A hide and a show between two ticks change nothing.
    visibility.set(true);
    visibility.set(false);
    mock.timers.tick(1000);
    assert.equal(ticks, 7);

    // Stopped while it waits for a show: the show does nothing.
    visibility.set(true);
    mock.timers.tick(1000);
    stop();
    assert.equal(visibility.watching(), 0);
    visibility.set(false);
    mock.timers.tick(HOUR);
    assert.equal(ticks, 7);
    assert.equal(timers.armed(), 0);
  });

  it('the password rows are not asked for while hidden, and are asked for at once on a show', async () => {
    const visibility = fakeVisibility();
    const timers = armedTimers();
    const worker = changes();
    let asked = 0;
    const seen = [];
    const poll = startPortalListPoll({
      call: () => Promise.resolve([asked++]),
      onRows: (rows) => seen.push(rows[0]),
      onChange: worker.onChange,
      visibility,
    });
    await drain();
    worker.say();
    await drain();
    assert.equal(asked, 2);

    // Hidden: a change waits for the show, and nothing is armed meanwhile.
    visibility.set(true);
    worker.say();
    mock.timers.tick(3 * HOUR);
    await drain();
    assert.equal(asked, 2);
    assert.equal(timers.armed(), 0);

    visibility.set(false);
    await drain();
    assert.deepEqual(seen, [0, 1, 2]);
    // A show asks even with no change reported: one may have come while the page's events were cut off.
    visibility.set(true);
    visibility.set(false);
    await drain();
    assert.equal(asked, 4);
    poll.stop();
    assert.equal(visibility.watching(), 0);
  });

  it('a lock code retry that comes due while hidden waits for the show, and the replies still stop at 8', async () => {
    const visibility = fakeVisibility();
    const timers = armedTimers();
    // A poll whose every reply is "no code yet", counting its asks.
    const nullPoll = () => {
      const counter = { asked: 0 };
      counter.stop = startLockCodePoll({
        call: () => Promise.resolve((counter.asked += 1) && null),
        onCode: () => {},
        timers,
        visibility,
      });
      return counter;
    };
    const first = nullPoll();
    await drain();
    visibility.set(true);
    mock.timers.tick(2000);
    mock.timers.tick(3 * HOUR);
    await drain();
    assert.equal(first.asked, 1);
    assert.equal(timers.armed(), 0);

    visibility.set(false);
    await drain();
    assert.equal(first.asked, 2);
    for (let i = 0; i < 20; i += 1) {
      mock.timers.tick(2000);
      await drain();
    }
    assert.equal(first.asked, 8);

    // Stopped while waiting for a show: it asks nothing more.
    const later = nullPoll();
    await drain();
    visibility.set(true);
    mock.timers.tick(2000);
    later.stop();
    visibility.set(false);
    await drain();
    assert.equal(later.asked, 1);
    assert.equal(visibility.watching(), 0);
    first.stop();
  });
});
