// The rules of a needs-you row: what an answer sends, which action leads the row, and its error line.
import { LIMITS, tooLongLine, utf8Length } from './limits.js';

// A row keeps its local state while a row of the same identity stays listed.
export function rowIdentity(row) {
  return `${row.pick_id}:${row.question_id ?? ''}`;
}

// The text an answer sends, or null for no answer. `input` is the ticked values for "multi", else the text,
// date or option value.
export function answerValue(layout, input) {
  if (layout === 'multi') {
    const ticked = Array.isArray(input) ? input : [];
    if (ticked.length === 0) return null;
    // A value that holds the separator itself would split wrongly, so the whole list goes as JSON.
    if (ticked.some((value) => value.includes('; '))) return JSON.stringify(ticked);
    return ticked.join('; ');
  }
  const text = typeof input === 'string' ? input.trim() : '';
  return text === '' ? null : text;
}

// The ticked values after a checkbox of `value` changes: ticking appends, unticking removes.
export function tickedAfter(ticked, value, checked) {
  const without = ticked.filter((v) => v !== value);
  return checked ? [...without, value] : without;
}

// The row's leading action, the first that applies.
export function primaryAction({ offline, row }) {
  if (offline) return 'offline';
  if (row.account_wall) return 'add_password';
  if (row.needs_resume) return 'add_resume';
  return 'handoff';
}

export const PRIMARY_LABELS = Object.freeze({
  add_password: 'Add password',
  add_resume: 'Add resume',
});

export function handoffLabel(layout) {
  return layout === 'none' ? 'Open it here' : "I'll do it myself";
}

// A rejected answer's error: the rejection when it is a text.
export function answerErrorOf(rejection) {
  return typeof rejection === 'string' ? rejection : 'E_INTERNAL';
}

// The layouts that offer choices, where an answer the backend refused is told to take one of them.
const CHOICE_LAYOUTS = new Set(['yes_no', 'chips', 'select', 'multi']);

// The error line of a rejected answer, by its code and the row's answer layout.
export function answerErrorLine(code, layout) {
  if (code === 'E_TOO_LONG') return tooLongLine('An answer', LIMITS.answer);
  if (code !== 'E_BAD_REQUEST') return "That didn't save. Try again.";
  return CHOICE_LAYOUTS.has(layout) ? "That answer didn't fit. Try one of the choices." : "That answer didn't fit. Check it and try again.";
}

// The length a typed answer is counted at (as sent: trimmed), and whether it is over the limit; none for the
// layouts whose answers are the row's own choices or a date.
export function answerLength(layout, draft) {
  if (CHOICE_LAYOUTS.has(layout) || layout === 'date' || layout === 'none') return null;
  const length = utf8Length(typeof draft === 'string' ? draft.trim() : '');
  return { length, over: length > LIMITS.answer };
}

// Whether two pushed copies of a row draw the same: every key, the options by value and label.
export function sameRow(a, b) {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => {
    if (key !== 'options') return a[key] === b[key];
    const [x, y] = [a.options, b.options];
    return x.length === y.length && x.every((o, i) => o.value === y[i].value && o.label === y[i].label);
  });
}
