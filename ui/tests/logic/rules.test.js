// The page's pure rules: tab rule, height report, routing, crash card texts, shared pieces.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pickedTabAfterPush, shownTab } from '../../src/logic/tabs.js';
import { heightToSend, measuredHeight, roomFromFit } from '../../src/logic/height.js';
import { Route, chooseRoute } from '../../src/logic/routing.js';
import {
  SendState,
  canSend,
  crashMarkerDetails,
  failureOf,
  frontendFailureDetails,
} from '../../src/logic/failure.js';
import { lockCodeLabel, progressFraction } from '../../src/logic/shared.js';
import { defaultState, crashMarker } from '../support/fixtures.js';

describe('tab rule', () => {
  it('follows a pick until a push carries the picked tab', () => {
    // Each step: a push's active_tab, and the picked and shown tab after it.
    let picked = 'skipped';
    const steps = [
      { push: 'queue', picked: 'skipped', shown: 'skipped' },
      { push: 'today', picked: 'skipped', shown: 'skipped' },
      { push: 'skipped', picked: null, shown: 'skipped' },
      { push: 'today', picked: null, shown: 'today' },
    ];
    for (const step of steps) {
      const state = defaultState({ active_tab: step.push });
      picked = pickedTabAfterPush(picked, state);
      assert.equal(picked, step.picked, `after a push of ${step.push}`);
      assert.equal(shownTab(picked, state), step.shown, `after a push of ${step.push}`);
    }
  });

  it('shows the worker tab, else the first', () => {
    assert.equal(shownTab(null, defaultState({ active_tab: 'needs_you' })), 'needs_you');
    assert.equal(shownTab(null, null), 'queue');
    assert.equal(shownTab('today', null), 'today');
    assert.equal(shownTab(null, defaultState({ active_tab: 'inbox' })), 'queue', 'a tab the page has no drawing for');
    assert.equal(pickedTabAfterPush(null, defaultState()), null);
  });
});

describe('height report', () => {
  it('sends only heights above 0 that moved more than a pixel', () => {
    const cases = [
      // [measured box height, last sent, expected]
      [0, 0, null],
      [0, 300, null],
      [Number.NaN, 0, null],
      [300, 300, null],
      [301, 300, null],
      [299, 300, null],
      [302, 300, 302],
      [298, 300, 298],
      [1, 0, null],
      [2, 0, 2],
    ];
    for (const [measured, last, expected] of cases) {
      assert.equal(heightToSend(measuredHeight(measured), last), expected, `${measured} after ${last}`);
    }
  });

  it('takes the room the worker names only as a whole positive number of pixels', () => {
    const cases = [
      [{ height: 584, maxHeight: 584 }, 584],
      [{ height: 300, maxHeight: 640 }, 640],
      [{ height: 300, maxHeight: 0 }, null],
      [{ height: 300, maxHeight: 300.5 }, null],
      [{ height: 300, maxHeight: '584' }, null],
      [{ height: 300 }, null],
      [null, null],
    ];
    for (const [fit, room] of cases) assert.equal(roomFromFit(fit), room, JSON.stringify(fit));
  });

  it('rounds the box height up to a whole pixel', () => {
    assert.equal(measuredHeight(300.01), 301);
    assert.equal(measuredHeight(300), 300);
    assert.equal(measuredHeight(Number.POSITIVE_INFINITY), 0);
  });
});

describe('routing', () => {
  const failure = { message: 'boom', stack: null };
  const cases = [
    ['a front-end failure wins over everything', { frontendError: failure, lastCrash: crashMarker, panelState: defaultState() }, Route.frontendError],
    ['a crash marker wins over the screens', { frontendError: null, lastCrash: crashMarker, panelState: defaultState({ screen: 'pairing' }) }, Route.crashMarker],
    ['a crash marker shows before any state', { frontendError: null, lastCrash: crashMarker, panelState: null }, Route.crashMarker],
    ['no state draws nothing', { frontendError: null, lastCrash: undefined, panelState: null }, Route.nothing],
    ['an unanswered crash question does not hold the screen', { frontendError: null, lastCrash: undefined, panelState: defaultState() }, Route.main],
    ['setup with its progress', { frontendError: null, lastCrash: null, panelState: defaultState({ screen: 'setup', setup: { headline: 'h', body: 'b', percent: 5, error_code: null, busy: true } }) }, Route.setup],
    ['setup without progress is the main panel', { frontendError: null, lastCrash: null, panelState: defaultState({ screen: 'setup', setup: null }) }, Route.main],
    ['pairing', { frontendError: null, lastCrash: null, panelState: defaultState({ screen: 'pairing' }) }, Route.pairing],
    ['onboarding', { frontendError: null, lastCrash: null, panelState: defaultState({ screen: 'onboarding' }) }, Route.onboarding],
    ['panel', { frontendError: null, lastCrash: null, panelState: defaultState() }, Route.main],
  ];
  for (const [name, input, expected] of cases) {
    it(name, () => assert.equal(chooseRoute(input), expected));
  }
});

describe('crash card texts', () => {
  it('joins message and stack with one empty line, leaving out what is absent', () => {
    assert.equal(frontendFailureDetails({ message: 'boom', stack: 'at a\nat b' }), 'boom\n\nat a\nat b');
    assert.equal(frontendFailureDetails({ message: 'boom', stack: null }), 'boom');
    assert.equal(frontendFailureDetails({ message: 'boom' }), 'boom');
    assert.equal(frontendFailureDetails({ message: '', stack: 'at a' }), 'at a');
  });

  it('writes the crash marker as JSON indented by two spaces', () => {
    assert.equal(crashMarkerDetails({ a: 1, b: { c: 'x' } }), '{\n  "a": 1,\n  "b": {\n    "c": "x"\n  }\n}');
  });

  it('turns any thrown value into a message, keeping only an Error stack', () => {
    const error = new Error('bad');
    assert.deepEqual(failureOf(error), { message: 'bad', stack: error.stack });
    const cyclic = {};
    cyclic.self = cyclic;
    const cases = [
      ['E_INTERNAL', 'E_INTERNAL'],
      [{ code: 7 }, '{"code":7}'],
      [42, '42'],
      [undefined, 'undefined'],
      [null, 'null'],
      [cyclic, '[object Object]'],
      [Object.create(null), '{}'],
    ];
    for (const [value, message] of cases) assert.deepEqual(failureOf(value), { message, stack: null });
  });

  it('sends only from idle or failed', () => {
    assert.deepEqual(
      Object.values(SendState).filter(canSend),
      [SendState.idle, SendState.failed],
    );
  });
});

describe('shared pieces', () => {
  it('clamps progress to 0..1 with anything but a number as 0', () => {
    const cases = [[0.5, 0.5], [-1, 0], [1.5, 1], [null, 0], [Number.NaN, 0], ['0.5', 0], [undefined, 0], [Infinity, 1]];
    for (const [value, expected] of cases) assert.equal(progressFraction(value), expected, String(value));
  });

  it('reads a lock code with its hyphens as spaces', () => {
    assert.equal(lockCodeLabel('K7P-2QX-9'), 'Lock code K7P 2QX 9');
  });
});
