// A push keeps the last state's objects where it equals it, so the page's unchanged parts skip their drawing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { countdownTicks, keepUnchanged } from '../../src/logic/unchanged.js';
import { defaultState } from '../support/fixtures.js';

const held = (left) =>
  defaultState({
    held: { line: `Northwind · ${left} left`, urgent: false, awaiting_code: false },
    queue: [
      { pick_id: 'p1', letter: 'N', title: 'Data analyst', meta: 'Northwind', trailing: `held · ${left}`, trailing_tone: 'steel' },
      { pick_id: 'p2', letter: 'A', title: 'Analyst', meta: 'Acme', trailing: 'next', trailing_tone: 'steel' },
    ],
  });

describe('a push kept where unchanged', () => {
  it('gives back the last state itself for an equal push', () => {
    const before = held('04:12');
    assert.equal(keepUnchanged(before, held('04:12')), before);
  });

  it('keeps every part but the changed ones, and takes the changed values', () => {
    const before = held('04:12');
    const after = keepUnchanged(before, held('04:11'));
    assert.deepEqual(after, held('04:11'));
    assert.notEqual(after, before);
    assert.notEqual(after.held, before.held);
    assert.notEqual(after.queue, before.queue);
    assert.notEqual(after.queue[0], before.queue[0]);
    assert.equal(after.queue[1], before.queue[1]);
    for (const key of ['settings', 'counts', 'needs_you', 'resume_kit', 'today', 'skipped']) {
      assert.equal(after[key], before[key], key);
    }
  });

  it('takes a new shape as pushed: items added, removed or reordered, keys gone, null for an object', () => {
    // Each case: the last value, the pushed one, and the parts (by path) that must be the last value's.
    const row = (id) => ({ pick_id: id, trailing: '' });
    const a = row('a');
    const b = row('b');
    const cases = [
      { before: [a], after: [row('a'), row('b')], kept: [[0]] },
      { before: [a, b], after: [row('a')], kept: [[0]] },
      { before: [a, b], after: [row('b'), row('a')], kept: [] },
      { before: { x: a, y: 1 }, after: { x: row('a') }, kept: [['x']] },
      { before: { x: a }, after: { x: null }, kept: [] },
      { before: { x: null }, after: { x: row('a') }, kept: [] },
      { before: { x: [a] }, after: { x: { 0: row('a') } }, kept: [] },
    ];
    for (const { before, after, kept } of cases) {
      const got = keepUnchanged(before, after);
      assert.deepEqual(got, after);
      assert.notEqual(got, before);
      for (const path of kept) {
        const at = (value) => path.reduce((v, k) => v[k], value);
        assert.equal(at(got), at(before), JSON.stringify({ before, path }));
      }
    }
  });
});

describe('a push that only moves countdowns on', () => {
  const state = ({ line = 'Northwind · 04:12 left', trailing = 'held · 04:12', urgent = false, more = {} } = {}) =>
    defaultState({
      held: { line, urgent, awaiting_code: false },
      queue: [
        { pick_id: 'p1', letter: 'N', title: 'Data analyst', meta: 'Northwind', trailing, trailing_tone: 'steel' },
        { pick_id: 'p2', letter: 'A', title: 'Analyst', meta: 'Acme', trailing: 'next', trailing_tone: 'steel' },
      ],
      ...more,
    });
  const ticksOf = (before, pushed) => countdownTicks(before, keepUnchanged(before, pushed));

  it('gives each moved text with the text it moved from', () => {
    const before = state();
    assert.deepEqual(ticksOf(before, state({ line: 'Northwind · 04:11 left', trailing: 'held · 04:11' })), [
      ['Northwind · 04:12 left', 'Northwind · 04:11 left'],
      ['held · 04:12', 'held · 04:11'],
    ]);
    assert.deepEqual(ticksOf(before, state({ line: 'Northwind · 03:59 left' })), [
      ['Northwind · 04:12 left', 'Northwind · 03:59 left'],
    ]);
    const code = state({ line: 'Waiting for the code from your phone · 130:00' });
    assert.deepEqual(ticksOf(code, state({ line: 'Waiting for the code from your phone · 129:59' })), [
      ['Waiting for the code from your phone · 130:00', 'Waiting for the code from your phone · 129:59'],
    ]);
  });

  it('is any other push, drawn as usual', () => {
    const before = state();
    const rows = before.queue;
    const cases = {
      'the same state': state(),
      'the urgency with the countdown': state({ line: 'Northwind · 04:11 left', urgent: true }),
      'the text around the countdown': state({ line: 'Acme · 04:11 left' }),
      'a countdown losing a digit': state({ line: 'Northwind · 9:59 left' }),
      'the countdown gone': state({ line: 'Northwind · left' }),
      'a row added': state({ more: { queue: [...rows, { ...rows[1], pick_id: 'p3' }] } }),
      'a row tone': state({ more: { queue: [{ ...rows[0], trailing: 'held · 04:11', trailing_tone: 'warning' }, rows[1]] } }),
      'a text without a countdown': state({ more: { queue: [rows[0], { ...rows[1], trailing: 'after' }] } }),
      'the held card gone': state({ more: { held: null } }),
      'anything else': state({ line: 'Northwind · 04:11 left', more: { headline: 'Something else' } }),
    };
    for (const [name, pushed] of Object.entries(cases)) assert.equal(ticksOf(before, pushed), null, name);
    assert.equal(countdownTicks(null, before), null, 'the first state');
  });

  it('is not one when two texts that read alike do not move on together', () => {
    // Two held rows a part of a second apart read the same second, then each its own.
    const row = (id, trailing) => ({ pick_id: id, letter: 'N', title: 'T', meta: 'M', trailing, trailing_tone: 'steel' });
    const before = state({ more: { queue: [row('p1', 'held · 04:07'), row('p2', 'held · 04:07')] } });
    const alike = state({ more: { queue: [row('p1', 'held · 04:06'), row('p2', 'held · 04:06')] } });
    const apart = state({ more: { queue: [row('p1', 'held · 04:06'), row('p2', 'held · 04:05')] } });
    const oneStays = state({ more: { queue: [row('p1', 'held · 04:06'), row('p2', 'held · 04:07')] } });
    assert.deepEqual(ticksOf(before, alike), [['held · 04:07', 'held · 04:06']]);
    assert.equal(ticksOf(before, apart), null);
    assert.equal(ticksOf(before, oneStays), null, 'one moves on, the other stays');
    const heldAlike = state({ line: 'held · 04:07', more: { queue: [row('p1', 'held · 04:07')] } });
    const heldStays = state({ line: 'held · 04:07', more: { queue: [row('p1', 'held · 04:06')] } });
    assert.equal(ticksOf(heldAlike, heldStays), null, 'the held card stays, a row reading alike moves on');
  });
});
