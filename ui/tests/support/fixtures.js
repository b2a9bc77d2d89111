// Panel states for the page tests, written to the worker's record. Every fixture passes the shape checker
// (tests/logic/contract.test.js), so the page is never tested against a state the worker cannot send.

// A freshly paired computer with nothing going on.
export function defaultState(overrides = {}) {
  return {
    screen: 'panel',
    connection: 'online',
    run_state: 'idle',
    paused: false,
    headline: 'Looking for jobs',
    subhead: null,
    current: null,
    held: null,
    queue: [],
    today: [],
    skipped: [],
    counts: { queued: 0, today: 0, per_hour: 0 },
    settings: { keep_awake: true, pace_per_hour: 12, auto_mode: true },
    pairing: { submitting: false, error_code: null },
    error_code: null,
    loading: false,
    resume_kit: [],
    resume_kit_busy: false,
    resume_kit_error: null,
    resume_kit_banner: null,
    resume_breaker_message: null,
    setup: null,
    needs_you: { rows: [], count: 0, offline: false, loading: false },
    active_tab: 'queue',
    google_signin_nudge: null,
    update: null,
    notices_unread: 0,
    ...overrides,
  };
}

// Every nested record present at least once.
export function busyState() {
  return defaultState({
    run_state: 'filling',
    subhead: '3 in the queue',
    current: { title: 'Data analyst at Northwind', status_line: 'Filling the form', progress: 0.4, note: null, handoff: false },
    held: { line: 'Holding a form for you · 12:30', urgent: false, awaiting_code: false },
    queue: [
      { pick_id: 'p1', letter: 'N', title: 'Data analyst', meta: 'Northwind', trailing: 'Held', trailing_tone: 'warning' },
      { pick_id: 'p2', letter: 'C', title: 'Engineer', meta: 'Contoso', trailing: '', trailing_tone: 'none' },
    ],
    today: [{ id: 'l1', time: '09:12', text: 'Applied to Fabrikam', mark: 'receipt' }],
    skipped: [{ id: 'l2', time: '09:30', text: 'Skipped Tailspin', mark: 'skipped' }],
    counts: { queued: 2, today: 1, per_hour: 4 },
    resume_kit: [
      { id: 'r1', name: 'Resume.pdf', version: 3, sha256: 'ab'.repeat(32), format: 'pdf', on_this_device: true, sync_state: 'local' },
    ],
    resume_kit_banner: { title: 'A resume is missing', body: 'Add it on this computer.' },
    needs_you: {
      rows: [
        {
          pick_id: 'p3', role: 'Designer', company: 'Litware', reason_text: 'A question needs you',
          question_text: 'Years of experience?', parked_ago: '5 min ago', handed_off: false,
          original_reason_text: null, kind_chip: 'Question', needs_resume: false, account_wall: false,
          portal_host: null, answer_layout: 'chips',
          options: [{ value: '1', label: 'One' }, { value: '2', label: 'Two' }],
          show_it: false, kind: 'question', question_id: 'q1',
        },
      ],
      count: 1,
      offline: false,
      loading: false,
    },
    active_tab: 'needs_you',
    google_signin_nudge: { title: 'Sign in with Google', body: 'Some sites need it.' },
    update: { version: '0.2.0', notes: 'Fixes', downloading: false, ready: true, error_code: null, busy: false },
    notices_unread: 3,
  });
}

export const crashMarker = {
  message: 'worker thread failed',
  location: 'src/worker/job_loop.cpp:120',
  time: '2026-01-05T09:58:00Z',
  version: '0.1.39',
};

// The first-run screens.
export function pairingState({ submitting = false, error_code = null, update = null } = {}) {
  return defaultState({
    screen: 'pairing',
    headline: 'Pair this computer',
    pairing: { submitting, error_code },
    update,
  });
}

export function setupState({ percent = 40, error_code = null, busy = false } = {}) {
  return defaultState({
    screen: 'setup',
    headline: 'Getting ready',
    setup: {
      headline: error_code === null ? 'Getting the browser ready' : 'The browser download stopped',
      body: error_code === null ? 'Sorvin fills applications in a private browser of its own.' : 'The download did not finish.',
      percent,
      error_code,
      busy,
    },
  });
}

export const onboardingState = () => defaultState({ screen: 'onboarding' });

export const checklist = [
  { label: 'Paired with your account', status: 'ok', detail: 'This computer is linked.', action_label: null, action_url: null },
  { label: 'Résumé', status: 'warn', detail: 'None on this computer yet.', action_label: 'Open settings', action_url: 'https://sorvin.app/app/settings#worker' },
  { label: 'Chrome', status: 'fail', detail: 'Not installed.', action_label: 'Get Chrome', action_url: null },
  { label: 'Password store', status: 'ok', detail: 'Ready.', action_label: '', action_url: 'https://sorvin.app/' },
];

export const updateOffer = (overrides = {}) => ({
  version: '0.2.0',
  notes: 'Faster fills on long forms.',
  downloading: false,
  ready: false,
  error_code: null,
  busy: false,
  ...overrides,
});

// The main panel with a job being filled now.
export function fillingState(overrides = {}) {
  return defaultState({
    run_state: 'filling',
    headline: 'Worker is on',
    subhead: '2 waiting for you',
    current: {
      title: 'Applying to Northwind',
      status_line: 'Data analyst\nStep 2 of 4',
      progress: 0.45,
      note: 'Filling it in on your computer. Wait until it stops.',
      handoff: false,
    },
    counts: { queued: 3, today: 5, per_hour: 4 },
    ...overrides,
  });
}

// One needs-you row, a question in `answer_layout` unless overridden.
export function needsYouRow(overrides = {}) {
  return {
    pick_id: 'p1', role: 'Data analyst', company: 'Northwind', reason_text: 'A question only you can answer',
    question_text: 'How many years of SQL?', parked_ago: '5 min ago', handed_off: false,
    original_reason_text: null, kind_chip: 'Question', needs_resume: false, account_wall: false,
    portal_host: null, answer_layout: 'text', options: [], show_it: false, kind: 'text', question_id: 'q1',
    ...overrides,
  };
}

const threeOptions = [
  { value: 'red', label: 'Red' },
  { value: 'green', label: 'Green' },
  { value: 'blue', label: 'Blue' },
];

// Answer choices longer than a row: a sentence, 200 characters of one word, and right-to-left text.
export const longChoices = [
  { value: 'veteran', label: 'I identify as one or more of the classifications of protected veterans listed above' },
  { value: 'long', label: `${'Long'.repeat(50)}` },
  { value: 'rtl', label: 'אני מזדהה כאחד או יותר מהסיווגים של ותיקים מוגנים המפורטים לעיל' },
  { value: 'no', label: 'No' },
];

// One row per answer layout, each its own pick.
export const rowPerLayout = () => [
  needsYouRow({ pick_id: 'p-yes', answer_layout: 'yes_no', kind: 'yes_no' }),
  needsYouRow({ pick_id: 'p-chips', answer_layout: 'chips', options: threeOptions, kind: 'choice' }),
  needsYouRow({ pick_id: 'p-select', answer_layout: 'select', options: threeOptions, kind: 'choice' }),
  needsYouRow({ pick_id: 'p-multi', answer_layout: 'multi', options: threeOptions, kind: 'multi' }),
  needsYouRow({ pick_id: 'p-text', answer_layout: 'text', kind: 'number' }),
  needsYouRow({ pick_id: 'p-date', answer_layout: 'date', kind: 'date' }),
  needsYouRow({ pick_id: 'p-none', answer_layout: 'none', question_text: null, kind_chip: null, kind: 'other', question_id: null }),
];

export function needsYouState(rows, overrides = {}) {
  return defaultState({
    active_tab: 'needs_you',
    needs_you: { rows, count: rows.length, offline: false, loading: false },
    ...overrides,
  });
}

export const resumeEntry = (overrides = {}) => ({
  id: 'r1', name: 'Resume 2026.pdf', version: 3, sha256: 'ab'.repeat(32), format: 'pdf',
  on_this_device: true, sync_state: 'local', ...overrides,
});

// The blocks below the tabs: a kit of two (one only on the other computer), its banner, the sign-in nudge.
export function settingsState(overrides = {}) {
  return defaultState({
    resume_kit: [
      resumeEntry(),
      resumeEntry({ id: 'r2', name: 'Cover.docx', format: 'docx', version: 1, on_this_device: false, sync_state: 'no_bytes' }),
    ],
    resume_kit_banner: { title: 'One resume is elsewhere', body: 'Add it here once.' },
    resume_kit_error: 'Couldn\'t add the resume. Try again.',
    google_signin_nudge: { title: 'Sign into Google once', body: 'Job sites then treat you like a regular person.' },
    ...overrides,
  });
}

// Every fixture the page tests draw, by name: the shape checker passes each one.
export const allFixtures = () => ({
  default: defaultState(),
  busy: busyState(),
  pairing: pairingState(),
  pairingFailed: pairingState({ error_code: 'E_PAIRING_INVALID', update: updateOffer() }),
  pairingSubmitting: pairingState({ submitting: true }),
  setup: setupState(),
  setupFailed: setupState({ percent: null, error_code: 'E_DOWNLOAD', busy: true }),
  onboarding: onboardingState(),
  filling: fillingState(),
  offline: fillingState({ connection: 'offline', headline: 'Offline' }),
  needsYou: needsYouState(rowPerLayout()),
  needsYouOffline: needsYouState([needsYouRow()], { needs_you: { rows: [needsYouRow()], count: 1, offline: true, loading: false } }),
  handedOff: needsYouState([needsYouRow({ handed_off: true, show_it: true, original_reason_text: 'Asked about SQL' })]),
  settings: settingsState(),
  settingsBusy: settingsState({ resume_kit_busy: true, settings: { keep_awake: false, pace_per_hour: 9, auto_mode: true } }),
  held: fillingState({ held: { line: 'Northwind · 04:12 left', urgent: true, awaiting_code: false } }),
});

// One row of the worker's notices list (its NoticeView), an unread info notice unless overridden.
export function noticeView(overrides = {}) {
  return {
    id: '00000000-0000-4000-8000-000000000001',
    kind: 'offline',
    severity: 'info',
    title: 'Back online',
    detail: null,
    ago: '5m ago',
    read: false,
    link: null,
    resolved: false,
    portal_host: null,
    ...overrides,
  };
}
