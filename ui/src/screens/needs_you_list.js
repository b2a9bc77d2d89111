// The needs-you list. A long list is drawn as the person comes to it: the first rows at once, then more
// whenever the list's end comes within a screen of the visible part of the tab, so a thousand rows cost the
// first draw and each push no more than a few screens of them. Drawn rows stay drawn while the tab is shown.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { rowIdentity } from '../logic/needs_you.js';
import { NeedsYouItem } from './needs_you.js';

// About a screen of rows, the first time and each time the end comes near: the first draw stays within a frame,
// and the rows below come in the frames after it.
const ROWS_AT_ONCE = 8;

// How many rows the list last drew: a list drawn again (a sheet closed over it) starts with as many, so what
// lay below them, where the focus goes back to, is where it was and stays there.
let drawnBefore = ROWS_AT_ONCE;

export function NeedsYouList({ rows, offline }) {
  const [shown, setShown] = useState(drawnBefore);
  drawnBefore = shown;
  const end = useRef(null);
  // A webview without intersection observers draws the whole list.
  const watched = typeof IntersectionObserver === 'function';
  const more = watched && rows.length > shown;
  useEffect(() => {
    if (!more) return undefined;
    const sentinel = end.current;
    // Observed afresh after each growth: its first report says whether the end is still near.
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setShown((count) => count + ROWS_AT_ONCE);
      },
      { root: sentinel.closest('.tab-panel'), rootMargin: '0px 0px 100% 0px' },
    );
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [more, shown]);
  const drawn = more ? rows.slice(0, shown) : rows;
  return html`<div class="needs-you-list">
    ${drawn.map((row) => html`<${NeedsYouItem} key=${rowIdentity(row)} row=${row} offline=${offline} />`)}
    ${more && html`<div class="needs-you-list-end" ref=${end} aria-hidden="true"></div>`}
  </div>`;
}
