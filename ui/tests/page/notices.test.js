// The notices popover in chromium: the list as replied, its badge, "Mark all as read", the row menu, the
// actions a notice carries, and how the bell closes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, crashCardText, saveScreenshot, screenShown, settle, settleCall, until, usePanelBrowser } from '../support/page.js';
import { defaultState, noticeView } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const closePage = (page) => page.context().close();
const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

// The main panel with the bell opened; `notices` is the notices_list answer (or {hold: true}, {error}).
const openBell = async (notices, { script = {}, state = defaultState({ notices_unread: 2 }) } = {}) => {
  const answer = Array.isArray(notices) ? { value: notices } : notices;
  const page = await openPanel({ script: { get_state: { value: state }, notices_list: answer, ...script } });
  await until(page, () => document.querySelector('#root .panel-shell')?.dataset.screen === 'panel');
  await page.click('.bell-button');
  await settle(page);
  return page;
};

// What the popover shows: its badge, the "Mark all as read" button, and per row what can be seen of it.
const popover = (page) =>
  page.evaluate(() => {
    const root = document.querySelector('.notice-popover');
    if (!root) return null;
    return {
      badge: root.querySelector('.notice-popover-title .tab-badge')?.textContent ?? null,
      markAll: root.querySelector('.notice-mark-all') !== null,
      skeletons: root.querySelectorAll('.notice-row--skeleton').length,
      empty: root.querySelector('.notice-empty .empty-state-message')?.textContent ?? null,
      rows: [...root.querySelectorAll('.notice-row:not(.notice-row--skeleton)')].map((row) => ({
        title: row.querySelector('.notice-title').textContent,
        dot: row.querySelector('.notice-unread-dot') !== null,
        error: row.querySelector('.notice-glyph').classList.contains('notice-glyph--error'),
        detail: row.querySelector('.notice-detail')?.textContent ?? null,
        ago: row.querySelector('.notice-ago').textContent,
        action: row.querySelector('.notice-send-button')?.textContent.trim() ?? null,
      })),
    };
  });

// Opens row `index`'s menu and presses the item named `label`.
const pressMenuItem = async (page, index, label) => {
  const row = page.locator('.notice-row').nth(index);
  await row.locator('.notice-menu-trigger').click();
  await row.getByRole('menuitem', { name: label }).click();
  await settle(page);
};

describe('notices popover', () => {
  it('shows placeholders, then the rows in the order replied, each with its dot, look and action', async () => {
    const page = await openBell({ hold: true });
    assert.deepEqual(await popover(page), { badge: null, markAll: true, skeletons: 3, empty: null, rows: [] });
    assert.equal(await page.evaluate(() => document.querySelector('.panel-body, .tab-panel')), null, 'nothing else below the header');
    await saveScreenshot(page, 'notices-loading');
    // Mixed severities and ages, in an order the page must not change.
    await settleCall(page, 'notices_list', {
      value: [
        noticeView({ id: id(1), title: 'Info first', ago: 'just now' }),
        noticeView({ id: id(2), kind: 'sidecar_crash', severity: 'needs_you', title: 'Engine stopped', detail: 'It restarted.', ago: '2m ago' }),
        noticeView({ id: id(3), kind: 'pairing_lost', severity: 'needs_you', title: 'Pairing ended', resolved: true, ago: '1h ago' }),
        noticeView({ id: id(4), kind: 'lockbox_failed', severity: 'needs_you', title: 'Password lost', read: true, detail: '', ago: 'yesterday' }),
        noticeView({ id: id(5), kind: 'lockbox_returned', title: 'Password back', portal_host: 'acme.wd1.myworkdayjobs.com', ago: '3d ago' }),
      ],
    });
    await settle(page);
    // Every listed notice not read counts, a resolved one too; only its dot goes.
    assert.deepEqual(await popover(page), {
      badge: '4',
      markAll: true,
      skeletons: 0,
      empty: null,
      rows: [
        { title: 'Info first', dot: true, error: false, detail: null, ago: 'just now', action: null },
        { title: 'Engine stopped', dot: true, error: true, detail: 'It restarted.', ago: '2m ago', action: 'Send to Sorvin' },
        { title: 'Pairing ended', dot: false, error: false, detail: null, ago: '1h ago', action: null },
        { title: 'Password lost', dot: false, error: false, detail: null, ago: 'yesterday', action: 'Add password' },
        { title: 'Password back', dot: true, error: false, detail: null, ago: '3d ago', action: 'Add password' },
      ],
    });
    const bell = await page.evaluate(() => document.querySelector('.bell-button').getAttribute('aria-expanded'));
    assert.equal(bell, 'true');
    await saveScreenshot(page, 'notices-list');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });

  it('shows the mascot and no "Mark all as read" for an empty list', async () => {
    const page = await openBell([]);
    assert.deepEqual(await popover(page), {
      badge: null,
      markAll: false,
      skeletons: 0,
      empty: 'All caught up. Nothing to show you right now.',
      rows: [],
    });
    assert.equal(await page.evaluate(() => document.querySelector('.notice-empty .pimlo-still') !== null), true);
    await saveScreenshot(page, 'notices-empty');
    await closePage(page);
  });

  it('marks every row read at once on "Mark all as read", ignoring a failure; before the list it does nothing', async () => {
    const page = await openBell({ hold: true }, { script: { notices_mark_all_read: { error: 'E_INTERNAL' } } });
    await page.click('.notice-mark-all');
    await settle(page);
    assert.deepEqual(await calls(page, 'notices_mark_all_read'), []);
    await settleCall(page, 'notices_list', {
      value: [1, 2, 3].map((n) => noticeView({ id: id(n), title: `N${n}` })),
    });
    await settle(page);
    assert.equal((await popover(page)).badge, '3');
    await page.click('.notice-mark-all');
    await settle(page);
    const after = await popover(page);
    assert.equal(after.badge, null);
    assert.deepEqual(after.rows.map((r) => r.dot), [false, false, false]);
    assert.equal((await calls(page, 'notices_mark_all_read')).length, 1);
    assert.equal(await screenShown(page), 'panel', 'the failure is ignored');
    await closePage(page);
  });

  it('sends the row menu’s choices and keeps the rows as drawn until the popover opens again', async () => {
    const failing = { notices_mark_read: { error: 'E_NOT_FOUND' }, notices_dismiss: { error: 'E_NOT_FOUND' } };
    const page = await openBell(
      [noticeView({ id: id(1), title: 'Unread one' }), noticeView({ id: id(2), title: 'Read one', read: true })],
      { script: failing },
    );
    const labels = async (index) => {
      const row = page.locator('.notice-row').nth(index);
      await row.locator('.notice-menu-trigger').click();
      await settle(page);
      const shown = await row.getByRole('menuitem').allTextContents();
      const expanded = await row.locator('.notice-menu-trigger').getAttribute('aria-expanded');
      // A press outside the menu closes it.
      await page.mouse.click(5, 620);
      await settle(page);
      return { shown, expanded, closed: (await row.locator('.notice-menu').count()) === 0 };
    };
    assert.deepEqual(await labels(0), { shown: ['Mark read', 'Delete'], expanded: 'true', closed: true });
    assert.deepEqual(await labels(1), { shown: ['Mark unread', 'Delete'], expanded: 'true', closed: true });

    await pressMenuItem(page, 0, 'Mark read');
    await pressMenuItem(page, 1, 'Mark unread');
    await pressMenuItem(page, 1, 'Delete');
    assert.deepEqual(
      (await page.evaluate(() => window.__mock.calls)).filter((c) => c.command.startsWith('notices_') && c.command !== 'notices_list'),
      [
        { command: 'notices_mark_read', args: { id: id(1), read: true } },
        { command: 'notices_mark_read', args: { id: id(2), read: false } },
        { command: 'notices_dismiss', args: { id: id(2) } },
      ],
    );
    // Nothing on the page moved: the dot, the labels and the deleted row stay; the failures are ignored.
    const shown = await popover(page);
    assert.deepEqual(shown.rows.map((r) => [r.title, r.dot]), [['Unread one', true], ['Read one', false]]);
    // The last row's menu reaches below the list; the list scrolls so all of it shows.
    await page.click('.notice-row:nth-child(2) .notice-menu-trigger');
    await settle(page);
    const menuSeen = await page.evaluate(() => {
      const body = document.querySelector('.notice-popover-body').getBoundingClientRect();
      const item = [...document.querySelectorAll('.notice-menu [role="menuitem"]')].at(-1).getBoundingClientRect();
      return item.top >= body.top && item.bottom <= body.bottom;
    });
    assert.equal(menuSeen, true);
    await saveScreenshot(page, 'notices-menu');
    await page.mouse.click(5, 620);
    await settle(page);
    assert.equal(shown.badge, '1');
    assert.equal(await page.locator('.notice-menu').count(), 0);
    assert.equal(await screenShown(page), 'panel');

    // Reopened, the popover asks again and draws the new answer.
    await page.evaluate((v) => window.__mock.answer('notices_list', { value: v }), [noticeView({ id: id(1), title: 'Unread one', read: true })]);
    await page.click('.bell-button');
    await settle(page);
    assert.equal(await popover(page), null);
    await page.click('.bell-button');
    await settle(page);
    assert.deepEqual((await popover(page)).rows.map((r) => [r.title, r.dot]), [['Unread one', false]]);
    assert.equal((await calls(page, 'notices_list')).length, 2);
    await closePage(page);
  });

  it('opens the add-password form for the notice’s host, or an empty one, and closes the bell', async () => {
    const cases = [
      ['lockbox_failed', null, ''],
      ['lockbox_returned', 'acme.wd1.myworkdayjobs.com', 'acme.wd1.myworkdayjobs.com'],
    ];
    for (const [kind, host, expected] of cases) {
      const page = await openBell([noticeView({ id: id(1), kind, severity: 'needs_you', portal_host: host })]);
      await page.click('.notice-send-button');
      await settle(page);
      const seen = await page.evaluate(() => ({
        popover: document.querySelector('.notice-popover') !== null,
        bell: document.querySelector('.bell-button').getAttribute('aria-expanded'),
        host: document.querySelector('input#portal-host')?.value ?? null,
      }));
      assert.deepEqual(seen, { popover: false, bell: 'false', host: expected }, kind);
      await closePage(page);
    }
  });

  it('sends a crash report once at a time, shows it is sending, and ignores a failure', async () => {
    const page = await openBell([noticeView({ id: id(7), kind: 'sidecar_crash', severity: 'needs_you', title: 'Engine stopped' })], {
      script: { notices_send_report: { hold: true } },
    });
    const button = () =>
      page.evaluate(() => {
        const b = document.querySelector('.notice-send-button');
        return { text: b.textContent.trim(), disabled: b.disabled, spinner: b.querySelector('.spinner') !== null };
      });
    // Two presses in the same moment, then one more while the first is on its way.
    await page.evaluate(() => {
      const b = document.querySelector('.notice-send-button');
      b.click();
      b.click();
    });
    await settle(page);
    await page.locator('.notice-send-button').click({ force: true });
    assert.deepEqual(await calls(page, 'notices_send_report'), [{ command: 'notices_send_report', args: { id: id(7) } }]);
    assert.deepEqual(await button(), { text: 'Sending…', disabled: true, spinner: true });

    await settleCall(page, 'notices_send_report', { error: 'E_UNREACHABLE' });
    await settle(page);
    assert.deepEqual(await button(), { text: 'Send to Sorvin', disabled: false, spinner: false });
    assert.equal(await crashCardText(page), null, 'a failed send is ignored');
    await page.click('.notice-send-button');
    assert.equal((await calls(page, 'notices_send_report')).length, 2, 'it can be tried again');
    await closePage(page);
  });

  it('closes on Escape and on the bell, and shows the crash card when the list fails', async () => {
    const page = await openBell([noticeView()]);
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelector('.notice-popover') === null), true);
    assert.equal(await page.evaluate(() => document.querySelector('.tab-panel') !== null), true, 'the body is back');
    await page.click('.bell-button');
    await settle(page);
    assert.notEqual(await popover(page), null);
    await page.click('.bell-button');
    await settle(page);
    assert.equal(await popover(page), null);
    await closePage(page);

    const failing = await openBell({ error: 'E_INTERNAL' });
    await until(failing, () => document.querySelector('.crash-card') !== null);
    assert.equal((await crashCardText(failing)).title, 'Something went wrong');
    await closePage(failing);
  });

  it('keeps the panel at 640 and scrolls the list when the notices are taller', async () => {
    const many = Array.from({ length: 30 }, (_, n) => noticeView({ id: id(n + 1), title: `Notice ${n + 1}`, detail: 'Some detail.' }));
    const page = await openBell(many);
    const look = await page.evaluate(() => {
      const body = document.querySelector('.notice-popover-body');
      return {
        shell: document.querySelector('.panel-shell').getBoundingClientRect().height,
        width: document.querySelector('.panel-shell').getBoundingClientRect().width,
        header: document.querySelector('.header').getBoundingClientRect().height,
        scrolls: body.scrollHeight > body.clientHeight && getComputedStyle(body).overflowY === 'auto',
      };
    });
    assert.deepEqual(look, { shell: 640, width: 360, header: 56, scrolls: true });
    await closePage(page);
  });
});
