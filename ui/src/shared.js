// Page pieces every screen shares.
import { Fragment } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { mascot1x, mascot2x } from 'panel:mascot';
import { html } from './html.js';
import { invoke, listen } from './ipc.js';
import { dragRegion } from './drag.js';
import { lockCodeLabel, progressFraction } from './logic/shared.js';
import { lastCountdown } from './logic/unchanged.js';
import { startLockCodePoll, startPortalListPoll } from './logic/polls.js';

// A text that changes every second (a held form's countdown), drawn as a new text node at each change:
// WebKitGTK follows a text node edited in place with a run of display frames, about twenty, each a wake-up of
// both the web process and the program; a new node costs one redraw.
export function FreshText({ text }) {
  return html`<${Fragment} key=${text}>${text}</${Fragment}>`;
}

// What the countdowns show ahead of the panel's drawing: a push that only moves them on (countdownTicks) is drawn
// in their own boxes, not by drawing the panel again, so the drawn texts stay as they were and each countdown
// shows the newest text pushed in place of its own.
let newestTexts = new Map();
const liveCountdowns = new Set();

// Draws `ticks` ([drawn text, newest text] pairs) in the countdowns showing them; every other countdown shows its
// own text. Given none, every countdown shows its own text again: the panel is drawn from a state.
export function showCountdownTicks(ticks = []) {
  if (ticks.length === 0 && newestTexts.size === 0) return;
  newestTexts = new Map(ticks);
  for (const redraw of liveCountdowns) redraw();
}

// A countdown's digits, written as a new text node at each change (see FreshText) into a span the page keeps,
// and laid out at once, alone. Two texts changed in the same render each start a layout of their own box; WebKit
// then lays the whole page out instead, and the tab's scroll area, measured at its full height on the way, loses
// and regains its scroll bar and is repainted whole.
function CountdownDigits({ text }) {
  const held = useRef(null);
  useLayoutEffect(() => {
    const redraw = () => {
      const digits = lastCountdown(newestTexts.get(text) ?? text)[0];
      const span = held.current;
      if (span.textContent === digits) return;
      span.replaceChildren(document.createTextNode(digits));
      span.getBoundingClientRect();
    };
    redraw();
    liveCountdowns.add(redraw);
    return () => liveCountdowns.delete(redraw);
  }, [text]);
  return html`<span ref=${held}></span>`;
}

// A text with a countdown ("MM:SS", the last in it): the countdown's digits are drawn in a box whose size never
// follows them, so each new second lays out and repaints that box alone, not the column around it. The box's
// room is taken by a hidden copy of the countdown with every digit a zero: the digits are tabular, so it is as
// wide, and the text reads, wraps and sits as it would unboxed.
export function CountdownText({ text }) {
  const countdown = lastCountdown(text);
  if (countdown === null) return html`<${FreshText} text=${text} />`;
  const digits = countdown[0];
  const end = countdown.index + digits.length;
  const box = html`<span class="countdown" data-shape=${digits.replace(/\d/g, '0')}>
    <span class="countdown-digits"><${CountdownDigits} text=${text} /></span>
  </span>`;
  // No empty text around it: the page's library writes an empty text again at each render, which WebKit lays out.
  const around = (piece) => (piece === '' ? null : piece);
  return html`${around(text.slice(0, countdown.index))}${box}${around(text.slice(end))}`;
}

export function PimloSlot() {
  return html`<span class="pimlo-slot" role="presentation" ...${dragRegion}>
    <img
      class="pimlo-still"
      src=${mascot1x}
      srcset=${`${mascot1x} 1x, ${mascot2x} 2x`}
      width="56"
      height="55"
      alt=""
      draggable="false"
      ...${dragRegion}
    />
  </span>`;
}

export function SkeletonBlock({ width, height, radius = 12, className = '' }) {
  const size = (v) => (typeof v === 'number' ? `${v}px` : v);
  return html`<span
    class=${`skeleton ${className}`.trim()}
    aria-hidden="true"
    style=${{ width: size(width), height: size(height), borderRadius: `${radius}px` }}
  ></span>`;
}

export function SkeletonRow() {
  return html`<div class="skeleton-row" aria-hidden="true">
    <${SkeletonBlock} className="skeleton-avatar" width=${28} height=${28} radius=${6} />
    <div class="skeleton-lines">
      <${SkeletonBlock} className="skeleton-bar-16" width="70%" height=${16} />
      <${SkeletonBlock} className="skeleton-bar-14" width="45%" height=${14} />
    </div>
  </div>`;
}

// `label`: the text the spinner stands in for, kept as the button's name for assistive technology.
export function Spinner({ ink = false, label = null }) {
  const spinner = html`<span class=${ink ? 'spinner spinner--ink' : 'spinner'} aria-hidden="true"></span>`;
  return label === null ? spinner : html`${spinner}<span class="visually-hidden">${label}</span>`;
}

export function ProgressBar({ progress }) {
  return html`<div class="progress-track" role="presentation">
    <div class="progress-fill" style=${{ width: `${progressFraction(progress) * 100}%` }}></div>
  </div>`;
}

export function EmptyState({ message, action }) {
  return html`<div class="empty-state">
    <p class="empty-state-message">${message}</p>
    ${action &&
    html`<button type="button" class="pill-button" onClick=${() => invoke('open_external', { url: action.url })}>
      ${action.label}
    </button>`}
  </div>`;
}

// "Add password" from anywhere on the page: every current subscriber gets {host}.
const addPasswordSubscribers = new Set();

export function requestAddPassword(host) {
  for (const subscriber of [...addPasswordSubscribers]) subscriber({ host: host ?? null });
}

export function onAddPasswordRequest(callback) {
  addPasswordSubscribers.add(callback);
  return () => addPasswordSubscribers.delete(callback);
}

// This computer's lock code, asked for until the worker has one. `undefined` while not answered yet.
// `hideWhenAbsent`: no row until there is a code, not even a placeholder, so the screen's first height is the
// one it keeps when the worker has none (the window is shown at that height).
export function LockCodeRow({ hideWhenAbsent = false, className = '' }) {
  const [code, setCode] = useState(undefined);
  useEffect(() => startLockCodePoll({ call: () => invoke('lock_code'), onCode: setCode }), []);
  if (hideWhenAbsent && (code === undefined || code === null)) return null;
  let shown;
  if (code === undefined) shown = html`<${SkeletonBlock} width=${116} height=${16} radius=${6} />`;
  else if (code === null) shown = html`<span class="lock-code lock-code--absent">Not ready yet</span>`;
  else shown = html`<span class="lock-code" aria-label=${lockCodeLabel(code)}>${code}</span>`;
  return html`<div class=${`lock-code-row ${className}`.trim()}>
    <div class="lock-code-line"><span class="lock-code-label">Lock code</span>${shown}</div>
    <p class="lock-code-caption">
      Your phone and the web show this same code when you send a password. If it differs, don’t send.
    </p>
  </div>`;
}

// The job-site password rows while the caller is shown: undefined before the first reply.
export function usePortalListPoll() {
  const [rows, setRows] = useState(undefined);
  const [poll, setPoll] = useState(null);
  useEffect(() => {
    const started = startPortalListPoll({
      call: () => invoke('portal_list'),
      onRows: setRows,
      onChange: (changed) => listen('portal-rows-changed', changed),
    });
    setPoll(started);
    return started.stop;
  }, []);
  return { rows, refresh: () => poll?.refresh() };
}
// Replies that come after the caller went away are dropped.
export function useAlive() {
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  return alive;
}


// Escape closes only the innermost open layer (a row menu or a removal question, then the notices or the sheet
// around it): the open layers stack in the order they opened, and one key press closes the top one.
const escapeLayers = [];

function closeInnermostLayer(event) {
  if (event.key !== 'Escape' || escapeLayers.length === 0) return;
  event.preventDefault();
  escapeLayers[escapeLayers.length - 1].current();
}

export function useEscapeLayer(open, onEscape) {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  useLayoutEffect(() => {
    if (!open) return undefined;
    if (escapeLayers.length === 0) document.addEventListener('keydown', closeInnermostLayer);
    escapeLayers.push(handler);
    return () => {
      escapeLayers.splice(escapeLayers.indexOf(handler), 1);
      if (escapeLayers.length === 0) document.removeEventListener('keydown', closeInnermostLayer);
    };
  }, [open]);
}

// Moves the focus for the person (a sheet closed, a row gone, a hand-off done) and shows its element in full in
// the areas that scroll it: a ring out of sight is a focus lost to a keyboard user.
export function focusInView(element) {
  if (!element) return;
  element.focus({ preventScroll: true });
  element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// Where the focus went when nothing holds it: a removed or disabled element leaves it on the body.
export const focusIsLost = () => document.activeElement === null || document.activeElement === document.body;

// A row's ⋮ menu (role menu). It opens with its first item focused; the arrows, Home and End move among its
// items; Escape or Tab closes it and gives the focus back to its ⋮, as does `closeToTrigger` after an item
// that leaves the row in place; a press outside its wrapper closes it where the press put the focus.
export function useRowMenu() {
  const [open, setOpen] = useState(false);
  const wrapRef = useRef(null);
  const menuRef = useRef(null);
  const triggerRef = useRef(null);
  const up = useMenuPlacement(open, menuRef);
  const closeToTrigger = () => {
    setOpen(false);
    triggerRef.current?.focus();
  };
  useEscapeLayer(open, () => {
    const inside = wrapRef.current?.contains(document.activeElement);
    setOpen(false);
    if (inside || focusIsLost()) triggerRef.current?.focus();
  });
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event) => {
      if (wrapRef.current && !wrapRef.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);
  useLayoutEffect(() => {
    if (open) menuRef.current?.querySelector('[role="menuitem"]')?.focus({ preventScroll: true });
  }, [open]);
  const onMenuKey = (event) => {
    if (event.key === 'Tab') {
      event.preventDefault();
      closeToTrigger();
      return;
    }
    const items = [...menuRef.current.querySelectorAll('[role="menuitem"]')];
    const at = items.indexOf(document.activeElement);
    const last = items.length - 1;
    let next = null;
    if (event.key === 'ArrowDown') next = at < 0 || at === last ? 0 : at + 1;
    else if (event.key === 'ArrowUp') next = at <= 0 ? last : at - 1;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = last;
    if (next === null || last < 0) return;
    event.preventDefault();
    items[next].focus();
  };
  return {
    open,
    up,
    toggle: () => setOpen((now) => !now),
    closeToTrigger,
    close: () => setOpen(false),
    wrapRef,
    menuRef,
    triggerRef,
    onMenuKey,
  };
}

// The part of the window an element can show in, top to bottom: the window cut by every box around it that
// clips (the scrolling areas, the panel).
function visibleSpan(element) {
  let top = 0;
  let bottom = window.innerHeight;
  for (let at = element.parentElement; at && at !== document.body; at = at.parentElement) {
    const style = getComputedStyle(at);
    if (style.overflowY === 'visible' && style.overflowX === 'visible') continue;
    const box = at.getBoundingClientRect();
    top = Math.max(top, box.top);
    bottom = Math.min(bottom, box.bottom);
  }
  return { top, bottom };
}

// An open row menu drops below its trigger where it fits, else rises above it where it fits there; where
// neither does, its scrolling area brings it into view. True while it rises.
function useMenuPlacement(open, menuRef) {
  const [up, setUp] = useState(false);
  useLayoutEffect(() => {
    const menu = menuRef.current;
    if (!open || !menu) {
      setUp(false);
      return;
    }
    const span = visibleSpan(menu);
    const below = menu.getBoundingClientRect();
    if (below.bottom <= span.bottom) return;
    const anchor = menu.parentElement.getBoundingClientRect();
    if (anchor.top <= span.bottom && anchor.top - below.height - 4 >= span.top) setUp(true);
    else menu.scrollIntoView({ block: 'nearest' });
  }, [open]);
  return up;
}
