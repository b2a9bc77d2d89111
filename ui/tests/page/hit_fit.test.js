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
const settled = (screen) =>
  document.querySelector(`#root .panel-shell[data-screen="${screen}"]`) !== null &&
  !document.querySelector('#root .skeleton, #root .portal-skel');

describe('hit and fit in chromium', () => {
  it('reaches every control of every screen state and fits everything in the window', async () => {
    const states = screenStates();
    const page = await openPanel({ script: { get_state: { value: states[0].state } } });
    await until(page, () => document.querySelector('#root .panel-shell') !== null);
    await page.evaluate(CHECK);
    const problems = [];
    for (const { name, state, answers = {}, steps = [] } of states) {
      await page.evaluate((a) => {
        for (const [command, value] of Object.entries(a)) window.__mock.answer(command, { value });
      }, answers);
      const other = state.screen === 'setup' ? { ...state, screen: 'pairing' } : { ...state, screen: 'setup', setup: { headline: 'Getting ready', body: '', percent: 0, error_code: null, busy: false } };
      await emit(page, 'worker://state', other);
      await until(page, (s) => document.querySelector(`#root .panel-shell[data-screen="${s}"]`) !== null, other.screen);
      await emit(page, 'worker://state', state);
      await until(page, settled, state.screen);
      for (const selector of steps) {
        await until(page, (s) => document.querySelector(s) !== null, selector);
        await page.evaluate((s) => {
          document.querySelector(s).scrollIntoView({ block: 'nearest' });
          document.querySelector(s).click();
        }, selector);
        await settle(page);
        await until(page, settled, state.screen);
      }
      const found = await page.evaluate(() => [...window.__hitFit.fitProblems(), ...window.__hitFit.points().problems]);
      problems.push(...found.map((p) => `${name}: ${p}`));
    }
    assert.deepEqual(page.problems, []);
    assert.deepEqual(problems, []);
    await page.context().close();
  });
});
