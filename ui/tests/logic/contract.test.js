// The panel state's shape: the fixtures the page tests draw fit it, and every way a state can go wrong is
// named.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { panelStateProblems, readPanelState, undrawableProblems } from '../../src/logic/panel_state_contract.js';
import { allFixtures, busyState, defaultState } from '../support/fixtures.js';

const reorder = (state, first) => ({ [first]: state[first], ...state });
const without = (state, key) => {
  const copy = { ...state };
  delete copy[key];
  return copy;
};

describe('panel state shape', () => {
  it('accepts every fixture', () => {
    for (const [name, state] of Object.entries(allFixtures())) assert.deepEqual(panelStateProblems(state), [], name);
    assert.deepEqual(panelStateProblems(defaultState({ current: { title: 't', status_line: 's', progress: null, note: 'n', handoff: true } })), []);
  });

  it('names what is wrong', () => {
    const base = busyState();
    const cases = [
      ['not an object', 'hello', ['state: "hello" is not an object']],
      ['an array', [], ['state: an array is not an object']],
      ['null', null, ['state: null where an object belongs']],
      ['a missing member', without(base, 'headline'), ['state.headline: missing']],
      ['a missing null member', without(base, 'resume_kit_banner'), ['state.resume_kit_banner: missing']],
      ['an extra member', { ...base, extra: 1 }, ['state.extra: not a member of this record']],
      ['members out of order', reorder(base, 'connection'), [`state: members out of order (connection, screen, ${Object.keys(base).slice(2).join(', ')})`]],
      ['a wrong kind', { ...base, paused: 'yes' }, ['state.paused: "yes" is not a boolean']],
      ['an unknown screen', { ...base, screen: 'lobby' }, ['state.screen: "lobby" is not one of "pairing", "panel", "setup", "onboarding"']],
      ['an unknown tab', { ...base, active_tab: 'inbox' }, ['state.active_tab: "inbox" is not one of "queue", "today", "skipped", "needs_you"']],
      ['null for an array', { ...base, queue: null }, ['state.queue: null where an array belongs']],
      ['null for an object', { ...base, needs_you: null }, ['state.needs_you: null where an object belongs']],
      ['a negative count', { ...base, notices_unread: -1 }, ['state.notices_unread: number -1 is not an unsigned 32-bit number']],
      ['a fractional count', { ...base, counts: { ...base.counts, per_hour: 1.5 } }, ['state.counts.per_hour: number 1.5 is not an unsigned 32-bit number']],
      ['a count past 32 bits', { ...base, counts: { ...base.counts, queued: 2 ** 32 } }, ['state.counts.queued: number 4294967296 is not an unsigned 32-bit number']],
      ['a non-finite progress', { ...base, current: { ...base.current, progress: 'NaN' } }, ['state.current.progress: "NaN" is not a finite number']],
      ['a bad row deep inside', { ...base, needs_you: { ...base.needs_you, rows: [{ ...base.needs_you.rows[0], answer_layout: 'radio' }] } }, ['state.needs_you.rows[0].answer_layout: "radio" is not one of "none", "text", "date", "select", "multi", "chips", "yes_no"']],
      ['a bad option', { ...base, needs_you: { ...base.needs_you, rows: [{ ...base.needs_you.rows[0], options: [{ label: 'x', value: 'y' }] }] } }, ['state.needs_you.rows[0].options[0]: members out of order (label, value)']],
      ['a bad log mark', { ...base, today: [{ ...base.today[0], mark: 'star' }] }, ['state.today[0].mark: "star" is not one of "receipt", "skipped", "asked", "code"']],
      ['a bad resume format', { ...base, resume_kit: [{ ...base.resume_kit[0], format: 'odt' }] }, ['state.resume_kit[0].format: "odt" is not one of "pdf", "docx", "txt"']],
      ['two problems at once', { ...base, paused: 1, subhead: 2 }, ['state.paused: number 1 is not a boolean', 'state.subhead: number 2 is not a string']],
    ];
    for (const [name, value, expected] of cases) {
      assert.deepEqual(panelStateProblems(value), expected, name);
    }
  });
});

describe('what the page can draw', () => {
  it('draws values it has a fallback for and members it does not read, and refuses what it cannot draw', () => {
    const base = busyState();
    const drawable = [
      ['a resume format of a later version', { ...base, resume_kit: [{ ...base.resume_kit[0], format: 'rtf' }] }],
      ['a sync state of a later version', { ...base, resume_kit: [{ ...base.resume_kit[0], sync_state: 'uploading' }] }],
      ['a log mark of a later version', { ...base, today: [{ ...base.today[0], mark: 'star' }] }],
      ['a screen it does not know', { ...base, screen: 'lobby' }],
      ['a run state of a later version', { ...base, run_state: 'sleeping' }],
      ['a connection of a later version', { ...base, connection: 'metered' }],
      ['a trailing tone of a later version', { ...base, queue: [{ ...base.queue[0], trailing_tone: 'calm' }] }],
      ['a member of a later version', { ...base, extra: 1 }],
      ['members in another order', reorder(base, 'connection')],
      ['a tab of a later version', { ...base, active_tab: 'inbox' }],
      ['an answer layout of a later version', { ...base, needs_you: { ...base.needs_you, rows: [{ ...base.needs_you.rows[0], answer_layout: 'radio' }] } }],
    ];
    for (const [name, value] of drawable) {
      assert.deepEqual(undrawableProblems(value), [], name);
      assert.notDeepEqual(panelStateProblems(value), [], `${name} still breaks the worker's own contract`);
    }
    const undrawable = [
      ['a missing member', without(base, 'headline'), ['state.headline: missing']],
      ['a wrong kind', { ...base, paused: 'yes' }, ['state.paused: "yes" is not a boolean']],
      ['a format that is no text', { ...base, resume_kit: [{ ...base.resume_kit[0], format: 7 }] }, ['state.resume_kit[0].format: number 7 is not a string']],
      ['a tab that is no text', { ...base, active_tab: 3 }, ['state.active_tab: number 3 is not a string']],
      ['a count null where it is left out', { ...base, notices_unread: null }, ['state.notices_unread: null where an unsigned 32-bit number belongs']],
      ['an answer layout that is no text', { ...base, needs_you: { ...base.needs_you, rows: [{ ...base.needs_you.rows[0], answer_layout: 2 }] } }, ['state.needs_you.rows[0].answer_layout: number 2 is not a string']],
      ['null for an object', { ...base, needs_you: null }, ['state.needs_you: null where an object belongs']],
    ];
    for (const [name, value, expected] of undrawable) assert.deepEqual(undrawableProblems(value), expected, name);
  });
});

describe('members left out', () => {
  it('reads a member that may be null, or draws as nothing, as null when it is left out', () => {
    const base = busyState();
    const row = base.needs_you.rows[0];
    const cases = [
      ['update', without(base, 'update'), (s) => s.update],
      ['google_signin_nudge', without(base, 'google_signin_nudge'), (s) => s.google_signin_nudge],
      ['subhead', without(base, 'subhead'), (s) => s.subhead],
      ['notices_unread', without(base, 'notices_unread'), (s) => s.notices_unread],
      ['a held card', without(base, 'held'), (s) => s.held],
      ['a current job note', { ...base, current: without(base.current, 'note') }, (s) => s.current.note],
      ['a row kind_chip', { ...base, needs_you: { ...base.needs_you, rows: [without(row, 'kind_chip'), ...base.needs_you.rows.slice(1)] } }, (s) => s.needs_you.rows[0].kind_chip],
    ];
    for (const [name, value, member] of cases) {
      const sent = JSON.stringify(value);
      const { state, problems } = readPanelState(value);
      assert.deepEqual(problems, [], name);
      assert.equal(member(state), null, name);
      assert.equal(JSON.stringify(value), sent, `${name}: the pushed state itself is left as it came`);
      assert.deepEqual(panelStateProblems(value).length > 0, true, `${name} still breaks the worker's own contract`);
    }
    // A state with every member is the same object: nothing is copied on each push.
    assert.equal(readPanelState(base).state, base);
    const missingChip = { ...base, needs_you: { ...base.needs_you, rows: [without(row, 'kind_chip'), ...base.needs_you.rows.slice(1)] } };
    const read = readPanelState(missingChip).state;
    assert.equal(read.needs_you.rows[1], missingChip.needs_you.rows[1], 'the other rows are the pushed ones');
    assert.equal(read.queue, base.queue);
  });
});

describe('state checker program', () => {
  it('passes a good state and names the problems of a bad one', async () => {
    const { execFileSync, spawnSync } = await import('node:child_process');
    const program = new URL('../../tools/check_panel_state.mjs', import.meta.url).pathname;
    execFileSync(process.execPath, [program], { input: JSON.stringify(busyState()) });
    const bad = spawnSync(process.execPath, [program], { input: JSON.stringify(defaultState({ loading: 0 })) });
    assert.equal(bad.status, 1);
    assert.equal(bad.stdout.toString(), '-: state.loading: number 0 is not a boolean\n');
    const broken = spawnSync(process.execPath, [program], { input: '{"screen":' });
    assert.equal(broken.status, 2);
  });

  it('passes every fixture the page tests draw', async () => {
    const { execFileSync } = await import('node:child_process');
    const { mkdtempSync, rmSync, writeFileSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const path = await import('node:path');
    const program = new URL('../../tools/check_panel_state.mjs', import.meta.url).pathname;
    const folder = mkdtempSync(path.join(tmpdir(), 'panel-fixtures-'));
    try {
      const files = Object.entries(allFixtures()).map(([name, state]) => {
        const file = path.join(folder, `${name}.json`);
        writeFileSync(file, JSON.stringify(state));
        return file;
      });
      assert.equal(execFileSync(process.execPath, [program, ...files]).toString(), '');
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
