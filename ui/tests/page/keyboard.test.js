// The page in a person's hands, in chromium: where the keyboard focus goes after each common action (sheets,
// row menus, the notices, needs-you answers), which layer one Escape closes, and the pace slider held through
// the worker's pushes.
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, settle, settleCall, until, usePanelBrowser } from '../support/page.js';
import { defaultState, needsYouRow, needsYouState, noticeView, rowPerLayout } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const closePage = async (page) => {
  assert.deepEqual(page.problems, []);
  await page.context().close();
};
const open = async (state, script = {}, ready = '.settings-block') => {
  const page = await openPanel({ script: { get_state: { value: state }, portal_list: { value: [] }, ...script } });
  await until(page, (selector) => document.querySelector(selector) !== null, ready);
  await settle(page);
  return page;
};
const push = async (page, state) => {
  await emit(page, 'worker://state', state);
  await settle(page);
};
const press = async (page, key) => {
  await page.keyboard.press(key);
  await settle(page);
};

// The element holding the focus, as a person would name it: the body, or its class and its label or text.
const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (element === null || element === document.body) return 'body';
    const name = (element.getAttribute('aria-label') || element.textContent || '').trim().replace(/\s+/g, ' ');
    const pick = element.closest('[data-pick]')?.dataset.pick;
    return `${element.classList[0] ?? element.tagName.toLowerCase()}${pick ? `@${pick}` : ''}: ${name.slice(0, 40)}`;
  });

const portalRow = (host) => ({
  host, username: 'me@example.com', status: 'ok', reason: null, updated_at: '2026-01-05T09:00:00Z', source: 'panel',
});

describe('sheets and the focus', () => {
  it('opens each sheet with the focus on its title or first field and gives it back to what opened it', async () => {
    const page = await open(defaultState(), { notices_list: { value: [] } });
    for (const [opener, title, back] of [
      ['.settings-portals-row', 'Job site passwords', 'settings-link-row: Job site passwords'],
      ['.settings-unpair-row', 'Unpair this computer?', 'settings-unpair-row: Unpair this computer'],
    ]) {
      await page.focus(opener);
      await press(page, 'Enter');
      assert.equal(await focused(page), `sheet-title: ${title}`);
      await press(page, 'Shift+Tab');
      assert.equal(await focused(page), 'sheet-back: Back');
      await press(page, 'Enter');
      assert.equal(await page.$('.sheet-title'), null);
      assert.ok((await focused(page)).startsWith(back), await focused(page));
    }
    // The next Tab goes on from the row it came back to, not from the top of the page.
    await press(page, 'Shift+Tab');
    assert.equal(await focused(page), 'pace-slider-input: Pace');

    // The unpair sheet's Cancel gives the focus back the same way.
    await page.focus('.settings-unpair-row');
    await press(page, 'Enter');
    await page.focus('.sheet .tertiary-row');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'settings-unpair-row: Unpair this computer');

    // The notices opened and closed over a sheet leave the focus on the bell, not on the sheet drawn again.
    await page.focus('.settings-unpair-row');
    await press(page, 'Enter');
    await page.focus('.bell-button');
    await press(page, 'Enter');
    await press(page, 'Enter');
    assert.equal(await page.textContent('.sheet-title'), 'Unpair this computer?');
    assert.equal(await focused(page), 'bell-button: Notifications');
    await closePage(page);
  });

  it('gives the focus back to a needs-you row\'s Add password, and to the bell for a notice\'s', async () => {
    const wall = needsYouRow({ pick_id: 'w', account_wall: true, portal_host: 'acme.wd1.example', answer_layout: 'none', question_text: null, kind: 'other' });
    const page = await open(needsYouState([wall]), {
      notices_list: { value: [noticeView({ kind: 'lockbox_returned', severity: 'warning', title: 'Sign-in needed', portal_host: 'acme.wd1.example' })] },
    });
    await page.focus('.needs-you-row[data-pick="w"] .ny-open-button');
    await press(page, 'Enter');
    // The host is given and no user name: the form's title has the focus.
    assert.equal(await focused(page), 'sheet-title: Add a password');
    await page.focus('.sheet-back');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'ny-open-button@w: Add password');

    await page.focus('.bell-button');
    await press(page, 'Enter');
    await until(page, () => document.querySelector('.notice-send-button') !== null);
    await page.focus('.notice-send-button');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'sheet-title: Add a password');
    await page.focus('.sheet .tertiary-row');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'bell-button: Notifications');
    await closePage(page);
  });
});

// Whether `selector` is drawn (a yes or no: a failed comparison of an element handle would print the whole page
// driver).
const drawn = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);

// Whether the focused element shows in full (true, or where it is instead).
const FOCUS_IN_VIEW = readFileSync(new URL('../support/focus_in_view.js', import.meta.url), 'utf8');
const focusInView = async (page) => {
  await page.evaluate(FOCUS_IN_VIEW);
  return page.evaluate(() => window.__focusInView());
};

describe('sheets closed and the focus in view', () => {
  // Enough rows that the blocks below the list start well below the tab panel's visible part.
  const longList = () => needsYouState([...rowPerLayout(), ...rowPerLayout().map((row) => ({ ...row, pick_id: `${row.pick_id}-2` }))]);

  it('gives the focus back to the opener, scrolled into view, for Back, Cancel and Escape', async () => {
    const page = await open(longList(), {}, '.settings-unpair-row');
    // The whole list drawn, as it is by the time a person has scrolled to the blocks below it.
    await page.evaluate(() => document.querySelector('.settings-unpair-row').scrollIntoView());
    await until(page, () => document.querySelector('.needs-you-list-end') === null);
    const cases = [
      ['.settings-portals-row', 'Job site passwords', '.sheet-back', 'settings-link-row: Job site passwords'],
      ['.settings-portals-row', 'Job site passwords', 'Escape', 'settings-link-row: Job site passwords'],
      ['.settings-unpair-row', 'Unpair this computer?', '.sheet-back', 'settings-unpair-row: Unpair this computer'],
      ['.settings-unpair-row', 'Unpair this computer?', '.sheet .tertiary-row', 'settings-unpair-row: Unpair this computer'],
      ['.settings-unpair-row', 'Unpair this computer?', 'Escape', 'settings-unpair-row: Unpair this computer'],
    ];
    for (const [opener, title, close, back] of cases) {
      const name = `${opener} closed by ${close}`;
      await page.focus(opener);
      await press(page, 'Enter');
      assert.equal(await page.textContent('.sheet-title'), title, name);
      if (close !== 'Escape') await page.focus(close);
      await press(page, close === 'Escape' ? 'Escape' : 'Enter');
      assert.equal(await drawn(page, '.sheet-title'), false, name);
      assert.ok((await focused(page)).startsWith(back), `${name}: ${await focused(page)}`);
      assert.equal(await focusInView(page), true, name);
    }
    await closePage(page);
  });

  it('closes the password form on Escape back to where it was opened, and a busy sheet stays', async () => {
    const wall = needsYouRow({ pick_id: 'w', account_wall: true, portal_host: 'acme.wd1.example', answer_layout: 'none', question_text: null, kind: 'other' });
    const page = await open(needsYouState([wall]), { unpair_this_computer: { hold: true } });
    await page.focus('.needs-you-row[data-pick="w"] .ny-open-button');
    await press(page, 'Enter');
    assert.equal(await page.textContent('.sheet-title'), 'Add a password');
    await press(page, 'Escape');
    assert.equal(await drawn(page, '.sheet-title'), false);
    assert.equal(await focused(page), 'ny-open-button@w: Add password');

    // From the password list, Escape in the form goes back to the list; the next one closes the list.
    await page.focus('.settings-portals-row');
    await press(page, 'Enter');
    await page.click('.portal-empty-add');
    await settle(page);
    assert.equal(await focused(page), 'sheet-field: ');
    await press(page, 'Escape');
    assert.equal(await page.textContent('.sheet-title'), 'Job site passwords');
    await press(page, 'Escape');
    assert.equal(await drawn(page, '.sheet-title'), false);
    assert.ok((await focused(page)).startsWith('settings-link-row: Job site passwords'), await focused(page));

    // While an unpair is on its way, Escape leaves the sheet as its Cancel does.
    await page.focus('.settings-unpair-row');
    await press(page, 'Enter');
    await page.click('.sheet-save');
    await settle(page);
    await press(page, 'Escape');
    assert.equal(await page.textContent('.sheet-title'), 'Unpair this computer?');
    await closePage(page);
  });

  it('gives the focus back to the list’s control that opened the password form, for Back, Cancel and Escape', async () => {
    const closes = ['.sheet-back', '.sheet .tertiary-row', 'Escape'];
    const closeForm = async (close) => {
      if (close !== 'Escape') await page.focus(close);
      await press(page, close === 'Escape' ? 'Escape' : 'Enter');
      assert.equal(await page.textContent('.sheet-title'), 'Job site passwords', close);
    };
    // An empty list: its "Add a password".
    let page = await open(defaultState());
    await page.focus('.settings-portals-row');
    await press(page, 'Enter');
    for (const close of closes) {
      await page.focus('.portal-empty-add');
      await press(page, 'Enter');
      assert.equal(await page.textContent('.sheet-title'), 'Add a password');
      await closeForm(close);
      assert.equal(await focused(page), 'pill-button: Add a password', close);
    }
    await closePage(page);

    // A list with rows: its "Add", a row's ⋮ for the menu's "Update password", a failed row's own action.
    const failed = { ...portalRow('northwind.wd5.example'), status: 'failed', reason: 'wrong_password' };
    page = await open(defaultState(), { portal_list: { value: [portalRow('acme-corp.wd1.example'), failed] } });
    await page.focus('.settings-portals-row');
    await press(page, 'Enter');
    const openers = [
      ['Add', async () => {
        await page.focus('.sheet-head-action');
        await press(page, 'Enter');
      }, 'sheet-head-action: Add'],
      ['the menu', async () => {
        await page.focus('.portal-row[data-host="acme-corp.wd1.example"] .portal-menu-trigger');
        await press(page, 'Enter');
        await press(page, 'ArrowDown');
        await press(page, 'Enter');
      }, 'portal-menu-trigger: Options for Acme Corp'],
      ['the fail line', async () => {
        await page.focus('.portal-row[data-host="northwind.wd5.example"] .portal-actions .ny-open-button');
        await press(page, 'Enter');
      }, 'ny-open-button: Update password'],
    ];
    for (const [name, openForm, back] of openers) {
      for (const close of closes) {
        await openForm();
        assert.equal(await drawn(page, 'form.sheet'), true, name);
        await closeForm(close);
        assert.equal(await focused(page), back, `${name}, ${close}`);
      }
    }
    await closePage(page);
  });

  it('puts the focus on the link that is not a job site', async () => {
    const page = await open(defaultState(), { portal_save: { value: { code: 'not_workday' } } });
    await page.focus('.settings-portals-row');
    await press(page, 'Enter');
    await page.click('.portal-empty-add');
    await settle(page);
    await page.fill('#portal-host', 'https://example.com/jobs/1');
    await page.fill('#portal-user', 'me');
    await page.fill('#portal-password', 'pw');
    await press(page, 'Enter');
    assert.equal(await page.textContent('#portal-host-error'), 'That link isn’t a Workday job site.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'portal-host');
    await closePage(page);
  });
});

describe('the last places: a card that goes and the names of busy controls', () => {
  it('moves the focus on from "Got it" pressed from the keyboard to what follows its card', async () => {
    const page = await openPanel({
      script: { get_state: { value: defaultState() }, portal_list: { value: [] }, lock_code: { value: { code: 'K7PQ-2QX9-M4TW' } } },
      session: { 'sorvin.justPaired': '1' },
    });
    await until(page, () => document.querySelector('.paired-code-card .lock-code:not(.lock-code--absent)') !== null);
    await settle(page);
    await page.focus('.paired-code-actions .ny-open-button');
    await press(page, 'Enter');
    assert.equal(await drawn(page, '.paired-code-card'), false);
    const next = await page.evaluate(() => {
      const body = document.querySelector('.panel-body');
      return [...body.querySelectorAll('button, input, select, [tabindex]')].find((e) => e.tabIndex >= 0 && !e.disabled) === document.activeElement;
    });
    assert.equal(next, true, await focused(page));
    assert.equal(await focusInView(page), true);
    await closePage(page);
  });

  it('names each needs-you row, where the focus waits while its answer is saved', async () => {
    const rows = [needsYouRow({ pick_id: 'a' }), needsYouRow({ pick_id: 'b', role: 'Engineer', company: 'Acme' })];
    const page = await open(needsYouState(rows), { answer_parked_question: { hold: true } }, '.needs-you-row');
    assert.equal(await page.getByRole('group', { name: 'Data analyst, Northwind' }).count(), 1);
    await page.fill('.needs-you-row[data-pick="b"] input', '3');
    await press(page, 'Enter');
    assert.equal((await focused(page)).split(':')[0], 'needs-you-row@b');
    assert.equal(await page.getByRole('group', { name: 'Engineer, Acme' }).evaluate((e) => e === document.activeElement), true);
    await closePage(page);
  });
});

describe('menus and Escape', () => {
  const notices = [noticeView(), noticeView({ id: '00000000-0000-4000-8000-000000000002', title: 'Second', read: true })];

  it('opens a notice menu on its first item, moves with the arrows, and one Escape closes one layer', async () => {
    const page = await open(defaultState(), { notices_list: { value: notices } });
    await page.focus('.bell-button');
    await press(page, 'Enter');
    await until(page, () => document.querySelector('.notice-menu-trigger') !== null);
    assert.equal(await focused(page), 'bell-button: Notifications', 'the bell keeps the focus as it opens');
    await page.focus('.notice-menu-trigger');
    await press(page, 'Enter');
    const steps = [
      [null, 'Mark read'],
      ['ArrowDown', 'Delete'],
      ['ArrowDown', 'Mark read'],
      ['ArrowUp', 'Delete'],
      ['Home', 'Mark read'],
      ['End', 'Delete'],
    ];
    for (const [key, item] of steps) {
      if (key) await press(page, key);
      assert.equal(await focused(page), `button: ${item}`, String(key));
    }
    await press(page, 'Escape');
    assert.equal(await page.$('.notice-menu'), null);
    assert.notEqual(await page.$('.notice-popover'), null, 'the notices stay open');
    assert.equal(await focused(page), 'notice-menu-trigger: Notification options');
    await press(page, 'Escape');
    assert.equal(await page.$('.notice-popover'), null);
    assert.equal(await focused(page), 'bell-button: Notifications');

    // An item that leaves the row gives the focus back to its ⋮; Tab closes the menu the same way.
    await press(page, 'Enter');
    await until(page, () => document.querySelector('.notice-menu-trigger') !== null);
    await page.focus('.notice-menu-trigger');
    await press(page, 'Enter');
    await press(page, 'Enter');
    assert.deepEqual((await calls(page, 'notices_mark_read')).map((c) => c.args), [{ id: notices[0].id, read: true }]);
    assert.equal(await focused(page), 'notice-menu-trigger: Notification options');
    await press(page, 'Enter');
    await press(page, 'Tab');
    assert.equal(await page.$('.notice-menu'), null);
    assert.equal(await focused(page), 'notice-menu-trigger: Notification options');
    await closePage(page);
  });

  it('does the same in a password row\'s menu, and its removal question takes and gives back the focus', async () => {
    const page = await open(defaultState(), { portal_list: { value: [portalRow('acme-corp.wd1.example')] } });
    await page.click('.settings-link-row');
    await until(page, () => document.querySelector('.portal-menu-trigger') !== null);
    await page.focus('.portal-menu-trigger');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'button: Show password');
    await press(page, 'ArrowDown');
    assert.equal(await focused(page), 'button: Update password');
    await press(page, 'Escape');
    assert.equal(await page.$('.portal-menu'), null);
    assert.equal(await page.textContent('.sheet-title'), 'Job site passwords', 'the sheet stays');
    assert.equal(await focused(page), 'portal-menu-trigger: Options for Acme Corp');

    await press(page, 'Enter');
    await press(page, 'End');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'ny-skip-button: Cancel');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'portal-menu-trigger: Options for Acme Corp');
    // Escape in the question answers it as Cancel does, and leaves the sheet.
    await press(page, 'Enter');
    await press(page, 'End');
    await press(page, 'Enter');
    await press(page, 'Escape');
    assert.equal(await drawn(page, '.portal-row--confirm'), false);
    assert.equal(await page.textContent('.sheet-title'), 'Job site passwords');
    assert.equal(await focused(page), 'portal-menu-trigger: Options for Acme Corp');
    assert.deepEqual(await calls(page, 'portal_remove'), []);
    await closePage(page);
  });
});

describe('needs-you answers and the focus', () => {
  const rows = [
    needsYouRow({ pick_id: 'a', question_id: 'qa' }),
    needsYouRow({ pick_id: 'b', question_id: 'qb', answer_layout: 'yes_no', kind: 'yes_no' }),
    needsYouRow({ pick_id: 'c', question_id: 'qc', answer_layout: 'yes_no', kind: 'yes_no' }),
  ];

  it('keeps the focus in the row while its answer is saved, then hands it to the next row, the one before, the tab', async () => {
    const page = await open(needsYouState(rows), { answer_parked_question: { hold: true } }, '.needs-you-row');
    await page.focus('.needs-you-row[data-pick="b"] .ny-open-button');
    await press(page, 'Enter');
    assert.equal((await focused(page)).split(':')[0], 'needs-you-row@b', 'the row holds the focus while its buttons are off');
    await settleCall(page, 'answer_parked_question', { value: null });
    await settle(page);
    await push(page, needsYouState([rows[0], rows[2]]));
    assert.equal((await focused(page)).split(':')[0], 'needs-you-row@c');

    // From the row, Tab reaches its first control: No on c, then its answer goes.
    await press(page, 'Tab');
    await press(page, 'Tab');
    assert.equal(await focused(page), 'ny-open-button@c: No');
    await press(page, 'Enter');
    await settleCall(page, 'answer_parked_question', { value: null });
    await push(page, needsYouState([rows[0]]));
    assert.equal((await focused(page)).split(':')[0], 'needs-you-row@a', 'the last row went: the one before it');

    // A refused answer gives the focus back to Save; the answer that saves leaves the list empty: the tab.
    await page.fill('.needs-you-row[data-pick="a"] .ny-answer-input', '5');
    await page.focus('.needs-you-row[data-pick="a"] .ny-answer-save');
    await press(page, 'Enter');
    await settleCall(page, 'answer_parked_question', { error: 'E_UNREACHABLE' });
    await settle(page);
    assert.equal(await focused(page), 'ny-answer-save@a: Save');
    await press(page, 'Enter');
    await settleCall(page, 'answer_parked_question', { value: null });
    await push(page, needsYouState([]));
    assert.equal(await focused(page), 'tab: Needs you');
    assert.deepEqual((await calls(page, 'answer_parked_question')).map((c) => c.args.pickId), ['b', 'c', 'a', 'a']);
    await closePage(page);
  });
});

describe('a hand-off and the focus', () => {
  // The row handed off as the worker pushes it: no question, so no question id, and Show it once its window is.
  const handedOff = (row, showIt) =>
    needsYouRow({ ...row, handed_off: true, show_it: showIt, answer_layout: 'none', question_text: null, kind_chip: null, kind: null, question_id: null, parked_ago: '', original_reason_text: row.reason_text });
  const others = Array.from({ length: 5 }, (_, i) => needsYouRow({ pick_id: `o${i}`, question_id: `q${i}` }));

  it('takes the focus from "I\'ll do it myself" to the row\'s Show it, in view, whichever comes first', async () => {
    // The reply before the push or after it; a row that comes back as a new one (its question gone) or the same.
    for (const [replyFirst, questionId] of [[true, 'qh'], [false, 'qh'], [true, null], [false, null]]) {
      const name = `reply first: ${replyFirst}, question id: ${questionId}`;
      const mine = needsYouRow({ pick_id: 'h', question_id: questionId });
      const page = await open(needsYouState([...others, mine]), { hand_off_pick: { hold: true } }, '.needs-you-row');
      await page.focus('.needs-you-row[data-pick="h"] .ny-actions .ny-open-button');
      assert.equal(await focused(page), "ny-open-button@h: I'll do it myself");
      await press(page, 'Enter');
      if (replyFirst) {
        await settleCall(page, 'hand_off_pick', { value: null });
        await settle(page);
      }
      await push(page, needsYouState([...others, handedOff(mine, false)]));
      if (!replyFirst) await settleCall(page, 'hand_off_pick', { value: null });
      await settle(page);
      assert.equal((await focused(page)).split(':')[0], 'needs-you-row@h', name);
      await push(page, needsYouState([...others, handedOff(mine, true)]));
      assert.equal(await focused(page), 'ny-open-button@h: Show it', name);
      assert.equal(await focusInView(page), true, name);
      await closePage(page);
    }
  });

  it('scrolls the row that takes the focus after an answer into view', async () => {
    const mine = needsYouRow({ pick_id: 'h', question_id: 'qh' });
    const page = await open(needsYouState([...others, mine]), {}, '.needs-you-row');
    await page.fill('.needs-you-row[data-pick="h"] .ny-answer-input', '5');
    await press(page, 'Enter');
    await page.evaluate(() => document.querySelector('.tab-panel').scrollTo(0, 0));
    await push(page, needsYouState(others));
    assert.equal((await focused(page)).split(':')[0], 'needs-you-row@o4');
    assert.equal(await focusInView(page), true);
    await closePage(page);
  });
});

describe('pace slider', () => {
  // The point of stop `stop` on the slider, where the thumb of that stop is drawn.
  const stopPoint = (page, stop) =>
    page.evaluate((at) => {
      const wrap = document.querySelector('.pace-track-wrap').getBoundingClientRect();
      return { x: wrap.left + (wrap.width * at) / 2, y: wrap.top + wrap.height / 2 };
    }, stop);
  const sliderValue = (page) => page.evaluate(() => document.querySelector('.pace-slider-input').value);
  const drawnStop = (page) => page.evaluate(() => document.querySelector('.pace-fill').style.width);
  const withPace = (pace) => defaultState({ settings: { keep_awake: true, pace_per_hour: pace, auto_mode: true } });

  it('keeps the value under a held pointer through the pushes and sends it on release; the keyboard sends at once', async () => {
    const page = await open(withPace(12));
    await page.evaluate(() => document.querySelector('.pace-block').scrollIntoView({ block: 'center' }));
    const from = await stopPoint(page, 1);
    const to = await stopPoint(page, 2);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move((from.x + to.x) / 2 + 4, from.y, { steps: 4 });
    await push(page, withPace(12));
    await page.mouse.move(to.x, to.y, { steps: 4 });
    assert.equal(await sliderValue(page), '2');
    // The hand rests on the new stop while the worker pushes its unchanged state.
    await push(page, withPace(12));
    await push(page, withPace(12));
    assert.equal(await sliderValue(page), '2', 'a push left the held slider alone');
    await page.mouse.up();
    await settle(page);
    assert.deepEqual((await calls(page, 'set_pace')).map((c) => c.args), [{ perHour: 20 }]);
    assert.equal(await drawnStop(page), '50%', 'the slider shows the pushed pace until the worker pushes the new one');
    await push(page, withPace(20));
    assert.deepEqual([await sliderValue(page), await drawnStop(page)], ['2', '100%']);

    await page.focus('.pace-slider-input');
    await press(page, 'ArrowLeft');
    assert.deepEqual((await calls(page, 'set_pace')).map((c) => c.args), [{ perHour: 20 }, { perHour: 12 }]);
    await closePage(page);
  });
});
