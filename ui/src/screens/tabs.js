// The main panel's tab strip and the list of the tab shown: the queue, the day's journey with its pace ring,
// the skipped picks and the rows that need the person.
import { siteDomain, siteHomeUrl } from 'panel:site';
import { html } from '../html.js';
import { memo } from '../memo.js';
import { CountdownText, EmptyState, SkeletonBlock, SkeletonRow } from '../shared.js';
import { paceFraction } from '../logic/tabs.js';
import { NeedsYouList } from './needs_you_list.js';

const TAB_LABELS = [
  ['queue', 'Queue'],
  ['today', 'Journey'],
  ['skipped', 'Skipped'],
  ['needs_you', 'Needs you'],
];
const ROW_PLACEHOLDERS = 3;
const RING_RADIUS = 55;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

// The usual tabs pattern: only the shown tab takes the Tab key; the arrows, Home and End move to another tab,
// which shows at once and takes the focus.
const keyedTab = (key, at) => {
  const last = TAB_LABELS.length - 1;
  if (key === 'ArrowRight') return at === last ? 0 : at + 1;
  if (key === 'ArrowLeft') return at === 0 ? last : at - 1;
  if (key === 'Home') return 0;
  if (key === 'End') return last;
  return null;
};

export const PanelTabs = memo(function PanelTabs({ shownTab, pickTab, needsYouCount }) {
  const keyDown = (event) => {
    const at = TAB_LABELS.findIndex(([tab]) => tab === event.target.dataset?.tab);
    if (at < 0) return;
    const next = keyedTab(event.key, at);
    if (next === null) return;
    event.preventDefault();
    const [tab] = TAB_LABELS[next];
    pickTab(tab);
    event.currentTarget.querySelector(`[data-tab="${tab}"]`)?.focus();
  };
  return html`<div class="tabs" role="tablist" aria-label="Worker panel sections" onKeyDown=${keyDown}>
    ${TAB_LABELS.map(([tab, label]) => {
      const selected = tab === shownTab;
      return html`<button
        type="button"
        role="tab"
        class="tab"
        key=${tab}
        id=${`tab-${tab}`}
        data-tab=${tab}
        aria-selected=${selected ? 'true' : 'false'}
        aria-controls=${`tabpanel-${tab}`}
        tabindex=${selected ? 0 : -1}
        onClick=${() => pickTab(tab)}
      >
        ${label}
        ${tab === 'needs_you' && needsYouCount > 0 && html`<span class="tab-badge" aria-hidden="true">${needsYouCount}</span>`}
      </button>`;
    })}
  </div>`;
});

const rowPlaceholders = () => Array.from({ length: ROW_PLACEHOLDERS }, (_, i) => html`<${SkeletonRow} key=${i} />`);

const QueueListRow = memo(function QueueListRow({ row }) {
  const tone = row.trailing_tone === 'steel' ? '' : ` trailing-text--${row.trailing_tone}`;
  return html`<div class="queue-row">
    <span class="avatar" aria-hidden="true">${row.letter}</span>
    <div class="row-text">
      <p class="row-title">${row.title}</p>
      <p class="row-meta">${row.meta}</p>
    </div>
    <div class="trailing">
      <span class=${`trailing-text${tone}`}><${CountdownText} text=${row.trailing === '' ? '\u00a0' : row.trailing} /></span>
    </div>
  </div>`;
});

function LogMark({ mark }) {
  let drawing = null;
  if (mark === 'receipt') drawing = html`<circle cx="8" cy="8" r="7" fill="var(--color-ink)" />`;
  else if (mark === 'skipped' || mark === 'asked') {
    drawing = html`<circle cx="8" cy="8" r="6" fill="none" stroke="var(--color-ink)" stroke-width="1.6" />
      ${mark === 'asked' && html`<circle cx="8" cy="8" r="1.6" fill="var(--color-ink)" />`}`;
  } else if (mark === 'code') {
    drawing = html`<circle cx="8" cy="8" r="6" fill="none" stroke="var(--color-warning)" stroke-width="1.6" />
      <line x1="5" y1="8" x2="11" y2="8" stroke="var(--color-warning)" stroke-width="1.6" stroke-linecap="round" />`;
  }
  return html`<span class="log-mark">
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">${drawing}</svg>
  </span>`;
}

const LogListRow = memo(function LogListRow({ row }) {
  return html`<div class="log-row">
    <span class="log-time">${row.time}</span>
    <span class="log-text">${row.text}</span>
    <${LogMark} mark=${row.mark} />
  </div>`;
});

function PaceRing({ counts }) {
  const drawn = paceFraction(counts.today, counts.per_hour) * RING_LENGTH;
  return html`<div class="pace-ring-block">
    <div class="pace-ring-wrap">
      <svg width="120" height="120" viewBox="0 0 120 120" aria-hidden="true" focusable="false">
        <circle cx="60" cy="60" r=${RING_RADIUS} fill="none" stroke="var(--color-surface)" stroke-width="10" />
        <circle
          class="pace-ring-arc"
          cx="60"
          cy="60"
          r=${RING_RADIUS}
          fill="none"
          stroke="var(--color-accent)"
          stroke-width="10"
          stroke-linecap="round"
          stroke-dasharray=${`${drawn} ${RING_LENGTH - drawn}`}
          transform="rotate(-90 60 60)"
        />
      </svg>
      <span class="pace-ring-number">${counts.today}</span>
    </div>
    <p class="pace-ring-caption">today · ${counts.per_hour} per hour</p>
  </div>`;
}

function NeedsYouPlaceholder() {
  return html`<div class="needs-you-row needs-you-row--skeleton" aria-hidden="true">
    <${SkeletonBlock} width=${140} height=${12} radius=${6} />
    <${SkeletonBlock} width=${220} height=${10} radius=${6} className="ny-skeleton-line" />
    <div class="ny-skeleton-actions">
      <${SkeletonBlock} width=${96} height=${28} radius=${14} />
      <${SkeletonBlock} width=${40} height=${28} radius=${14} />
    </div>
  </div>`;
}

// The list of the tab shown, drawn again only when its own pieces change.
export const TabList = memo(function TabList({ tab, loading, offline, queue, today, skipped, counts, needsYou }) {
  // Nothing pulled yet and the backend cannot be reached: the list says so rather than wait to load. (The
  // needs-you list loads and says it is offline on its own.)
  if (loading && offline && tab !== 'needs_you') return html`<${EmptyState} message="No connection right now." />`;
  switch (tab) {
    case 'today':
      if (loading) {
        return html`<div class="pace-ring-block" aria-hidden="true">
            <${SkeletonBlock} className="skeleton-ring" width=${120} height=${120} radius=${60} />
            <${SkeletonBlock} width=${140} height=${13} />
          </div>
          ${rowPlaceholders()}`;
      }
      return html`<${PaceRing} counts=${counts} />
        ${today.length === 0
          ? html`<${EmptyState} message="Nothing yet today. Applications appear here as they go out." />`
          : html`<div class="log-list">${today.map((row) => html`<${LogListRow} key=${row.id} row=${row} />`)}</div>`}`;
    case 'skipped':
      if (loading) return rowPlaceholders();
      if (skipped.length === 0) {
        return html`<${EmptyState} message="Nothing skipped. Anything the worker would have had to guess at lands here." />`;
      }
      return html`<div class="log-list">${skipped.map((row) => html`<${LogListRow} key=${row.id} row=${row} />`)}</div>`;
    case 'needs_you':
      if (needsYou.loading) {
        return html`<div class="needs-you-list">
          ${Array.from({ length: ROW_PLACEHOLDERS }, (_, i) => html`<${NeedsYouPlaceholder} key=${i} />`)}
        </div>`;
      }
      if (needsYou.rows.length === 0) return html`<${EmptyState} message="Nothing needs you. The worker is handling it." />`;
      return html`<${NeedsYouList} rows=${needsYou.rows} offline=${needsYou.offline} />`;
    default:
      if (loading) return rowPlaceholders();
      if (queue.length === 0) {
        return html`<${EmptyState}
          message="Waiting for jobs. Pick some on your phone."
          action=${{ label: `Open ${siteDomain}`, url: siteHomeUrl }}
        />`;
      }
      return html`<div class="queue-list">${queue.map((row) => html`<${QueueListRow} key=${row.pick_id} row=${row} />`)}</div>`;
  }
});
