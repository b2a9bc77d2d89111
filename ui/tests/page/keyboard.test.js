// The page in a person's hands, in chromium: where the keyboard focus goes after each common action (sheets,
// row menus, the notices, needs-you answers), which layer one Escape closes, and the pace slider held through
// the worker's pushes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, settle, until, usePanelBrowser } from '../support/page.js';
import { defaultState } from '../support/fixtures.js';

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
