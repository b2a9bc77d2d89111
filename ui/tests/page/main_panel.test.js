// The main panel in chromium: its header, the cards, the job being filled and the two views.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { animationsEnded, calls, emit, saveScreenshot, settle, until, usePanelBrowser } from '../support/page.js';
import { busyState, defaultState, fillingState, updateOffer } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const closePage = (page) => page.context().close();
const openMain = async (state, { script = {}, justPaired = false } = {}) => {
  const session = justPaired ? { 'sorvin.justPaired': '1' } : {};
  const page = await openPanel({ script: { get_state: { value: state }, ...script }, session });
  await until(page, () => document.querySelector('#root .panel-shell')?.dataset.screen === 'panel');
  return page;
};
const push = async (page, state) => {
  await emit(page, 'worker://state', state);
  await settle(page);
};
const has = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector);

// What the body shows: the view, how the current job is drawn, and the footer.
const view = (page) =>
  page.evaluate(() => ({
    tabbed: document.querySelector('.panel-expand-enter .tabs') !== null,
    job: document.querySelector('.current-job')?.className ?? null,
    footer: document.querySelector('.footer-line')?.textContent ?? null,
  }));

describe('header', () => {
  it('badges the bell up to 99, then "99+"', async () => {
    const page = await openMain(defaultState());
    const cases = [[0, null], [7, '7'], [99, '99'], [100, '99+']];
    for (const [unread, badge] of cases) {
      await push(page, defaultState({ notices_unread: unread }));
      assert.equal(await text(page, '.bell-button .bell-badge'), badge, String(unread));
    }
    const bell = await page.evaluate(() => {
      const button = document.querySelector('.bell-button');
      return [button.getAttribute('aria-label'), button.querySelector('.bell-badge').getAttribute('aria-hidden')];
    });
    assert.deepEqual(bell, ['Notifications', 'true']);
    await saveScreenshot(page, 'main-badge-99plus');
    await closePage(page);
  });

  it('offers Pause or Resume as the worker is, and hides the pill on an error', async () => {
    const page = await openMain(defaultState());
    const pill = () =>
      page.evaluate(() => {
        const button = document.querySelector('.pause-pill');
        return button ? [button.textContent.trim(), button.getAttribute('aria-pressed')] : null;
      });
    // The run state and paused flag pushed, then the pill, then what a press sends.
    const cases = [
      ['idle', false, ['Pause', 'false'], { paused: true }],
      ['filling', false, ['Pause', 'false'], { paused: true }],
      ['paused', true, ['Resume', 'true'], { paused: false }],
      ['error', false, null, null],
    ];
    for (const [runState, paused, shown, sent] of cases) {
      await push(page, defaultState({ run_state: runState, paused }));
      assert.deepEqual(await pill(), shown, runState);
      if (!sent) continue;
      await page.click('.pause-pill');
      assert.deepEqual((await calls(page, 'set_paused')).at(-1).args, sent, runState);
      // The pill shows the worker's word until a push says otherwise.
      assert.deepEqual(await pill(), shown, `${runState} after the press`);
    }
    await closePage(page);
  });

  it('closes the panel through the worker, ignoring a failure, and grows tall for any subhead', async () => {
    const page = await openMain(defaultState(), { script: { hide_panel: { error: 'E_INTERNAL' } } });
    assert.equal(await page.evaluate(() => document.querySelector('.close-btn').getAttribute('aria-label')), 'Close panel');
    await page.click('.close-btn');
    await settle(page);
    assert.equal((await calls(page, 'hide_panel')).length, 1);
    assert.deepEqual(page.problems.filter((p) => !p.includes('E_INTERNAL')), []);
    assert.equal(await has(page, '.crash-card'), false);

    const header = () =>
      page.evaluate(() => {
        const element = document.querySelector('.header');
        return [element.className, element.getBoundingClientRect().height >= 60, document.querySelector('.header-subhead')?.textContent ?? null];
      });
    assert.deepEqual(await header(), ['header', false, null]);
    await push(page, defaultState({ subhead: '' }));
    assert.deepEqual(await header(), ['header header--tall', true, '']);
    await push(page, defaultState({ subhead: '2 waiting for you' }));
    assert.deepEqual(await header(), ['header header--tall', true, '2 waiting for you']);
    await closePage(page);
  });

  it('opens the notices in place of everything below the header, and Escape closes them', async () => {
    const state = fillingState({ connection: 'offline', update: updateOffer(), resume_breaker_message: 'Add your resume to keep going.' });
    const page = await openMain(state, { script: { notices_list: { value: [] } } });
    const below = () =>
      page.evaluate(() =>
        ['.offline-card', '.update-card', '.needs-resume-card', '.panel-body', '.notice-popover'].filter((s) => document.querySelector(s)),
      );
    assert.deepEqual(await below(), ['.offline-card', '.update-card', '.needs-resume-card', '.panel-body']);
    await page.click('.bell-button');
    await settle(page);
    assert.deepEqual(await below(), ['.notice-popover']);
    assert.equal(await page.getAttribute('.bell-button', 'aria-expanded'), 'true');
    await page.keyboard.press('Escape');
    await settle(page);
    assert.deepEqual(await below(), ['.offline-card', '.update-card', '.needs-resume-card', '.panel-body']);
    await page.click('.bell-button');
    await page.click('.bell-button');
    assert.equal(await has(page, '.notice-popover'), false);
    await closePage(page);
  });
});

describe('views', () => {
  it('collapses a job being filled until it is pressed, and stays open for the panel’s life', async () => {
    const page = await openMain(defaultState());
    assert.deepEqual(await view(page), { tabbed: true, job: null, footer: null }, 'no job');
    await push(page, fillingState());
    assert.deepEqual(await view(page), { tabbed: false, job: 'current-job current-job-button', footer: '3 queued · 5 today' });
    assert.equal(await page.getAttribute('.current-job-button', 'aria-expanded'), 'false');
    await saveScreenshot(page, 'main-collapsed');
    await page.click('.current-job-button');
    assert.deepEqual(await view(page), { tabbed: true, job: 'current-job current-job--tabbed', footer: null });
    await push(page, fillingState({ headline: 'Applying to Contoso' }));
    assert.equal((await view(page)).tabbed, true, 'a push keeps the opened view');
    await saveScreenshot(page, 'main-tabbed-with-job');
    await closePage(page);
  });

  it('shows a hand-off or an offline worker in the tabbed view', async () => {
    const cases = [
      ['hand-off', fillingState({ current: { ...fillingState().current, handoff: true, note: null } })],
      ['offline', fillingState({ connection: 'offline' })],
    ];
    for (const [name, state] of cases) {
      const page = await openMain(state);
      assert.deepEqual(await view(page), { tabbed: true, job: 'current-job current-job--tabbed', footer: null }, name);
      await closePage(page);
    }
  });

  it('draws the job’s lines and progress', async () => {
    const page = await openMain(fillingState());
    const job = () =>
      page.evaluate(() => ({
        title: document.querySelector('.current-job-title').textContent,
        lines: [...document.querySelectorAll('.current-job-status')].map((e) => e.textContent),
        fill: document.querySelector('.current-job .progress-fill').style.width,
      }));
    assert.deepEqual(await job(), {
      title: 'Applying to Northwind',
      lines: ['Data analyst\nStep 2 of 4', 'Filling it in on your computer. Wait until it stops.'],
      fill: '45%',
    });
    await push(page, fillingState({ current: { ...fillingState().current, note: '', progress: null } }));
    assert.deepEqual(await job().then((j) => [j.lines.length, j.fill]), [1, '0%']);
    await closePage(page);
  });
});

describe('cards', () => {
  // A form held with `left` to go, on its card and in its queue row, the queue's tab shown.
  const heldInQueue = (left, more = {}) =>
    defaultState({
      active_tab: 'queue',
      held: { line: `Northwind · ${left} left`, urgent: false, awaiting_code: false },
      queue: [
        { pick_id: 'p1', letter: 'N', title: 'Data analyst', meta: 'Northwind', trailing: `held · ${left}`, trailing_tone: 'steel' },
      ],
      ...more,
    });

  it('draws each new second of a held form as a new text, and keeps it while the second stands', async () => {
    // A text node edited in place costs WebKitGTK a run of frames; the countdowns' digits are replaced instead.
    const page = await openMain(heldInQueue('04:12'));
    const lines = '.held-card-line, .queue-row .trailing-text';
    const countdowns = '.held-card-line .countdown-digits > span, .queue-row .trailing-text .countdown-digits > span';
    const mark = () =>
      page.evaluate((s) => document.querySelectorAll(s).forEach((e) => Object.assign(e.firstChild, { marked: true })), countdowns);
    const seen = () =>
      page.evaluate(
        ([l, c]) => [
          [...document.querySelectorAll(l)].map((e) => e.textContent),
          [...document.querySelectorAll(c)].map((e) => [e.textContent, e.childNodes.length, e.firstChild.marked === true]),
        ],
        [lines, countdowns],
      );
    await mark();
    await push(page, heldInQueue('04:12'));
    assert.deepEqual(await seen(), [['Northwind · 04:12 left', 'held · 04:12'], [['04:12', 1, true], ['04:12', 1, true]]]);
    await push(page, heldInQueue('04:11'));
    assert.deepEqual(await seen(), [['Northwind · 04:11 left', 'held · 04:11'], [['04:11', 1, false], ['04:11', 1, false]]]);
    await closePage(page);
  });

  it('changes nothing but the two countdowns\u2019 digits when a second passes', async () => {
    // Any other write in the held card or the queue (an empty text written again, a box drawn anew) has WebKit
    // lay out the column, and the tab's scroll area is repainted whole each second.
    const held = (left) =>
      defaultState({
        held: { line: `Northwind · ${left} left`, urgent: false, awaiting_code: false },
        queue: [
          { pick_id: 'p1', letter: 'N', title: 'Data analyst', meta: 'Northwind', trailing: `held · ${left}`, trailing_tone: 'steel' },
          { pick_id: 'p2', letter: 'B', title: 'Analyst', meta: 'Blue Fern', trailing: '', trailing_tone: 'none' },
        ],
      });
    const page = await openMain(held('04:12'));
    await push(page, held('04:11'));
    await page.evaluate(() => {
      window.__writes = [];
      new MutationObserver((records) => {
        for (const r of records) {
          const where = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
          const box = where.closest('.countdown-digits');
          const piece = box ? `${box.closest('.held-card-line, .trailing-text').className} digits` : where.className || where.tagName;
          window.__writes.push(`${r.type} ${piece} +${[...r.addedNodes].map((n) => n.textContent)} -${r.removedNodes.length}`);
        }
      }).observe(document.querySelector('#root'), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await push(page, held('04:10'));
    const writes = await page.evaluate(() => window.__writes);
    assert.deepEqual(writes.sort(), ['childList held-card-line digits +04:10 -1', 'childList trailing-text digits +04:10 -1']);
    await closePage(page);
  });

  it('shows the newest countdown through a tab change and through a push that draws the panel again', async () => {
    // A push that only moves the countdowns on is drawn in them alone; the panel still holds the texts it was
    // drawn with, so whatever is drawn from it later must show the newest second, not the one it holds.
    const page = await openMain(heldInQueue('04:12'));
    const seen = () =>
      page.evaluate(() => ['.held-card-line', '.queue-row .trailing-text'].map((s) => document.querySelector(s)?.textContent ?? null));
    await push(page, heldInQueue('04:11'));
    await push(page, heldInQueue('04:10'));
    assert.deepEqual(await seen(), ['Northwind · 04:10 left', 'held · 04:10']);
    await page.click('#tab-today');
    await settle(page);
    assert.deepEqual(await seen(), ['Northwind · 04:10 left', null]);
    await push(page, heldInQueue('04:09'));
    await page.click('#tab-queue');
    await settle(page);
    assert.deepEqual(await seen(), ['Northwind · 04:09 left', 'held · 04:09'], 'the row drawn again shows the newest second');
    // Back to the very text the panel was drawn with (the backend's clock taken again), then a push of another change.
    await push(page, heldInQueue('04:12'));
    assert.deepEqual(await seen(), ['Northwind · 04:12 left', 'held · 04:12']);
    await push(page, heldInQueue('04:08'));
    await push(page, heldInQueue('04:07', { headline: 'Held for you' }));
    assert.deepEqual(await seen(), ['Northwind · 04:07 left', 'held · 04:07']);
    assert.equal(await text(page, '.header-title'), 'Held for you');
    await closePage(page);
  });

  it('writes each countdown once when a push draws the panel after pushes drawn in the countdowns alone', async () => {
    // Each write lays its box out at once: the panel drawn again writes the newest second, not first the second
    // it was drawn with.
    const page = await openMain(heldInQueue('04:12'));
    await push(page, heldInQueue('04:11'));
    await push(page, heldInQueue('04:10'));
    await page.evaluate(() => {
      window.__writes = [];
      window.__observer = new MutationObserver((records) => {
        for (const record of records) for (const node of record.addedNodes) window.__writes.push(node.textContent);
      });
      for (const span of document.querySelectorAll('.countdown-digits > span')) window.__observer.observe(span, { childList: true });
    });
    await push(page, heldInQueue('04:09', { headline: 'Held for you' }));
    const writes = await page.evaluate(() => {
      for (const record of window.__observer.takeRecords()) for (const node of record.addedNodes) window.__writes.push(node.textContent);
      return window.__writes;
    });
    assert.deepEqual(writes, ['04:09', '04:09']);
    assert.equal(await text(page, '.header-title'), 'Held for you');
    await closePage(page);
  });

  it('draws a boxed countdown exactly where and as the plain text would be', async () => {
    // The countdown's digits sit in a box of their own (laid out alone each second); the person must see the
    // same line: every piece of the text at the same place, the same wrapping, the box around its digits.
    const company = 'Northwind Traders International Holdings of the Pacific Northwest';
    const cases = [
      ['short', `Northwind · 04:12 left`, `held · 04:12`, null],
      ['wrapping at the window', `${company} · 19:58 left`, `held · 19:58`, null],
      ['awaiting the code', `Waiting for the code from your phone · 09:30`, `code · 09:30`, null],
      ['minutes past 99', `Northwind · 120:00 left`, `held · 120:00`, null],
      ['a larger font', `${company} · 04:12 left`, `held · 04:12`, '.held-card-line, .trailing-text { font-size: 21px; line-height: 26px; }'],
    ];
    const state = (line, trailing) =>
      defaultState({
        held: { line, urgent: false, awaiting_code: false },
        queue: [{ pick_id: 'p1', letter: 'N', title: 'Data analyst', meta: 'Northwind', trailing, trailing_tone: 'steel' }],
      });
    const page = await openMain(state(cases[0][1], cases[0][2]));
    for (const [name, line, trailing, style] of cases) {
      await page.evaluate((css) => {
        document.getElementById('countdown-test-style')?.remove();
        if (css === null) return;
        document.head.append(Object.assign(document.createElement('style'), { id: 'countdown-test-style', textContent: css }));
      }, style);
      await push(page, state(line, trailing));
      // Each text's rectangles as drawn, then again with the same text put back as one plain text node.
      const looks = await page.evaluate(() => {
        const round = (r) => [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 100) / 100);
        const pieces = (host) => {
          const walker = document.createTreeWalker(host, NodeFilter.SHOW_TEXT);
          const out = [];
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (let i = 0; i < node.data.length; i += 1) {
              const range = document.createRange();
              range.setStart(node, i);
              range.setEnd(node, i + 1);
              out.push([node.data[i], ...round(range.getBoundingClientRect())]);
            }
          }
          return out;
        };
        return [...document.querySelectorAll('.held-card-line, .queue-row .trailing-text')].map((host) => {
          const digits = host.querySelector('.countdown-digits');
          const ink = document.createRange();
          ink.selectNodeContents(digits);
          const boxed = { text: pieces(host), host: round(host.getBoundingClientRect()) };
          const inBox = [round(digits.getBoundingClientRect()), round(ink.getBoundingClientRect())];
          // The page's own nodes go back after, as its next push expects to find them.
          const drawn = [...host.childNodes];
          host.replaceChildren(document.createTextNode(host.textContent));
          const plain = { text: pieces(host), host: round(host.getBoundingClientRect()) };
          host.replaceChildren(...drawn);
          return { boxed, plain, inBox };
        });
      });
      assert.equal(looks.length, 2, name);
      // Within a twentieth of a pixel: the box lands on the layout's own grid (1/64 px), the plain text not.
      const near = (a, b, what) => {
        assert.equal(a.length, b.length, what);
        a.forEach((v, i) => (typeof v === 'number' ? assert.ok(Math.abs(v - b[i]) < 0.05, `${what}: ${a} against ${b}`) : assert.equal(v, b[i], what)));
      };
      for (const { boxed, plain, inBox } of looks) {
        near(boxed.host, plain.host, `${name}: the line's box`);
        assert.equal(boxed.text.length, plain.text.length, name);
        boxed.text.forEach((piece, i) => near(piece, plain.text[i], `${name}: "${piece[0]}" at ${i}`));
        // Across: its line's text runs a pixel above and below the line's height, as any text does.
        near([inBox[0][0], inBox[0][2]], [inBox[1][0], inBox[1][2]], `${name}: the digits fill their box`);
      }
    }
    await closePage(page);
  });

  it('dims and stills the body while offline, with Retry now still working', async () => {
    const page = await openMain(fillingState({ connection: 'offline', headline: 'Offline' }));
    const look = await page.evaluate(() => {
      const body = document.querySelector('.panel-body');
      return {
        line: document.querySelector('.offline-line').textContent,
        bodyClass: body.className,
        inert: body.inert,
        opacity: getComputedStyle(body).opacity,
      };
    });
    assert.deepEqual(look, {
      line: 'No connection to Sorvin. Trying again every 20 seconds.',
      bodyClass: 'panel-body offline-dimmed',
      inert: true,
      opacity: '0.35',
    });
    await saveScreenshot(page, 'main-offline');
    await page.click('.retry-pill');
    await page.click('.retry-pill');
    assert.equal((await calls(page, 'retry_now')).length, 2);
    // Nothing in the body takes a press or the focus.
    await page.locator('.tab[data-tab="today"]').click({ force: true });
    await page.evaluate(() => document.querySelector('.tab').focus());
    assert.deepEqual(await calls(page, 'set_tab'), []);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('tab') ?? false), false);
    await push(page, fillingState());
    assert.equal(await page.evaluate(() => document.querySelector('.panel-body').inert), false);
    assert.equal(await has(page, '.offline-card'), false);
    await closePage(page);
  });

  it('words and stills the update card’s buttons, and frees them after a failure', async () => {
    const page = await openMain(defaultState({ update: updateOffer() }), {
      script: { install_update: { hold: true }, snooze_update: { hold: true } },
    });
    const card = () =>
      page.evaluate(() => {
        const restart = document.querySelector('.update-card-restart');
        const later = document.querySelector('.update-card-later');
        return [restart.textContent.trim(), restart.disabled, later.disabled, document.querySelector('.update-card-error')?.textContent.trim() ?? null];
      });
    assert.equal(await text(page, '.update-card-title'), 'Update ready: version 0.2.0');
    assert.equal(await text(page, '.update-card-body'), 'Faster fills on long forms.');
    await saveScreenshot(page, 'main-update');
    // The offer pushed, then the buttons (label, restart disabled, Later disabled) and the error line.
    const error = "That didn't work. It'll try again later, or click Restart now to try again.";
    const offers = [
      [{}, ['Restart now', false, false, null]],
      [{ busy: true }, ['After this one finishes', true, false, null]],
      [{ downloading: true }, ['Restarting…', true, false, null]],
      [{ error_code: 'E_UPDATE_INSTALL_FAILED' }, ['Restart now', false, false, error]],
      [{ notes: '' }, ['Restart now', false, false, null]],
    ];
    for (const [offer, expected] of offers) {
      await push(page, defaultState({ update: updateOffer(offer) }));
      assert.deepEqual(await card(), expected, JSON.stringify(offer));
    }
    assert.equal(await has(page, '.update-card-body'), false, 'no notes, no line');

    await page.click('.update-card-restart');
    assert.deepEqual(await card(), ['Restarting…', true, true, null]);
    await page.locator('.update-card-later').dispatchEvent('click');
    assert.equal((await calls(page, 'snooze_update')).length, 0, 'pressed: Later waits');
    await page.evaluate(() => window.__mock.settle('install_update', { error: 'E_UPDATE_BUSY' }));
    await settle(page);
    assert.deepEqual(await card(), ['Restart now', false, false, null]);

    await push(page, defaultState({ update: updateOffer({ busy: true }) }));
    await page.locator('.update-card-restart').dispatchEvent('click');
    assert.equal((await calls(page, 'install_update')).length, 1, 'busy: restart waits');
    await page.click('.update-card-later');
    assert.equal((await calls(page, 'snooze_update')).length, 1);
    assert.deepEqual(await card(), ['Restarting…', true, true, null]);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });

  it('asks for a resume when the worker needs one, ignoring a failure', async () => {
    const page = await openMain(defaultState({ resume_breaker_message: '' }), {
      script: { add_resume_via_dialog: { error: 'could not open the file dialog' } },
    });
    assert.equal(await has(page, '.needs-resume-card'), false, 'an empty message is no card');
    await push(page, defaultState({ resume_breaker_message: 'Add your resume to keep going.' }));
    assert.equal(await text(page, '.needs-resume-line'), 'Add your resume to keep going.');
    await page.click('.needs-resume-add-button');
    await settle(page);
    assert.equal((await calls(page, 'add_resume_via_dialog')).length, 1);
    assert.equal(await has(page, '.crash-card'), false);
    await closePage(page);
  });

  it('titles the held card by what it waits for and follows its countdown', async () => {
    const page = await openMain(fillingState({ held: { line: 'Northwind · 04:12 left', urgent: false, awaiting_code: false } }));
    const held = () =>
      page.evaluate(() => ['.held-card-title', '.held-card-line', '.held-card-hint'].map((s) => {
        const element = document.querySelector(s);
        return s === '.held-card-line' ? [element.textContent, element.className] : element.textContent;
      }));
    assert.deepEqual(await held(), [
      'Held for your approval',
      ['Northwind · 04:12 left', 'held-card-line'],
      'Approve on your phone or at sorvin.app',
    ]);
    await saveScreenshot(page, 'main-held');
    await push(page, fillingState({ held: { line: 'Northwind · 00:59 left', urgent: true, awaiting_code: false } }));
    assert.deepEqual((await held())[1], ['Northwind · 00:59 left', 'held-card-line held-card-line--urgent']);
    await push(page, fillingState({ held: { line: 'Waiting for the code from your phone · 09:30', urgent: false, awaiting_code: true } }));
    assert.deepEqual(await held(), [
      'Waiting for a code',
      ['Waiting for the code from your phone · 09:30', 'held-card-line'],
      'Paste it on your phone or at sorvin.app',
    ]);
    await push(page, fillingState());
    assert.equal(await has(page, '.held-card'), false);
    await closePage(page);
  });

  it('draws a countdown once a second with nothing that asks for frames in between', async () => {
    const heldAt = (left) => defaultState({ held: { line: `Northwind · 04:${left} left`, urgent: false, awaiting_code: false } });
    const page = await openMain(heldAt(59), { justPaired: true, script: { lock_code: { value: { code: 'K7PQ-2QX9-M4TW' } }, portal_list: { value: [] } } });
    await until(page, () => !document.querySelector('#root .skeleton'));
    // From a page at rest: the tab panel's opening fade runs on the browser's time, however slow the machine.
    await animationsEnded(page);
    await page.evaluate(() => {
      window.__frames = 0;
      const ask = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => {
        window.__frames += 1;
        return ask(callback);
      };
    });
    for (let left = 58; left > 52; left -= 1) {
      await emit(page, 'worker://state', heldAt(left));
      await page.clock.runFor(1000);
    }
    assert.equal(await text(page, '.held-card-line'), 'Northwind · 04:53 left');
    const after = await page.evaluate(() => ({
      running: document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName ?? a.transitionProperty),
      frames: window.__frames,
    }));
    assert.deepEqual(after.running, []);
    // At most the frame the page waits for after each drawing, never one each frame of the second between.
    assert.ok(after.frames <= 2 * 6, `frames asked for over six pushes: ${after.frames}`);
    await closePage(page);
  });

  it('shows the paired card once after a pairing in this session, until Got it', async () => {
    const page = await openMain(defaultState(), { justPaired: true, script: { lock_code: { value: { code: 'K7PQ-2QX9-M4TW' } } } });
    await until(page, () => document.querySelector('.paired-code-card .lock-code:not(.lock-code--absent)') !== null);
    assert.equal(await page.getAttribute('.paired-code-card', 'role'), 'status');
    assert.equal(await text(page, '.paired-code-title'), 'This computer is paired. Its lock code:');
    assert.equal(await text(page, '.paired-code-card .lock-code'), 'K7PQ-2QX9-M4TW');
    await saveScreenshot(page, 'main-paired');
    await push(page, defaultState({ headline: 'Worker is on' }));
    assert.equal(await has(page, '.paired-code-card'), true, 'a push keeps it');
    await page.click('.paired-code-actions .ny-open-button');
    assert.equal(await has(page, '.paired-code-card'), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('sorvin.justPaired')), null);
    await closePage(page);
  });

  it('draws a busy panel with every card for a look', async () => {
    const page = await openMain(busyState(), { justPaired: true });
    await settle(page);
    await saveScreenshot(page, 'main-busy');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });

  it('shows markup in the worker’s texts as text', async () => {
    const markup = '<img src=x onerror="window.__pwned=1">';
    const state = fillingState({
      headline: markup,
      subhead: markup,
      current: { ...fillingState().current, title: markup, status_line: markup, note: markup },
      held: { line: markup, urgent: false, awaiting_code: false },
      update: updateOffer({ version: markup, notes: markup }),
      resume_breaker_message: markup,
    });
    const page = await openMain(state);
    await settle(page);
    const seen = await page.evaluate(() => ({
      images: document.querySelectorAll('img:not(.pimlo-still)').length,
      pwned: window.__pwned ?? null,
      texts: ['.header-title', '.header-subhead', '.current-job-title', '.held-card-line', '.update-card-body', '.needs-resume-line'].map(
        (s) => document.querySelector(s).textContent,
      ),
    }));
    assert.deepEqual(seen, { images: 0, pwned: null, texts: Array(6).fill(markup) });
    await closePage(page);
  });
});
