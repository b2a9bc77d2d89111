// The real page in chromium: start-up, routing, the tab rule, the height report, drag regions, failure capture
// into the crash card, and bad input from the worker.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  calls,
  crashCardText,
  emit,
  saveScreenshot,
  screenShown,
  settle,
  settleCall,
  until,
  usePanelBrowser,
} from '../support/page.js';
import { busyState, crashMarker, defaultState, needsYouRow, pairingState } from '../support/fixtures.js';

const open = usePanelBrowser();
const drawn = (screen) => (page) => until(page, (s) => {
  const shell = document.querySelector('#root .panel-shell');
  return shell !== null && (shell.dataset.screen ?? `crash:${shell.dataset.use}`) === s;
}, screen);
const tabShown = (page) =>
  page.evaluate(() => document.querySelector('.tab[aria-selected="true"]')?.dataset.tab ?? null);
const closePage = (page) => page.context().close();

describe('start-up', () => {
  it('asks in order, draws the default state with its fonts, and breaks no policy', async () => {
    const page = await open({ script: { get_state: { value: defaultState() } } });
    await drawn('panel')(page);
    const commands = await page.evaluate(() => window.__mock.calls.map((c) => c.command));
    assert.deepEqual(commands.slice(0, 2), ['get_last_crash', 'get_state']);
    assert.equal(await page.evaluate(() => window.__mock.listenerCount('worker://state')), 1);
    assert.equal(await page.evaluate(() => window.__mock.listenerCount('panel-remeasure')), 1);
    const look = await page.evaluate(async () => {
      await document.fonts.ready;
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const style = getComputedStyle(document.querySelector('.panel-shell'));
      return {
        rootWidth: box('.app-root').width,
        shellWidth: box('.panel-shell').width,
        headerHeight: box('.header').height,
        radius: style.borderTopLeftRadius,
        border: style.borderTopWidth,
        display: document.fonts.check('700 17px "Onest Variable"'),
        mascotLoaded: document.querySelector('.pimlo-still').complete,
        title: document.querySelector('.header-title').textContent,
      };
    });
    assert.deepEqual(look, {
      rootWidth: 360,
      shellWidth: 360,
      headerHeight: 56,
      radius: '8px',
      border: '1px',
      display: true,
      mascotLoaded: true,
      title: 'Looking for jobs',
    });
    await saveScreenshot(page, 'panel-root-default');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });

  // The window stays hidden until the page has sent its first screen's height, and a hidden page gets no
  // frames: neither the state nor that height may wait for one (nor for a timer standing in for it). The page
  // clock stands still throughout.
  it("asks for the state and sends the first screen's height, fonts in, without a frame or a timer", async () => {
    for (const [name, state] of [['pairing', pairingState()], ['panel', defaultState()]]) {
      const page = await open({ script: { get_state: { hold: true } } });
      const asked = await page.evaluate(() => window.__mock.calls.map((c) => c.command));
      assert.deepEqual(asked, ['get_last_crash', 'get_state'], name);
      await settleCall(page, 'get_state', { value: state });
      const sent = await page.evaluate(async () => {
        // The state's draw, then the fonts it asked for and the measure waiting on them.
        await Promise.resolve();
        await document.fonts.ready;
        await Promise.resolve();
        return {
          heights: window.__mock.callsOf('set_panel_height').map((c) => c.args.height),
          shell: Math.ceil(document.querySelector('.panel-shell').getBoundingClientRect().height),
          screen: document.querySelector('.panel-shell').dataset.screen,
          fonts: document.fonts.check('16px "Onest Variable"') && document.fonts.check('16px "JetBrains Mono"'),
        };
      });
      assert.equal(sent.screen, name);
      assert.equal(sent.fonts, true, name);
      assert.deepEqual(sent.heights, [sent.shell], name);
      await closePage(page);
    }
  });

  // Only the first height waits for fonts: a font load that never ends holds no later screen's height.
  it("sends the next screen's height while a font is still loading", async () => {
    const page = await open({ script: { get_state: { value: pairingState() } } });
    await until(page, () => window.__mock.callsOf('set_panel_height').length === 1);
    await page.route('**/held-font.woff2', () => {});
    await page.evaluate(() => {
      const face = new FontFace('Held', 'url(/held-font.woff2)');
      document.fonts.add(face);
      face.load().catch(() => {});
    });
    assert.equal(await page.evaluate(() => document.fonts.status), 'loading');
    await emit(page, 'worker://state', defaultState());
    await drawn('panel')(page);
    await until(page, () => window.__mock.callsOf('set_panel_height').length === 2);
    await closePage(page);
  });

  it('draws nothing until the state arrives, and a late crash marker replaces the screen', async () => {
    const page = await open({ script: { get_state: { hold: true }, get_last_crash: { hold: true } } });
    await settle(page);
    assert.equal(await screenShown(page), null);
    await settleCall(page, 'get_state', { value: defaultState() });
    await drawn('panel')(page);
    await settleCall(page, 'get_last_crash', { value: crashMarker });
    await drawn('crash:marker')(page);
    assert.equal((await crashCardText(page)).title, 'Welcome back');
    await page.click('.crash-dismiss');
    await drawn('panel')(page);
    assert.equal((await calls(page, 'dismiss_last_crash')).length, 1);
    await closePage(page);
  });
});

describe('routing', () => {
  const setup = { headline: 'Getting the browser', body: 'One moment.', percent: 40, error_code: null, busy: true };
  const cases = [
    ['setup with its progress', defaultState({ screen: 'setup', setup }), null, 'setup'],
    ['setup without progress', defaultState({ screen: 'setup', setup: null }), null, 'panel'],
    ['pairing', defaultState({ screen: 'pairing' }), null, 'pairing'],
    ['onboarding', defaultState({ screen: 'onboarding' }), null, 'onboarding'],
    ['a crash marker over pairing', defaultState({ screen: 'pairing' }), crashMarker, 'crash:marker'],
  ];
  for (const [name, state, marker, expected] of cases) {
    it(name, async () => {
      const page = await open({ script: { get_state: { value: state }, get_last_crash: { value: marker } } });
      await drawn(expected)(page);
      await closePage(page);
    });
  }

  it('a front-end failure covers "Welcome back", and Close returns to it', async () => {
    const page = await open({
      script: { get_state: { value: defaultState() }, get_last_crash: { value: crashMarker } },
    });
    await drawn('crash:marker')(page);
    await page.evaluate(() => setTimeout(() => Promise.reject(new Error('late failure'))));
    await drawn('crash:frontend')(page);
    await page.click('.crash-dismiss');
    await drawn('crash:marker')(page);
    await closePage(page);
  });
});

describe('tab rule', () => {
  it('shows a picked tab at once and yields once a push carries it', async () => {
    const page = await open({ script: { get_state: { value: defaultState({ active_tab: 'queue' }) } } });
    await drawn('panel')(page);
    await page.click('.tab[data-tab="skipped"]');
    assert.equal(await tabShown(page), 'skipped');
    assert.deepEqual(await calls(page, 'set_tab'), [{ command: 'set_tab', args: { tab: 'skipped' } }]);
    // Each push: its active_tab, then the tab on screen.
    const pushes = [
      ['queue', 'skipped'],
      ['today', 'skipped'],
      ['skipped', 'skipped'],
      ['today', 'today'],
    ];
    for (const [pushed, shown] of pushes) {
      await emit(page, 'worker://state', defaultState({ active_tab: pushed }));
      await settle(page);
      assert.equal(await tabShown(page), shown, `after a push of ${pushed}`);
    }
    await page.click('.tab[data-tab="today"]');
    assert.equal((await calls(page, 'set_tab')).length, 2, 'the shown tab still asks the worker');
    await closePage(page);
  });
});

describe('height report', () => {
  // Sets the shell's height and returns once the page's own size observer has seen it (observers run in the
  // order they were made, and this one is made last).
  const setShellHeight = (page, height) =>
    page.evaluate(
      (h) =>
        new Promise((resolve) => {
          const root = document.querySelector('.app-root');
          root.querySelector('.panel-shell').style.height = `${h}px`;
          const observer = new ResizeObserver(() => {
            observer.disconnect();
            resolve();
          });
          observer.observe(root);
        }),
      height,
    );
  const heightsSent = async (page) => (await calls(page, 'set_panel_height')).map((c) => c.args.height);

  it('sends whole pixels only for changes of more than one', async () => {
    const page = await open({ script: { get_state: { hold: true } } });
    await settle(page);
    assert.deepEqual(await heightsSent(page), [], 'nothing drawn, nothing sent');
    await settleCall(page, 'get_state', { value: defaultState() });
    await drawn('panel')(page);
    await until(page, () => window.__mock.callsOf('set_panel_height').length === 1);
    const steps = [
      [300.2, [301]],
      [302, [301]],
      [300, [301]],
      [303, [301, 303]],
      [200, [301, 303, 200]],
    ];
    for (const [height, sent] of steps) {
      await setShellHeight(page, height);
      assert.deepEqual((await heightsSent(page)).slice(1), sent, `after ${height}`);
    }
    await closePage(page);
  });

  it('measures on "panel-remeasure" and reports the metrics 350 ms later', async () => {
    const page = await open({ script: { get_state: { value: defaultState() } } });
    await drawn('panel')(page);
    await until(page, () => window.__mock.callsOf('set_panel_height').length === 1);
    await page.evaluate(() => {
      document.querySelector('.panel-shell').style.height = '410px';
      window.__mock.emit('panel-remeasure', null);
    });
    assert.deepEqual((await calls(page, 'set_panel_height')).at(-1).args, { height: 410 });
    await page.clock.runFor(349);
    assert.deepEqual(await calls(page, 'report_panel_metrics'), []);
    await page.clock.runFor(1);
    assert.deepEqual(await calls(page, 'report_panel_metrics'), [
      { command: 'report_panel_metrics', args: { innerWidth: 360, innerHeight: 640, devicePixelRatio: 1 } },
    ]);
    await closePage(page);
  });

  it('keeps the panel at 640 with the tab panel scrolling when the content is taller', async () => {
    const page = await open({ script: { get_state: { value: { ...busyState(), current: null, subhead: null } } } });
    await drawn('panel')(page);
    const look = await page.evaluate(() => {
      const filler = document.createElement('div');
      filler.style.height = '1000px';
      document.querySelector('.tab-panel').append(filler);
      const panel = document.querySelector('.tab-panel');
      return {
        shell: document.querySelector('.panel-shell').getBoundingClientRect().height,
        header: document.querySelector('.header').getBoundingClientRect().height,
        scrolls: panel.scrollHeight > panel.clientHeight && getComputedStyle(panel).overflowY === 'auto',
      };
    });
    assert.deepEqual(look, { shell: 640, header: 56, scrolls: true });
    await until(page, () => window.__mock.callsOf('set_panel_height').some((c) => c.args.height === 640));
    await closePage(page);
  });

  it('keeps within the room the worker gives it, every control reachable by scrolling', async () => {
    const page = await open({
      script: {
        get_state: { value: busyState() },
        set_panel_height: { value: { height: 400, maxHeight: 400 } },
      },
    });
    await drawn('panel')(page);
    await until(page, () => getComputedStyle(document.querySelector('.panel-shell')).maxHeight === '400px');
    const unreachable = await page.evaluate(() => {
      const shell = document.querySelector('.panel-shell').getBoundingClientRect();
      const missed = [];
      for (const control of document.querySelectorAll('.panel-shell button, .panel-shell input, .panel-shell [role="tab"]')) {
        if (control.getClientRects().length === 0) continue;
        control.scrollIntoView({ block: 'nearest' });
        const box = control.getBoundingClientRect();
        if (box.top < shell.top - 0.5 || box.bottom > shell.bottom + 0.5) missed.push(control.outerHTML.slice(0, 80));
      }
      return missed;
    });
    assert.deepEqual(unreachable, []);
    await closePage(page);
  });

  it('draws the look the worker names, whatever the user agent says', async () => {
    // The worker's platform, then the root's attribute, the corners and the border.
    const cases = [
      ['windows', 'windows', '8px', '1px'],
      [null, null, '16px', '0px'],
    ];
    for (const [platform, ...expected] of cases) {
      const page = await open({ script: { get_state: { value: defaultState() } }, platform });
      await drawn('panel')(page);
      const look = await page.evaluate(() => {
        const style = getComputedStyle(document.querySelector('.panel-shell'));
        return [document.querySelector('.app-root').dataset.platform ?? null, style.borderTopLeftRadius, style.borderTopWidth];
      });
      assert.deepEqual(look, expected, String(platform));
      await closePage(page);
    }
  });
});

describe('motion', () => {
  const motionOf = (page) =>
    page.evaluate(() => {
      const host = document.querySelector('.tab-panel');
      const made = ['skeleton', 'spinner', 'portal-busy-ring', 'panel-expand-enter', 'notice-popover'].map((name) => {
        const element = document.createElement('span');
        element.className = name;
        host.append(element);
        const style = getComputedStyle(element);
        return [name, style.animationName, Number.parseFloat(style.animationDuration)];
      });
      return Object.fromEntries(made.map(([name, animation, seconds]) => [name, { animation, seconds }]));
    });

  it('animates normally, and under reduced motion stills skeletons, ends entries at once and slows the ring', async () => {
    const cases = [
      ['no-preference', { skeleton: 'skeleton-pulse', spinner: 0.7, ring: 0.7, entry: 0.2, notices: 0.2 }],
      ['reduce', { skeleton: 'none', spinner: 0.00001, ring: 2, entry: 0.00001, notices: 0.00001 }],
    ];
    for (const [reducedMotion, expected] of cases) {
      const page = await open({ script: { get_state: { value: defaultState() } }, reducedMotion });
      await drawn('panel')(page);
      const motion = await motionOf(page);
      assert.deepEqual(
        {
          skeleton: motion.skeleton.animation,
          spinner: motion.spinner.seconds,
          ring: motion['portal-busy-ring'].seconds,
          entry: motion['panel-expand-enter'].seconds,
          notices: motion['notice-popover'].seconds,
        },
        expected,
        reducedMotion,
      );
      await closePage(page);
    }
  });
});

describe('drag regions', () => {
  it('starts a drag only for a primary press directly on a marked element', async () => {
    const page = await open({ script: { get_state: { value: defaultState() } } });
    await drawn('panel')(page);
    const presses = [
      ['.header', 'left', 1],
      ['.pimlo-still', 'left', 2],
      ['.header', 'right', 2],
      ['.tab[data-tab="today"]', 'left', 2],
      ['.header-title', 'left', 3],
      ['.pause-pill', 'left', 3],
    ];
    for (const [selector, button, expected] of presses) {
      await page.locator(selector).dispatchEvent('mousedown', { button: button === 'left' ? 0 : 2 });
      assert.equal((await calls(page, 'plugin:window|start_dragging')).length, expected, `${button} on ${selector}`);
    }
    await closePage(page);
  });
});

describe('crash card', () => {
  it('catches an unhandled rejection, copies its details, and Close brings back the latest screen', async () => {
    const page = await open({
      script: { get_state: { value: defaultState() }, set_tab: { error: 'E_INTERNAL' } },
    });
    await drawn('panel')(page);
    await page.click('.tab[data-tab="today"]');
    await drawn('crash:frontend')(page);
    assert.deepEqual(await crashCardText(page), {
      title: 'Something went wrong',
      caption:
        'Sending tells us what happened so we can fix it. Nothing you typed into a job application is included.',
      send: 'Send to Sorvin',
      sendDisabled: false,
      copy: 'Copy details',
      dismiss: 'Close',
    });
    await saveScreenshot(page, 'crash-card-frontend');

    await page.click('.crash-copy');
    await until(page, () => document.querySelector('.crash-copy').textContent.trim() === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'E_INTERNAL');
    await page.clock.runFor(1800);
    assert.equal((await crashCardText(page)).copy, 'Copied');
    await page.clock.runFor(200);
    assert.equal((await crashCardText(page)).copy, 'Copy details');

    // A push while the card shows is what Close returns to.
    await emit(page, 'worker://state', defaultState({ headline: 'Applying now' }));
    await page.click('.crash-dismiss');
    await drawn('panel')(page);
    assert.equal(await page.textContent('.header-title'), 'Applying now');
    assert.deepEqual(page.problems.filter((p) => !p.includes('E_INTERNAL')), []);
    await closePage(page);
  });

  it('goes through the send states and sends the failure as it was caught', async () => {
    const page = await open({
      script: {
        get_state: { value: defaultState() },
        set_tab: { error: { code: 7 } },
        send_crash_report: { hold: true },
      },
    });
    await drawn('panel')(page);
    await page.click('.tab[data-tab="today"]');
    await drawn('crash:frontend')(page);

    const idleCaption =
      'Sending tells us what happened so we can fix it. Nothing you typed into a job application is included.';
    const failedCaption = 'Could not send it just now. You can try again.';
    // Each step: what happens, then the caption, the button's text and whether it is disabled. While it sends,
    // a spinner shows in place of its label, which stays as its name out of sight.
    const steps = [
      ['press', idleCaption, 'Send to Sorvin', true],
      ['press', idleCaption, 'Send to Sorvin', true],
      [{ error: 'E_NETWORK' }, failedCaption, 'Send to Sorvin', false],
      ['press', idleCaption, 'Send to Sorvin', true],
      [{ value: null }, 'Sent. Thanks for letting us know.', 'Sent', true],
    ];
    for (const [step, caption, send, disabled] of steps) {
      if (step === 'press') await page.locator('.crash-send').dispatchEvent('click');
      else await settleCall(page, 'send_crash_report', step);
      await settle(page);
      const card = await crashCardText(page);
      assert.deepEqual([card.caption, card.send, card.sendDisabled], [caption, send, disabled], JSON.stringify(step));
    }
    assert.equal(await page.locator('.crash-send .spinner').count(), 0);
    assert.deepEqual(await calls(page, 'send_crash_report'), [
      { command: 'send_crash_report', args: { message: '{"code":7}', stack: null } },
      { command: 'send_crash_report', args: { message: '{"code":7}', stack: null } },
    ]);
    await closePage(page);
  });

  it('shows a failure while a screen draws in place of the screens, and Close draws them again', async () => {
    const page = await open({ script: { get_state: { value: defaultState({ active_tab: 'queue' }) } } });
    await drawn('panel')(page);
    // The next change of a tab's selection fails once, inside the drawing.
    await page.evaluate(() => {
      const original = Element.prototype.setAttribute;
      Element.prototype.setAttribute = function setAttribute(name, value) {
        if (name === 'aria-selected') {
          Element.prototype.setAttribute = original;
          throw new Error('could not draw the tabs');
        }
        return original.call(this, name, value);
      };
    });
    await emit(page, 'worker://state', defaultState({ active_tab: 'today' }));
    await drawn('crash:frontend')(page);
    await page.click('.crash-copy');
    await until(page, () => document.querySelector('.crash-copy').textContent.trim() === 'Copied');
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^could not draw the tabs\n\nError: could not draw/);
    await page.click('.crash-dismiss');
    await drawn('panel')(page);
    assert.equal(await tabShown(page), 'today');
    assert.deepEqual(page.problems, [], 'caught while drawing, never uncaught');
    await closePage(page);
  });

  it('details a thrown error as its message and stack, and a crash marker as indented JSON', async () => {
    const page = await open({ script: { get_state: { value: defaultState() }, get_last_crash: { value: crashMarker } } });
    await drawn('crash:marker')(page);
    await page.click('.crash-copy');
    await until(page, () => document.querySelector('.crash-copy').textContent.trim() === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), JSON.stringify(crashMarker, null, 2));
    await page.click('.crash-send');
    assert.equal((await calls(page, 'send_last_crash_report')).length, 1);

    await page.evaluate(() => queueMicrotask(() => {
      throw new Error('drawing failed');
    }));
    await drawn('crash:frontend')(page);
    await page.click('.crash-copy');
    await until(page, () => document.querySelector('.crash-copy').textContent.trim() === 'Copied');
    const details = await page.evaluate(() => navigator.clipboard.readText());
    // The event's own message (the browser words it), then the error's stack.
    assert.match(details, /drawing failed\n\nError: drawing failed\n\s+at /);
    await closePage(page);
  });
});

describe('bad input from the worker', () => {
  const good = defaultState({ headline: 'Last good state' });
  const bad = [
    ['a missing member', (() => { const s = defaultState(); delete s.settings; return s; })(), 'state.settings: missing'],
    ['a wrong kind', defaultState({ paused: 'yes' }), 'state.paused: "yes" is not a boolean'],
    ['no state at all', null, 'state: null where an object belongs'],
  ];

  it('shows the failure card for a push it cannot read, and Close returns to the last good state', async () => {
    const page = await open({ script: { get_state: { value: good } } });
    await drawn('panel')(page);
    for (const [name, state, problem] of bad) {
      await emit(page, 'worker://state', state);
      await drawn('crash:frontend')(page);
      await page.click('.crash-copy');
      await until(page, () => document.querySelector('.crash-copy').textContent.trim() === 'Copied');
      const details = await page.evaluate(() => navigator.clipboard.readText());
      assert.ok(details.startsWith('The panel state could not be read: '), name);
      assert.ok(details.includes(problem), `${name}: ${details}`);
      await page.click('.crash-dismiss');
      await drawn('panel')(page);
      assert.equal(await page.textContent('.header-title'), 'Last good state', name);
    }
    await closePage(page);
  });

  it('keeps one card for one failure while the worker pushes the same unreadable state again', async () => {
    const page = await open({ script: { get_state: { value: good }, send_crash_report: { hold: true } } });
    await drawn('panel')(page);
    await emit(page, 'worker://state', bad[1][1]);
    await drawn('crash:frontend')(page);
    await page.click('.crash-copy');
    await until(page, () => document.querySelector('.crash-copy').textContent.trim() === 'Copied');
    await page.click('.crash-send');
    await settle(page);
    for (let push = 0; push < 3; push += 1) {
      await emit(page, 'worker://state', bad[1][1]);
      await settle(page);
      const card = await crashCardText(page);
      assert.deepEqual([card.copy, card.sendDisabled], ['Copied', true], `push ${push}`);
      await page.locator('.crash-send').dispatchEvent('click');
    }
    assert.equal((await calls(page, 'send_crash_report')).length, 1, 'the report is sent once');
    await closePage(page);
  });

  it('draws what a later worker may send with the fallbacks the screens have', async () => {
    const later = {
      ...defaultState({
        screen: 'lobby',
        run_state: 'sleeping',
        active_tab: 'today',
        today: [{ id: 'l1', time: '09:12', text: 'Applied to Fabrikam', mark: 'star' }],
        resume_kit: [{ id: 'r1', name: 'Resume.rtf', version: 3, sha256: 'ab'.repeat(32), format: 'rtf', on_this_device: true, sync_state: 'uploading' }],
      }),
      added_later: { anything: true },
    };
    const page = await open({ script: { get_state: { value: good } } });
    await drawn('panel')(page);
    await emit(page, 'worker://state', later);
    await settle(page);
    assert.equal(await screenShown(page), 'panel');
    assert.deepEqual(
      await page.evaluate(() => ({
        meta: document.querySelector('.resume-kit-meta').textContent,
        note: document.querySelector('.resume-kit-sync-note'),
        mark: document.querySelector('.log-mark svg').childElementCount,
        pause: document.querySelector('.pause-pill')?.textContent.trim(),
      })),
      { meta: 'RTF · v3', note: null, mark: 0, pause: 'Pause' },
    );
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });

  it('shows the queue for a tab it has no drawing for, and draws a state without its members that may be null', async () => {
    const leftOut = (state, ...keys) => Object.fromEntries(Object.entries(state).filter(([key]) => !keys.includes(key)));
    const row = needsYouRow({ question_text: 'Years of SQL?', kind_chip: 'Number', answer_layout: 'text' });
    const without = leftOut(
      defaultState({ active_tab: 'needs_you', needs_you: { rows: [leftOut(row, 'kind_chip')], count: 1, offline: false, loading: false } }),
      'update', 'google_signin_nudge', 'subhead', 'notices_unread',
    );
    const page = await open({ script: { get_state: { value: good } } });
    await drawn('panel')(page);
    await emit(page, 'worker://state', defaultState({ active_tab: 'inbox' }));
    await settle(page);
    assert.equal(await screenShown(page), 'panel');
    assert.equal(await tabShown(page), 'queue');
    await emit(page, 'worker://state', without);
    await settle(page);
    assert.equal(await screenShown(page), 'panel');
    assert.deepEqual(
      await page.evaluate(() => ({
        tab: document.querySelector('.tab[aria-selected="true"]').dataset.tab,
        rows: document.querySelectorAll('.needs-you-row').length,
        chip: document.querySelector('.ny-kind-chip'),
        update: document.querySelector('.update-card'),
        nudge: document.querySelector('.google-signin-nudge'),
        subhead: document.querySelector('.header-subhead'),
        badge: document.querySelector('.bell-badge'),
      })),
      { tab: 'needs_you', rows: 1, chip: null, update: null, nudge: null, subhead: null, badge: null },
    );
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });

  it('shows the failure card for a start-up state it cannot read', async () => {
    const page = await open({ script: { get_state: { value: bad[1][1] } } });
    await drawn('crash:frontend')(page);
    await page.click('.crash-dismiss');
    await settle(page);
    assert.equal(await screenShown(page), null);
    await emit(page, 'worker://state', good);
    await drawn('panel')(page);
    await closePage(page);
  });

  it('drops replies and events that come after the root went away', async () => {
    const page = await open({ script: { get_state: { hold: true } } });
    await settle(page);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await settle(page);
    assert.equal(await page.evaluate(() => window.__mock.listenerCount('worker://state')), 0);
    assert.equal(await page.evaluate(() => window.__mock.listenerCount('panel-remeasure')), 0);
    await settleCall(page, 'get_state', { value: good });
    await emit(page, 'worker://state', good);
    await emit(page, 'panel-remeasure', null);
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => document.getElementById('root').childElementCount), 0);
    assert.deepEqual(await calls(page, 'report_panel_metrics'), []);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });
});
