// The shape of the panel state the worker sends: every key present, in the worker's order, of its kind, and
// enumerations from their lists. The page's test fixtures and the worker's own output
// (tools/check_panel_state.mjs) are held to all of it. The page itself refuses only what it cannot draw
// (`readPanelState`): a later worker may add members, order them otherwise, leave out a member that may be
// null (read as null), or send a value of an enumeration the page has a fallback for (a resume format, a sync
// state, a log mark, a screen, a run state, a connection, a trailing tone, a tab, a needs-you row's answer
// layout: a typed answer), and the page still draws it.

const U32_MAX = 4294967295;

const kind = {
  string: (v) => typeof v === 'string',
  boolean: (v) => typeof v === 'boolean',
  u32: (v) => Number.isInteger(v) && v >= 0 && v <= U32_MAX,
  i64: (v) => Number.isInteger(v),
  number: (v) => typeof v === 'number' && Number.isFinite(v),
};

const str = { name: 'a string', test: kind.string };
const bool = { name: 'a boolean', test: kind.boolean };
const u32 = { name: 'an unsigned 32-bit number', test: kind.u32 };
const i64 = { name: 'a whole number', test: kind.i64 };
const num = { name: 'a finite number', test: kind.number };
const oneOf = (...values) => ({ name: `one of ${values.map((v) => JSON.stringify(v)).join(', ')}`, values });
// An enumeration the page draws any other text of too.
const openOneOf = (...values) => ({ ...oneOf(...values), open: true });
const orNull = (type) => ({ ...type, nullable: true });
// A member the page draws nothing for when it is left out (the bell's count: no badge), as for a null.
const readAsNullWhenMissing = (type) => ({ ...type, missingIsNull: true });
const arrayOf = (item) => ({ name: 'an array', item });
const record = (fields) => ({ name: 'an object', fields, keys: fields.map(([key]) => key) });

export const Enums = Object.freeze({
  PanelScreen: ['pairing', 'panel', 'setup', 'onboarding'],
  PanelConnection: ['online', 'offline'],
  RunState: ['idle', 'filling', 'paused', 'error'],
  TrailingTone: ['steel', 'warning', 'none'],
  LogMark: ['receipt', 'skipped', 'asked', 'code'],
  PanelTab: ['queue', 'today', 'skipped', 'needs_you'],
  AnswerLayout: ['none', 'text', 'date', 'select', 'multi', 'chips', 'yes_no'],
  ResumeFormat: ['pdf', 'docx', 'txt'],
  SyncState: ['local', 'no_bytes', 'pending'],
});

const banner = record([
  ['title', str],
  ['body', str],
]);

const needsYouRow = record([
  ['pick_id', str],
  ['role', str],
  ['company', str],
  ['reason_text', str],
  ['question_text', orNull(str)],
  ['parked_ago', str],
  ['handed_off', bool],
  ['original_reason_text', orNull(str)],
  ['kind_chip', orNull(str)],
  ['needs_resume', bool],
  ['account_wall', bool],
  ['portal_host', orNull(str)],
  ['answer_layout', openOneOf(...Enums.AnswerLayout)],
  [
    'options',
    arrayOf(
      record([
        ['value', str],
        ['label', str],
      ]),
    ),
  ],
  ['show_it', bool],
  ['kind', orNull(str)],
  ['question_id', orNull(str)],
]);

const logRow = record([
  ['id', str],
  ['time', str],
  ['text', str],
  ['mark', openOneOf(...Enums.LogMark)],
]);

export const PanelStateShape = record([
  ['screen', openOneOf(...Enums.PanelScreen)],
  ['connection', openOneOf(...Enums.PanelConnection)],
  ['run_state', openOneOf(...Enums.RunState)],
  ['paused', bool],
  ['headline', str],
  ['subhead', orNull(str)],
  [
    'current',
    orNull(
      record([
        ['title', str],
        ['status_line', str],
        ['progress', orNull(num)],
        ['note', orNull(str)],
        ['handoff', bool],
      ]),
    ),
  ],
  [
    'held',
    orNull(
      record([
        ['line', str],
        ['urgent', bool],
        ['awaiting_code', bool],
      ]),
    ),
  ],
  [
    'queue',
    arrayOf(
      record([
        ['pick_id', str],
        ['letter', str],
        ['title', str],
        ['meta', str],
        ['trailing', str],
        ['trailing_tone', openOneOf(...Enums.TrailingTone)],
      ]),
    ),
  ],
  ['today', arrayOf(logRow)],
  ['skipped', arrayOf(logRow)],
  [
    'counts',
    record([
      ['queued', u32],
      ['today', u32],
      ['per_hour', u32],
    ]),
  ],
  [
    'settings',
    record([
      ['keep_awake', bool],
      ['pace_per_hour', u32],
      ['auto_mode', bool],
    ]),
  ],
  [
    'pairing',
    record([
      ['submitting', bool],
      ['error_code', orNull(str)],
    ]),
  ],
  ['error_code', orNull(str)],
  ['loading', bool],
  [
    'resume_kit',
    arrayOf(
      record([
        ['id', str],
        ['name', str],
        ['version', i64],
        ['sha256', str],
        ['format', openOneOf(...Enums.ResumeFormat)],
        ['on_this_device', bool],
        ['sync_state', openOneOf(...Enums.SyncState)],
      ]),
    ),
  ],
  ['resume_kit_busy', bool],
  ['resume_kit_error', orNull(str)],
  ['resume_kit_banner', orNull(banner)],
  ['resume_breaker_message', orNull(str)],
  [
    'setup',
    orNull(
      record([
        ['headline', str],
        ['body', str],
        ['percent', orNull(u32)],
        ['error_code', orNull(str)],
        ['busy', bool],
      ]),
    ),
  ],
  [
    'needs_you',
    record([
      ['rows', arrayOf(needsYouRow)],
      ['count', u32],
      ['offline', bool],
      ['loading', bool],
    ]),
  ],
  ['active_tab', openOneOf(...Enums.PanelTab)],
  ['google_signin_nudge', orNull(banner)],
  [
    'update',
    orNull(
      record([
        ['version', str],
        ['notes', str],
        ['downloading', bool],
        ['ready', bool],
        ['error_code', orNull(str)],
        ['busy', bool],
      ]),
    ),
  ],
  ['notices_unread', readAsNullWhenMissing(u32)],
]);

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return JSON.stringify(value.length > 40 ? `${value.slice(0, 40)}…` : value);
  if (typeof value === 'object') return 'an object';
  return `${typeof value} ${String(value)}`;
}

// Checks `value` against `type`, naming each problem. Strict is the worker's contract; otherwise a member that
// may be null (or is drawn as nothing when left out) and is missing is read as null: the value returned then is a copy with it filled in (the records
// on the way to it copied, nothing else).
function check(value, type, path, problems, strict) {
  if (value === null) {
    if (!type.nullable) problems.push(`${path}: null where ${type.name} belongs`);
    return value;
  }
  if (type.values) {
    if (type.open && !strict) {
      if (typeof value !== 'string') problems.push(`${path}: ${describe(value)} is not a string`);
    } else if (!type.values.includes(value)) {
      problems.push(`${path}: ${describe(value)} is not ${type.name}`);
    }
  } else if (type.item) {
    if (!Array.isArray(value)) {
      problems.push(`${path}: ${describe(value)} is not an array`);
      return value;
    }
    let read = value;
    value.forEach((item, i) => {
      const itemRead = check(item, type.item, `${path}[${i}]`, problems, strict);
      if (itemRead !== item) {
        if (read === value) read = [...value];
        read[i] = itemRead;
      }
    });
    return read;
  } else if (type.fields) {
    if (typeof value !== 'object' || Array.isArray(value)) {
      problems.push(`${path}: ${describe(value)} is not an object`);
      return value;
    }
    const expected = type.keys;
    let read = value;
    const put = (key, member) => {
      if (read === value) read = { ...value };
      read[key] = member;
    };
    for (const [key, fieldType] of type.fields) {
      if (Object.hasOwn(value, key)) continue;
      if (!strict && (fieldType.nullable || fieldType.missingIsNull)) put(key, null);
      else problems.push(`${path}.${key}: missing`);
    }
    if (strict) {
      const actual = Object.keys(value);
      for (const key of actual) {
        if (!expected.includes(key)) problems.push(`${path}.${key}: not a member of this record`);
      }
      const present = actual.filter((key) => expected.includes(key));
      const order = expected.filter((key) => Object.hasOwn(value, key));
      if (present.join() !== order.join()) problems.push(`${path}: members out of order (${present.join(', ')})`);
    }
    for (const [key, fieldType] of type.fields) {
      if (!Object.hasOwn(value, key)) continue;
      const member = check(value[key], fieldType, `${path}.${key}`, problems, strict);
      if (member !== value[key]) put(key, member);
    }
    return read;
  } else if (!type.test(value)) {
    problems.push(`${path}: ${describe(value)} is not ${type.name}`);
  }
  return value;
}

// Every way `value` differs from the panel state's shape, as readable lines; empty when it fits.
export function panelStateProblems(value) {
  const problems = [];
  check(value, PanelStateShape, 'state', problems, true);
  return problems;
}

// The state as the page draws it, and what keeps the page from drawing it (empty when it can): a member missing
// that may not be null, a member of the wrong kind, a value of a closed enumeration it has no drawing for.
// Members that may be null and are missing are null in `state`.
export function readPanelState(value) {
  const problems = [];
  const state = check(value, PanelStateShape, 'state', problems, false);
  return { state, problems };
}

export function undrawableProblems(value) {
  return readPanelState(value).problems;
}
