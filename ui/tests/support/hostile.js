// The walk of every screen with one hostile text in every place the worker, a job site or the engine fills:
// each place must show the literal text, and nothing of it may run or become an element.
import assert from 'node:assert/strict';
import { calls, emit, settle, until } from './page.js';
import {
  fillingState,
  needsYouRow,
  noticeView,
  onboardingState,
  pairingState,
  resumeEntry,
  setupState,
  updateOffer,
} from './fixtures.js';

// Each sets window.__pwned if any part of it ever runs.
export const MARKUP =
  '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>' +
  '<svg onload="window.__pwned=3"></svg><a href="javascript:window.__pwned=4">open</a>' +
  '"><iframe srcdoc="<script>parent.__pwned=5</script>"></iframe>';
export const PAYLOADS = [
  ['markup', MARKUP],
  ['right-to-left override', `\u202Eexe.txt\u202C ${MARKUP} \u2067<b onmouseover="window.__pwned=6">b</b>\u2069`],
  ['100 KB', `${MARKUP}${'W'.repeat(100 * 1024)} <i onclick="window.__pwned=7">i</i>`],
];

// The hostile texts in every place of the state that the worker fills from outside.
function hostileStates(p) {
  const row = (overrides) => needsYouRow({ kind_chip: p, parked_ago: p, question_text: p, ...overrides });
  const rows = [
    row({ pick_id: 'a', role: p, company: p, reason_text: p, question_text: p, kind_chip: p, parked_ago: p, answer_layout: 'text' }),
    row({
      pick_id: 'b', role: p, company: p, reason_text: p, question_text: p, answer_layout: 'chips', kind: 'choice',
      options: [{ value: p, label: p }, { value: 'two', label: p }],
    }),
    row({
      pick_id: 'c', role: p, company: p, reason_text: p, question_text: p, answer_layout: 'select', kind: 'choice',
      options: [{ value: p, label: p }],
    }),
    row({ pick_id: 'd', role: p, company: p, reason_text: p, question_text: p, answer_layout: 'multi', kind: 'multi', options: [{ value: p, label: p }] }),
    row({
      pick_id: 'e', role: p, company: p, reason_text: p, handed_off: true, show_it: true, original_reason_text: p,
      answer_layout: 'none', question_text: null, kind_chip: null, kind: 'other', question_id: null, portal_host: p,
    }),
    row({ pick_id: 'f', role: p, company: p, reason_text: p, account_wall: true, portal_host: p, answer_layout: 'none', question_id: null }),
  ];
  const panel = fillingState({
    headline: p,
    subhead: p,
    current: { title: p, status_line: p, progress: 0.5, note: p, handoff: false },
    held: { line: p, urgent: true, awaiting_code: false },
    update: updateOffer({ version: p, notes: p }),
    resume_breaker_message: p,
    queue: [{ pick_id: 'q1', letter: p, title: p, meta: p, trailing: p, trailing_tone: 'warning' }],
    today: [{ id: 't1', time: p, text: p, mark: 'receipt' }],
    skipped: [{ id: 's1', time: p, text: p, mark: 'skipped' }],
    needs_you: { rows, count: rows.length, offline: false, loading: false },
    resume_kit: [resumeEntry({ name: p }), resumeEntry({ id: 'r2', name: p, on_this_device: false, sync_state: 'no_bytes' })],
    resume_kit_banner: { title: p, body: p },
    resume_kit_error: p,
    google_signin_nudge: { title: p, body: p },
    notices_unread: 1,
  });
  const setup = setupState({ error_code: 'E_DOWNLOAD' });
  return {
    pairing: pairingState({ update: updateOffer({ version: p, notes: p }) }),
    setup: { ...setup, headline: p, setup: { ...setup.setup, headline: p, body: p } },
    onboarding: onboardingState(),
    panel,
  };
}

// Anything the page made of a payload: an element of a kind the page never draws itself, an event-handler
// attribute, a link, or the flag a payload sets.
const injected = (page) =>
  page.evaluate(() => {
    const found = [];
    if (window.__pwned !== undefined) found.push(`ran: ${window.__pwned}`);
    for (const element of document.querySelectorAll('img:not(.pimlo-still), script, iframe, object, embed, a, b, i, svg[onload]')) {
      if (element.tagName === 'SCRIPT' && element.closest('head')) continue;
      found.push(`<${element.tagName.toLowerCase()}>`);
    }
    for (const element of document.querySelectorAll('*')) {
      for (const name of element.getAttributeNames()) {
        if (name.startsWith('on') || element.getAttribute(name).trim().toLowerCase().startsWith('javascript:')) {
          found.push(`${element.tagName.toLowerCase()}[${name}]`);
        }
      }
    }
    return found;
  });

// The texts of `selectors` that do not hold the payload as text, and the panel's width.
const notShown = (page, selectors, payload) =>
  page.evaluate(
    ([list, p]) =>
      list.filter((selector) => {
        const elements = [...document.querySelectorAll(selector)];
        return elements.length === 0 || !elements.every((e) => e.textContent.includes(p));
      }),
    [selectors, payload],
  );
const shellWidth = (page) => page.evaluate(() => document.querySelector('.panel-shell').getBoundingClientRect().width);

// Checks one screen: nothing injected, every listed place shows the payload, the panel keeps its width.
async function expectText(page, screen, selectors, payload) {
  await settle(page);
  assert.deepEqual(await injected(page), [], `${screen}: injected`);
  assert.deepEqual(await notShown(page, selectors, payload), [], `${screen}: not shown as text`);
  assert.equal(await shellWidth(page), 360, `${screen}: width`);
}

const push = async (page, state) => {
  await emit(page, 'worker://state', state);
  await settle(page);
};

// Opens the page with `p` in every outside text and walks it through every screen, checking each.
// `actionTimeout` bounds each press and wait on a page that lays out megabytes of text.
export async function walkEveryScreen(openPanel, p, { actionTimeout } = {}) {
  const states = hostileStates(p);
  const notices = [
    noticeView({ id: '00000000-0000-4000-8000-000000000001', kind: 'sidecar_crash', severity: 'needs_you', title: p, detail: p, ago: p }),
    noticeView({ id: '00000000-0000-4000-8000-000000000002', kind: 'lockbox_failed', title: p, detail: p, ago: p, portal_host: p }),
  ];
  const checklistItem = { label: p, status: 'warn', detail: p, action_label: p, action_url: 'javascript:window.__pwned=8' };
  const page = await openPanel({
    script: {
      get_last_crash: { value: { message: p, location: p, time: p, version: p } },
      get_state: { value: states.pairing },
      get_onboarding_checklist: { value: [checklistItem] },
      lock_code: { value: { code: p } },
      portal_list: { value: [{ host: p, username: p, status: 'failed', reason: p, updated_at: p, source: p }] },
      portal_reveal: { value: { password: p } },
      notices_list: { value: notices },
    },
  });
  if (actionTimeout !== undefined) page.setDefaultTimeout(actionTimeout);

  // The worker's crash marker from its last run.
  await until(page, () => document.querySelector('.crash-card') !== null);
  await expectText(page, 'crash card', [], p);
  await page.click('.crash-dismiss');

  await until(page, () => document.querySelector('.panel-shell')?.dataset.screen === 'pairing');
  await expectText(page, 'pairing', ['.update-card-title', '.update-card-body'], p);

  await push(page, states.setup);
  await expectText(page, 'setup', ['.header-title', '.pairing-error-line'], p);

  await push(page, states.onboarding);
  await until(page, () => document.querySelector('.checklist-label') !== null);
  await expectText(page, 'onboarding', ['.checklist-label', '.checklist-detail'], p);
  await expectText(page, 'onboarding action', ['.checklist-action-link'], p);
  await page.click('.checklist-action-link');
  await settle(page);
  assert.deepEqual((await calls(page, 'open_external')).map((c) => c.args.url), ['javascript:window.__pwned=8']);
  assert.deepEqual(await injected(page), [], 'the link is handed to the worker, never opened by the page');

  await push(page, states.panel);
  await until(page, () => document.querySelector('.panel-shell')?.dataset.screen === 'panel');
  await expectText(
    page,
    'main panel',
    ['.header-title', '.header-subhead', '.update-card-title', '.update-card-body', '.needs-resume-line', '.held-card-line', '.current-job-title', '.current-job-status'],
    p,
  );
  await page.click('.current-job-button');
  await settle(page);

  const tabs = [
    ['needs_you', ['.ny-role', '.ny-company', '.ny-reason', '.ny-original-reason', '.ny-question-text', '.ny-kind-chip', '.ny-parked-ago', '.ny-answer-row .ny-open-button', '.ny-answer-select option:not([disabled])', '.ny-answer-checkbox-label']],
    ['queue', ['.row-title', '.row-meta', '.avatar']],
    ['today', ['.log-time', '.log-text']],
    ['skipped', ['.log-time', '.log-text']],
  ];
  for (const [tab, selectors] of tabs) {
    await page.click(`.tab[data-tab="${tab}"]`);
    await settle(page);
    const present = await page.evaluate((list) => list.filter((s) => document.querySelector(s) !== null), selectors);
    await expectText(page, `${tab} tab`, present, p);
  }
  await expectText(
    page,
    'settings',
    ['.resume-kit-name', '.resume-kit-banner-title', '.resume-kit-banner-body', '.resume-kit-error', '.google-signin-nudge-title', '.google-signin-nudge-body', '.lock-code'],
    p,
  );

  // The password list: its row, then a revealed password.
  // Tall hostile cards may push the settings out of sight: the presses go to the elements themselves.
  const press = (selector) => page.locator(selector).first().dispatchEvent('click');
  await press('.settings-portals-row');
  await until(page, () => document.querySelector('.portal-row') !== null);
  await expectText(page, 'password list', ['.portal-host', '.portal-user'], p);
  await press('.portal-menu-trigger');
  await settle(page);
  await press('[role="menuitem"]:has-text("Show password")');
  await until(page, () => document.querySelector('.portal-reveal-text') !== null);
  await expectText(page, 'revealed password', ['.portal-reveal-text'], p);
  // A password that arrives from the phone while the list is open: its notice's texts in the toast.
  await page.evaluate(
    (list) => window.__mock.answer('notices_list', { value: list }),
    [noticeView({ id: '00000000-0000-4000-8000-000000000003', kind: 'lockbox_saved', title: p, detail: p })],
  );
  await push(page, { ...states.panel, notices_unread: 2 });
  await until(page, () => document.querySelector('.portal-toast') !== null);
  await expectText(page, 'toast', ['.portal-toast-title', '.portal-toast-detail'], p);
  await page.evaluate((list) => window.__mock.answer('notices_list', { value: list }), notices);
  await press('.sheet-back');

  // The notices, then a notice's "Add password" with a hostile host.
  await page.click('.bell-button');
  await until(page, () => document.querySelector('.notice-title') !== null);
  await expectText(page, 'notices', ['.notice-title', '.notice-detail', '.notice-ago'], p);
  await page.locator('.notice-send-button', { hasText: 'Add password' }).dispatchEvent('click');
  await settle(page);
  assert.equal(await page.evaluate(() => document.querySelector('input#portal-host')?.value), p);
  await expectText(page, 'add-password form', [], p);

  assert.deepEqual(page.problems, []);
  await page.context().close();
}
