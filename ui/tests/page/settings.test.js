// The blocks below the tabs: the settings, the sign-in nudge and the resume kit, in chromium.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, saveScreenshot, screenShown, settle, settleCall, until, usePanelBrowser } from '../support/page.js';
import { defaultState, resumeEntry, settingsState } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const closePage = (page) => page.context().close();
const open = async (state, script = {}) => {
  const page = await openPanel({ script: { get_state: { value: state }, portal_list: { value: [] }, ...script } });
  await until(page, () => document.querySelector('.settings-block') !== null);
  await settle(page);
  return page;
};
const push = async (page, state) => {
  await emit(page, 'worker://state', state);
  await settle(page);
};
const withPace = (pace, keepAwake = true) => ({ settings: { keep_awake: keepAwake, pace_per_hour: pace, auto_mode: true } });

const pace = (page) =>
  page.evaluate(() => ({
    value: document.querySelector('.pace-slider-input').value,
    valueText: document.querySelector('.pace-slider-input').getAttribute('aria-valuetext'),
    caption: document.querySelector('.pace-caption').textContent,
    fill: document.querySelector('.pace-fill').style.width,
    thumb: document.querySelector('.pace-thumb').style.left,
  }));

describe('settings', () => {
  it('shows the pushed pace, sends only a changed stop, and moves only when the push comes', async () => {
    const page = await open(defaultState(withPace(9)));
    assert.deepEqual(await pace(page), {
      value: '1',
      valueText: 'About 12 per hour, human speed',
      caption: 'About 12 per hour, human speed',
      fill: '50%',
      thumb: 'calc(50% - 8px)',
    });
    await page.fill('.pace-slider-input', '1');
    await settle(page);
    assert.deepEqual(await calls(page, 'set_pace'), []);
    await page.fill('.pace-slider-input', '0');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_pace')).map((c) => c.args), [{ perHour: 6 }]);
    assert.equal((await pace(page)).value, '1');

    await push(page, defaultState(withPace(6)));
    assert.equal((await pace(page)).fill, '0%');
    await page.fill('.pace-slider-input', '2');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_pace')).at(-1).args, { perHour: 20 });
    assert.deepEqual(await pace(page).then((p) => [p.value, p.thumb]), ['0', 'calc(0% - 8px)']);
    await push(page, defaultState(withPace(20)));
    assert.deepEqual(await pace(page).then((p) => [p.value, p.fill, p.caption]), ['2', '100%', 'About 20 per hour, brisk']);
    await closePage(page);
  });

  it('keeps the switch at the pushed keep-awake value until the push, and a refused change reaches the crash card', async () => {
    const page = await open(defaultState(withPace(12, true)), { set_keep_awake: { error: 'E_INTERNAL' } });
    const checked = () => page.evaluate(() => document.querySelector('.toggle-input').checked);
    assert.equal(await page.getAttribute('.toggle-input', 'role'), 'switch');
    assert.equal(await checked(), true);
    await page.click('.toggle-input');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_keep_awake')).map((c) => c.args), [{ on: false }]);
    await until(page, () => document.querySelector('.crash-card') !== null);
    assert.equal(await screenShown(page), 'crash:frontend');
    await closePage(page);

    const quiet = await open(defaultState(withPace(12, true)));
    await quiet.click('.toggle-input');
    await settle(quiet);
    assert.equal(await quiet.evaluate(() => document.querySelector('.toggle-input').checked), true);
    await push(quiet, defaultState(withPace(12, false)));
    assert.equal(await quiet.evaluate(() => document.querySelector('.toggle-input').checked), false);
    await quiet.click('.toggle-input');
    await settle(quiet);
    assert.deepEqual((await calls(quiet, 'set_keep_awake')).at(-1).args, { on: true });
    await closePage(quiet);
  });

  it('shows the whole thumb at every stop, and a focus ring on it from the keyboard', async () => {
    for (const perHour of [6, 12, 20]) {
      const page = await open(defaultState(withPace(perHour)));
      const [thumb, panel] = await page.evaluate(() =>
        ['.pace-thumb', '.tab-panel'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
      assert.ok(thumb.left >= panel.left && thumb.right <= panel.right, `${perHour}: ${JSON.stringify({ thumb, panel })}`);
      if (perHour === 12) {
        const ring = () => page.evaluate(() => getComputedStyle(document.querySelector('.pace-thumb')).outlineStyle);
        assert.equal(await ring(), 'none');
        await page.focus('.pace-slider-input');
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Tab');
        await settle(page);
        assert.equal(await page.evaluate(() => document.activeElement.className), 'pace-slider-input');
        assert.equal(await ring(), 'solid');
      }
      await closePage(page);
    }
  });

  it('sums up the saved passwords on the password row', async () => {
    const row = (host, status) => ({ host, username: 'me', status, reason: null, updated_at: '2026-01-05T09:00:00Z', source: 'panel' });
    const cases = [
      [null, 'skeleton'],
      [[], 'None yet'],
      [[row('a.x', 'ok'), row('b.x', 'failed'), row('c.x', 'never')], 'dot:1 failed'],
      [[row('a.x', 'ok'), row('b.x', 'ok'), row('c.x', 'never')], '3 saved'],
    ];
    for (const [rows, shown] of cases) {
      const page = await open(defaultState(), { portal_list: rows === null ? { hold: true } : { value: rows } });
      const value = await page.evaluate(() => {
        const el = document.querySelector('.settings-link-value');
        if (el.querySelector('.skeleton')) return 'skeleton';
        return (el.querySelector('.portal-dot--failed') ? 'dot:' : '') + el.textContent.trim();
      });
      assert.equal(value, shown);
      await closePage(page);
    }
  });

  it('opens the password and unpair sheets from their rows', async () => {
    const page = await open(defaultState());
    await page.click('.settings-link-row');
    await settle(page);
    assert.equal(await page.textContent('.sheet-title'), 'Job site passwords');
    await page.click('.sheet-back');
    await settle(page);
    await page.click('.settings-unpair-row');
    await settle(page);
    assert.equal(await page.textContent('.sheet-title'), 'Unpair this computer?');
    await closePage(page);
  });
});

describe('words for this computer', () => {
  it('calls the computer a computer on the settings and the unpair sheet, never a PC', async () => {
    const page = await open(settingsState());
    const texts = [await page.evaluate(() => document.body.innerText)];
    assert.match(texts[0], /Keep this computer awake while the worker runs/);
    assert.match(texts[0], /Your other computers can use it too/);
    await page.click('.settings-unpair-row');
    await settle(page);
    texts.push(await page.evaluate(() => document.body.innerText));
    assert.match(texts[1], /Sorvin stops applying from this computer\./);
    for (const text of texts) assert.doesNotMatch(text, /\bPCs?\b|Windows/);
    await closePage(page);
  });
});

describe('sign-in nudge', () => {
  it('disables both buttons while a press runs, frees them when it fails, and goes when the worker drops it', async () => {
    const page = await open(settingsState(), { open_google_signin: { hold: true }, dismiss_google_signin_nudge: { hold: true } });
    const disabled = () =>
      page.evaluate(() => [...document.querySelectorAll('.google-signin-nudge-actions button')].map((b) => b.disabled));
    assert.equal(await page.textContent('.google-signin-nudge-title'), 'Sign into Google once');
    await page.click('.google-signin-nudge-open');
    await settle(page);
    assert.deepEqual(await disabled(), [true, true]);
    await settleCall(page, 'open_google_signin', { error: 'could not open the sign-in window' });
    await settle(page);
    assert.deepEqual(await disabled(), [false, false]);
    await page.click('.google-signin-nudge-later');
    await settle(page);
    assert.equal((await calls(page, 'dismiss_google_signin_nudge')).length, 1);
    await push(page, settingsState({ google_signin_nudge: null }));
    assert.equal(await page.$('.google-signin-nudge'), null);
    await closePage(page);
  });
});

describe('resume kit', () => {
  const kit = (page) =>
    page.evaluate(() => ({
      add: document.querySelector('.resume-kit-add-button').disabled,
      error: document.querySelector('.resume-kit-error')?.textContent ?? null,
      empty: document.querySelector('.resume-kit-empty')?.textContent ?? null,
      banner: document.querySelector('.resume-kit-banner-title')?.textContent ?? null,
      placeholders: document.querySelectorAll('.resume-kit-list .skeleton').length,
      rows: [...document.querySelectorAll('.resume-kit-row')].map((r) => ({
        absent: r.classList.contains('resume-kit-row--absent'),
        name: r.querySelector('.resume-kit-name').textContent,
        meta: r.querySelector('.resume-kit-meta').textContent,
        note: r.querySelector('.resume-kit-sync-note')?.textContent ?? null,
        remove: r.querySelector('.resume-kit-remove').disabled,
      })),
    }));

  it('draws the rows with their meta line and notes, removes at once, and disables everything while busy', async () => {
    const page = await open(settingsState());
    const shown = await kit(page);
    assert.equal(shown.banner, 'One resume is elsewhere');
    assert.equal(shown.error, "Couldn't add the resume. Try again.");
    assert.deepEqual(shown.rows, [
      { absent: false, name: 'Resume 2026.pdf', meta: 'PDF · v3', note: 'Saved to your Sorvin account. Your other computers can use it too.', remove: false },
      { absent: true, name: 'Cover.docx', meta: 'DOCX · v1 · Not on this computer', note: "This resume is on your other computer. Add it here once and we're set.", remove: false },
    ]);
    await page.click('.resume-kit-row[data-id="r2"] .resume-kit-remove');
    await page.click('.resume-kit-add-button');
    await settle(page);
    assert.deepEqual((await calls(page, 'remove_resume')).map((c) => c.args), [{ id: 'r2' }]);
    assert.equal((await calls(page, 'add_resume_via_dialog')).length, 1);
    await saveScreenshot(page, 'settings-blocks');

    await push(page, settingsState({ resume_kit_busy: true }));
    const busy = await kit(page);
    assert.equal(busy.add, true);
    assert.deepEqual(busy.rows.map((r) => r.remove), [true, true]);
    await closePage(page);
  });

  it('shows placeholders while loading and only the empty line for an empty kit, banner or not', async () => {
    const page = await open(settingsState({ loading: true }));
    assert.equal((await kit(page)).placeholders, 2);
    await push(page, settingsState({ resume_kit: [], resume_kit_error: null }));
    const empty = await kit(page);
    assert.deepEqual([empty.empty, empty.banner, empty.rows.length], ['No resume on this computer yet.', null, 0]);
    await push(page, settingsState({ resume_kit: [resumeEntry({ format: 'txt', sync_state: 'pending' })], resume_kit_banner: null }));
    const one = await kit(page);
    assert.deepEqual([one.banner, one.rows[0].meta, one.rows[0].note], [null, 'TXT · v3', null]);
    await closePage(page);
  });
});
