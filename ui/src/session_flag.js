// The one item the page keeps in session storage: "sorvin.justPaired", set when "Pair" is pressed and removed
// by the paired card's "Got it". Storage may refuse; the page then goes on as if the flag were absent.
const JUST_PAIRED = 'sorvin.justPaired';

export function setJustPaired() {
  try {
    window.sessionStorage.setItem(JUST_PAIRED, '1');
  } catch {
    // Without the flag the paired card does not show; nothing else depends on it.
  }
}

export function readJustPaired() {
  try {
    return window.sessionStorage.getItem(JUST_PAIRED) === '1';
  } catch {
    return false;
  }
}

export function clearJustPaired() {
  try {
    window.sessionStorage.removeItem(JUST_PAIRED);
  } catch {
    // Nothing to undo: the card hides either way.
  }
}
