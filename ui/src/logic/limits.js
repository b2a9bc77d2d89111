// The worker's length limits on what a person types, which the page shows before anything is sent. The worker
// counts bytes of UTF-8 (an accented letter is two, most emoji four); the page counts the same way, so a value
// it lets through is never refused for its length.

export const LIMITS = Object.freeze({ username: 254, password: 512, answer: 2000 });

const encoder = new TextEncoder();

export function utf8Length(text) {
  return typeof text === 'string' ? encoder.encode(text).length : 0;
}

// The counter beside a field.
export const countText = (length, limit) => `${length}/${limit}`;

// What a value over its limit is told; `what` names it with its article ("A password").
export const tooLongLine = (what, limit) => `That’s too long. ${what} can be up to ${limit} characters.`;
