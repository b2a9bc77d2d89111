// The first-run screens in chromium: pairing (the code boxes, the error line, the press), setup and onboarding.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, saveScreenshot, settle, settleCall, until, usePanelBrowser } from '../support/page.js';
import { checklist, onboardingState, pairingState, setupState, updateOffer } from '../support/fixtures.js';

const openPanel = usePanelBrowser();

const closePage = (page) => page.context().close();
const onScreen = (page, screen) =>
  until(page, (s) => document.querySelector('#root .panel-shell')?.dataset.screen === s, screen);
const openScreen = async (state, script = {}) => {
  const page = await openPanel({ script: { get_state: { value: state }, ...script } });
  await onScreen(page, state.screen);
  return page;
};

// The boxes' digits ("_" for empty) and the number of the box holding the focus (0 for none).
const boxes = (page) =>
  page.evaluate(() => {
    const all = [...document.querySelectorAll('.code-box')];
    return {
      digits: all.map((box) => box.value || '_').join(''),
      focus: all.indexOf(document.activeElement) + 1,
    };
  });
const pasteInto = (page, box, text) =>
  page.evaluate(
    ([n, t]) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      const target = document.querySelectorAll('.code-box')[n - 1];
      target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    },
    [box, text],
  );
const errorLine = (page) =>
  page.evaluate(() => ({
    line: document.querySelector('.pairing-error-line')?.textContent ?? null,
    errorBoxes: document.querySelectorAll('.code-box--error').length,
  }));
const pairButton = (page) =>
  page.evaluate(() => {
    const button = document.querySelector('.pairing-submit');
    return { disabled: button.disabled, spinner: button.querySelector('.spinner') !== null, text: button.textContent.trim() };
  });

describe('pairing screen', () => {
  it('draws its parts in order, labels the boxes and focuses the first', async () => {
    const page = await openScreen(pairingState({ update: updateOffer() }), { lock_code: { value: { code: 'K7PQ-2QX9-M4TW' } } });
    await until(page, () => document.querySelector('.lock-code:not(.lock-code--absent)') !== null);
    const look = await page.evaluate(() => ({
      order: [...document.querySelector('.panel-shell').children].map((e) => e.className.split(' ')[0]),
      title: document.querySelector('.header-title').textContent,
      labels: [...document.querySelectorAll('.code-box')].map((b) => [b.getAttribute('aria-label'), b.inputMode, b.pattern]),
      caption: document.querySelector('.pairing-caption').textContent,
      focused: document.activeElement?.getAttribute('aria-label'),
      headerDrags: document.querySelector('.header').hasAttribute('data-drag-region'),
    }));
    assert.deepEqual(look.order, ['header', 'settings-block', 'pairing-body-line', 'code-row', 'pairing-error-slot', 'pairing-caption', 'pairing-lock-code', 'primary-button-full', 'tertiary-row']);
    assert.equal(look.title, 'Pair this computer');
    assert.deepEqual(look.labels[0], ['Pairing code digit 1 of 6', 'numeric', '[0-9]*']);
    assert.equal(look.labels[5][0], 'Pairing code digit 6 of 6');
    assert.equal(look.caption, 'Sorvin shows it on your phone and at sorvin.app.');
    assert.equal(look.focused, 'Pairing code digit 1 of 6');
    assert.equal(look.headerDrags, true);
    assert.deepEqual(await pairButton(page), { disabled: true, spinner: false, text: 'Pair' });
    await saveScreenshot(page, 'pairing');

    await page.click('.tertiary-row');
    assert.deepEqual(await calls(page, 'open_external'), [
      { command: 'open_external', args: { url: 'https://sorvin.app/app/settings#worker' } },
    ]);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });

  it('types, refuses letters, steps back and takes pastes as the rules say', async () => {
    const page = await openScreen(pairingState());
    await until(page, () => document.activeElement === document.querySelector('.code-box'));
    // Each step: what the person does, then the boxes and the focused box.
    const steps = [
      [['type', '1'], '1_____', 2],
      [['type', 'a'], '1_____', 2],
      [['type', '2'], '12____', 3],
      [['press', 'Backspace'], '1_____', 2],
      [['type', '2'], '12____', 3],
      [['paste', 4, '12-34 56'], '123456', 6],
      [['press', 'Backspace'], '12345_', 6],
      [['press', 'Backspace'], '1234__', 5],
      [['paste', 2, 'abc'], '1234__', 5],
      [['paste', 1, '987654321'], '987654', 6],
      [['paste', 6, '1234'], '1234__', 4],
      [['press', 'Backspace'], '123___', 4],
    ];
    for (const [[action, ...args], digits, focus] of steps) {
      if (action === 'type') await page.keyboard.type(args[0]);
      else if (action === 'press') await page.keyboard.press(args[0]);
      else await pasteInto(page, args[0], args[1]);
      await settle(page);
      assert.deepEqual(await boxes(page), { digits, focus }, `${action} ${args.join(' ')}`);
    }
    assert.equal((await pairButton(page)).disabled, true, 'three digits cannot be sent');
    await closePage(page);
  });

  it('sends the joined code once per press and marks the session as just paired', async () => {
    const page = await openScreen(pairingState(), { pair: { error: 'E_PAIRING_INVALID' } });
    await pasteInto(page, 1, '204 816');
    await settle(page);
    assert.equal((await pairButton(page)).disabled, false);
    await page.click('.pairing-submit');
    // Until the worker says it is pairing, a second press sends again.
    await page.click('.pairing-submit');
    assert.deepEqual(await calls(page, 'pair'), [
      { command: 'pair', args: { code: '204816' } },
      { command: 'pair', args: { code: '204816' } },
    ]);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('sorvin.justPaired')), '1');

    await emit(page, 'worker://state', pairingState({ submitting: true }));
    await settle(page);
    assert.deepEqual(await pairButton(page), { disabled: true, spinner: true, text: 'Pair' });
    // The spinner stands in for the label on screen only: the button keeps its name.
    assert.equal(await page.getByRole('button', { name: 'Pair', exact: true }).count(), 1);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.code-box')].every((b) => b.disabled)), true);
    await saveScreenshot(page, 'pairing-submitting');
    assert.deepEqual(page.problems, [], 'a refused pair call is not a failure of the page');
    await closePage(page);
  });

  it('keeps Pair where it is when the error line goes, puts the focus back in the first box after a failure, and pairs on Enter', async () => {
    const page = await openScreen(pairingState());
    await pasteInto(page, 1, '204816');
    await settle(page);
    const buttonTop = () => page.evaluate(() => document.querySelector('.pairing-submit').getBoundingClientRect().top);
    const before = await buttonTop();
    await page.keyboard.press('Enter');
    await settle(page);
    assert.deepEqual(await calls(page, 'pair'), [{ command: 'pair', args: { code: '204816' } }], 'Enter after six digits pairs');

    await emit(page, 'worker://state', pairingState({ submitting: true }));
    await settle(page);
    await emit(page, 'worker://state', pairingState({ error_code: 'E_PAIRING_INVALID' }));
    await settle(page);
    assert.equal((await errorLine(page)).line, 'That code did not match. Codes expire after 10 minutes.');
    assert.equal((await boxes(page)).focus, 1, 'the focus is back in the first box');
    assert.equal(await buttonTop(), before, 'the error line has its room kept');
    await page.keyboard.type('9');
    await settle(page);
    assert.deepEqual(await boxes(page), { digits: '904816', focus: 2 });
    assert.equal((await errorLine(page)).line, null);
    assert.equal(await buttonTop(), before, 'Pair stays where it was when the line goes');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.deepEqual((await calls(page, 'pair')).map((c) => c.args.code), ['204816', '904816']);
    await closePage(page);
  });

  it('shows the error line for the pushed code until the person edits the code', async () => {
    const page = await openScreen(pairingState());
    await pasteInto(page, 1, '111111');
    const cases = [
      ['E_PAIRING_INVALID', 'That code did not match. Codes expire after 10 minutes.'],
      ['E_DEVICE_LIMIT', 'This account already has a worker. Unpair the other one first.'],
      ['E_RATE_LIMIT', 'Too many tries. Wait fifteen minutes and try again.'],
      ['E_DEVICE_TOKEN_INVALID', 'This computer was unpaired. Enter a new code to pair it again.'],
      ['E_ENGINE_UNAVAILABLE', 'Pairing worked, but the browser engine did not start.'],
      ['E_KEYCHAIN', 'Could not save the pairing to your keyring. Try again.'],
      ['E_PAIRED_ELSEWHERE', 'This computer is paired with another Sorvin address. Pair it again to use this one.'],
      ['E_KEYRING_LOCKED', "Unlock your keyring so Sorvin can use this computer's pairing."],
      ['E_SOMETHING_NEW', 'Could not reach Sorvin. Check your connection and try again.'],
    ];
    for (const [code, line] of cases) {
      await emit(page, 'worker://state', pairingState({ error_code: code }));
      await settle(page);
      assert.deepEqual(await errorLine(page), { line, errorBoxes: 6 }, code);
    }
    await saveScreenshot(page, 'pairing-error');

    // The same digit typed again is no edit; a different one is, and hides the line.
    await page.focus('.code-box:nth-child(6)');
    await page.keyboard.type('1');
    await settle(page);
    assert.equal((await errorLine(page)).line, 'Could not reach Sorvin. Check your connection and try again.');
    await page.focus('.code-box:nth-child(6)');
    await page.keyboard.type('2');
    await settle(page);
    assert.deepEqual(await errorLine(page), { line: null, errorBoxes: 0 });
    // A later push with the same code keeps it hidden; pressing Pair shows it again.
    await emit(page, 'worker://state', pairingState({ error_code: 'E_SOMETHING_NEW' }));
    await settle(page);
    assert.equal((await errorLine(page)).line, null);
    await page.click('.pairing-submit');
    await settle(page);
    assert.equal((await errorLine(page)).errorBoxes, 6);
    await emit(page, 'worker://state', pairingState());
    await settle(page);
    assert.deepEqual(await errorLine(page), { line: null, errorBoxes: 0 });
    await closePage(page);
  });

  it('leaves the lock code out, and its room, until the worker has one', async () => {
    const page = await openScreen(pairingState(), { lock_code: { hold: true } });
    await until(page, () => window.__mock.callsOf('lock_code').length === 1);
    const height = () => page.evaluate(() => document.querySelector('.panel-shell').getBoundingClientRect().height);
    assert.equal(await page.locator('.pairing-lock-code .lock-code-row').count(), 0, 'no placeholder before the reply');
    const before = await height();
    await settleCall(page, 'lock_code', { value: null });
    await settle(page);
    assert.equal(await page.locator('.pairing-lock-code .lock-code-row').count(), 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.pairing-lock-code')).display), 'none');
    assert.equal(await height(), before, 'the answer "none" leaves the screen its first height');
    await closePage(page);
  });
});

describe('setup screen', () => {
  const look = (page) =>
    page.evaluate(() => {
      const fill = document.querySelector('.setup-progress .progress-fill');
      const retry = document.querySelector('.setup-retry');
      return {
        title: document.querySelector('.header-title').textContent,
        body: document.querySelector('.pairing-body-line, .pairing-error-line').className,
        fill: fill ? fill.style.width : null,
        caption: document.querySelector('.pairing-caption').textContent.trim(),
        retry: retry ? { disabled: retry.disabled, spinner: retry.querySelector('.spinner') !== null } : null,
        headerDrags: document.querySelector('.header').hasAttribute('data-drag-region'),
      };
    });

  it('draws the download at its percent, and a failure with its retry', async () => {
    const downloading = 'It is downloaded once and kept between updates.';
    const failedCaption = 'Nothing else on this computer is affected.';
    // The setup, then the body's class, the fill's width, the caption and the retry button.
    const cases = [
      ['none', { percent: null }, 'pairing-body-line', '0%', downloading, null],
      ['half', { percent: 50 }, 'pairing-body-line', '50%', downloading, null],
      ['over', { percent: 150 }, 'pairing-body-line', '100%', downloading, null],
      ['failed', { percent: 70, error_code: 'E_DOWNLOAD' }, 'pairing-error-line', null, failedCaption, { disabled: false, spinner: false }],
      ['retrying', { percent: 70, error_code: 'E_DOWNLOAD', busy: true }, 'pairing-error-line', null, failedCaption, { disabled: true, spinner: true }],
    ];
    const page = await openScreen(setupState(cases[0][1]));
    for (const [name, setup, body, fill, caption, retry] of cases) {
      await emit(page, 'worker://state', setupState(setup));
      await settle(page);
      const state = setupState(setup).setup;
      assert.deepEqual(await look(page), { title: state.headline, body, fill, caption, retry, headerDrags: false }, name);
      await saveScreenshot(page, `setup-${name}`);
    }
    await closePage(page);
  });

  it('asks for a retry, and a refused retry reaches the crash card', async () => {
    const page = await openScreen(setupState({ error_code: 'E_DOWNLOAD' }), { retry_setup: { error: 'E_INTERNAL' } });
    await page.click('.setup-retry');
    assert.deepEqual(await calls(page, 'retry_setup'), [{ command: 'retry_setup', args: {} }]);
    await until(page, () => document.querySelector('.crash-card') !== null);
    await closePage(page);
  });
});

describe('onboarding screen', () => {
  const look = (page) =>
    page.evaluate(() => ({
      placeholders: document.querySelectorAll('.queue-list .skeleton-row').length,
      rows: [...document.querySelectorAll('.checklist-row')].map((row) => [
        row.querySelector('.checklist-dot').className,
        row.querySelector('.checklist-dot').textContent,
        row.querySelector('.checklist-label').textContent,
        row.querySelector('.checklist-action-link')?.textContent.trim() ?? null,
      ]),
      continueDisabled: document.querySelector('.onboarding-continue').disabled,
      spinner: document.querySelector('.onboarding-continue .spinner') !== null,
    }));

  it('shows placeholders, then the checklist with its glyphs and actions, and continues once', async () => {
    const page = await openScreen(onboardingState(), { get_onboarding_checklist: { hold: true } });
    await until(page, () => window.__mock.callsOf('get_onboarding_checklist').length === 1);
    assert.deepEqual(await look(page), { placeholders: 5, rows: [], continueDisabled: true, spinner: false });
    await saveScreenshot(page, 'onboarding-loading');
    await settleCall(page, 'get_onboarding_checklist', { value: checklist });
    await settle(page);
    assert.deepEqual(await look(page), {
      placeholders: 0,
      rows: [
        ['checklist-dot checklist-dot-ok', '✓', 'Paired with your account', null],
        ['checklist-dot checklist-dot-warn', '!', 'Résumé', 'Open settings'],
        ['checklist-dot checklist-dot-fail', '✕', 'Chrome', null],
        ['checklist-dot checklist-dot-ok', '✓', 'Password store', null],
      ],
      continueDisabled: false,
      spinner: false,
    });
    await saveScreenshot(page, 'onboarding');
    await page.click('.checklist-action-link');
    assert.deepEqual((await calls(page, 'open_external')).map((c) => c.args), [{ url: 'https://sorvin.app/app/settings#worker' }]);

    // Pushes do not ask again; Continue is pressed once.
    await emit(page, 'worker://state', onboardingState());
    await page.click('.onboarding-continue');
    await page.locator('.onboarding-continue').dispatchEvent('click');
    await settle(page);
    assert.equal((await calls(page, 'get_onboarding_checklist')).length, 1);
    assert.equal((await calls(page, 'dismiss_onboarding')).length, 1);
    assert.deepEqual(await look(page).then((l) => [l.continueDisabled, l.spinner]), [true, true]);
    await closePage(page);
  });

  it('keeps Continue disabled while an item is being checked', async () => {
    const checking = [{ ...checklist[0], status: 'checking' }, checklist[1]];
    const page = await openScreen(onboardingState(), { get_onboarding_checklist: { value: checking } });
    await until(page, () => document.querySelectorAll('.checklist-row').length === 2);
    const state = await look(page);
    assert.deepEqual([state.rows[0][0], state.rows[0][1], state.continueDisabled], ['checklist-dot checklist-dot-checking', '', true]);
    await closePage(page);
  });
});
