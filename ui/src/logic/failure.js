// Front-end failures as the crash card shows and sends them.

// A thrown or rejected value as {message, stack}: an Error keeps its stack; anything else is its text.
export function failureOf(value) {
  if (value instanceof Error) {
    return { message: value.message || String(value), stack: value.stack || null };
  }
  return { message: valueText(value), stack: null };
}

export function valueText(value) {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    try {
      const text = JSON.stringify(value);
      if (typeof text === 'string') return text;
    } catch {
      // A cyclic or hostile object still gets a text below.
    }
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

// The details text of the front-end failure card: message and stack, one empty line between, absent parts
// left out.
export function frontendFailureDetails({ message, stack }) {
  return [message, stack].filter((part) => typeof part === 'string' && part !== '').join('\n\n');
}

// The details text of the "Welcome back" card: the marker as JSON indented by two spaces.
export function crashMarkerDetails(marker) {
  return JSON.stringify(marker, null, 2);
}

// The crash card's send states: idle → sending → sent, or → failed, from which a press sends again.
export const SendState = Object.freeze({ idle: 'idle', sending: 'sending', sent: 'sent', failed: 'failed' });

export function canSend(state) {
  return state === SendState.idle || state === SendState.failed;
}
