// The blocks below the tab's list in the tabbed view: the settings, the sign-in nudge and the resume kit.
// None keeps a setting of its own: every control shows the latest pushed state and moves only when the worker
// pushes the change.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { memo } from '../memo.js';
import { invoke, invokeIgnoringFailure } from '../ipc.js';
import { ChevronRightIcon } from '../icons.js';
import { platformTexts } from '../logic/platform_texts.js';
import { LockCodeRow, SkeletonBlock, useAlive, usePortalListPoll } from '../shared.js';
import {
  paceStop,
  paceStops,
  passwordRowValue,
  resumeFormatLabel,
  resumeSyncNote,
} from '../logic/settings.js';

function PasswordRowValue({ rows }) {
  const value = passwordRowValue(rows);
  if (value.kind === 'loading') return html`<${SkeletonBlock} width=${56} height=${12} radius=${6} />`;
  return html`${value.kind === 'failed' && html`<span class="portal-dot portal-dot--failed"></span>`}${value.text}`;
}

export function SettingsBlock({ settings, onOpenPortals, onOpenUnpair }) {
  const { rows } = usePortalListPoll();
  const stop = paceStop(settings.pace_per_hour);
  const keepAwake = settings.keep_awake === true;
  // A failure reaches the crash card; the control goes back to the pushed value either way.
  const toggleKeepAwake = (event) => {
    const on = event.currentTarget.checked;
    event.currentTarget.checked = keepAwake;
    invoke('set_keep_awake', { on });
  };
  // While the person holds the slider, no drawing sets its value: the push that comes every second would put
  // the thumb back under the pointer and leave nothing to send on release. The release's change event comes
  // in the same task as the pointer's release, so no push can come between them.
  const held = useRef(false);
  useEffect(() => {
    const release = () => {
      held.current = false;
    };
    window.addEventListener('pointerup', release, true);
    window.addEventListener('pointercancel', release, true);
    return () => {
      window.removeEventListener('pointerup', release, true);
      window.removeEventListener('pointercancel', release, true);
    };
  }, []);
  const choosePace = (event) => {
    const chosen = Number(event.currentTarget.value);
    event.currentTarget.value = String(stop);
    if (chosen === stop || !paceStops[chosen]) return;
    invoke('set_pace', { perHour: paceStops[chosen].perHour });
  };
  return html`<div class="settings-block">
    <div class="keep-awake-row">
      <div class="keep-awake-label-group">
        <span class="keep-awake-label">${platformTexts.keepAwakeLabel}</span>
        <span class="keep-awake-sub">${platformTexts.keepAwakeSub}</span>
      </div>
      <span class="toggle">
        <input
          type="checkbox"
          role="switch"
          class="toggle-input"
          checked=${keepAwake}
          aria-label="Keep the computer awake while the worker runs"
          onChange=${toggleKeepAwake}
        />
        <span class="toggle-track" aria-hidden="true"><span class="toggle-knob"></span></span>
      </span>
    </div>
    <button
      type="button"
      class="settings-link-row settings-portals-row"
      data-focus-key="portals"
      onClick=${onOpenPortals}
    >
      <span class="settings-link-label">
        Job site passwords
        <span class="settings-link-sub">Workday (private beta)</span>
      </span>
      <span class="settings-link-value"><${PasswordRowValue} rows=${rows} /></span>
      <span class="settings-link-chevron"><${ChevronRightIcon} size=${16} /></span>
    </button>
    <div class="pace-block">
      <span class="pace-label" id="pace-label">Pace</span>
      <div class="pace-track-wrap">
        <div class="pace-track">
          <div class="pace-fill" style=${{ width: `${(stop / 2) * 100}%` }}></div>
        </div>
        <div class="pace-thumb" style=${{ left: `calc(${(stop / 2) * 100}% - 8px)` }}></div>
        <input
          type="range"
          class="pace-slider-input"
          min="0"
          max="2"
          step="1"
          value=${held.current ? undefined : stop}
          aria-label="Pace"
          aria-valuetext=${paceStops[stop].caption}
          onPointerDown=${() => {
            held.current = true;
          }}
          onChange=${choosePace}
        />
      </div>
      <p class="pace-caption">${paceStops[stop].caption}</p>
    </div>
    <${LockCodeRow} />
    <button type="button" class="settings-unpair-row" data-focus-key="unpair" onClick=${onOpenUnpair}>
      Unpair this computer
    </button>
  </div>`;
}

export function SignInNudgeCard({ nudge }) {
  const [pressed, setPressed] = useState(false);
  const alive = useAlive();
  const press = (command) => {
    if (pressed) return;
    setPressed(true);
    invoke(command).catch(() => {
      if (alive.current) setPressed(false);
    });
  };
  return html`<div class="settings-block google-signin-nudge">
    <div class="google-signin-nudge-text">
      <p class="google-signin-nudge-title">${nudge.title}</p>
      <p class="google-signin-nudge-body">${nudge.body}</p>
    </div>
    <div class="google-signin-nudge-actions">
      <button
        type="button"
        class="google-signin-nudge-open"
        disabled=${pressed}
        onClick=${() => press('open_google_signin')}
      >
        Open the sign-in window
      </button>
      <button
        type="button"
        class="google-signin-nudge-later"
        disabled=${pressed}
        onClick=${() => press('dismiss_google_signin_nudge')}
      >
        Later
      </button>
    </div>
  </div>`;
}

function ResumeKitRow({ entry, busy }) {
  const absent = entry.on_this_device === false;
  const note = resumeSyncNote(entry.sync_state);
  return html`<div class=${absent ? 'resume-kit-row resume-kit-row--absent' : 'resume-kit-row'} data-id=${entry.id}>
    <div class="resume-kit-row-main">
      <span class="resume-kit-name">${entry.name}</span>
      <span class="resume-kit-meta"
        >${resumeFormatLabel(entry.format)} · v${entry.version}${absent &&
        html`<span class="resume-kit-tag-absent"> · Not on this computer</span>`}</span
      >
      ${note !== null && html`<span class="resume-kit-sync-note">${note}</span>`}
    </div>
    <button
      type="button"
      class="resume-kit-remove"
      disabled=${busy}
      onClick=${() => invokeIgnoringFailure('remove_resume', { id: entry.id })}
    >
      Remove
    </button>
  </div>`;
}

export const ResumeKitBlock = memo(function ResumeKitBlock({ kit, busy, error, banner, loading }) {
  let body;
  if (loading) {
    body = html`<div class="resume-kit-list">
      <${SkeletonBlock} width="100%" height=${40} radius=${12} />
      <${SkeletonBlock} width="100%" height=${40} radius=${12} />
    </div>`;
  } else if (kit.length === 0) {
    body = html`<p class="resume-kit-empty">No resume on this computer yet.</p>`;
  } else {
    body = html`<div class="resume-kit-list">
      ${banner !== null &&
      html`<div class="resume-kit-banner">
        <span class="resume-kit-banner-title">${banner.title}</span>
        <span class="resume-kit-banner-body">${banner.body}</span>
      </div>`}
      ${kit.map((entry) => html`<${ResumeKitRow} key=${entry.id} entry=${entry} busy=${busy} />`)}
    </div>`;
  }
  return html`<div class="settings-block resume-kit-block">
    <div class="resume-kit-header">
      <span class="resume-kit-label">Resume kit</span>
      <button
        type="button"
        class="resume-kit-add-button primary-button-compact"
        disabled=${busy}
        onClick=${() => invokeIgnoringFailure('add_resume_via_dialog')}
      >
        Add resume
      </button>
    </div>
    ${typeof error === 'string' && error !== '' && html`<p class="resume-kit-error">${error}</p>`}
    ${body}
  </div>`;
});
