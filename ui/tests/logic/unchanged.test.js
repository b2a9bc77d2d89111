// A push keeps the last state's objects where it equals it, so the page's unchanged parts skip their drawing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { keepUnchanged } from '../../src/logic/unchanged.js';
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
