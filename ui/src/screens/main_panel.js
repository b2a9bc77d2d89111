// The main panel: its header, the cards that call for attention, the job being filled now, and either the
// one-line footer (collapsed) or the tabs with the blocks below them (tabbed). It also decides what replaces
// its body: a sheet or the notices popover.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { siteDomain } from 'panel:site';
import { html } from '../html.js';
import { memo } from '../memo.js';
import { invoke, invokeIgnoringFailure } from '../ipc.js';
import { dragRegion } from '../drag.js';
import { BellIcon, CrossIcon } from '../icons.js';
import {
  CountdownText,
  LockCodeRow,
  focusInView,
  PimloSlot,
  ProgressBar,
  focusIsLost,
  onAddPasswordRequest,
  useAlive,
  useEscapeLayer,
} from '../shared.js';
import { clearJustPaired, readJustPaired } from '../session_flag.js';
import { PanelTabs, TabList } from './tabs.js';
import { ResumeKitBlock, SettingsBlock, SignInNudgeCard } from './settings.js';
import { PortalFormSheet, PortalListSheet, UnpairSheet } from './sheets.js';
import { NoticePopover } from './notices.js';
import {
  bellBadgeText,
  heldCardTexts,
  isTabbedView,
  noSheet,
  sheetAfter,
  sheetKey,
  updateCardView,
} from '../logic/main_panel.js';

// Drawn again only when what it shows changes: a held form's push a second leaves the header alone.
const PanelHeader = memo(function PanelHeader({
  headline,
  subhead,
  paused,
  runState,
  noticesUnread,
  bellOpen,
  onBell,
  bellRef,
}) {
  const badge = bellBadgeText(noticesUnread);
  const title = html`<h1 class="header-title" ...${dragRegion}>${headline}</h1>`;
  return html`<div class=${subhead !== null ? 'header header--tall' : 'header'} ...${dragRegion}>
    <div class="header-left" ...${dragRegion}>
      <${PimloSlot} />
      ${subhead !== null
        ? html`<div class="header-title-group" ...${dragRegion}>
            ${title}
            <p class="header-subhead" ...${dragRegion}>${subhead}</p>
          </div>`
        : title}
    </div>
    <div class="header-right" ...${dragRegion}>
      <button
        type="button"
        class="bell-button"
        aria-label="Notifications"
        data-focus-key="bell"
        ref=${bellRef}
        aria-expanded=${bellOpen ? 'true' : 'false'}
        onClick=${onBell}
      >
        <${BellIcon} size=${20} />
        ${badge !== null && html`<span class="bell-badge" aria-hidden="true">${badge}</span>`}
      </button>
      ${runState !== 'error' &&
      html`<button
        type="button"
        class="pause-pill"
        aria-pressed=${paused ? 'true' : 'false'}
        onClick=${() => invoke('set_paused', { paused: !paused })}
      >
        ${paused ? 'Resume' : 'Pause'}
      </button>`}
      <button
        type="button"
        class="close-btn"
        aria-label="Close panel"
        onClick=${() => invokeIgnoringFailure('hide_panel')}
      >
        <${CrossIcon} size=${16} />
      </button>
    </div>
  </div>`;
});

function OfflineCard() {
  return html`<div class="offline-card">
    <p class="offline-line">No connection to Sorvin. Trying again every 20 seconds.</p>
    <button type="button" class="retry-pill" onClick=${() => invoke('retry_now')}>Retry now</button>
  </div>`;
}

// The offer of an update, also shown on the pairing screen. Its pressed flag keeps both buttons still while a
// press is being answered; a failure frees them again (the worker's own error shows through the offer).
export function UpdateCard({ update }) {
  const [pressed, setPressed] = useState(false);
  const alive = useAlive();
  const view = updateCardView(update, pressed);
  const press = (command) => {
    setPressed(true);
    invoke(command).catch(() => {
      if (alive.current) setPressed(false);
    });
  };
  const restart = () => {
    if (!pressed && !update.busy && !update.downloading) press('install_update');
  };
  const later = () => {
    if (!pressed) press('snooze_update');
  };
  return html`<div class="settings-block update-card">
    <div class="update-card-text">
      <p class="update-card-title">Update ready: version ${update.version}</p>
      ${update.notes !== '' && html`<p class="update-card-body">${update.notes}</p>`}
      ${update.error_code !== null &&
      html`<p class="update-card-error">
        That didn't work. It'll try again later, or click Restart now to try again.
      </p>`}
    </div>
    <div class="update-card-actions">
      <button type="button" class="update-card-restart" disabled=${view.restartDisabled} onClick=${restart}>
        ${view.restartLabel}
      </button>
      <button type="button" class="update-card-later" disabled=${view.laterDisabled} onClick=${later}>Later</button>
    </div>
  </div>`;
}

function ResumeNeededCard({ message }) {
  return html`<div class="needs-resume-card">
    <p class="needs-resume-line">${message}</p>
    <button
      type="button"
      class="needs-resume-add-button primary-button-compact"
      onClick=${() => invokeIgnoringFailure('add_resume_via_dialog')}
    >
      Add resume
    </button>
  </div>`;
}

function PairedCodeCard({ onDone }) {
  return html`<div class="paired-code-card" role="status">
    <p class="paired-code-title">This computer is paired. Its lock code:</p>
    <${LockCodeRow} className="paired-code-value" />
    <div class="paired-code-actions">
      <button type="button" class="ny-open-button" onClick=${onDone}>Got it</button>
    </div>
  </div>`;
}

function HeldApprovalCard({ held }) {
  const texts = heldCardTexts(held, siteDomain);
  return html`<div class="held-card">
    <p class="held-card-title">${texts.title}</p>
    <p class=${held.urgent ? 'held-card-line held-card-line--urgent' : 'held-card-line'}>
      <${CountdownText} text=${held.line} />
    </p>
    <p class="held-card-hint">${texts.hint}</p>
  </div>`;
}

function CurrentJobCard({ current, tabbed, onExpand }) {
  const lines = html`
    <span class="current-job-title">${current.title}</span>
    <span class="current-job-status">${current.status_line}</span>
    ${current.note !== null && current.note !== '' && html`<span class="current-job-status">${current.note}</span>`}
    <${ProgressBar} progress=${current.progress} />
  `;
  if (tabbed) return html`<div class="current-job current-job--tabbed">${lines}</div>`;
  return html`<button type="button" class="current-job current-job-button" aria-expanded="false" onClick=${onExpand}>
    ${lines}
  </button>`;
}

// A sheet in place of the main content; `move` applies a sheet transition.
function Sheet({ sheet, move, noticesUnread }) {
  const back = () => move({ type: 'back' });
  switch (sheet.kind) {
    case 'portals':
      return html`<${PortalListSheet}
        noticesUnread=${noticesUnread}
        returnFocus=${sheet.focus ?? null}
        onBack=${back}
        onAdd=${(opener) => move({ type: 'add-from-portals', opener })}
        onUpdate=${(row, opener) => move({ type: 'update-from-portals', host: row.host, username: row.username, opener })}
      />`;
    case 'form':
      return html`<${PortalFormSheet}
        target=${sheet.target}
        onClose=${() => move({ type: 'form-back' })}
        onSaved=${() => move({ type: 'form-saved' })}
      />`;
    case 'unpair':
      return html`<${UnpairSheet} onBack=${back} />`;
    default:
      return null;
  }
}

// The settings are drawn again only when they change: a push a second of a held form leaves them alone.
const KeptSettingsBlock = memo(SettingsBlock);

function MainContent({ panelState, tabbed, onExpand, shownTab, pickTab, move }) {
  const { held, current, counts } = panelState;
  // Another tab's list starts at its top, not where the last one was scrolled to. A list drawn again (a sheet
  // closed) keeps the place its focused element is scrolled to.
  const tabPanel = useRef(null);
  const tabBefore = useRef(shownTab);
  useEffect(() => {
    if (tabBefore.current === shownTab) return;
    tabBefore.current = shownTab;
    if (tabPanel.current) tabPanel.current.scrollTop = 0;
  }, [shownTab]);
  const openPortals = useCallback(() => move({ type: 'open-portals' }), [move]);
  const openUnpair = useCallback(() => move({ type: 'open-unpair' }), [move]);
  return html`
    ${held !== null && html`<${HeldApprovalCard} held=${held} />`}
    ${current !== null && html`<${CurrentJobCard} current=${current} tabbed=${tabbed} onExpand=${onExpand} />`}
    ${tabbed
      ? html`<div class="panel-expand-enter">
          <${PanelTabs} shownTab=${shownTab} pickTab=${pickTab} needsYouCount=${panelState.needs_you.count} />
          <div
            ref=${tabPanel}
            class="tab-panel"
            role="tabpanel"
            id=${`tabpanel-${shownTab}`}
            aria-labelledby=${`tab-${shownTab}`}
            data-tab=${shownTab}
          >
            <${TabList}
              tab=${shownTab}
              loading=${panelState.loading}
              offline=${panelState.connection === 'offline'}
              queue=${panelState.queue}
              today=${panelState.today}
              skipped=${panelState.skipped}
              counts=${panelState.counts}
              needsYou=${panelState.needs_you}
            />
            <${KeptSettingsBlock}
              settings=${panelState.settings}
              onOpenPortals=${openPortals}
              onOpenUnpair=${openUnpair}
            />
            ${panelState.google_signin_nudge !== null &&
            html`<${SignInNudgeCard} nudge=${panelState.google_signin_nudge} />`}
            <${ResumeKitBlock}
              kit=${panelState.resume_kit}
              busy=${panelState.resume_kit_busy}
              error=${panelState.resume_kit_error}
              banner=${panelState.resume_kit_banner}
              loading=${panelState.loading}
            />
          </div>
        </div>`
      : html`<p class="footer-line">${counts.queued} queued · ${counts.today} today</p>`}
  `;
}

// What opened a sheet, as the key of the element that takes the focus back: the element marked with
// `data-focus-key` around the focus, or the bell for a press in the notices (which close as the sheet opens).
function focusKeyOf(element) {
  if (!(element instanceof Element)) return null;
  const marked = element.closest('[data-focus-key]');
  if (marked) return marked.dataset.focusKey;
  return element.closest('.notice-popover') ? 'bell' : null;
}

// Focuses the element with that key; when it has gone (its row left the list), the tab shown.
function focusByKey(key) {
  const marked = [...document.querySelectorAll('[data-focus-key]')].find((e) => e.dataset.focusKey === key);
  focusInView(marked ?? document.querySelector('.tab[aria-selected="true"]'));
}

export function MainPanel({ panelState, shownTab, pickTab }) {
  const [expanded, setExpanded] = useState(false);
  const [bellOpen, setBellOpen] = useState(false);
  const [sheet, setSheet] = useState(noSheet);
  // Read once per drawing of the main panel: the card shows after a pairing made in this session.
  const [pairedCard, setPairedCard] = useState(readJustPaired);

  useEffect(
    () =>
      onAddPasswordRequest(({ host }) => {
        noteOpener();
        setSheet((now) => sheetAfter(now, { type: 'add-password', host }));
        setBellOpen(false);
      }),
    [],
  );

  // The notices close on Escape (after any menu open in them) or on the bell, and give the focus back to the
  // bell once the body they covered is drawn again (a sheet there would take it).
  const bellRef = useRef(null);
  const refocusBell = useRef(false);
  useEscapeLayer(bellOpen, () => {
    refocusBell.current = true;
    setBellOpen(false);
  });
  useLayoutEffect(() => {
    if (!bellOpen && refocusBell.current) bellRef.current?.focus();
    refocusBell.current = false;
  }, [bellOpen]);

  // A sheet opened from the main content gives the focus back to what opened it when it closes.
  const sheetNow = useRef(sheet);
  sheetNow.current = sheet;
  const opener = useRef(null);
  const noteOpener = useCallback(() => {
    if (sheetNow.current.kind === 'none') opener.current = focusKeyOf(document.activeElement);
  }, []);
  const sheetOpen = sheet.kind !== 'none';
  useLayoutEffect(() => {
    if (!sheetOpen && opener.current !== null) {
      if (focusIsLost()) focusByKey(opener.current);
      opener.current = null;
    }
  }, [sheetOpen]);

  // The same function for the panel's life, so the pieces given it keep their drawings.
  const move = useCallback(
    (event) => {
      noteOpener();
      setSheet((now) => sheetAfter(now, event));
    },
    [noteOpener],
  );
  // The same function for the panel's life, so the header keeps its drawing.
  const bellOpenNow = useRef(bellOpen);
  bellOpenNow.current = bellOpen;
  const onBell = useCallback(() => {
    refocusBell.current = bellOpenNow.current;
    setBellOpen(!bellOpenNow.current);
  }, []);
  const isOffline = panelState.connection === 'offline';
  const tabbed = isTabbedView({ expanded, panelState });
  // "Got it" pressed from the keyboard goes with its card: the focus moves on to what follows the card.
  const bodyRef = useRef(null);
  const focusAfterCard = useRef(false);
  const gotIt = () => {
    focusAfterCard.current = document.activeElement?.closest('.paired-code-card') != null;
    clearJustPaired();
    setPairedCard(false);
  };
  useLayoutEffect(() => {
    if (pairedCard || !focusAfterCard.current) return;
    focusAfterCard.current = false;
    if (!focusIsLost() || bodyRef.current === null) return;
    const next = [...bodyRef.current.querySelectorAll('button, input, select, textarea, [tabindex]')].find(
      (element) => element.tabIndex >= 0 && !element.disabled,
    );
    if (next) focusInView(next);
  }, [pairedCard]);

  return html`<div class="panel-shell" data-screen="panel" ...${dragRegion}>
    <${PanelHeader}
      headline=${panelState.headline}
      subhead=${panelState.subhead}
      paused=${panelState.paused}
      runState=${panelState.run_state}
      noticesUnread=${panelState.notices_unread}
      bellOpen=${bellOpen}
      bellRef=${bellRef}
      onBell=${onBell}
    />
    ${bellOpen
      ? html`<${NoticePopover} />`
      : html`
          ${isOffline && html`<${OfflineCard} />`}
          ${panelState.update !== null && html`<${UpdateCard} update=${panelState.update} />`}
          ${typeof panelState.resume_breaker_message === 'string' &&
          panelState.resume_breaker_message !== '' &&
          html`<${ResumeNeededCard} message=${panelState.resume_breaker_message} />`}
          <div class=${isOffline ? 'panel-body offline-dimmed' : 'panel-body'} inert=${isOffline} ref=${bodyRef}>
            ${pairedCard && html`<${PairedCodeCard} onDone=${gotIt} />`}
            ${sheet.kind === 'none'
              ? html`<${MainContent}
                  panelState=${panelState}
                  tabbed=${tabbed}
                  onExpand=${() => setExpanded(true)}
                  shownTab=${shownTab}
                  pickTab=${pickTab}
                  move=${move}
                />`
              : html`<${Sheet}
                  key=${sheetKey(sheet)}
                  sheet=${sheet}
                  move=${move}
                  noticesUnread=${panelState.notices_unread}
                />`}
          </div>
        `}
  </div>`;
}
