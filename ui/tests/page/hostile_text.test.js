// Every text that reaches the page from the worker, a job site or the engine, made a script or markup payload,
// walked through every screen: each shows as the literal text and nothing of it runs or becomes an element.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { settle, until, usePanelBrowser } from '../support/page.js';
import { defaultState } from '../support/fixtures.js';
import { PAYLOADS, walkEveryScreen } from '../support/hostile.js';

const openPanel = usePanelBrowser();

describe('hostile texts', () => {
  for (const [name, p] of PAYLOADS.filter(([n]) => n !== '100 KB')) {
    it(`shows a ${name} payload as text on every screen and runs nothing`, () => walkEveryScreen(openPanel, p));
  }
});

describe('right-to-left overrides', () => {
  // Where a worker's text sits inside the page's own sentence, an override in it must not turn the rest of
  // the sentence around: the page's words after it stay to its right.
  it('stay inside the name in the page’s own sentences', async () => {
    const host = '\u202Eevil-corp.wd1.myworkdayjobs.com';
    const page = await openPanel({
      script: {
        get_state: { value: defaultState() },
        portal_list: { value: [{ host, username: 'me', status: 'ok', reason: null, updated_at: '2026-01-05T09:00:00Z', source: 'panel' }] },
      },
    });
    await until(page, () => document.querySelector('.settings-portals-row') !== null);
    await page.locator('.settings-portals-row').dispatchEvent('click');
    await until(page, () => document.querySelector('.portal-menu-trigger') !== null);
    await page.click('.portal-menu-trigger');
    await settle(page);
    await page.click('[role="menuitem"]:has-text("Remove")');
    await settle(page);
    // For each sentence: is the page's word after the name drawn to the right of the name?
    const inOrder = await page.evaluate(() => {
      const rectOf = (element, word) => {
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.data.indexOf(word);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + word.length);
          return range.getBoundingClientRect();
        }
        return null;
      };
      return [
        ['.portal-row--confirm .portal-name', 'password?'],
        ['.portal-confirm-copy', 'site'],
      ].map(([selector, word]) => {
        const element = document.querySelector(selector);
        return rectOf(element, word).left >= rectOf(element, 'Corp').right;
      });
    });
    assert.deepEqual(inOrder, [true, true]);
    await page.context().close();
  });
});
