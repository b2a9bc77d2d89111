// A pushed state that keeps the last one's objects wherever it is equal to it, so that the pieces drawn from an
// unchanged part (a memoised component given the same object) skip their drawing: a held form's push a second
// changes two countdown texts and leaves the rest of the panel as it was.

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
