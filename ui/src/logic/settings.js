// Rules of the settings blocks and the password sheets: names and ages of job sites, the pace stops, the
// password row's summary, the resume kit's lines, and the words of the password form and the reveal.
import { LIMITS, utf8Length } from './limits.js';

// A host's display name: its first label cut at "-" and "_", each piece capitalised.
export function hostDisplayName(host) {
  const text = typeof host === 'string' ? host : '';
  const dot = text.indexOf('.');
  const label = dot < 0 ? text : text.slice(0, dot);
  return label
    .split(/[-_]/)
    .filter((piece) => piece !== '')
    .map((piece) => piece[0].toUpperCase() + piece.slice(1))
    .join(' ');
}

export function avatarLetter(host) {
  const name = hostDisplayName(host);
  return name === '' ? '?' : [...name][0];
}

// Halves up, for the non-negative counts used here.
const roundHalfUp = (value) => Math.floor(value + 0.5);

// The age of an RFC 3339 time against `now` (milliseconds).
export function relativeAge(time, now) {
  const at = typeof time === 'string' ? Date.parse(time) : NaN;
  if (Number.isNaN(at)) return 'earlier';
  const minutes = Math.max(0, roundHalfUp((now - at) / 60000));
  if (minutes < 2) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = roundHalfUp(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  if (hours < 48) return 'yesterday';
  return 'earlier';
}

const failLines = {
  wrong_password: { line: 'The site said the password is wrong.', action: 'update' },
  no_account: { line: 'Confirm your email on the site first.', action: 'open' },
  locked: { line: 'The site locked this account. Unlock it there, then try again.', action: 'open' },
  captcha: { line: 'The site wants a human check. Sign in there once, then try again.', action: 'open' },
};
const unknownFail = {
  line: "Sorvin couldn't tell if the sign-in worked. Open the site once, then try again.",
  action: 'open',
};

// The fail line and primary action ("update" or "open") of a failed row.
export const failView = (reason) => (Object.hasOwn(failLines, reason) ? failLines[reason] : unknownFail);

const statusTexts = { ok: 'Signed in', failed: 'Sign-in failed', signing_in: 'Signing in…' };
export const statusText = (status) => (Object.hasOwn(statusTexts, status) ? statusTexts[status] : 'Not tried yet');

// The error line of a reveal: a reply's code (or a failed call, `failed`); null shows nothing.
export function revealErrorLine({ code, failed = false }) {
  if (failed) return "Couldn't show it. Try again.";
  if (code === 'cancelled') return null;
  if (code === 'unavailable') return "Couldn't ask for your unlock. Try again.";
  return "Couldn't read it from your computer's store. Try again.";
}

export const REVEAL_SECONDS = 30;

// Whole seconds left to the deadline, rounded up; 0 or less means the password hides.
export const secondsLeft = (deadline, now) => Math.ceil((deadline - now) / 1000);

export const hidesInText = (seconds) => `Hides in ${seconds} second${seconds === 1 ? '' : 's'}`;

// The source line of a row never tried that did not come from the panel.
export function sourceLine(row, now) {
  if (row.status !== 'never' || row.source === 'panel') return null;
  return `Added from your ${row.source === 'web' ? 'browser' : 'phone'} ${relativeAge(row.updated_at, now)}`;
}

// The password form.
// The sizes of the user name (as sent: trimmed) and the password, and whether each is over its limit.
export function fieldSizes({ username, password }) {
  const user = utf8Length(username.trim());
  const pass = utf8Length(password);
  return {
    username: { length: user, over: user > LIMITS.username },
    password: { length: pass, over: pass > LIMITS.password },
  };
}

export const canSave = ({ host, username, password }) => {
  const sizes = fieldSizes({ username, password });
  return host.trim() !== '' && username.trim() !== '' && password !== '' && !sizes.username.over && !sizes.password.over;
};

export const saveInput = ({ host, username, password, mode }) => ({
  link_or_host: host.trim(),
  username: username.trim(),
  password,
  replace: mode === 'update',
});

// The failure word of portal_save's reply; null when it saved.
export function saveFailure(reply) {
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) return 'store_failed';
  if (!Object.hasOwn(reply, 'code')) return null;
  return typeof reply.code === 'string' ? reply.code : 'store_failed';
}

export const isStoreFailure = (word) => word === 'store_failed' || word === 'bad_input';

// The worker's own limit refused a field: said as such, not as the store failing.
export const TOO_LONG_LINE = `That’s too long. A user name can be up to ${LIMITS.username} characters, a password up to ${LIMITS.password}.`;

// Which failure an edit clears: the host clears not_workday, the password the store failures, the user name or
// the password too_long.
export function failureAfterEdit(word, field) {
  if (field === 'host' && word === 'not_workday') return null;
  if (field === 'password' && isStoreFailure(word)) return null;
  if ((field === 'password' || field === 'username') && word === 'too_long') return null;
  return word;
}

// Where the form's focus goes on first draw.
export function initialFocus({ mode, host, username }) {
  if (mode === 'add' && host === '') return 'host';
  return username !== '' ? 'password' : null;
}

// The pace stops, in slider order.
export const paceStops = Object.freeze([
  { perHour: 6, caption: 'About 6 per hour, slow and careful' },
  { perHour: 12, caption: 'About 12 per hour, human speed' },
  { perHour: 20, caption: 'About 20 per hour, brisk' },
]);

export function paceStop(perHour) {
  const at = paceStops.findIndex((stop) => stop.perHour === perHour);
  return at < 0 ? 1 : at;
}

// The password row's value: undefined rows are still loading.
export function passwordRowValue(rows) {
  if (rows === undefined) return { kind: 'loading' };
  const list = Array.isArray(rows) ? rows : [];
  const failed = list.filter((row) => row?.status === 'failed').length;
  if (failed > 0) return { kind: 'failed', text: `${failed} failed` };
  if (list.length > 0) return { kind: 'saved', text: `${list.length} saved` };
  return { kind: 'none', text: 'None yet' };
}

const formatLabels = { pdf: 'PDF', docx: 'DOCX', txt: 'TXT' };
export const resumeFormatLabel = (format) =>
  Object.hasOwn(formatLabels, format) ? formatLabels[format] : String(format ?? '').toUpperCase();

export function resumeSyncNote(syncState) {
  if (syncState === 'local') return 'Saved to your Sorvin account. Your other computers can use it too.';
  if (syncState === 'no_bytes') return "This resume is on your other computer. Add it here once and we're set.";
  return null;
}
