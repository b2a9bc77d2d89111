// The page's icons, drawn as elements (never as markup text). Each takes the current text colour.
import { html } from './html.js';

const frame = (size, children) => html`<svg
  width=${size}
  height=${size}
  viewBox="0 0 24 24"
  fill="none"
  stroke="currentColor"
  stroke-width="2"
  stroke-linecap="round"
  stroke-linejoin="round"
  aria-hidden="true"
  focusable="false"
>
  ${children}
</svg>`;

export const BellIcon = ({ size = 20 }) =>
  frame(
    size,
    html`<path d="M6 9a6 6 0 0 1 12 0c0 7 3 8 3 8H3s3-1 3-8" /><path d="M10.3 21a1.9 1.9 0 0 0 3.4 0" />`,
  );

export const CrossIcon = ({ size = 16 }) => frame(size, html`<path d="M6 6l12 12M18 6L6 18" />`);
