// The pairing screen's rules: the six code boxes, and the line an error code reads as.
import { platformTexts } from './platform_texts.js';

export const CODE_LENGTH = 6;

export const emptyCode = () => Array(CODE_LENGTH).fill('');

const digitsOf = (text) => String(text ?? '').replace(/[^0-9]/g, '');

// Box `index` (0-based) now holds `text`: it keeps only the last digit typed. Returns the boxes and the box that
// takes the focus next (null: it stays).
export function afterTyping(digits, index, text) {
  const typed = digitsOf(text);
  const next = [...digits];
  if (typed === '') {
    next[index] = '';
    return { digits: next, focus: null };
  }
  next[index] = typed.at(-1);
  return { digits: next, focus: index < CODE_LENGTH - 1 ? index + 1 : null };
}

// Backspace in box `index`: only an empty box other than the first acts, emptying the box before it and moving
// there. Null: the ordinary edit of the box happens instead.
export function afterBackspace(digits, index) {
  if (digits[index] !== '' || index === 0) return null;
  const next = [...digits];
  next[index - 1] = '';
  return { digits: next, focus: index - 1 };
}

// A paste into any box: its digits, at most six, fill the boxes from the first; the rest are emptied. Null when
// the paste holds no digit (it changes nothing).
export function afterPaste(text) {
  const pasted = digitsOf(text).slice(0, CODE_LENGTH);
  if (pasted === '') return null;
  const next = emptyCode();
  for (let i = 0; i < pasted.length; i += 1) next[i] = pasted[i];
  return { digits: next, focus: pasted.length - 1 };
}

export const codeComplete = (digits) => digits.every((d) => /^[0-9]$/.test(d));

const errorLines = {
  E_PAIRING_INVALID: 'That code did not match. Codes expire after 10 minutes.',
  E_DEVICE_LIMIT: 'This account already has a worker. Unpair the other one first.',
  E_RATE_LIMIT: 'Too many tries. Wait fifteen minutes and try again.',
  E_DEVICE_TOKEN_INVALID: 'This computer was unpaired. Enter a new code to pair it again.',
  E_ENGINE_UNAVAILABLE: 'Pairing worked, but the browser engine did not start.',
  E_KEYCHAIN: platformTexts.pairingKeychainError,
  E_PAIRED_ELSEWHERE: 'This computer is paired with another Sorvin address. Pair it again to use this one.',
  E_KEYRING_LOCKED: platformTexts.keyringLocked,
};

// The worker's pairing error code as the person reads it; any code not listed is a connection problem.
export function pairingErrorLine(code) {
  return Object.hasOwn(errorLines, code) ? errorLines[code] : 'Could not reach Sorvin. Check your connection and try again.';
}
