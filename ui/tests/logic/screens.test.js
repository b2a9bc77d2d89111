// The rules of the first-run screens and the main panel's frame.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { afterBackspace, afterPaste, afterTyping, codeComplete, pairingErrorLine } from '../../src/logic/pairing.js';
import {
  bellBadgeText,
  canContinueOnboarding,
  checklistGlyph,
  hasChecklistAction,
  heldCardTexts,
  isTabbedView,
  noSheet,
  sheetAfter,
  sheetKey,
  updateCardView,
} from '../../src/logic/main_panel.js';
import { paceFraction } from '../../src/logic/tabs.js';
import {
  answerErrorLine,
  answerErrorOf,
  answerLength,
  answerValue,
  handoffLabel,
  primaryAction,
  rowIdentity,
  sameRow,
  tickedAfter,
} from '../../src/logic/needs_you.js';
import { needsYouRow } from '../support/fixtures.js';
import { defaultState } from '../support/fixtures.js';

const code = (text) => text.split('').map((c) => (c === '_' ? '' : c));

describe('code boxes', () => {
  it('keeps the last digit typed and moves on, refusing anything else', () => {
    // Boxes before, the box typed in, its new text; then the boxes and the focus after.
    const cases = [
      ['______', 0, '4', '4_____', 1],
      ['4_____', 1, 'a', '4_____', null],
      ['4_____', 1, '', '4_____', null],
      ['47____', 1, '79', '49____', 2],
      ['12345_', 5, '6', '123456', null],
      ['123456', 2, 'x9y', '129456', 3],
      ['123456', 3, '', '123_56', null],
    ];
    for (const [before, index, text, after, focus] of cases) {
      assert.deepEqual(afterTyping(code(before), index, text), { digits: code(after), focus }, `${before} ${index} ${text}`);
    }
  });

  it('steps back over an empty box only', () => {
    assert.deepEqual(afterBackspace(code('12____'), 2), { digits: code('1_____'), focus: 1 });
    assert.equal(afterBackspace(code('123___'), 2), null, 'a box with a digit edits itself');
    assert.equal(afterBackspace(code('______'), 0), null, 'the first box has nothing before it');
  });

  it('takes a paste of digits over from the first box', () => {
    const cases = [
      ['12-34 56', { digits: code('123456'), focus: 5 }],
      ['1234', { digits: code('1234__'), focus: 3 }],
      ['abc', null],
      ['', null],
      [' 9 8 7 6 5 4 3 2', { digits: code('987654'), focus: 5 }],
    ];
    for (const [text, expected] of cases) assert.deepEqual(afterPaste(text), expected, text);
    assert.equal(codeComplete(code('1234__')), false);
    assert.equal(codeComplete(code('123456')), true);
  });

  it('words each pairing error, and any other code as a connection problem', () => {
    const cases = [
      ['E_PAIRING_INVALID', 'That code did not match. Codes expire after 10 minutes.'],
      ['E_DEVICE_LIMIT', 'This account already has a worker. Unpair the other one first.'],
      ['E_RATE_LIMIT', 'Too many tries. Wait fifteen minutes and try again.'],
      ['E_DEVICE_TOKEN_INVALID', 'This computer was unpaired. Enter a new code to pair it again.'],
      ['E_ENGINE_UNAVAILABLE', 'Pairing worked, but the browser engine did not start.'],
      ['E_KEYCHAIN', 'Could not save the pairing to your keyring. Try again.'],
      ['E_PAIRED_ELSEWHERE', 'This computer is paired with another Sorvin address. Pair it again to use this one.'],
      ['E_KEYRING_LOCKED', "Unlock your keyring so Sorvin can use this computer's pairing."],
      ['E_UNREACHABLE', 'Could not reach Sorvin. Check your connection and try again.'],
      ['toString', 'Could not reach Sorvin. Check your connection and try again.'],
    ];
    for (const [errorCode, line] of cases) assert.equal(pairingErrorLine(errorCode), line, errorCode);
  });
});

describe('main panel rules', () => {
  it('draws the tabbed view unless a job is being filled online and not yet opened', () => {
    const job = { title: 't', status_line: 's', progress: 0.5, note: null, handoff: false };
    // expanded, current, connection; then tabbed.
    const cases = [
      [false, null, 'online', true],
      [false, job, 'online', false],
      [true, job, 'online', true],
      [false, { ...job, handoff: true }, 'online', true],
      [false, job, 'offline', true],
    ];
    for (const [expanded, current, connection, tabbed] of cases) {
      const panelState = defaultState({ current, connection });
      assert.equal(isTabbedView({ expanded, panelState }), tabbed, JSON.stringify([expanded, current, connection]));
    }
  });

  it('caps the bell badge at 99', () => {
    const cases = [[0, null], [1, '1'], [99, '99'], [100, '99+'], [4294967295, '99+']];
    for (const [unread, badge] of cases) assert.equal(bellBadgeText(unread), badge, String(unread));
  });

  it('labels and stills the update buttons', () => {
    const offer = { version: '0.2.0', notes: '', downloading: false, ready: false, error_code: null, busy: false };
    // downloading, busy, pressed; then the restart label, restart disabled, "Later" disabled.
    const cases = [
      [false, false, false, 'Restart now', false, false],
      [false, true, false, 'After this one finishes', true, false],
      [true, false, false, 'Restarting…', true, false],
      [false, false, true, 'Restarting…', true, true],
      [true, true, true, 'Restarting…', true, true],
    ];
    for (const [downloading, busy, pressed, ...expected] of cases) {
      const view = updateCardView({ ...offer, downloading, busy }, pressed);
      assert.deepEqual([view.restartLabel, view.restartDisabled, view.laterDisabled], expected, JSON.stringify([downloading, busy, pressed]));
    }
  });

  it('titles the held card by what it waits for', () => {
    assert.deepEqual(heldCardTexts({ line: 'x', urgent: false, awaiting_code: true }, 'sorvin.app'), {
      title: 'Waiting for a code',
      hint: 'Paste it on your phone or at sorvin.app',
    });
    assert.deepEqual(heldCardTexts({ line: 'x', urgent: true, awaiting_code: false }, 'sorvin.app'), {
      title: 'Held for your approval',
      hint: 'Approve on your phone or at sorvin.app',
    });
  });

  it('moves between sheets as the table says', () => {
    const form = (mode, host, username, from) => ({ kind: 'form', target: { mode, host, username }, from });
    // The sheet before, the event, the sheet after.
    const cases = [
      [noSheet, { type: 'open-portals' }, { kind: 'portals' }],
      [noSheet, { type: 'open-unpair' }, { kind: 'unpair' }],
      [{ kind: 'portals' }, { type: 'back' }, noSheet],
      [{ kind: 'portals' }, { type: 'add-from-portals' }, form('add', '', '', 'portals')],
      [{ kind: 'portals' }, { type: 'update-from-portals', host: 'acme.wd1.myworkdayjobs.com', username: 'me' }, form('update', 'acme.wd1.myworkdayjobs.com', 'me', 'portals')],
      [form('add', '', '', 'portals'), { type: 'form-back' }, { kind: 'portals' }],
      [form('add', 'h', '', 'main'), { type: 'form-back' }, noSheet],
      // The list's control that opened the form takes the focus back when the form goes back to the list.
      [{ kind: 'portals' }, { type: 'add-from-portals', opener: 'portal-add' }, { ...form('add', '', '', 'portals'), opener: 'portal-add' }],
      [{ ...form('update', 'h', 'me', 'portals'), opener: 'portal-menu:h' }, { type: 'form-back' }, { kind: 'portals', focus: 'portal-menu:h' }],
      [{ ...form('add', 'h', '', 'main'), opener: 'portal-add' }, { type: 'form-back' }, noSheet],
      [form('add', '', '', 'main'), { type: 'form-saved' }, { kind: 'portals' }],
      [{ kind: 'unpair' }, { type: 'back' }, noSheet],
      [{ kind: 'portals' }, { type: 'add-password', host: 'h.example' }, form('add', 'h.example', '', 'main')],
      [noSheet, { type: 'add-password', host: null }, form('add', '', '', 'main')],
    ];
    for (const [before, event, after] of cases) assert.deepEqual(sheetAfter(before, event), after, JSON.stringify([before, event]));
    assert.notEqual(sheetKey(form('add', 'a', '', 'main')), sheetKey(form('add', 'b', '', 'main')));
    assert.notEqual(sheetKey(form('add', 'a', '', 'main')), sheetKey(form('update', 'a', 'u', 'portals')));
  });
});

describe('onboarding checklist', () => {
  it('marks each status and lets Continue go only when every item is settled', () => {
    assert.deepEqual(['ok', 'warn', 'fail', 'checking'].map(checklistGlyph), ['✓', '!', '✕', null]);
    const item = (status) => ({ label: 'l', status, detail: 'd', action_label: null, action_url: null });
    assert.equal(canContinueOnboarding(null, false), false, 'not answered');
    assert.equal(canContinueOnboarding([item('ok'), item('fail')], false), true);
    assert.equal(canContinueOnboarding([item('ok'), item('checking')], false), false);
    assert.equal(canContinueOnboarding([item('ok')], true), false, 'pressed');
    assert.equal(canContinueOnboarding([], false), true);
  });

  it('gives a row its action only with both a label and an address', () => {
    const cases = [
      ['Get Chrome', 'https://www.google.com/chrome/', true],
      ['Get Chrome', null, false],
      ['Get Chrome', '', false],
      [null, 'https://www.google.com/chrome/', false],
      ['', 'https://www.google.com/chrome/', false],
    ];
    for (const [label, url, shown] of cases) {
      assert.equal(hasChecklistAction({ action_label: label, action_url: url }), shown, JSON.stringify([label, url]));
    }
  });
});

describe('pace ring', () => {
  it('fills by the day’s count against eight hours at the pace', () => {
    // today, per hour, fraction.
    const cases = [[0, 5, 0], [20, 5, 0.5], [40, 5, 1], [90, 5, 1], [3, 0, 0], [Number.NaN, 5, 0]];
    for (const [today, perHour, fraction] of cases) assert.equal(paceFraction(today, perHour), fraction, `${today}/${perHour}`);
  });
});

describe('needs-you answers', () => {
  it('turns the input into the text sent, or no answer', () => {
    // layout, input, sent.
    const cases = [
      ['text', '  42  ', '42'],
      ['text', '   ', null],
      ['text', '', null],
      ['date', '2026-03-01', '2026-03-01'],
      ['select', '', null],
      ['select', 'b', 'b'],
      ['chips', 'Two', 'Two'],
      ['yes_no', 'No', 'No'],
      ['multi', [], null],
      ['multi', ['c', 'a'], 'c; a'],
      ['multi', ['c', 'x; y', 'a'], '["c","x; y","a"]'],
      ['multi', ['a;b'], 'a;b'],
    ];
    for (const [layout, input, sent] of cases) assert.equal(answerValue(layout, input), sent, JSON.stringify([layout, input]));
  });

  it('keeps ticked values in the order they were ticked', () => {
    let ticked = [];
    for (const [value, checked] of [['c', true], ['a', true], ['b', true], ['a', false], ['a', true]]) {
      ticked = tickedAfter(ticked, value, checked);
    }
    assert.deepEqual(ticked, ['c', 'b', 'a']);
  });

  it('leads with the first action that applies', () => {
    const row = (account_wall, needs_resume) => ({ account_wall, needs_resume });
    // offline, account wall, needs resume, action.
    const cases = [
      [true, true, true, 'offline'],
      [false, true, true, 'add_password'],
      [false, false, true, 'add_resume'],
      [false, false, false, 'handoff'],
    ];
    for (const [offline, wall, resume, action] of cases) {
      assert.equal(primaryAction({ offline, row: row(wall, resume) }), action, JSON.stringify([offline, wall, resume]));
    }
    assert.equal(handoffLabel('none'), 'Open it here');
    assert.equal(handoffLabel('text'), "I'll do it myself");
  });

  it('counts a typed answer as the worker does, in bytes once trimmed, against its limit', () => {
    for (const [draft, length, over] of [
      ['a'.repeat(2000), 2000, false],
      [` ${'a'.repeat(2000)}\n`, 2000, false],
      ['a'.repeat(2001), 2001, true],
      ['€'.repeat(667), 2001, true],
      ['  ', 0, false],
    ]) {
      assert.deepEqual(answerLength('text', draft), { length, over }, `${draft.length} typed`);
    }
    for (const layout of ['yes_no', 'chips', 'select', 'multi', 'date', 'none']) assert.equal(answerLength(layout, 'x'), null, layout);
  });

  it('names a rejected answer by its code, and a refused one by whether the row offers choices', () => {
    for (const layout of ['yes_no', 'chips', 'select', 'multi']) {
      assert.equal(answerErrorLine(answerErrorOf('E_BAD_REQUEST'), layout), "That answer didn't fit. Try one of the choices.", layout);
    }
    for (const layout of ['text', 'date']) {
      assert.equal(answerErrorLine(answerErrorOf('E_BAD_REQUEST'), layout), "That answer didn't fit. Check it and try again.", layout);
      assert.equal(answerErrorLine('E_TOO_LONG', layout), 'That’s too long. An answer can be up to 2000 characters.', layout);
    }
    for (const rejection of ['E_UNREACHABLE', new Error('E_BAD_REQUEST'), null]) {
      assert.equal(answerErrorLine(answerErrorOf(rejection), 'chips'), "That didn't save. Try again.");
    }
    assert.equal(answerErrorOf({ code: 'x' }), 'E_INTERNAL');
    assert.equal(rowIdentity({ pick_id: 'p', question_id: null }), 'p:');
    assert.equal(rowIdentity({ pick_id: 'p', question_id: 'q' }), 'p:q');
  });

  it('redraws a row only when its record changed', () => {
    const options = [{ value: 'a', label: 'A' }];
    const row = needsYouRow({ options });
    assert.equal(sameRow(row, JSON.parse(JSON.stringify(row))), true);
    const changes = [{ parked_ago: '6 min ago' }, { handed_off: true }, { question_id: null }, { options: [] }, { options: [{ value: 'a', label: 'B' }] }];
    for (const change of changes) assert.equal(sameRow(row, { ...row, ...change }), false, JSON.stringify(change));
  });
});
