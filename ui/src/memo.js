// A component drawn again only when one of its props is no longer the very same value: with the pushed state's
// unchanged parts kept as the same objects (logic/unchanged.js), a push a second skips every piece it leaves
// alone. Callbacks passed to one must be kept the same too (useCallback), or it draws every time.
import { h } from 'preact';

const sameProps = (a, b) => {
  for (const key in a) if (!(key in b)) return false;
  for (const key in b) if (a[key] !== b[key]) return false;
  return true;
};

export function memo(Draw) {
  function Kept(props) {
    // The instance Preact draws this function with: it asks this before each drawing from the parent.
    this.shouldComponentUpdate = (next) => !sameProps(this.props, next);
    return h(Draw, props);
  }
  Kept.displayName = `Kept(${Draw.displayName || Draw.name})`;
  return Kept;
}
