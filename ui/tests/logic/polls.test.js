// The lock code and job-site password polls, driven by node's fake timers.
import { beforeEach, afterEach, describe, it, mock } from 'node:test';
import assert from 'node:assert/strict';
import { startLockCodePoll, startPortalListPoll } from '../../src/logic/polls.js';

// Lets settled promises run their callbacks.
const drain = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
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

  it('asks at once and every 4 s; a failure keeps the rows, and no rows become an empty list', async () => {
    const replies = [new Error('E_INTERNAL'), [{ host: 'a' }], new Error('E_INTERNAL'), [{ host: 'b' }]];
    const seen = [];
    let asked = 0;
    const poll = startPortalListPoll({
      call: () => {
        const reply = replies[asked++];
        return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
      },
      onRows: (rows) => seen.push(rows),
    });
    await drain();
    assert.deepEqual(seen, [[]]);
    for (let i = 0; i < 3; i += 1) {
      mock.timers.tick(4000);
      await drain();
    }
    assert.deepEqual(seen, [[], [{ host: 'a' }], [{ host: 'b' }]]);
    poll.stop();
    mock.timers.tick(8000);
    await drain();
    assert.equal(asked, 4);
  });

  it('refreshes at once on request, and never after it stopped', async () => {
    let asked = 0;
    const poll = startPortalListPoll({ call: () => Promise.resolve([asked++]), onRows: () => {} });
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
