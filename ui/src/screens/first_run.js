// The screens before the main panel: pairing, the private browser's setup, and the one-time onboarding check.
// Each ends only when a pushed state carries another screen.
import { useEffect, useRef, useState } from 'preact/hooks';
import { siteDomain, siteSettingsUrl } from 'panel:site';
import { html } from '../html.js';
import { invoke } from '../ipc.js';
import { dragRegion } from '../drag.js';
import { LockCodeRow, PimloSlot, ProgressBar, SkeletonRow, Spinner } from '../shared.js';
import { setJustPaired } from '../session_flag.js';
import { UpdateCard } from './main_panel.js';
import {
  CODE_LENGTH,
  afterBackspace,
  afterPaste,
  afterTyping,
  codeComplete,
  emptyCode,
  pairingErrorLine,
} from '../logic/pairing.js';
import { canContinueOnboarding, checklistGlyph, hasChecklistAction } from '../logic/main_panel.js';
import { platformTexts } from '../logic/platform_texts.js';

const CHECKLIST_PLACEHOLDERS = 5;

// The header row of a first-run screen; `drag` marks the whole row, else only the mascot moves the window.
function FirstRunHeader({ title, drag = false }) {
  const mark = drag ? dragRegion : {};
  return html`<div class="header" ...${mark}>
    <div class="header-left" ...${mark}>
      <${PimloSlot} />
      <h1 class="header-title" ...${mark}>${title}</h1>
    </div>
  </div>`;
}

function CodeBoxes({ digits, onChange, onEnter, disabled, error, failures }) {
  const boxes = useRef([]);
  const focusBox = (index) => boxes.current[index]?.focus();

  // On first draw, and after each failed attempt (the boxes were disabled while it ran, so the focus left
  // them), typing goes to the first box.
  useEffect(() => {
    if (!disabled) focusBox(0);
  }, [failures]);

  const typed = (index, event) => {
    const { digits: next, focus } = afterTyping(digits, index, event.currentTarget.value);
    // The box shows what the rule kept, even when that equals what it held (a letter typed into an empty box).
    event.currentTarget.value = next[index];
    onChange(next);
    if (focus !== null) focusBox(focus);
  };
  const keyDown = (index, event) => {
    if (event.key === 'Enter') {
      onEnter();
      return;
    }
    if (event.key !== 'Backspace') return;
    const outcome = afterBackspace(digits, index);
    if (outcome === null) return;
    event.preventDefault();
    onChange(outcome.digits);
    focusBox(outcome.focus);
  };
  const pasted = (event) => {
    event.preventDefault();
    const outcome = afterPaste(event.clipboardData?.getData('text') ?? '');
    if (outcome === null) return;
    onChange(outcome.digits);
    focusBox(outcome.focus);
  };

  return html`<div class="code-row">
    ${digits.map(
      (digit, index) => html`<input
        key=${index}
        ref=${(element) => {
          boxes.current[index] = element;
        }}
        class=${error ? 'code-box code-box--error' : 'code-box'}
        type="text"
        inputmode="numeric"
        pattern="[0-9]*"
        autocomplete="off"
        aria-label=${`Pairing code digit ${index + 1} of ${CODE_LENGTH}`}
        value=${digit}
        disabled=${disabled}
        onInput=${(event) => typed(index, event)}
        onKeyDown=${(event) => keyDown(index, event)}
        onPaste=${pasted}
      />`,
    )}
  </div>`;
}

export function PairingScreen({ panelState }) {
  const { submitting, error_code: errorCode } = panelState.pairing;
  const [digits, setDigits] = useState(emptyCode);
  const [edited, setEdited] = useState(false);
  const errorShown = errorCode !== null && !edited;
  // Each attempt that ends with an error (submitting, then no longer, with an error code) counts once.
  const [failures, setFailures] = useState(0);
  const wasSubmitting = useRef(submitting);
  useEffect(() => {
    if (wasSubmitting.current && !submitting && errorCode !== null) setFailures((n) => n + 1);
    wasSubmitting.current = submitting;
  }, [submitting, errorCode]);

  const change = (next) => {
    if (errorCode !== null && next.join('') !== digits.join('')) setEdited(true);
    setDigits(next);
  };
  const pair = () => {
    if (!codeComplete(digits) || submitting) return;
    setEdited(false);
    setJustPaired();
    // The outcome comes back as the pushed pairing state; the call's own failure adds nothing to it.
    invoke('pair', { code: digits.join('') }).catch(() => {});
  };

  return html`<div class="panel-shell" data-screen="pairing">
    <${FirstRunHeader} title="Pair this computer" drag />
    ${panelState.update !== null && html`<${UpdateCard} update=${panelState.update} />`}
    <p class="pairing-body-line">Enter the code from Sorvin on your phone or the web.</p>
    <${CodeBoxes}
      digits=${digits}
      onChange=${change}
      onEnter=${pair}
      disabled=${submitting}
      error=${errorShown}
      failures=${failures}
    />
    <div class="pairing-error-slot" aria-live="polite">
      ${errorShown && html`<p class="pairing-error-line">${pairingErrorLine(errorCode)}</p>`}
    </div>
    <p class="pairing-caption">Sorvin shows it on your phone and at ${siteDomain}.</p>
    <div class="pairing-lock-code"><${LockCodeRow} hideWhenAbsent /></div>
    <button
      type="button"
      class="primary-button-full pairing-submit"
      disabled=${!codeComplete(digits) || submitting}
      aria-busy=${submitting ? 'true' : undefined}
      onClick=${pair}
    >
      ${submitting ? html`<${Spinner} label="Pair" />` : 'Pair'}
    </button>
    <button type="button" class="tertiary-row" onClick=${() => invoke('open_external', { url: siteSettingsUrl })}>
      Sign in with email instead
    </button>
  </div>`;
}

export function SetupScreen({ panelState }) {
  const setup = panelState.setup;
  const failed = setup.error_code !== null;
  return html`<div class="panel-shell" data-screen="setup">
    <${FirstRunHeader} title=${setup.headline} />
    <p class=${failed ? 'pairing-error-line' : 'pairing-body-line'}>${setup.body}</p>
    ${!failed &&
    html`<div class="setup-progress">
      <${ProgressBar} progress=${(setup.percent ?? 0) / 100} />
    </div>`}
    <p class="pairing-caption">
      ${failed ? platformTexts.setupErrorCaption : 'It is downloaded once and kept between updates.'}
    </p>
    ${failed &&
    html`<button
      type="button"
      class="primary-button-full setup-retry"
      disabled=${setup.busy}
      aria-busy=${setup.busy ? 'true' : undefined}
      onClick=${() => invoke('retry_setup')}
    >
      ${setup.busy ? html`<${Spinner} label="Try again" />` : 'Try again'}
    </button>`}
  </div>`;
}

function ChecklistRow({ item }) {
  return html`<div class="checklist-row">
    <span class=${`checklist-dot checklist-dot-${item.status}`} aria-hidden="true">${checklistGlyph(item.status)}</span>
    <div class="checklist-text">
      <p class="checklist-label">${item.label}</p>
      <p class="checklist-detail">${item.detail}</p>
      ${hasChecklistAction(item) &&
      html`<button
        type="button"
        class="checklist-action-link"
        onClick=${() => invoke('open_external', { url: item.action_url })}
      >
        ${item.action_label}
      </button>`}
    </div>
  </div>`;
}

export function OnboardingScreen() {
  const [checklist, setChecklist] = useState(null);
  const [pressed, setPressed] = useState(false);

  // Asked once while the screen stays; a failure reaches the crash card and the placeholders stay.
  useEffect(() => {
    let alive = true;
    invoke('get_onboarding_checklist').then((items) => {
      if (alive) setChecklist(Array.isArray(items) ? items : []);
    });
    return () => {
      alive = false;
    };
  }, []);

  const proceed = () => {
    if (!canContinueOnboarding(checklist, pressed)) return;
    setPressed(true);
    invoke('dismiss_onboarding');
  };

  return html`<div class="panel-shell" data-screen="onboarding">
    <${FirstRunHeader} title="Getting set up" />
    <p class="pairing-body-line">A quick check before your first application</p>
    <div class="queue-list">
      ${checklist === null
        ? Array.from({ length: CHECKLIST_PLACEHOLDERS }, (_, i) => html`<${SkeletonRow} key=${i} />`)
        : checklist.map((item, i) => html`<${ChecklistRow} key=${i} item=${item} />`)}
    </div>
    <p class="pairing-caption">
      Nothing here blocks you from applying — this is just so you know what to expect.
    </p>
    <button
      type="button"
      class="primary-button-full onboarding-continue"
      disabled=${!canContinueOnboarding(checklist, pressed)}
      aria-busy=${pressed ? 'true' : undefined}
      onClick=${proceed}
    >
      ${pressed ? html`<${Spinner} label="Continue" />` : 'Continue'}
    </button>
  </div>`;
}
