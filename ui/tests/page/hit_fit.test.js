// The hit-and-fit check over every screen state in chromium (the same states and the same in-page check the
// WebKitGTK window walks in tests/shell_gtk/page_hit_fit_test.cpp): every control's centre and right edge
// reach it, and nothing leaves the window, is cut at its side or wraps where it must fit one line. One page
// load: each state is pushed after another screen, so it is drawn afresh.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { emit, settle, until, usePanelBrowser } from '../support/page.js';
import { screenStates } from '../support/screen_states.js';

const openPanel = usePanelBrowser();
const CHECK = readFileSync(new URL('../support/hit_fit.js', import.meta.url), 'utf8');
const shellShown = (screen) =>
  document.querySelector(screen === 'crash' ? '#root .panel-shell.crash-card' : `#root .panel-shell[data-screen="${screen}"]`) !== null;
const settled = (screen) =>
  document.querySelector(screen === 'crash' ? '#root .panel-shell.crash-card' : `#root .panel-shell[data-screen="${screen}"]`) !== null &&
  !document.querySelector('#root .skeleton, #root .portal-skel');

describe('hit and fit in chromium', () => {
  it('reaches every control of every screen state and fits everything in the window', async () => {
    const states = screenStates();
    const first = states[0];
    const script = Object.fromEntries(Object.entries(first.start ? first.answers : {}).map(([c, value]) => [c, { value }]));
    const page = await openPanel({ script: { ...script, get_state: { value: first.state } } });
    await until(page, () => document.querySelector('#root .panel-shell') !== null);
    await page.evaluate(CHECK);
    const problems = [];
    for (const { name, state, start, shows, session = {}, answers = {}, steps = [], leave = [] } of states) {
      const screen = shows ?? state.screen;
      if (!start) {
        await page.evaluate((a) => {
          for (const [command, value] of Object.entries(a)) window.__mock.answer(command, { value });
        }, answers);
        // Another screen the page can draw (its headline a text, also when the state's own is not).
        const other = { ...state, headline: 'Another screen', ...(state.screen === 'setup' ? { screen: 'pairing' } : { screen: 'setup', setup: { headline: 'Getting ready', body: '', percent: 0, error_code: null, busy: false } }) };
        await emit(page, 'worker://state', other);
        await until(page, shellShown, other.screen);
        await page.evaluate((items) => window.__hitFit.session(items), session);
        await emit(page, 'worker://state', state);
      }
      await until(page, settled, screen);
      for (const selector of steps) {
        await until(page, (s) => document.querySelector(s) !== null, selector);
        await page.evaluate((s) => {
          document.querySelector(s).scrollIntoView({ block: 'nearest' });
          document.querySelector(s).click();
        }, selector);
        await settle(page);
        await until(page, settled, screen);
      }
      const found = await page.evaluate(() => [...window.__hitFit.fitProblems(), ...window.__hitFit.points().problems]);
      problems.push(...found.map((p) => `${name}: ${p}`));
      for (const selector of leave) {
        await until(page, (s) => document.querySelector(s) !== null, selector);
        await page.evaluate((s) => document.querySelector(s).click(), selector);
        await settle(page);
      }
    }
    assert.deepEqual(page.problems, []);
    assert.deepEqual(problems, []);
    await page.context().close();
  });
});
