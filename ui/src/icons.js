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

export const ChevronLeftIcon = ({ size = 20 }) => frame(size, html`<path d="M15 18l-6-6 6-6" />`);
export const ChevronRightIcon = ({ size = 16 }) => frame(size, html`<path d="M9 18l6-6-6-6" />`);
export const PlusIcon = ({ size = 18 }) => frame(size, html`<path d="M12 5v14M5 12h14" />`);
export const EyeIcon = ({ size = 18 }) =>
  frame(size, html`<path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" /><circle cx="12" cy="12" r="3" />`);
export const EyeOffIcon = ({ size = 20 }) =>
  frame(
    size,
    html`<path d="M2 12s3.5-7 10-7c2 0 3.7.6 5.1 1.5M22 12s-3.5 7-10 7c-2 0-3.7-.6-5.1-1.5" /><path d="M3 3l18 18" />`,
  );
export const CopyIcon = ({ size = 16 }) =>
  frame(size, html`<rect x="9" y="9" width="12" height="12" rx="2" /><path d="M5 15V5a2 2 0 0 1 2-2h10" />`);
export const DotsVerticalIcon = ({ size = 20 }) =>
  html`<svg width=${size} height=${size} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true" focusable="false">
    <circle cx="12" cy="5" r="2" /><circle cx="12" cy="12" r="2" /><circle cx="12" cy="19" r="2" />
  </svg>`;
export const KeyIcon = ({ size = 18 }) =>
  frame(size, html`<circle cx="8" cy="15" r="4" /><path d="M11 12l9-9M17 6l3 3" />`);
export const BinIcon = ({ size = 18 }) =>
  frame(size, html`<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" />`);
export const LockIcon = ({ size = 20 }) =>
  frame(size, html`<rect x="5" y="11" width="14" height="10" rx="2" /><path d="M8 11V7a4 4 0 0 1 8 0v4" />`);
export const PhoneIcon = ({ size = 16 }) =>
  frame(size, html`<rect x="7" y="2" width="10" height="20" rx="2" /><path d="M11 18h2" />`);
export const CheckCircleIcon = ({ size = 22 }) =>
  frame(size, html`<circle cx="12" cy="12" r="10" /><path d="M8 12l3 3 5-6" />`);
export const InfoIcon = ({ size = 20 }) =>
  frame(size, html`<circle cx="12" cy="12" r="10" /><path d="M12 11v6M12 7.5v.01" />`);
export const WarningCircleIcon = ({ size = 20 }) =>
  frame(size, html`<circle cx="12" cy="12" r="10" /><path d="M12 7v6M12 16.5v.01" />`);
