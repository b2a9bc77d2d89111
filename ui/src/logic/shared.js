// Small rules of the shared page pieces.

// A progress value as a fraction 0..1; anything that is not a number counts as 0.
export function progressFraction(value) {
  if (typeof value !== 'number' || Number.isNaN(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

// The accessible label of a lock code: its hyphens read as pauses.
export function lockCodeLabel(code) {
  return `Lock code ${code.replaceAll('-', ' ')}`;
}
