// The hit-and-fit check over every screen state in chromium (the same states and the same in-page check the
// WebKitGTK window walks in tests/shell_gtk/page_hit_fit_test.cpp): every control's centre and right edge
// reach it, and nothing leaves the window, is cut at its side or wraps where it must fit one line.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { settle, until, usePanelBrowser } from '../support/page.js';
import { screenStates } from '../support/screen_states.js';

const openPanel = usePanelBrowser();
const CHECK = readFileSync(new URL('../support/hit_fit.js', import.meta.url), 'utf8');
const settled = () =>
  document.querySelector('#root .panel-shell') !== null && !document.querySelector('#root .skeleton, #root .portal-skel');

describe('hit and fit in chromium', () => {
  it('reaches every control of every screen state and fits everything in the window', async () => {
    const problems = [];
    for (const { name, state, answers = {}, steps = [] } of screenStates()) {
      const script = { get_state: { value: state } };
      for (const [command, value] of Object.entries(answers)) script[command] = { value };
      const page = await openPanel({ script });
      await until(page, settled);
      for (const selector of steps) {
        await until(page, (s) => document.querySelector(s) !== null, selector);
        await page.evaluate((s) => document.querySelector(s).click(), selector);
        await settle(page);
        await until(page, settled);
      }
      await page.evaluate(CHECK);
      const found = await page.evaluate(() => [...window.__hitFit.fitProblems(), ...window.__hitFit.points().problems]);
      problems.push(...found.map((p) => `${name}: ${p}`));
      assert.deepEqual(page.problems, [], name);
      await page.context().close();
    }
    assert.deepEqual(problems, []);
  });
});
