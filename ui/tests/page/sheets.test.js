// The password list, the password form and the unpair sheet, in chromium.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, crashCardText, emit, saveScreenshot, screenShown, settle, settleCall, until, usePanelBrowser } from '../support/page.js';
import { defaultState, pairingState } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const SECRET = 'Tr0ub4dor&3-secret';
const closePage = (page) => page.context().close();
const portalRow = (host, overrides = {}) => ({
  host, username: 'me@example.com', status: 'ok', reason: null, updated_at: '2026-01-05T09:00:00Z', source: 'panel', ...overrides,
});
const rows = [portalRow('acme-corp.wd1.example'), portalRow('northwind.wd5.example', { status: 'failed', reason: 'wrong_password' })];

// Opens the page with every console line kept, then the password sheet through the settings row.
const openSheet = async (script = {}, state = defaultState()) => {
  const page = await openPanel({ script: { get_state: { value: state }, portal_list: { value: rows }, ...script } });
  page.consoleLines = [];
  page.on('console', (message) => page.consoleLines.push(message.text()));
  await until(page, () => document.querySelector('.settings-link-row') !== null);
  await page.click('.settings-link-row');
  await until(page, () => document.querySelector('.portal-screen .portal-row[data-host], .portal-empty') !== null);
  return page;
};
const push = async (page, state) => {
  await emit(page, 'worker://state', state);
  await settle(page);
};
const row = (host) => `.portal-row[data-host="${host}"]`;
const menu = async (page, host, item) => {
  await page.click(`${row(host)} .portal-menu-trigger`);
  await settle(page);
  await page.click(`${row(host)} [role="menuitem"]:has-text("${item}")`);
  await settle(page);
};
const reveal = (page, host) =>
  page.evaluate((h) => {
    const r = document.querySelector(`.portal-row[data-host="${h}"]`);
    return {
      text: r.querySelector('.portal-reveal-text')?.textContent ?? null,
      timer: r.querySelector('.portal-reveal-timer')?.textContent ?? null,
      copy: r.querySelector('.portal-copy-button')?.textContent.trim() ?? null,
      error: r.querySelector('.portal-error-line')?.textContent ?? null,
    };
  }, host);

// The focus ring Back shows when the keyboard reaches it, and the part of the window it may show in (the
// window cut by every ancestor that clips).
const backRing = (page) =>
  page.evaluate(() => {
    const back = document.querySelector('.sheet-back');
    const style = getComputedStyle(back);
    const out = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
    const box = back.getBoundingClientRect();
    let clip = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    for (let at = back.parentElement; at; at = at.parentElement) {
      const s = getComputedStyle(at);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const r = at.getBoundingClientRect();
      clip = { left: Math.max(clip.left, r.left), top: Math.max(clip.top, r.top), right: Math.min(clip.right, r.right), bottom: Math.min(clip.bottom, r.bottom) };
    }
    return {
      focused: back.matches(':focus-visible') && style.outlineStyle !== 'none' && out > 0,
      ring: { left: box.left - out, top: box.top - out, right: box.right + out, bottom: box.bottom + out },
      clip,
    };
  });

describe('Back', () => {
  it('shows its whole focus ring in every sheet', async () => {
    const page = await openSheet();
    const sheets = [
      ['passwords', async () => {}],
      ['form', async () => page.click('.sheet-head-action')],
      ['unpair', async () => {
        await page.click('.sheet-back');
        await page.click('.sheet-back');
        await until(page, () => document.querySelector('.settings-unpair-row') !== null);
        await page.click('.settings-unpair-row');
      }],
    ];
    for (const [name, openIt] of sheets) {
      await openIt();
      await until(page, () => document.querySelector('.sheet-back') !== null);
      // Reached by the keyboard, as a person would: the ring shows.
      await page.focus('.sheet-back');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      const { focused, ring, clip } = await backRing(page);
      assert.ok(focused, `${name}: Back shows a focus ring`);
      assert.ok(ring.left >= clip.left && ring.top >= clip.top && ring.right <= clip.right && ring.bottom <= clip.bottom,
        `${name}: the ring ${JSON.stringify(ring)} lies inside ${JSON.stringify(clip)}`);
    }
    await closePage(page);
  });
});

describe('password list', () => {
  it('draws each row with its name, status, fail line and actions', async () => {
    const page = await openSheet();
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll('.portal-row')].map((r) => ({
        status: r.dataset.status,
        avatar: r.querySelector('.portal-avatar').textContent,
        name: r.querySelector('.portal-name').textContent,
        statusText: r.querySelector('.portal-status').textContent.trim(),
        trigger: r.querySelector('.portal-menu-trigger').getAttribute('aria-label'),
        fail: r.querySelector('.portal-fail-line')?.textContent ?? null,
        actions: [...r.querySelectorAll('.portal-actions button')].map((b) => b.textContent.trim()),
      })),
    );
    assert.deepEqual(shown, [
      { status: 'ok', avatar: 'A', name: 'Acme Corp', statusText: 'Signed in', trigger: 'Options for Acme Corp', fail: null, actions: [] },
      { status: 'failed', avatar: 'N', name: 'Northwind', statusText: 'Sign-in failed', trigger: 'Options for Northwind', fail: 'The site said the password is wrong.', actions: ['Update password', 'Try again'] },
    ]);
    assert.equal(await page.textContent('.sheet-head-action'), 'Add');
    await saveScreenshot(page, 'portal-list');
    await closePage(page);
  });

  it('shows a revealed password for 30 s with its countdown and copy, then hides it; a second reveal while shown is ignored', async () => {
    const page = await openSheet({ portal_reveal: { value: { password: SECRET } } });
    const host = 'acme-corp.wd1.example';
    await menu(page, host, 'Show password');
    assert.deepEqual((await calls(page, 'portal_reveal')).map((c) => c.args), [{ host }]);
    assert.deepEqual(await reveal(page, host), { text: SECRET, timer: 'Hides in 30 seconds', copy: 'Copy', error: null });
    await saveScreenshot(page, 'portal-revealed');

    await page.click(`${row(host)} .portal-copy-button`);
    await settle(page);
    assert.equal((await reveal(page, host)).copy, 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SECRET);
    await menu(page, host, 'Show password');
    assert.equal((await calls(page, 'portal_reveal')).length, 1);

    await page.clock.runFor(28_800);
    assert.equal((await reveal(page, host)).timer, 'Hides in 1 second');
    await page.clock.runFor(1_200);
    assert.deepEqual(await reveal(page, host), { text: null, timer: null, copy: null, error: null });
    await menu(page, host, 'Show password');
    assert.equal((await calls(page, 'portal_reveal')).length, 2);
    assert.deepEqual(await reveal(page, host), { text: SECRET, timer: 'Hides in 30 seconds', copy: 'Copy', error: null });
    await page.click(`${row(host)} .portal-eye`);
    await settle(page);
    assert.equal((await reveal(page, host)).text, null);
    await closePage(page);
  });

  it('sleeps while the panel is hidden: no rows asked for, the countdown held, the password still hidden at 30 s', async () => {
    const page = await openSheet({ portal_reveal: { value: { password: SECRET } } });
    const host = 'acme-corp.wd1.example';
    // The window hides and shows the panel through the document's visibility.
    const setHidden = async (hidden) => {
      await page.evaluate((h) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
      await settle(page);
    };
    await menu(page, host, 'Show password');
    const asked = (await calls(page, 'portal_list')).length;

    await setHidden(true);
    await page.clock.runFor(10_000);
    assert.equal((await calls(page, 'portal_list')).length, asked);
    assert.deepEqual(await reveal(page, host), { text: SECRET, timer: 'Hides in 30 seconds', copy: 'Copy', error: null });

    await setHidden(false);
    assert.equal((await calls(page, 'portal_list')).length, asked + 1);
    assert.equal((await reveal(page, host)).timer, 'Hides in 20 seconds');
    // Shown, the rows are asked for when the worker says they changed, not on a timer.
    await page.clock.runFor(4_000);
    assert.equal((await calls(page, 'portal_list')).length, asked + 1);
    assert.equal((await reveal(page, host)).timer, 'Hides in 16 seconds');
    await emit(page, 'portal-rows-changed', null);
    await settle(page);
    assert.equal((await calls(page, 'portal_list')).length, asked + 2);

    await setHidden(true);
    await page.clock.runFor(16_100);
    assert.equal((await reveal(page, host)).text, null);
    assert.equal((await calls(page, 'portal_list')).length, asked + 2);
    await closePage(page);
  });

  it('words a reveal that did not happen by its reply', async () => {
    const cases = [
      [{ value: { code: 'cancelled' } }, null],
      [{ value: { code: 'unavailable' } }, "Couldn't ask for your unlock. Try again."],
      [{ value: { code: 'store_failed' } }, "Couldn't read it from your computer's store. Try again."],
      [{ error: 'E_INTERNAL' }, "Couldn't show it. Try again."],
    ];
    for (const [answer, line] of cases) {
      const page = await openSheet({ portal_reveal: answer });
      await menu(page, 'acme-corp.wd1.example', 'Show password');
      const shown = await reveal(page, 'acme-corp.wd1.example');
      assert.deepEqual([shown.text, shown.error], [null, line], JSON.stringify(answer));
      assert.equal(await screenShown(page), 'panel');
      await closePage(page);
    }
  });

  it('never lets a revealed password reach the console, the errors or the crash card', async () => {
    const page = await openSheet({ portal_reveal: { value: { password: SECRET } }, portal_remove: { error: 'E_INTERNAL' } });
    await menu(page, 'acme-corp.wd1.example', 'Show password');
    await page.click(`${row('acme-corp.wd1.example')} .portal-copy-button`);
    await settle(page);
    await menu(page, 'northwind.wd5.example', 'Remove');
    await page.click(`${row('northwind.wd5.example')} .primary-button-compact`);
    await until(page, () => document.querySelector('.crash-card') !== null);
    const card = await page.evaluate(() => document.querySelector('.crash-card').textContent);
    assert.ok(!card.includes(SECRET));
    await page.click('.crash-copy');
    await settle(page);
    const details = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(details.includes('E_INTERNAL'), details);
    assert.ok(!details.includes(SECRET));
    for (const line of [...page.consoleLines, ...page.problems]) assert.ok(!line.includes(SECRET), line);
    await closePage(page);
  });

  it('asks before removing, refreshes the rows whether it worked or not, and a failure reaches the crash card', async () => {
    const page = await openSheet({ portal_remove: { hold: true } });
    const host = 'northwind.wd5.example';
    await menu(page, host, 'Remove');
    assert.equal(await page.textContent(`${row(host)} .portal-name`), 'Remove the Northwind password?');
    await page.click(`${row(host)} .ny-skip-button`);
    await settle(page);
    assert.equal(await page.$(`${row(host)}.portal-row--confirm`), null);
    await menu(page, host, 'Remove');
    const before = (await calls(page, 'portal_list')).length;
    await page.click(`${row(host)} .primary-button-compact`);
    await settle(page);
    assert.deepEqual(
      await page.evaluate((h) => [...document.querySelectorAll(`.portal-row[data-host="${h}"] .portal-actions button`)].map((b) => b.disabled), host),
      [true, true],
    );
    assert.deepEqual((await calls(page, 'portal_remove')).map((c) => c.args), [{ host }]);
    await settleCall(page, 'portal_remove', { error: 'E_INTERNAL' });
    await until(page, () => document.querySelector('.crash-card') !== null);
    assert.equal((await calls(page, 'portal_list')).length, before + 1);
    assert.equal((await crashCardText(page)).dismiss !== null, true);
    await closePage(page);
  });

  it('retries a failed sign-in once at a time and opens the site of a row it cannot fix here', async () => {
    const page = await openSheet({
      portal_retry: { hold: true },
      portal_list: { value: [portalRow('globex.wd3.example', { status: 'failed', reason: 'captcha' })] },
    });
    const host = 'globex.wd3.example';
    await page.click(`${row(host)} .ny-skip-button`);
    await settle(page);
    assert.equal(await page.textContent(`${row(host)} .ny-skip-button`), 'Trying…');
    await page.click(`${row(host)} .ny-skip-button`, { force: true });
    assert.equal((await calls(page, 'portal_retry')).length, 1);
    const before = (await calls(page, 'portal_list')).length;
    await settleCall(page, 'portal_retry', { value: null });
    await settle(page);
    assert.equal((await calls(page, 'portal_list')).length, before + 1);
    await page.click(`${row(host)} .ny-open-button`);
    await settle(page);
    assert.deepEqual((await calls(page, 'open_external')).map((c) => c.args), [{ url: 'https://globex.wd3.example' }]);
    await closePage(page);
  });

  it('toasts a password that arrives while the sheet is open, never one that was there before', async () => {
    const notice = (id, over = {}) => ({ id, kind: 'lockbox_saved', read: false, title: `Saved ${id}`, detail: 'From your phone', ...over });
    const page = await openSheet({ notices_list: { value: [notice('n1')] } });
    await settle(page);
    assert.equal(await page.$('.portal-toast'), null);
    await page.evaluate((list) => window.__mock.answer('notices_list', { value: list }), [notice('n1'), notice('n3', { read: true }), notice('n2'), notice('n4')]);
    const before = (await calls(page, 'portal_list')).length;
    await push(page, defaultState({ notices_unread: 3 }));
    assert.equal(await page.textContent('.portal-toast-title'), 'Saved n2');
    assert.equal(await page.textContent('.portal-toast-detail'), 'From your phone');
    // The detail stands under the title, as wide as the toast's text, not squeezed into a column beside it.
    const [title, detail] = await page.evaluate(() =>
      ['.portal-toast-title', '.portal-toast-detail'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
    assert.ok(detail.top >= title.bottom - 1 && Math.abs(detail.left - title.left) < 1, JSON.stringify([title, detail]));
    assert.ok((await calls(page, 'portal_list')).length > before);
    await page.clock.runFor(5_800);
    assert.notEqual(await page.$('.portal-toast'), null);
    await page.clock.runFor(300);
    assert.equal(await page.$('.portal-toast'), null);
    await push(page, defaultState({ notices_unread: 4 }));
    assert.equal(await page.$('.portal-toast'), null);
    await closePage(page);
  });
});

describe('password form', () => {
  const form = (page) =>
    page.evaluate(() => ({
      title: document.querySelector('.sheet-title').textContent,
      focus: document.activeElement?.id ?? null,
      save: document.querySelector('.sheet-save').textContent.trim(),
      saveDisabled: document.querySelector('.sheet-save').disabled,
      hostInvalid: document.querySelector('#portal-host').getAttribute('aria-invalid'),
      hostError: document.querySelector('#portal-host-error')?.textContent ?? null,
      store: document.querySelector('#portal-store-line').className,
    }));

  it('adds a password: Save waits for all three fields, each failure word shows and clears by its own edit', async () => {
    const page = await openSheet({ portal_list: { value: [] }, portal_save: { value: { code: 'not_workday' } } });
    await page.click('.portal-empty-add');
    await settle(page);
    let shown = await form(page);
    assert.deepEqual([shown.title, shown.focus, shown.saveDisabled], ['Add a password', 'portal-host', true]);
    await page.fill('#portal-host', '   ');
    await page.fill('#portal-user', 'me');
    await page.fill('#portal-password', '  ');
    assert.equal((await form(page)).saveDisabled, true);
    await page.fill('#portal-host', ' https://acme.wd1.example/job/1 ');
    assert.equal((await form(page)).saveDisabled, false);
    await page.press('#portal-password', 'Enter');
    await settle(page);
    assert.deepEqual((await calls(page, 'portal_save')).map((c) => c.args), [
      { input: { link_or_host: 'https://acme.wd1.example/job/1', username: 'me', password: '  ', replace: false } },
    ]);
    shown = await form(page);
    assert.deepEqual([shown.hostInvalid, shown.hostError], ['true', 'That link isn’t a Workday job site.']);
    await page.fill('#portal-password', 'pw');
    assert.equal((await form(page)).hostInvalid, 'true');
    await page.fill('#portal-host', 'acme.wd1.example');
    assert.deepEqual(await form(page).then((f) => [f.hostInvalid, f.hostError]), [null, null]);

    await page.evaluate(() => window.__mock.answer('portal_save', { error: 'E_INTERNAL' }));
    await page.click('.sheet-save');
    await settle(page);
    shown = await form(page);
    assert.deepEqual([shown.save, shown.store], ['Try again', 'sheet-error']);
    await page.fill('#portal-host', 'acme.wd2.example');
    assert.equal((await form(page)).save, 'Try again');
    await page.fill('#portal-password', 'pw2');
    assert.deepEqual(await form(page).then((f) => [f.save, f.store]), ['Save', 'sheet-hint']);

    await page.evaluate(() => window.__mock.answer('portal_save', { value: { code: 'something_new' } }));
    await page.click('.sheet-save');
    await settle(page);
    assert.deepEqual(await form(page).then((f) => [f.save, f.hostError]), ['Save', null]);

    await page.evaluate(() => window.__mock.answer('portal_save', { value: {} }));
    await page.click('.sheet-save');
    await settle(page);
    assert.equal(await page.textContent('.sheet-title'), 'Job site passwords');
    await closePage(page);
  });

  it('shows each field’s limit before Save and answers a value over it with that reason, not the keyring', async () => {
    const page = await openSheet({ portal_list: { value: [] }, portal_save: { hold: true } });
    await page.click('.portal-empty-add');
    await settle(page);
    const look = () =>
      page.evaluate(() => ({
        counts: [...document.querySelectorAll('.field-count')].map((c) => [c.id, c.textContent.trim(), c.classList.contains('field-count--over')]),
        invalid: ['#portal-user', '#portal-password'].map((s) => document.querySelector(s).getAttribute('aria-invalid')),
        userError: document.querySelector('#portal-user-error')?.textContent ?? null,
        store: [document.querySelector('#portal-store-line').className, document.querySelector('#portal-store-line').textContent.trim()],
        saveDisabled: document.querySelector('.sheet-save').disabled,
      }));
    const kept = "Kept in your computer's keyring. Sorvin can't read it.";
    await page.fill('#portal-host', 'acme.wd1.example');
    await page.fill('#portal-user', 'me');
    assert.deepEqual(await look(), {
      counts: [['portal-user-count', '2/254', false], ['portal-password-count', '0/512', false]],
      invalid: [null, null],
      userError: null,
      store: ['sheet-hint', kept],
      saveDisabled: true,
    });
    // A pasted 2,000-character password: the count and the reason show at once, and Save stays off.
    await page.fill('#portal-password', 'p'.repeat(2000));
    let shown = await look();
    assert.deepEqual(shown.counts[1], ['portal-password-count', '2000/512', true]);
    assert.deepEqual([shown.invalid, shown.store, shown.saveDisabled], [
      [null, 'true'], ['sheet-error', 'That’s too long. A password can be up to 512 characters.'], true,
    ]);
    assert.equal(await page.getAttribute('#portal-password', 'aria-describedby'), 'portal-password-count portal-store-line');
    await page.press('#portal-password', 'Enter');
    await settle(page);
    assert.equal((await calls(page, 'portal_save')).length, 0);
    // The same for a user name, counted once trimmed as it is sent.
    await page.fill('#portal-password', 'pw');
    await page.fill('#portal-user', ` ${'u'.repeat(2000)} `);
    shown = await look();
    assert.deepEqual([shown.counts[0], shown.invalid, shown.userError, shown.store[0], shown.saveDisabled], [
      ['portal-user-count', '2000/254', true], ['true', null], 'That’s too long. A user name can be up to 254 characters.', 'sheet-hint', true,
    ]);
    await page.fill('#portal-user', ` ${'u'.repeat(254)} `);
    assert.equal((await look()).saveDisabled, false);
    await saveScreenshot(page, 'password-form-limits');

    // The worker's own limit, should a value reach it: said as such, and cleared by the edit it concerns.
    await page.click('.sheet-save');
    await settle(page);
    await settleCall(page, 'portal_save', { value: { code: 'too_long' } });
    await settle(page);
    assert.deepEqual((await look()).store, [
      'sheet-error', 'That’s too long. A user name can be up to 254 characters, a password up to 512.',
    ]);
    await page.fill('#portal-user', 'me');
    assert.deepEqual((await look()).store, ['sheet-hint', kept]);
    await closePage(page);
  });

  it('replaces a password from the row: the host is locked, the focus in the password, replace sent', async () => {
    const page = await openSheet({ portal_save: { value: {} } });
    await page.click(`${row('northwind.wd5.example')} .ny-open-button`);
    await settle(page);
    const shown = await form(page);
    assert.deepEqual([shown.title, shown.focus], ['Update password', 'portal-password']);
    assert.equal(await page.textContent('.sheet-sub'), "Type the new password you use on Northwind's job site.");
    assert.equal(await page.textContent('#portal-host'), 'northwind.wd5.example');
    await page.click('.portal-eye');
    assert.equal(await page.getAttribute('#portal-password', 'type'), 'text');
    await page.fill('#portal-password', 'new');
    await page.click('.sheet-save');
    await settle(page);
    assert.deepEqual((await calls(page, 'portal_save'))[0].args.input, {
      link_or_host: 'northwind.wd5.example', username: 'me@example.com', password: 'new', replace: true,
    });
    await closePage(page);
  });
});

describe('where things open and how busy looks', () => {
  it('opens the menu of the last row where it fits: wholly inside the sheet and the window', async () => {
    const many = Array.from({ length: 3 }, (_, i) => portalRow(`site-${i}.wd1.example`));
    const page = await openSheet({ portal_list: { value: many } });
    await page.click(`${row('site-2.wd1.example')} .portal-menu-trigger`);
    await settle(page);
    const [menu, sheet] = await page.evaluate(() =>
      ['.portal-menu', '.portal-screen'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
    assert.ok(menu.top >= sheet.top && menu.bottom <= sheet.bottom && menu.bottom <= 640, JSON.stringify({ menu, sheet }));
    assert.equal(await page.locator('.portal-menu [role="menuitem"]').count(), 3);
    await closePage(page);
  });

  it('ticks the unpair box on its own surface, and a busy button shows its spinner in place of its label', async () => {
    const page = await openPanel({ script: { get_state: { value: defaultState() }, unpair_this_computer: { hold: true } } });
    await until(page, () => document.querySelector('.settings-unpair-row') !== null);
    await page.click('.settings-unpair-row');
    await settle(page);
    const look = () =>
      page.evaluate(() => {
        const box = document.querySelector('.unpair-check-box');
        const tick = getComputedStyle(box, '::after');
        return {
          surface: getComputedStyle(document.querySelector('.unpair-check')).backgroundColor,
          tick: tick.content !== 'none' && tick.display !== 'none' && tick.borderRightStyle === 'solid',
          // What shows, and the button's name: a spinner keeps the label as a name, out of sight.
          button: [...document.querySelector('.sheet-save').childNodes]
            .filter((n) => !n.classList?.contains('visually-hidden'))
            .map((n) => n.textContent)
            .join('')
            .trim(),
          name: document.querySelector('.sheet-save').textContent.trim(),
          spinner: document.querySelector('.sheet-save .spinner') !== null,
        };
      });
    assert.deepEqual(await look(), { surface: 'rgb(237, 243, 248)', tick: false, button: 'Unpair', name: 'Unpair', spinner: false });
    await page.click('.unpair-check');
    await settle(page);
    assert.equal((await look()).tick, true);
    await page.click('.sheet-save');
    await settle(page);
    assert.deepEqual(await look(), { surface: 'rgb(237, 243, 248)', tick: true, button: '', name: 'Unpair', spinner: true });
    await closePage(page);
  });
});

describe('unpair', () => {
  it('sends the forget choice, stays busy until the pairing screen, and a failure frees it', async () => {
    const page = await openPanel({ script: { get_state: { value: defaultState() }, unpair_this_computer: { hold: true } } });
    await until(page, () => document.querySelector('.settings-unpair-row') !== null);
    await page.click('.settings-unpair-row');
    await settle(page);
    const disabled = () =>
      page.evaluate(() => ['.unpair-check-input', '.sheet-save', '.tertiary-row'].map((s) => document.querySelector(s).disabled));
    await page.click('.unpair-check');
    await page.click('.sheet-save');
    await settle(page);
    assert.deepEqual((await calls(page, 'unpair_this_computer')).map((c) => c.args), [{ input: { forget_passwords: true } }]);
    assert.deepEqual(await disabled(), [true, true, true]);
    await settleCall(page, 'unpair_this_computer', { error: 'E_INTERNAL' });
    await settle(page);
    assert.deepEqual(await disabled(), [false, false, false]);
    assert.equal(await screenShown(page), 'panel');

    await page.click('.unpair-check');
    await page.click('.sheet-save');
    await settle(page);
    assert.deepEqual((await calls(page, 'unpair_this_computer')).at(-1).args, { input: { forget_passwords: false } });
    await settleCall(page, 'unpair_this_computer', { value: null });
    await settle(page);
    assert.deepEqual(await disabled(), [true, true, true]);
    await push(page, pairingState());
    assert.equal(await screenShown(page), 'pairing');
    await closePage(page);
  });
});
