// A pushed state that keeps the last one's objects wherever it is equal to it, so that the pieces drawn from an
// unchanged part (a memoised component given the same object) skip their drawing; and a push that only moves a
// held form's countdowns on, which the page draws in the countdowns alone.

// `after` with every object or array that deep-equals its counterpart in `before` replaced by that
// counterpart; `before` itself when the two are equal. Array items are matched by position.
export function keepUnchanged(before, after) {
  if (before === after) return before;
  if (typeof before !== 'object' || typeof after !== 'object' || before === null || after === null) return after;
  if (Array.isArray(after)) {
    if (!Array.isArray(before)) return after;
    let same = before.length === after.length;
    const kept = after.map((item, i) => {
      const value = i < before.length ? keepUnchanged(before[i], item) : item;
      if (value !== before[i]) same = false;
      return value;
    });
    return same ? before : kept;
  }
  if (Array.isArray(before)) return after;
  const keys = Object.keys(after);
  let same = keys.length === Object.keys(before).length;
  const kept = {};
  for (const key of keys) {
    const value = Object.hasOwn(before, key) ? keepUnchanged(before[key], after[key]) : after[key];
    if (value !== before[key] || !Object.hasOwn(before, key)) same = false;
    kept[key] = value;
  }
  return same ? before : kept;
}

// The countdown in a text: its last "M:SS" (minutes of any length), as a match; null when it has none.
export function lastCountdown(text) {
  let found = null;
  for (const match of text.matchAll(/\d+:\d\d/g)) found = match;
  return found;
}

// The text with its countdown's digits written as zeros; null without a countdown. Two texts of one shape read
// the same around their countdowns, whose boxes have the same room.
function countdownShape(text) {
  const found = lastCountdown(text);
  if (found === null) return null;
  const end = found.index + found[0].length;
  return `${text.slice(0, found.index)}${found[0].replace(/\d/g, '0')}${text.slice(end)}`;
}

// Whether `a` and `b` have the same keys and the same values but at `except`.
function sameBut(a, b, except) {
  const keys = Object.keys(b);
  if (keys.length !== Object.keys(a).length) return false;
  return keys.every((key) => except.includes(key) || (Object.hasOwn(a, key) && a[key] === b[key]));
}

// A push that only moves countdowns on: `after` (kept against `before` by keepUnchanged) differs from it in the
// held card's line and the queue rows' trailing texts alone, each the same text around a countdown of the same
// shape. Gives the pairs [text as `before` has it, text as `after` has it], which the page draws in the
// countdowns' own boxes without drawing the panel again; null for any other push, drawn as usual. A text that
// moves on to two different texts, or moves on in one place and stays in another (two rows that read alike),
// is not such a push either: its countdowns are told apart by their texts alone.
export function countdownTicks(before, after) {
  if (before === null || after === before || typeof before !== 'object' || typeof after !== 'object') return null;
  const ticks = new Map();
  const stays = new Set();
  const tick = (was, now) => {
    if (was === now) {
      stays.add(was);
      return true;
    }
    if (typeof was !== 'string' || typeof now !== 'string') return false;
    const shape = countdownShape(was);
    if (shape === null || shape !== countdownShape(now)) return false;
    if (ticks.has(was) && ticks.get(was) !== now) return false;
    ticks.set(was, now);
    return true;
  };
  if (!sameBut(before, after, ['held', 'queue'])) return null;
  if (after.held !== before.held) {
    const [was, now] = [before.held, after.held];
    if (was === null || now === null || !sameBut(was, now, ['line']) || !tick(was.line, now.line)) return null;
  }
  if (after.queue !== before.queue) {
    const [was, now] = [before.queue, after.queue];
    if (!Array.isArray(was) || !Array.isArray(now) || was.length !== now.length) return null;
    for (let i = 0; i < now.length; i += 1) {
      if (now[i] === was[i]) {
        stays.add(was[i]?.trailing);
        continue;
      }
      if (was[i] === null || now[i] === null || !sameBut(was[i], now[i], ['trailing'])) return null;
      if (!tick(was[i].trailing, now[i].trailing)) return null;
    }
  }
  if (after.held === before.held) stays.add(before.held?.line);
  if ([...ticks.keys()].some((was) => stays.has(was))) return null;
  return ticks.size > 0 ? [...ticks] : null;
}
