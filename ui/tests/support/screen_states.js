// Every screen state the page draws, as one list both engines walk: chromium in the page tests, and WebKitGTK
// (the window's engine) in the shell's hit-and-fit check, which reads this list as JSON
// (dump_screen_states.mjs). Each state names the pushed panel state, the replies of the commands the screen
// asks for, and the presses (selectors, in order) that open what only a press opens. The lists are long enough
// to scroll, the texts long enough to test the fit.
//
// A state may also name `start` (the page's first screen: its answers are there when the page loads, for the
// crash marker it asks for once), `shows` (the shell drawn when it is not the state's screen: "crash" for a
// crash card), `session` (the page's session storage while it shows) and `leave` (the presses that close a
// screen the next state cannot replace).
import {
  busyState,
  checklist,
  crashMarker,
  longChoices,
  defaultState,
  fillingState,
  needsYouRow,
  needsYouState,
  noticeView,
  pairingState,
  resumeEntry,
  rowPerLayout,
  settingsState,
  setupState,
  updateOffer,
} from './fixtures.js';

export const LONG_WORD = `Supercalifragilistic${'x'.repeat(60)}`;
const LONG_HOST = 'very-long-company-name-with-many-words-in-it-for-careers.wd1.example';
const LONG_QUESTION = 'Please tell us whether you identify as one or more of the classifications of protected veterans';

export const portalRow = (host, overrides = {}) => ({
  host, username: 'me@example.com', status: 'ok', reason: null, updated_at: '2026-01-05T09:00:00Z', source: 'panel',
  ...overrides,
});

const portalRows = [
  portalRow('acme-corp.wd1.example'),
  portalRow('northwind.wd5.example', { status: 'failed', reason: 'wrong_password' }),
  portalRow('contoso.wd3.example', { status: 'failed', reason: 'locked' }),
  portalRow('fabrikam.wd1.example', { status: 'signing_in' }),
  portalRow('litware.wd5.example', { status: 'never', source: 'phone' }),
  portalRow(LONG_HOST, { username: `${LONG_WORD}@example.com` }),
];

const queueRows = Array.from({ length: 12 }, (_, i) => ({
  pick_id: `q${i}`, letter: String.fromCharCode(65 + i), title: `Data analyst ${i}`, meta: 'Northwind · Remote',
  trailing: i % 3 === 0 ? 'Held' : 'Next', trailing_tone: i % 3 === 0 ? 'warning' : 'steel',
}));
const logRows = (prefix, mark) =>
  Array.from({ length: 10 }, (_, i) => ({ id: `${prefix}${i}`, time: `09:${10 + i}`, text: `Applied to company ${i}`, mark }));

const notices = Array.from({ length: 8 }, (_, i) =>
  noticeView({
    id: `00000000-0000-4000-8000-00000000000${i}`,
    kind: ['offline', 'lockbox_failed', 'sidecar_crash', 'pairing_lost'][i % 4],
    severity: i % 2 ? 'warning' : 'info',
    title: `Notice ${i}`,
    detail: i === 1 ? LONG_WORD : 'Something happened that you may want to know about.',
    read: i > 3,
  }),
);

const lockCode = { code: 'K7PQ-2QX9-M4TW' };
const tallPanel = (overrides = {}) =>
  settingsState({
    queue: queueRows,
    today: logRows('t', 'receipt'),
    skipped: logRows('s', 'skipped'),
    counts: { queued: 12, today: 10, per_hour: 4 },
    ...overrides,
  });

// The states, in the order the check walks them; `answers` are the replies by command, `steps` the presses,
// `commands` the controls whose real press must send a command.
export function screenStates() {
  const withPasswords = { lock_code: lockCode, portal_list: portalRows, notices_list: [] };
  return [
    {
      name: 'crash-marker',
      start: true,
      shows: 'crash',
      state: tallPanel(),
      answers: { ...withPasswords, get_last_crash: crashMarker },
      leave: ['.crash-dismiss'],
    },
    { name: 'pairing', state: pairingState(), answers: { lock_code: lockCode } },
    {
      name: 'pairing-failed-with-update',
      state: pairingState({ error_code: 'E_PAIRING_INVALID', update: updateOffer() }),
      answers: { lock_code: lockCode },
    },
    { name: 'pairing-submitting', state: pairingState({ submitting: true }), answers: { lock_code: null } },
    { name: 'setup', state: setupState() },
    { name: 'setup-failed', state: setupState({ percent: null, error_code: 'E_DOWNLOAD' }) },
    { name: 'onboarding', state: defaultState({ screen: 'onboarding' }), answers: { get_onboarding_checklist: checklist } },
    { name: 'collapsed', state: fillingState(), answers: withPasswords },
    { name: 'paired-card', state: tallPanel(), answers: withPasswords, session: { 'sorvin.justPaired': '1' } },
    { name: 'update-and-nudge', state: tallPanel({ update: updateOffer(), held: { line: 'Northwind · 04:12 left', urgent: false, awaiting_code: false } }), answers: withPasswords },
    // A state the page cannot read (a headline that is no text) shows the crash card of a front-end failure.
    { name: 'crash-frontend', shows: 'crash', state: tallPanel({ headline: 42 }), answers: withPasswords, leave: ['.crash-dismiss'] },
    { name: 'paused', state: fillingState({ paused: true, run_state: 'paused', headline: 'Worker is paused', subhead: null, current: null }), answers: withPasswords },
    {
      name: 'queue',
      state: tallPanel({ active_tab: 'queue' }),
      answers: withPasswords,
      // Pressed for real at the end of the walk (just inside the right edge): each sends its command.
      commands: [
        ['.toggle-input', 'set_keep_awake'],
        ['.resume-kit-add-button', 'add_resume_via_dialog'],
        ['.pause-pill', 'set_paused'],
        ['.tab[data-tab="needs_you"]', 'set_tab'],
      ],
    },
    { name: 'queue-empty', state: defaultState(), answers: withPasswords },
    { name: 'journey', state: tallPanel({ active_tab: 'today' }), answers: withPasswords },
    { name: 'skipped', state: tallPanel({ active_tab: 'skipped' }), answers: withPasswords },
    { name: 'needs-you', state: needsYouState(rowPerLayout(), { resume_kit: [resumeEntry()] }), answers: withPasswords },
    {
      name: 'needs-you-long-choices',
      state: needsYouState([
        needsYouRow({ pick_id: 'c', answer_layout: 'chips', kind: 'choice', options: longChoices }),
        needsYouRow({ pick_id: 'y', answer_layout: 'yes_no', kind: 'yes_no', question_text: LONG_QUESTION }),
      ]),
      answers: withPasswords,
    },
    {
      name: 'needs-you-actions',
      state: needsYouState([
        needsYouRow({ pick_id: 'w', account_wall: true, portal_host: 'acme.wd1.example', answer_layout: 'none', question_text: null }),
        needsYouRow({ pick_id: 'r', needs_resume: true, answer_layout: 'none', question_text: null, reason_text: LONG_WORD }),
        needsYouRow({ pick_id: 'h', handed_off: true, show_it: true, original_reason_text: 'Asked about SQL' }),
        needsYouRow({ pick_id: 'o', answer_layout: 'none', question_text: null }),
      ]),
      answers: withPasswords,
    },
    { name: 'busy', state: busyState(), answers: withPasswords },
    {
      name: 'offline-held-resume-breaker',
      state: tallPanel({
        connection: 'offline', headline: 'Offline', held: { line: `Northwind · ${LONG_WORD}`, urgent: true, awaiting_code: false },
        resume_breaker_message: 'Add a resume to keep applying.', update: updateOffer({ error_code: 'E_UPDATE' }),
      }),
      answers: withPasswords,
    },
    { name: 'settings-busy', state: tallPanel({ resume_kit_busy: true, settings: { keep_awake: false, pace_per_hour: 20, auto_mode: true } }), answers: withPasswords },
    { name: 'settings-slow', state: tallPanel({ settings: { keep_awake: true, pace_per_hour: 6, auto_mode: true } }), answers: withPasswords },
    { name: 'notices', state: tallPanel({ notices_unread: 4 }), answers: { ...withPasswords, notices_list: notices }, steps: ['.bell-button'] },
    {
      name: 'notice-menu-last',
      state: tallPanel({ notices_unread: 4 }),
      answers: { ...withPasswords, notices_list: notices },
      steps: ['.bell-button', '.notice-row:last-child .notice-menu-trigger'],
    },
    { name: 'notices-empty', state: defaultState(), answers: withPasswords, steps: ['.bell-button'] },
    { name: 'passwords', state: tallPanel(), answers: withPasswords, steps: ['.settings-portals-row'] },
    {
      name: 'password-menu-last',
      state: tallPanel(),
      answers: withPasswords,
      steps: ['.settings-portals-row', '.portal-row:last-child .portal-menu-trigger'],
    },
    {
      name: 'password-revealed',
      state: tallPanel(),
      answers: { ...withPasswords, portal_reveal: { password: LONG_WORD } },
      steps: ['.settings-portals-row', '.portal-row:first-child .portal-menu-trigger', '.portal-row:first-child [role="menuitem"]'],
    },
    {
      name: 'password-confirm-remove',
      state: tallPanel(),
      answers: withPasswords,
      steps: ['.settings-portals-row', '.portal-row:first-child .portal-menu-trigger', '.portal-row:first-child [role="menuitem"]:last-child'],
    },
    { name: 'passwords-empty', state: tallPanel(), answers: { ...withPasswords, portal_list: [] }, steps: ['.settings-portals-row'] },
    { name: 'password-form-add', state: tallPanel(), answers: withPasswords, steps: ['.settings-portals-row', '.sheet-head-action'] },
    {
      name: 'password-form-update',
      state: tallPanel(),
      answers: withPasswords,
      steps: ['.settings-portals-row', '.portal-row[data-status="failed"] .ny-open-button'],
    },
    { name: 'unpair', state: tallPanel(), answers: withPasswords, steps: ['.settings-unpair-row', '.unpair-check'] },
  ];
}
