// The needs-you rows in chromium: the controls of every answer layout and what each sends, the leading
// action, the texts after a command, and the row's own state across the worker's pushes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, crashCardText, emit, saveScreenshot, settle, settleCall, until, usePanelBrowser } from '../support/page.js';
import { longChoices, needsYouRow, needsYouState, rowPerLayout } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const closePage = async (page) => {
  assert.deepEqual(page.problems, []);
  await page.context().close();
};
const open = async (state, script = {}) => {
  const page = await openPanel({ script: { get_state: { value: state }, ...script } });
  await until(page, () => document.querySelector('.needs-you-row') !== null);
  return page;
};
const push = async (page, state) => {
  await emit(page, 'worker://state', state);
  await settle(page);
};
const row = (pick) => `.needs-you-row[data-pick="${pick}"]`;
const answers = async (page) => (await calls(page, 'answer_parked_question')).map((c) => c.args);

// What one row shows: its sections, its controls (class, label, disabled) and its lines.
const rowLook = (page, pick) =>
  page.evaluate((selector) => {
    const el = document.querySelector(selector);
    if (!el) return null;
    const text = (s) => el.querySelector(s)?.textContent.trim() ?? null;
    return {
      fading: el.classList.contains('needs-you-row--fading'),
      question: el.querySelector('.ny-question')?.className ?? null,
      chip: text('.ny-kind-chip'),
      original: text('.ny-original-reason'),
      controls: [...el.querySelectorAll('.ny-answer-row button, .ny-answer-row select, .ny-answer-row input')].map((c) => [
        c.className || c.type,
        c.tagName === 'SELECT' ? [...c.options].map((o) => `${o.textContent}${o.disabled ? '(off)' : ''}`).join('|') : c.tagName === 'INPUT' ? c.type : c.textContent.trim(),
        c.disabled,
      ]),
      note: text('.ny-answer-note'),
      error: text('.ny-answer-error'),
      actions: [...el.querySelectorAll('.ny-actions > *')].map((c) => [c.className, c.textContent.trim(), c.disabled ?? null]),
    };
  }, row(pick));

describe('answer layouts', () => {
  it('draws the controls of each layout and sends the answer it gives', async () => {
    const page = await open(needsYouState(rowPerLayout()));
    await saveScreenshot(page, 'needs-you-layouts');
    const note = 'We’ll remember this. You won’t be asked again.';
    const skip = ['ny-skip-button', 'Skip', false];
    const ago = ['ny-parked-ago', '5 min ago', null];
    const mine = ['ny-open-button', "I'll do it myself", false];
    const cases = [
      ['p-yes', [['ny-open-button ny-answer-chip', 'Yes', false], ['ny-open-button ny-answer-chip', 'No', false]], async () => page.click(`${row('p-yes')} button:text-is("No")`), 'No'],
      ['p-chips', [['ny-open-button ny-answer-chip', 'Red', false], ['ny-open-button ny-answer-chip', 'Green', false], ['ny-open-button ny-answer-chip', 'Blue', false]],
        async () => page.click(`${row('p-chips')} button:text-is("Green")`), 'green'],
      ['p-select', [['ny-answer-select', 'Pick one(off)|Red|Green|Blue', false], ['ny-answer-save', 'Save', true]],
        async () => {
          // "Pick one" shows until something is chosen.
          assert.equal(await page.$eval(`${row('p-select')} select`, (s) => s.selectedOptions[0].textContent), 'Pick one');
          await page.selectOption(`${row('p-select')} select`, 'blue');
          await page.click(`${row('p-select')} .ny-answer-save`);
        }, 'blue'],
      ['p-multi', [['checkbox', 'checkbox', false], ['checkbox', 'checkbox', false], ['checkbox', 'checkbox', false], ['ny-answer-save', 'Save', true]],
        async () => {
          // Ticking order, not list order.
          await page.check(`${row('p-multi')} label:text-is("Blue")`);
          await page.check(`${row('p-multi')} label:text-is("Red")`);
          await page.click(`${row('p-multi')} .ny-answer-save`);
        }, 'blue; red'],
      ['p-text', [['ny-answer-input', 'text', false], ['ny-answer-save', 'Save', true]],
        async () => {
          await page.fill(`${row('p-text')} input`, '  7  ');
          await page.press(`${row('p-text')} input`, 'Enter');
        }, '7'],
      ['p-date', [['ny-answer-input', 'date', false], ['ny-answer-save', 'Save', true]],
        async () => {
          await page.fill(`${row('p-date')} input`, '2026-03-01');
          await page.click(`${row('p-date')} .ny-answer-save`);
        }, '2026-03-01'],
    ];
    for (const [pick, controls, act, sent] of cases) {
      const before = await rowLook(page, pick);
      assert.deepEqual(before.controls, controls, pick);
      assert.equal(before.question, 'ny-question ny-question--answerable', pick);
      assert.equal(before.chip, 'Question', pick);
      assert.equal(before.note, note, pick);
      assert.deepEqual(before.actions, [mine, skip, ago], pick);
      await act();
      await settle(page);
      assert.deepEqual((await answers(page)).at(-1), { pickId: pick, value: sent, questionId: 'q1' }, pick);
      assert.equal((await rowLook(page, pick)).fading, true, pick);
    }
    // No answer layout: no answer block, and the pick opens here.
    const none = await rowLook(page, 'p-none');
    assert.deepEqual([none.question, none.controls, none.note], [null, [], null]);
    assert.deepEqual(none.actions, [['ny-open-button', 'Open it here', false], skip, ago]);
    assert.equal((await answers(page)).length, 6);
    assert.equal(await page.$eval(`${row('p-text')} input`, (i) => i.inputMode), 'decimal');
    await closePage(page);
  });

  it('draws a row of a layout it does not know as a typed answer, the other rows as they are', async () => {
    const rows = [needsYouRow({ pick_id: 'new', answer_layout: 'slider', kind: 'number' }), ...rowPerLayout().slice(0, 2)];
    const page = await open(needsYouState(rows));
    assert.equal(await crashCardText(page), null);
    const look = await rowLook(page, 'new');
    assert.deepEqual([look.question, look.controls, look.note], [
      'ny-question ny-question--answerable',
      [['ny-answer-input', 'text', false], ['ny-answer-save', 'Save', true]],
      'We’ll remember this. You won’t be asked again.',
    ]);
    assert.equal((await rowLook(page, 'p-chips')).controls.length, 3);
    await page.fill(`${row('new')} input`, ' 40 ');
    await page.click(`${row('new')} .ny-answer-save`);
    await settle(page);
    assert.deepEqual(await answers(page), [{ pickId: 'new', value: '40', questionId: 'q1' }]);
    await closePage(page);
  });

  it('enables Save only for an answer, and leaves the question id out when there is none', async () => {
    const rows = [
      needsYouRow({ pick_id: 't', kind: 'text', question_id: null }),
      needsYouRow({ pick_id: 'm', answer_layout: 'multi', options: [{ value: 'a; b', label: 'A' }, { value: 'c', label: 'C' }] }),
    ];
    const page = await open(needsYouState(rows));
    const saveOff = (pick) => page.$eval(`${row(pick)} .ny-answer-save`, (b) => b.disabled);
    const input = `${row('t')} input`;
    assert.equal(await page.$eval(input, (i) => [i.placeholder, i.inputMode].join('|')), 'Type your answer|text');
    await page.fill(input, '    ');
    assert.equal(await saveOff('t'), true);
    await page.press(input, 'Enter');
    await page.check(`${row('m')} label:text-is("A")`);
    assert.equal(await saveOff('m'), false);
    await page.uncheck(`${row('m')} label:text-is("A")`);
    assert.equal(await saveOff('m'), true);
    await settle(page);
    assert.deepEqual(await answers(page), []);
    await page.fill(input, ' x ');
    await page.click(`${row('t')} .ny-answer-save`);
    await page.check(`${row('m')} label:text-is("C")`);
    await page.check(`${row('m')} label:text-is("A")`);
    await page.click(`${row('m')} .ny-answer-save`);
    await settle(page);
    assert.deepEqual(await answers(page), [
      { pickId: 't', value: 'x' },
      { pickId: 'm', value: '["c","a; b"]', questionId: 'q1' },
    ]);
    await closePage(page);
  });
});

describe('long choices', () => {
  it('grows each choice with its label: a sentence, a 200-letter word and right-to-left text stay in their pill', async () => {
    const page = await open(needsYouState([needsYouRow({ pick_id: 'c', answer_layout: 'chips', kind: 'choice', options: longChoices })]));
    await saveScreenshot(page, 'needs-you-long-choices');
    const look = await page.evaluate(() => {
      const question = document.querySelector('.ny-question').getBoundingClientRect();
      const chips = [...document.querySelectorAll('.ny-answer-row button')].map((chip) => {
        const range = document.createRange();
        range.selectNodeContents(chip);
        const text = range.getBoundingClientRect();
        const box = chip.getBoundingClientRect();
        return { label: chip.textContent.trim(), box, text, direction: getComputedStyle(chip).direction };
      });
      return { question, chips, row: document.querySelector('.needs-you-row').getBoundingClientRect() };
    });
    const inside = (inner, outer) =>
      inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5 && inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    assert.equal(look.chips.length, 4);
    for (const [i, chip] of look.chips.entries()) {
      assert.ok(inside(chip.text, chip.box), `${chip.label.slice(0, 20)}: its text stays in its pill`);
      assert.ok(inside(chip.box, look.row), `${chip.label.slice(0, 20)}: its pill stays in the row`);
      assert.ok(!overlap(chip.box, look.question), `${chip.label.slice(0, 20)}: clear of the question`);
      for (const other of look.chips.slice(i + 1)) assert.ok(!overlap(chip.box, other.box), `${chip.label.slice(0, 20)} clear of ${other.label.slice(0, 20)}`);
    }
    const [sentence, word, rtl, short] = look.chips;
    assert.ok(sentence.box.height > 28 && word.box.height > 28, 'a label longer than the row takes more lines, and its pill grows');
    assert.equal(short.box.height, 28, 'a one-line choice keeps the 28-pixel pill');
    assert.equal(rtl.direction, 'rtl');
    await closePage(page);
  });
});

describe('sending', () => {
  it('spins only the pressed choice, fades on success and stays disabled until a push drops the row', async () => {
    const rows = [needsYouRow({ pick_id: 'y', answer_layout: 'yes_no' }), needsYouRow({ pick_id: 'other' })];
    const page = await open(needsYouState(rows), { answer_parked_question: { hold: true } });
    await page.click(`${row('y')} button:text-is("Yes")`);
    await settle(page);
    const running = await page.evaluate((s) => [...document.querySelectorAll(`${s} .ny-answer-row button`)].map((b) => [b.disabled, b.querySelector('.spinner') !== null]), row('y'));
    assert.deepEqual(running, [[true, true], [true, false]]);
    assert.deepEqual((await rowLook(page, 'y')).actions.map((a) => a[2]), [true, true, null]);
    // A second press while it runs sends nothing.
    await page.$eval(`${row('y')} .ny-skip-button`, (b) => b.click());
    await settleCall(page, 'answer_parked_question', { value: { ok: true } });
    await settle(page);
    const done = await rowLook(page, 'y');
    assert.equal(done.fading, true);
    assert.ok(done.controls.every((c) => c[2]) && done.actions.every((a) => a[2] !== false));
    // Where the fade ends (the transition itself runs on the browser's own clock).
    assert.equal(await page.$eval(row('y'), (el) => {
      el.style.transition = 'none';
      return getComputedStyle(el).opacity;
    }), '0');
    await push(page, needsYouState(rows));
    assert.equal((await rowLook(page, 'y')).fading, true);
    await push(page, needsYouState(rows.slice(1)));
    assert.equal(await rowLook(page, 'y'), null);
    assert.deepEqual((await calls(page, 'skip_pick')).length, 0);
    await closePage(page);
  });

  it('counts a typed answer against its limit and says when it is too long, before Save', async () => {
    const page = await open(needsYouState([needsYouRow(), needsYouRow({ pick_id: 'c', answer_layout: 'chips', options: [{ value: 'a', label: 'A' }] })]));
    const input = `${row('p1')} input`;
    const look = () =>
      page.evaluate((selector) => {
        const el = document.querySelector(selector);
        const count = el.querySelector('.field-count');
        const line = el.querySelector('.ny-answer-error, .ny-answer-note');
        const box = el.querySelector('.ny-answer-input');
        return {
          count: count ? [count.textContent.trim(), count.classList.contains('field-count--over')] : null,
          line: [line.className, line.textContent.trim()],
          box: [box.getAttribute('aria-invalid'), box.getAttribute('aria-describedby') === `${count.id} ${line.id}`],
          save: el.querySelector('.ny-answer-save').disabled,
        };
      }, row('p1'));
    assert.deepEqual(await look(), {
      count: ['0/2000', false], line: ['ny-answer-note', 'We’ll remember this. You won’t be asked again.'], box: [null, true], save: true,
    });
    // Counted as sent: trimmed, in bytes.
    await page.fill(input, ` ${'€'.repeat(666)} `);
    assert.deepEqual((await look()).count, ['1998/2000', false]);
    await page.fill(input, 'a'.repeat(2001));
    assert.deepEqual(await look(), {
      count: ['2001/2000', true], line: ['ny-answer-error', 'That’s too long. An answer can be up to 2000 characters.'], box: ['true', true], save: true,
    });
    await page.press(input, 'Enter');
    await settle(page);
    assert.deepEqual(await answers(page), []);
    await saveScreenshot(page, 'needs-you-answer-too-long');
    await page.fill(input, 'a'.repeat(2000));
    assert.deepEqual((await look()).save, false);
    // A row of choices has no counter.
    assert.equal(await page.$(`${row('c')} .field-count`), null);
    await closePage(page);
  });

  it('shows why an answer failed and keeps what was typed', async () => {
    const page = await open(needsYouState([needsYouRow()]), { answer_parked_question: { hold: true } });
    const input = `${row('p1')} input`;
    // The rejection, and the line it shows.
    const cases = [
      // A free-text question has no choices to point to.
      ['E_BAD_REQUEST', "That answer didn't fit. Check it and try again."],
      ['E_TOO_LONG', 'That’s too long. An answer can be up to 2000 characters.'],
      ['E_UNREACHABLE', "That didn't save. Try again."],
      [{ code: 'odd' }, "That didn't save. Try again."],
    ];
    await page.fill(input, '12 years');
    for (const [rejection, line] of cases) {
      await page.click(`${row('p1')} .ny-answer-save`);
      await settle(page);
      assert.equal(await page.$eval(`${row('p1')} .ny-answer-save`, (b) => b.querySelector('.spinner') !== null), true);
      await settleCall(page, 'answer_parked_question', { error: rejection });
      await settle(page);
      const look = await rowLook(page, 'p1');
      assert.deepEqual([look.error, look.note, look.fading], [line, null, false], JSON.stringify(rejection));
      assert.equal(await page.inputValue(input), '12 years');
      assert.equal(await page.$eval(input, (i) => i.disabled), false);
    }
    await saveScreenshot(page, 'needs-you-answer-error');
    assert.equal((await answers(page)).length, 4);
    await closePage(page);
  });
});

describe('actions', () => {
  it('leads with no connection, then the password, then the resume, then the hand-off', async () => {
    const rows = [
      needsYouRow({ pick_id: 'wall', account_wall: true, needs_resume: true, portal_host: 'jobs.example.com' }),
      needsYouRow({ pick_id: 'resume', needs_resume: true }),
      needsYouRow({ pick_id: 'plain' }),
    ];
    const page = await open(needsYouState(rows), { add_resume_via_dialog: { hold: true }, hand_off_pick: { hold: true } });
    const primary = async (pick) => (await rowLook(page, pick)).actions[0].slice(0, 2);
    assert.deepEqual(await primary('wall'), ['ny-open-button', 'Add password']);
    assert.deepEqual(await primary('resume'), ['ny-open-button', 'Add resume']);
    assert.deepEqual(await primary('plain'), ['ny-open-button', "I'll do it myself"]);

    await page.click(`${row('resume')} button:text-is("Add resume")`);
    await settle(page);
    assert.equal((await rowLook(page, 'resume')).actions[0][2], true);
    await settleCall(page, 'add_resume_via_dialog', { error: 'E_DIALOG' });
    await settle(page);
    assert.equal((await rowLook(page, 'resume')).actions[0][2], false);

    await page.click(`${row('plain')} button:text-is("I'll do it myself")`);
    await settle(page);
    assert.equal((await rowLook(page, 'plain')).actions[0][2], true);
    await settleCall(page, 'hand_off_pick', { error: 'E_UNREACHABLE' });
    await settle(page);
    assert.equal((await rowLook(page, 'plain')).actions[0][2], false);
    assert.deepEqual((await calls(page, 'hand_off_pick')).map((c) => c.args), [{ pickId: 'plain' }]);

    // Offline: a line in place of the leading action, no answer block, Skip still there.
    await push(page, needsYouState(rows, { needs_you: { rows, count: 3, offline: true, loading: false } }));
    for (const pick of ['wall', 'resume', 'plain']) {
      const look = await rowLook(page, pick);
      assert.deepEqual(look.actions.slice(0, 2), [['ny-offline-line', 'No connection right now.', null], ['ny-skip-button', 'Skip', false]], pick);
      assert.deepEqual(look.controls, [], pick);
    }
    await saveScreenshot(page, 'needs-you-offline');
    await push(page, needsYouState(rows));
    await page.click(`${row('wall')} button:text-is("Add password")`);
    await settle(page);
    assert.equal(await page.$eval('.sheet', (s) => s.dataset.sheet), 'form');
    await closePage(page);
  });

  it('skips: success fades the row, a failure makes it usable again', async () => {
    const rows = [needsYouRow({ pick_id: 'a' }), needsYouRow({ pick_id: 'b' })];
    const page = await open(needsYouState(rows), { skip_pick: { hold: true } });
    await page.click(`${row('a')} .ny-skip-button`);
    await page.click(`${row('b')} .ny-skip-button`);
    await settle(page);
    assert.equal(await page.$eval(`${row('a')} .ny-skip-button`, (b) => b.querySelector('.spinner') !== null && b.disabled), true);
    await settleCall(page, 'skip_pick', { value: { pick_id: 'a' } });
    await settleCall(page, 'skip_pick', { error: 'E_UNREACHABLE' });
    await settle(page);
    const [a, b] = [await rowLook(page, 'a'), await rowLook(page, 'b')];
    assert.deepEqual([a.fading, a.actions[1][2]], [true, true]);
    assert.deepEqual([b.fading, b.actions[1], b.error], [false, ['ny-skip-button', 'Skip', false], null]);
    assert.deepEqual((await calls(page, 'skip_pick')).map((c) => c.args), [{ pickId: 'a' }, { pickId: 'b' }]);
    await closePage(page);
  });

  it('shows a handed-off pick, says when its window is closed, and hides actions without a window', async () => {
    const handed = needsYouRow({ pick_id: 'h', handed_off: true, show_it: true, original_reason_text: 'Asked about SQL' });
    const gone = needsYouRow({ pick_id: 'g', handed_off: true, show_it: false, original_reason_text: '' });
    const page = await open(needsYouState([handed, gone]), { focus_handoff: { hold: true } });
    const look = await rowLook(page, 'h');
    assert.deepEqual([look.original, look.question, look.controls, look.actions], ['Asked about SQL', null, [], [['ny-open-button', 'Show it', false]]]);
    assert.deepEqual(await rowLook(page, 'g').then((g) => [g.original, g.actions]), [null, []]);
    await page.click(`${row('h')} button:text-is("Show it")`);
    await settleCall(page, 'focus_handoff', { value: false });
    await settle(page);
    assert.deepEqual((await rowLook(page, 'h')).actions, [['ny-open-button', 'Show it', false], ['ny-offline-line', 'That window is closed.', null]]);
    await saveScreenshot(page, 'needs-you-window-closed');
    // Pressing again clears the line while it looks; a found window leaves it off.
    await page.click(`${row('h')} button:text-is("Show it")`);
    await settle(page);
    assert.equal((await rowLook(page, 'h')).actions.length, 1);
    await settleCall(page, 'focus_handoff', { value: true });
    await settle(page);
    assert.deepEqual((await rowLook(page, 'h')).actions, [['ny-open-button', 'Show it', false]]);
    assert.deepEqual((await calls(page, 'focus_handoff')).map((c) => c.args), [{ pickId: 'h' }, { pickId: 'h' }]);
    // A failed look goes on to the crash card.
    await page.click(`${row('h')} button:text-is("Show it")`);
    await settleCall(page, 'focus_handoff', { error: 'E_INTERNAL' });
    await until(page, () => document.querySelector('.crash-card') !== null);
    assert.equal((await crashCardText(page)).title !== null, true);
    await page.context().close();
  });
});

describe('row identity', () => {
  it('keeps typed text, focus and caret across pushes of the same rows', async () => {
    const rows = [needsYouRow({ pick_id: 'a' }), needsYouRow({ pick_id: 'b', answer_layout: 'multi', options: [{ value: 'x', label: 'X' }, { value: 'y', label: 'Y' }] })];
    const page = await open(needsYouState(rows));
    const input = `${row('a')} input`;
    await page.click(input);
    await page.keyboard.type('five years');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.check(`${row('b')} label:text-is("Y")`);
    await page.focus(input);
    await page.$eval(input, (i) => i.setSelectionRange(4, 4));
    const local = () =>
      page.evaluate((s) => {
        const i = document.querySelector(s);
        return { text: i.value, focused: document.activeElement === i, caret: [i.selectionStart, i.selectionEnd] };
      }, input);
    const kept = await local();
    assert.deepEqual(kept, { text: 'five years', focused: true, caret: [4, 4] });
    for (let n = 0; n < 5; n += 1) {
      // A fresh copy each time, as the worker sends, with a new age.
      await push(page, needsYouState(rows.map((r) => ({ ...r, parked_ago: `${n + 6} min ago` }))));
      await page.clock.runFor(1000);
      assert.deepEqual(await local(), kept, `push ${n + 1}`);
    }
    assert.equal(await page.isChecked(`${row('b')} label:text-is("Y")`), true);
    await page.keyboard.type('!');
    assert.equal(await page.inputValue(input), 'five! years');
    await closePage(page);
  });

  it('keeps the row’s state when a push flips it to handed off, and starts afresh for a new question', async () => {
    const plain = needsYouRow({ pick_id: 'a' });
    const page = await open(needsYouState([plain]), { hand_off_pick: { hold: true } });
    await page.fill(`${row('a')} input`, 'draft');
    await page.click(`${row('a')} button:text-is("I'll do it myself")`);
    await settle(page);
    // The worker hands the pick off before the command replies.
    await push(page, needsYouState([{ ...plain, handed_off: true, show_it: true, original_reason_text: 'Was a question' }]));
    const flipped = await rowLook(page, 'a');
    assert.deepEqual([flipped.original, flipped.controls, flipped.actions], ['Was a question', [], [['ny-open-button', 'Show it', false]]]);
    await push(page, needsYouState([plain]));
    assert.equal(await page.inputValue(`${row('a')} input`), 'draft');
    await settleCall(page, 'hand_off_pick', { value: null });
    await push(page, needsYouState([{ ...plain, question_id: 'q2' }]));
    assert.equal(await page.inputValue(`${row('a')} input`), '');
    await closePage(page);
  });

  it('draws a thousand rows as the person comes to them, and a push that changes one row redraws that row alone', async () => {
    const layouts = rowPerLayout();
    const rows = Array.from({ length: 1000 }, (_, i) =>
      needsYouRow({ pick_id: `p${i}`, answer_layout: layouts[i % 7].answer_layout, options: layouts[i % 7].options }),
    );
    const page = await open(needsYouState(rows));
    const drawn = () => page.$$eval('.needs-you-row', (r) => r.length);
    const first = await drawn();
    assert.ok(first >= 5 && first <= 48, `the first draw holds a few screens of rows, not all: ${first}`);
    await page.fill(`${row('p4')} input`, 'typed');
    // Every change under the list, by the row it falls in.
    await page.evaluate(() => {
      window.__changed = new Set();
      new MutationObserver((mutations) => {
        for (const m of mutations) {
          const at = m.target.nodeType === Node.ELEMENT_NODE ? m.target : m.target.parentElement;
          window.__changed.add(at.closest('.needs-you-row')?.dataset.pick ?? 'the list itself');
        }
      }).observe(document.querySelector('.needs-you-list'), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // A fresh copy of every row, as the worker sends, with one row changed.
    await push(page, needsYouState(rows.map((r, i) => ({ ...r, parked_ago: i === 3 ? '6 min ago' : r.parked_ago }))));
    assert.deepEqual(await page.evaluate(() => [...window.__changed]), ['p3']);
    assert.equal(await page.$eval(row('p3'), (el) => el.querySelector('.ny-parked-ago').textContent), '6 min ago');
    // Scrolling down draws the rest as it comes near; nothing drawn is lost.
    for (let step = 0; step < 400 && (await drawn()) < 1000; step += 1) {
      await page.evaluate(() => {
        const panel = document.querySelector('.tab-panel');
        panel.scrollTop = panel.scrollHeight;
      });
      await settle(page);
    }
    assert.equal(await drawn(), 1000);
    assert.equal(await page.$$eval('.needs-you-list-end', (e) => e.length), 0);
    assert.equal(await page.inputValue(`${row('p4')} input`), 'typed');
    await closePage(page);
  });
});
