// The main panel's tab strip and the lists of its tabs, in chromium.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, saveScreenshot, settle, until, usePanelBrowser } from '../support/page.js';
import { busyState, defaultState } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const closePage = (page) => page.context().close();
const openTab = async (state) => {
  const page = await openPanel({ script: { get_state: { value: state } } });
  await until(page, () => document.querySelector('.tab-panel') !== null);
  return page;
};
const push = async (page, state) => {
  await emit(page, 'worker://state', state);
  await settle(page);
};
const needsYou = (count) => ({ rows: [], count, offline: false, loading: false });

describe('tab strip', () => {
  it('marks the shown tab, lets only it take the Tab key, and badges Needs you without a cap', async () => {
    const page = await openTab(defaultState({ active_tab: 'today' }));
    const strip = () =>
      page.evaluate(() => ({
        label: document.querySelector('.tabs').getAttribute('aria-label'),
        tabs: [...document.querySelectorAll('.tab')].map((t) => [t.id, t.getAttribute('aria-selected'), t.tabIndex, t.getAttribute('aria-controls')]),
        panel: [document.querySelector('.tab-panel').id, document.querySelector('.tab-panel').getAttribute('aria-labelledby')],
        badge: document.querySelector('.tab[data-tab="needs_you"] .tab-badge')?.textContent ?? null,
      }));
    const shown = await strip();
    assert.equal(shown.label, 'Worker panel sections');
    assert.deepEqual(shown.tabs, [
      ['tab-queue', 'false', -1, 'tabpanel-queue'],
      ['tab-today', 'true', 0, 'tabpanel-today'],
      ['tab-skipped', 'false', -1, 'tabpanel-skipped'],
      ['tab-needs_you', 'false', -1, 'tabpanel-needs_you'],
    ]);
    assert.deepEqual(shown.panel, ['tabpanel-today', 'tab-today']);
    for (const [count, badge] of [[0, null], [3, '3'], [150, '150']]) {
      await push(page, defaultState({ active_tab: 'today', needs_you: needsYou(count) }));
      assert.equal((await strip()).badge, badge, String(count));
    }
    await closePage(page);
  });
});

describe('tab strip from the keyboard', () => {
  it('moves between tabs with the arrows, Home and End, showing each at once; Tab leaves the strip', async () => {
    const page = await openTab(defaultState({ active_tab: 'queue' }));
    await page.focus('#tab-queue');
    const where = () =>
      page.evaluate(() => [document.activeElement?.id ?? null, document.querySelector('.tab[aria-selected="true"]').id, document.querySelector('.tab-panel').id]);
    const steps = [
      ['ArrowRight', 'today'],
      ['ArrowRight', 'skipped'],
      ['End', 'needs_you'],
      ['ArrowRight', 'queue'],
      ['ArrowLeft', 'needs_you'],
      ['Home', 'queue'],
      ['ArrowLeft', 'needs_you'],
    ];
    for (const [key, tab] of steps) {
      await page.keyboard.press(key);
      await settle(page);
      assert.deepEqual(await where(), [`tab-${tab}`, `tab-${tab}`, `tabpanel-${tab}`], key);
    }
    assert.deepEqual((await calls(page, 'set_tab')).map((c) => c.args.tab), steps.map(([, tab]) => tab));
    await page.keyboard.press('Tab');
    await settle(page);
    assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'tab', 'Tab leaves the strip');
    await closePage(page);
  });

  it('shows a newly picked tab from its top, whatever the last one was scrolled to', async () => {
    const rows = Array.from({ length: 20 }, (_, i) => ({ id: `l${i}`, time: '09:00', text: `Row ${i}`, mark: 'receipt' }));
    const queue = Array.from({ length: 20 }, (_, i) => ({ pick_id: `q${i}`, letter: 'Q', title: `Q ${i}`, meta: 'm', trailing: '', trailing_tone: 'none' }));
    const page = await openTab(defaultState({ active_tab: 'queue', queue, skipped: rows }));
    await page.evaluate(() => {
      const panel = document.querySelector('.tab-panel');
      panel.scrollTop = panel.scrollHeight;
    });
    assert.ok((await page.evaluate(() => document.querySelector('.tab-panel').scrollTop)) > 0);
    await page.click('#tab-skipped');
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelector('.tab-panel').scrollTop), 0);
    await closePage(page);
  });
});

describe('tab lists', () => {
  const list = (page) =>
    page.evaluate(() => {
      const panel = document.querySelector('.tab-panel');
      return {
        placeholders: panel.querySelectorAll('.skeleton-row, .needs-you-row--skeleton').length,
        ring: panel.querySelector('.skeleton-ring') !== null || panel.querySelector('.pace-ring-number') !== null,
        empty: panel.querySelector('.empty-state-message')?.textContent ?? null,
        rows: panel.querySelectorAll('.queue-row, .log-row, .needs-you-row:not(.needs-you-row--skeleton)').length,
      };
    });

  it('shows placeholders while loading, the empty text, or the rows', async () => {
    const empty = { ...busyState(), queue: [], today: [], skipped: [], needs_you: needsYou(0), current: null };
    const loading = { ...empty, loading: true, needs_you: { ...needsYou(0), loading: true } };
    const full = { ...busyState(), current: null };
    // The tab, then what it shows while loading, when empty and with rows.
    const cases = [
      ['queue', { placeholders: 3, ring: false, empty: null, rows: 0 }, 'Waiting for jobs. Pick some on your phone.', 2],
      ['today', { placeholders: 3, ring: true, empty: null, rows: 0 }, 'Nothing yet today. Applications appear here as they go out.', 1],
      ['skipped', { placeholders: 3, ring: false, empty: null, rows: 0 }, 'Nothing skipped. Anything the worker would have had to guess at lands here.', 1],
      ['needs_you', { placeholders: 3, ring: false, empty: null, rows: 0 }, 'Nothing needs you. The worker is handling it.', 1],
    ];
    const page = await openTab(defaultState());
    for (const [tab, whileLoading, emptyText, rows] of cases) {
      await push(page, { ...loading, active_tab: tab });
      assert.deepEqual(await list(page), whileLoading, `${tab} loading`);
      await saveScreenshot(page, `tab-${tab}-loading`);
      await push(page, { ...empty, active_tab: tab });
      assert.deepEqual(await list(page), { placeholders: 0, ring: tab === 'today', empty: emptyText, rows: 0 }, `${tab} empty`);
      await push(page, { ...full, active_tab: tab });
      assert.deepEqual(await list(page), { placeholders: 0, ring: tab === 'today', empty: null, rows }, `${tab} rows`);
      await saveScreenshot(page, `tab-${tab}`);
    }
    await push(page, { ...empty, active_tab: 'queue' });
    await page.click('.empty-state .pill-button');
    assert.equal(await page.textContent('.empty-state .pill-button').then((t) => t.trim()), 'Open sorvin.app');
    assert.deepEqual((await calls(page, 'open_external')).map((c) => c.args), [{ url: 'https://sorvin.app' }]);
    await closePage(page);
  });

  it('says there is no connection instead of loading while the backend cannot be reached', async () => {
    const empty = { ...busyState(), queue: [], today: [], skipped: [], needs_you: needsYou(0), current: null };
    const loading = { ...empty, loading: true };
    const offline = { ...loading, connection: 'offline', headline: 'Offline' };
    const noConnection = { placeholders: 0, ring: false, empty: 'No connection right now.', rows: 0 };
    const page = await openTab(defaultState());
    for (const tab of ['queue', 'today', 'skipped']) {
      await push(page, { ...offline, active_tab: tab });
      assert.deepEqual(await list(page), noConnection, `${tab} unreachable`);
      await saveScreenshot(page, `tab-${tab}-unreachable`);
      // Reached again, still waiting for the first pull: the placeholders come back.
      await push(page, { ...loading, active_tab: tab });
      assert.equal((await list(page)).placeholders, 3, `${tab} reached`);
    }
    // Rows once pulled stay shown (dimmed) through a later outage.
    await push(page, { ...busyState(), current: null, connection: 'offline', active_tab: 'queue' });
    assert.deepEqual(await list(page), { placeholders: 0, ring: false, empty: null, rows: 2 });
    await closePage(page);
  });

  it('pulses a placeholder for a few seconds, then leaves it still, whatever the pushes meanwhile', async () => {
    const loading = defaultState({ active_tab: 'queue', loading: true });
    const page = await openTab(loading);
    // Read from the style, not from the running animations: on a slow machine they may have ended already.
    const pulses = await page.evaluate(() =>
      [...document.querySelectorAll('.tab-panel .skeleton-row .skeleton')].map((e) => {
        const style = getComputedStyle(e);
        const count = style.animationIterationCount === 'infinite' ? Infinity : Number(style.animationIterationCount);
        return [style.animationName, Number.parseFloat(style.animationDuration) * count];
      }),
    );
    assert.equal(pulses.length, 9, 'three rows of three blocks');
    for (const [name, seconds] of pulses) {
      assert.equal(name, 'skeleton-pulse');
      assert.ok(seconds > 0 && seconds <= 5, `a placeholder pulses for ${seconds} s`);
    }
    // Their end, without waiting for it: the browser's animations run on its own time, not the page clock.
    await page.evaluate(() => {
      for (const animation of document.getAnimations()) if (animation.animationName === 'skeleton-pulse') animation.finish();
      for (const e of document.querySelectorAll('.tab-panel .skeleton-row .skeleton')) e.dataset.seen = '1';
    });
    // The worker pushes its state every second while the panel shows: the placeholders are kept, not drawn anew
    // (which would start their pulse again).
    for (let i = 0; i < 3; i += 1) await push(page, loading);
    const after = await page.evaluate(() => ({
      running: document.getAnimations().filter((animation) => animation.animationName === 'skeleton-pulse').length,
      colours: [...document.querySelectorAll('.tab-panel .skeleton-row .skeleton')].map((e) => [e.dataset.seen ?? null, getComputedStyle(e).backgroundColor]),
    }));
    assert.equal(after.running, 0);
    assert.equal(after.colours.length, pulses.length);
    assert.deepEqual([...new Set(after.colours.map(String))], ['1,rgb(237, 243, 248)'], 'the same blocks, at rest in the surface colour');
    await closePage(page);
  });

  it('draws queue rows with their trailing tone, a blank trailing keeping its place', async () => {
    const queue = [
      { pick_id: 'a', letter: 'N', title: 'Data analyst', meta: 'Northwind', trailing: 'held · 04:12', trailing_tone: 'warning' },
      { pick_id: 'b', letter: 'C', title: 'Engineer', meta: 'Contoso', trailing: 'next', trailing_tone: 'steel' },
      { pick_id: 'c', letter: 'F', title: 'Designer', meta: 'Fabrikam', trailing: '', trailing_tone: 'none' },
    ];
    const page = await openTab(defaultState({ queue }));
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('.queue-row')].map((row) => [
        row.querySelector('.avatar').textContent,
        row.querySelector('.avatar').getAttribute('aria-hidden'),
        row.querySelector('.row-title').textContent,
        row.querySelector('.trailing-text').className,
        row.querySelector('.trailing-text').textContent,
        row.querySelector('.trailing').getBoundingClientRect().width >= 56,
      ]),
    );
    assert.deepEqual(rows, [
      ['N', 'true', 'Data analyst', 'trailing-text trailing-text--warning', 'held · 04:12', true],
      ['C', 'true', 'Engineer', 'trailing-text', 'next', true],
      ['F', 'true', 'Designer', 'trailing-text trailing-text--none', '\u00a0', true],
    ]);
    await closePage(page);
  });

  it('marks log rows and fills the pace ring', async () => {
    const today = ['receipt', 'skipped', 'asked', 'code'].map((mark, i) => ({ id: `l${i}`, time: `09:1${i}`, text: `Row ${mark}`, mark }));
    const page = await openTab(defaultState({ active_tab: 'today', today, counts: { queued: 0, today: 20, per_hour: 5 } }));
    const look = await page.evaluate(() => ({
      marks: [...document.querySelectorAll('.log-row .log-mark svg')].map((svg) =>
        [...svg.children].map((shape) => `${shape.tagName}:${shape.getAttribute('fill') ?? ''}:${shape.getAttribute('stroke') ?? ''}`),
      ),
      number: document.querySelector('.pace-ring-number').textContent,
      caption: document.querySelector('.pace-ring-caption').textContent,
      dash: document.querySelector('.pace-ring-arc').getAttribute('stroke-dasharray').split(' ').map(Number),
    }));
    assert.deepEqual(look.marks, [
      ['circle:var(--color-ink):'],
      ['circle:none:var(--color-ink)'],
      ['circle:none:var(--color-ink)', 'circle:var(--color-ink):'],
      ['circle:none:var(--color-warning)', 'line::var(--color-warning)'],
    ]);
    assert.equal(look.number, '20');
    assert.equal(look.caption, 'today · 5 per hour');
    const ring = 2 * Math.PI * 55;
    assert.ok(Math.abs(look.dash[0] - ring / 2) < 1e-6 && Math.abs(look.dash[1] - ring / 2) < 1e-6, String(look.dash));
    await saveScreenshot(page, 'tab-today-ring');
    await closePage(page);
  });
});
