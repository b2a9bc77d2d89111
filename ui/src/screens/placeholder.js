// Screens whose own drawing comes later: each draws the one panel shell the height report measures, the
// header lines the worker sent, and (for the main panel) the tab strip, so the root's rules run end to end.
import { html } from '../html.js';
import { dragRegion } from '../drag.js';
import { PimloSlot } from '../shared.js';

const TAB_LABELS = [
  ['queue', 'Queue'],
  ['today', 'Journey'],
  ['skipped', 'Skipped'],
  ['needs_you', 'Needs you'],
];

function PlaceholderScreen({ name, title, subhead, children, drag }) {
  return html`<div class="panel-shell" data-screen=${name} ...${drag === 'shell' ? dragRegion : {}}>
    <div class="header" ...${drag === 'shell' || drag === 'header' ? dragRegion : {}}>
      <div class="header-left">
        <${PimloSlot} />
        <div class="header-title-group">
          <h1 class="header-title">${title}</h1>
          ${subhead != null && html`<p class="header-subhead">${subhead}</p>`}
        </div>
      </div>
    </div>
    ${children}
  </div>`;
}

export function SetupScreen({ panelState }) {
  return html`<${PlaceholderScreen} name="setup" title=${panelState.setup.headline}>
    <p class="screen-placeholder-line">${panelState.setup.body}</p>
  </${PlaceholderScreen}>`;
}

export function PairingScreen() {
  return html`<${PlaceholderScreen} name="pairing" title="Pair this computer" drag="header">
    <p class="screen-placeholder-line">Pairing is on its way.</p>
  </${PlaceholderScreen}>`;
}

export function OnboardingScreen() {
  return html`<${PlaceholderScreen} name="onboarding" title="Getting set up">
    <p class="screen-placeholder-line">The checklist is on its way.</p>
  </${PlaceholderScreen}>`;
}

export function MainPanel({ panelState, shownTab, pickTab }) {
  return html`<${PlaceholderScreen}
    name="panel"
    title=${panelState.headline}
    subhead=${panelState.subhead}
    drag="shell"
  >
    <div class="tabs" role="tablist">
      ${TAB_LABELS.map(
        ([tab, label]) =>
          html`<button
            type="button"
            role="tab"
            class="tab"
            key=${tab}
            data-tab=${tab}
            aria-selected=${tab === shownTab ? 'true' : 'false'}
            onClick=${() => pickTab(tab)}
          >
            ${label}
          </button>`,
      )}
    </div>
    <div class="tab-panel" role="tabpanel" data-tab=${shownTab}></div>
  </${PlaceholderScreen}>`;
}
