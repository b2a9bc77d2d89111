// The sheets that take the main panel's body: the job-site password list, the form that adds or replaces a
// password, and the unpair sheet. A saved password reaches the page only through the reveal, and then lives
// only in its row's view for a short while.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { invoke } from '../ipc.js';
import { reportFrontendError } from '../frontend_errors.js';
import { failureOf } from '../logic/failure.js';
import { startShownTicker } from '../logic/polls.js';
import { platformTexts } from '../logic/platform_texts.js';
import { LIMITS, countText, tooLongLine } from '../logic/limits.js';
import {
  PimloSlot,
  SkeletonBlock,
  Spinner,
  focusInView,
  focusIsLost,
  useAlive,
  useEscapeLayer,
  usePortalListPoll,
  useRowMenu,
} from '../shared.js';
import {
  BinIcon,
  CheckCircleIcon,
  ChevronLeftIcon,
  CopyIcon,
  DotsVerticalIcon,
  EyeIcon,
  EyeOffIcon,
  KeyIcon,
  LockIcon,
  PhoneIcon,
  PlusIcon,
} from '../icons.js';
import {
  REVEAL_SECONDS,
  TOO_LONG_LINE,
  avatarLetter,
  canSave,
  failView,
  fieldSizes,
  failureAfterEdit,
  hidesInText,
  hostDisplayName,
  initialFocus,
  isStoreFailure,
  revealErrorLine,
  saveFailure,
  saveInput,
  secondsLeft,
  sourceLine,
  statusText,
} from '../logic/settings.js';

const TOAST_MS = 6000;

// A sheet opens with the focus on its title, unless it gives the focus to one of its fields (`takeFocus`
// false); its Back gives the focus back to whatever opened it (the main panel's side). The sheet is a layer
// Escape closes as Back does, unless `busy` (its Cancel is off then too).
function SheetHead({ title, onBack, action, takeFocus = true, busy = false }) {
  const titleRef = useRef(null);
  useLayoutEffect(() => {
    if (takeFocus) titleRef.current?.focus({ preventScroll: true });
  }, []);
  useEscapeLayer(true, () => {
    if (!busy) onBack();
  });
  return html`<div class="sheet-head">
    <button type="button" class="sheet-back" aria-label="Back" onClick=${onBack}>
      <${ChevronLeftIcon} size=${20} />
    </button>
    <h2 class="sheet-title" tabindex="-1" ref=${titleRef}>${title}</h2>
    ${action}
  </div>`;
}

function PortalSkeleton() {
  return html`<div class="portal-row portal-row--skeleton" aria-hidden="true">
    <${SkeletonBlock} className="portal-skel" width=${28} height=${28} radius=${6} />
    <div class="portal-skeleton-lines">
      <div class="portal-skeleton-top">
        <${SkeletonBlock} className="portal-skel" width=${72} height=${10} radius=${999} />
        <${SkeletonBlock} className="portal-skel" width=${64} height=${10} radius=${999} />
      </div>
      <${SkeletonBlock} className="portal-skel" width="86%" height=${10} radius=${999} />
      <${SkeletonBlock} className="portal-skel" width="56%" height=${10} radius=${999} />
    </div>
  </div>`;
}

// The countdown of a revealed password: at once, then every second while the panel shows (at once on a show);
// at 0 the password hides, whether the panel shows or not.
function useRevealCountdown(revealed, onSeconds, onHide) {
  useEffect(() => {
    if (revealed === null) return undefined;
    const tick = () => {
      const left = secondsLeft(revealed.deadline, Date.now());
      if (left <= 0) onHide();
      else onSeconds(left);
    };
    const stopTicks = startShownTicker({ tick, everyMs: 1000 });
    const hideAt = setTimeout(onHide, Math.max(0, revealed.deadline - Date.now()));
    return () => {
      stopTicks();
      clearTimeout(hideAt);
    };
  }, [revealed]);
}

function PortalListItem({ row, refresh, onUpdate }) {
  const alive = useAlive();
  const menu = useRowMenu();
  const confirmRef = useRef(null);
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [revealed, setRevealed] = useState(null);
  const [seconds, setSeconds] = useState(REVEAL_SECONDS);
  const [revealing, setRevealing] = useState(false);
  const [errorLine, setErrorLine] = useState(null);
  const [copied, setCopied] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const shownNow = useRef(null);
  shownNow.current = revealed;
  const name = hostDisplayName(row.host);
  const hide = () => {
    setRevealed(null);
    setCopied(false);
  };
  useRevealCountdown(revealed, setSeconds, hide);
  // The question asked before a removal takes the focus from the menu, on its harmless answer; a "Cancel"
  // gives it back to the ⋮.
  const refocusTrigger = useRef(false);
  const cancelRemoval = () => {
    refocusTrigger.current = true;
    setConfirming(false);
  };
  useEscapeLayer(confirming, () => {
    if (!removing) cancelRemoval();
  });
  useLayoutEffect(() => {
    if (confirming) confirmRef.current?.focus();
    else if (refocusTrigger.current && focusIsLost()) menu.triggerRef.current?.focus();
    refocusTrigger.current = false;
  }, [confirming]);

  const reveal = () => {
    menu.closeToTrigger();
    if (revealing || revealed !== null) return;
    setRevealing(true);
    setErrorLine(null);
    invoke('portal_reveal', { host: row.host })
      .then(
        (reply) => {
          if (!alive.current) return;
          if (reply !== null && typeof reply === 'object' && typeof reply.password === 'string') {
            setSeconds(REVEAL_SECONDS);
            setRevealed({ password: reply.password, deadline: Date.now() + REVEAL_SECONDS * 1000 });
          } else {
            setErrorLine(revealErrorLine({ code: reply?.code }));
          }
        },
        // The failure's text is not shown or kept: only the fixed line.
        () => {
          if (alive.current) setErrorLine(revealErrorLine({ failed: true }));
        },
      )
      .finally(() => {
        if (alive.current) setRevealing(false);
      });
  };
  const copy = () => {
    if (revealed === null) return;
    const shown = revealed;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(shown.password))
      .then(
        () => {
          // Copied lasts until this reveal ends; a later reveal starts at "Copy".
          if (alive.current && shownNow.current === shown) setCopied(true);
        },
        () => {},
      );
  };
  const update = () => {
    menu.close();
    onUpdate(row);
  };
  const openSite = () => invoke('open_external', { url: `https://${row.host}` });
  const retry = () => {
    if (retrying) return;
    setRetrying(true);
    invoke('portal_retry', { host: row.host })
      .then(refresh, () => {})
      .finally(() => {
        if (alive.current) setRetrying(false);
      });
  };
  const remove = () => {
    if (removing) return;
    setRemoving(true);
    invoke('portal_remove', { host: row.host })
      .then(
        () => null,
        (error) => error,
      )
      .then((failure) => {
        refresh();
        if (alive.current) {
          setRemoving(false);
          setConfirming(false);
        }
        if (failure !== null) reportFrontendError(failureOf(failure));
      });
  };

  const avatar = html`<span class="portal-avatar" aria-hidden="true">${avatarLetter(row.host)}</span>`;
  if (confirming) {
    return html`<div class="portal-row portal-row--confirm" data-host=${row.host}>
      ${avatar}
      <div class="portal-main">
        <p class="portal-name">Remove the <bdi>${name}</bdi> password?</p>
        <p class="portal-confirm-copy">
          Your account on the <bdi>${name}</bdi> site stays. Sorvin will ask you for the password next time it needs it.
        </p>
        <div class="portal-actions">
          <button type="button" class="primary-button-compact" disabled=${removing} aria-busy=${removing ? 'true' : undefined} onClick=${remove}>
            ${removing ? html`<${Spinner} label="Remove" />` : 'Remove'}
          </button>
          <button
            type="button"
            class="ny-skip-button"
            disabled=${removing}
            ref=${confirmRef}
            onClick=${cancelRemoval}
          >
            Cancel
          </button>
        </div>
      </div>
    </div>`;
  }

  const fail = row.status === 'failed' ? failView(row.reason) : null;
  const source = sourceLine(row, Date.now());
  return html`<div class="portal-row" data-status=${row.status} data-host=${row.host}>
    ${avatar}
    <div class="portal-main">
      <div class="portal-top">
        <span class="portal-name">${name}</span>
        <span class="portal-status">
          ${row.status === 'signing_in'
            ? html`<span class="portal-busy-ring" aria-hidden="true"></span>`
            : html`<span class=${`portal-dot portal-dot--${row.status}`} aria-hidden="true"></span>`}
          ${statusText(row.status)}
        </span>
        <div class="portal-menu-wrap" ref=${menu.wrapRef}>
          <button
            type="button"
            class="portal-menu-trigger"
            aria-label=${`Options for ${name}`}
            data-focus-key=${`portal-menu:${row.host}`}
            aria-haspopup="menu"
            aria-expanded=${menu.open ? 'true' : 'false'}
            ref=${menu.triggerRef}
            onClick=${menu.toggle}
          >
            <${DotsVerticalIcon} size=${20} />
          </button>
          ${menu.open &&
          html`<div
            class=${menu.up ? 'portal-menu portal-menu--up' : 'portal-menu'}
            role="menu"
            ref=${menu.menuRef}
            onKeyDown=${menu.onMenuKey}
          >
            <button type="button" role="menuitem" tabindex="-1" onClick=${reveal}>
              <${EyeIcon} size=${18} />Show password
            </button>
            <button type="button" role="menuitem" tabindex="-1" onClick=${update}>
              <${KeyIcon} size=${18} />Update password
            </button>
            <button
              type="button"
              role="menuitem"
              tabindex="-1"
              onClick=${() => {
                menu.close();
                setConfirming(true);
              }}
            >
              <${BinIcon} size=${18} />Remove
            </button>
          </div>`}
        </div>
      </div>
      <span class="portal-host" title=${row.host}>${row.host}</span>
      <span class="portal-user">${row.username}</span>
      ${revealed !== null &&
      html`<div class="portal-reveal">
        <div class="portal-reveal-field">
          <span class="portal-reveal-text">${revealed.password}</span>
          <button type="button" class="portal-eye" aria-label="Hide password" onClick=${hide}>
            <${EyeOffIcon} size=${20} />
          </button>
        </div>
        <div class="portal-reveal-foot">
          <button type="button" class="portal-copy-button" onClick=${copy}>
            <${CopyIcon} size=${16} />${copied ? 'Copied' : 'Copy'}
          </button>
          <span class="portal-reveal-timer">${hidesInText(seconds)}</span>
        </div>
      </div>`}
      ${errorLine !== null && html`<p class="portal-error-line">${errorLine}</p>`}
      ${fail !== null &&
      html`<p class="portal-fail-line">${fail.line}</p>
        <div class="portal-actions">
          <button
            type="button"
            class="ny-open-button"
            data-focus-key=${`portal-fail-action:${row.host}`}
            onClick=${fail.action === 'update' ? update : openSite}
          >
            ${fail.action === 'update' ? 'Update password' : 'Open the site'}
          </button>
          <button type="button" class="ny-skip-button" disabled=${retrying} onClick=${retry}>
            ${retrying ? 'Trying…' : 'Try again'}
          </button>
        </div>`}
      ${source !== null &&
      html`<p class="portal-source-line"><${PhoneIcon} size=${16} />${source}</p>`}
    </div>
  </div>`;
}

// Passwords sent from elsewhere raise an unread "lockbox_saved" notice: one toast per later arrival. The first
// look only learns what was already there.
function useSavedToast(noticesUnread, refresh) {
  const alive = useAlive();
  const seen = useRef(new Set());
  const looked = useRef(false);
  const [toast, setToast] = useState(null);
  useEffect(() => {
    invoke('notices_list').then(
      (notices) => {
        if (!alive.current || !Array.isArray(notices)) return;
        const fresh = notices.filter(
          (n) => n?.kind === 'lockbox_saved' && n.read !== true && !seen.current.has(n.id),
        );
        for (const n of fresh) seen.current.add(n.id);
        const firstLook = !looked.current;
        looked.current = true;
        if (firstLook || fresh.length === 0) return;
        setToast({ title: fresh[0].title, detail: fresh[0].detail, shownAt: Date.now() });
        refresh();
      },
      () => {},
    );
  }, [noticesUnread]);
  useEffect(() => {
    if (toast === null) return undefined;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  return toast;
}

// The focus key of the list's control that has the focus (an item of a row's menu counts as its ⋮), or null.
function openerKey() {
  const active = document.activeElement;
  if (!(active instanceof Element)) return null;
  const holder =
    active.closest('.portal-menu-wrap')?.querySelector('.portal-menu-trigger') ?? active.closest('[data-focus-key]');
  return holder?.dataset.focusKey ?? null;
}

// `returnFocus`: the focus key of the control that opened the password form this list is back from.
export function PortalListSheet({ noticesUnread, returnFocus = null, onBack, onAdd, onUpdate }) {
  const { rows, refresh } = usePortalListPoll();
  const toast = useSavedToast(noticesUnread, refresh);
  const list = Array.isArray(rows) ? rows : [];
  const add = () => onAdd(openerKey());
  // That control takes the focus back from the title once the rows that hold it are drawn, unless the person
  // has moved the focus meanwhile.
  const pendingFocus = useRef(returnFocus);
  useLayoutEffect(() => {
    const key = pendingFocus.current;
    if (key === null || rows === undefined) return;
    pendingFocus.current = null;
    const opener = [...document.querySelectorAll('.portal-screen [data-focus-key]')].find(
      (element) => element.dataset.focusKey === key,
    );
    const onTitle = focusIsLost() || document.activeElement?.classList.contains('sheet-title');
    if (opener && onTitle) focusInView(opener);
  }, [rows]);
  let body;
  if (rows === undefined) {
    body = html`<div class="portal-list" aria-busy="true" aria-label="Loading job site passwords">
      <${PortalSkeleton} /><${PortalSkeleton} /><${PortalSkeleton} />
    </div>`;
  } else if (list.length === 0) {
    body = html`<div class="portal-empty">
      <span class="portal-empty-pimlo"><${PimloSlot} /></span>
      <p class="portal-empty-title">No job site passwords yet</p>
      <p class="portal-empty-sub">When a job needs you to sign in, Sorvin will ask you here.</p>
      <button type="button" class="pill-button portal-empty-add" data-focus-key="portal-add" onClick=${add}>
        <${PlusIcon} size=${18} />Add a password
      </button>
    </div>`;
  } else {
    body = html`<div class="portal-list">
      ${list.map(
        (row) => html`<${PortalListItem}
          key=${row.host}
          row=${row}
          refresh=${refresh}
          onUpdate=${(updated) => onUpdate(updated, openerKey())}
        />`,
      )}
    </div>`;
  }
  return html`<div class="portal-screen" data-sheet="portals">
    <${SheetHead}
      title="Job site passwords"
      onBack=${onBack}
      action=${list.length > 0 &&
      html`<button type="button" class="sheet-head-action" data-focus-key="portal-add" onClick=${add}>
        <${PlusIcon} size=${18} />Add
      </button>`}
    />
    <p class="sheet-sub">${platformTexts.passwordKept}</p>
    ${body}
    ${toast !== null &&
    html`<div class="portal-toast" role="status">
      <${CheckCircleIcon} size=${22} />
      <span class="portal-toast-text">
        <span class="portal-toast-title">${toast.title}</span>
        ${typeof toast.detail === 'string' && toast.detail !== '' &&
        html`<span class="portal-toast-detail">${toast.detail}</span>`}
      </span>
    </div>`}
  </div>`;
}

const fieldOff = { autocomplete: 'off', autocapitalize: 'off', spellcheck: false };

// How much of its limit a field holds, inside the field: the limit is there to see before Save.
function FieldCount({ id, size, limit }) {
  return html`<span class=${size.over ? 'field-count field-count--over' : 'field-count'} id=${id}>
    ${countText(size.length, limit)}
  </span>`;
}

export function PortalFormSheet({ target, onClose, onSaved }) {
  const alive = useAlive();
  const [host, setHost] = useState(target.host);
  const [username, setUsername] = useState(target.username);
  const [password, setPassword] = useState('');
  const [showing, setShowing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState(null);
  const hostRef = useRef(null);
  const passwordRef = useRef(null);
  const update = target.mode === 'update';

  const firstFocus = initialFocus(target);
  useLayoutEffect(() => {
    if (firstFocus === 'host') hostRef.current?.focus();
    else if (firstFocus === 'password') passwordRef.current?.focus();
  }, []);
  // A link the worker refused takes the focus, so the person lands on the field the error line is about.
  useLayoutEffect(() => {
    if (failure === 'not_workday') focusInView(hostRef.current);
  }, [failure]);

  const fields = { host, username, password };
  const submit = (event) => {
    event.preventDefault();
    if (saving || !canSave(fields)) return;
    setSaving(true);
    setFailure(null);
    invoke('portal_save', { input: saveInput({ ...fields, mode: target.mode }) })
      .then(saveFailure, () => 'store_failed')
      .then((word) => {
        if (!alive.current) return;
        setSaving(false);
        if (word !== null) {
          setFailure(word);
          return;
        }
        setPassword('');
        onSaved();
      });
  };
  const notWorkday = failure === 'not_workday';
  const storeFailed = isStoreFailure(failure);
  const sizes = fieldSizes(fields);
  // The store line tells why a save cannot happen or did not: a password over its limit before Save, the
  // worker's own limit after it, or the store.
  let storeLine = { error: false, text: platformTexts.passwordKept };
  if (sizes.password.over) storeLine = { error: true, text: tooLongLine('A password', LIMITS.password) };
  else if (failure === 'too_long') storeLine = { error: true, text: TOO_LONG_LINE };
  else if (storeFailed) storeLine = { error: true, text: platformTexts.passwordSaveError };
  const saveLabel = storeFailed ? 'Try again' : 'Save';
  const leadHost = target.host !== '' ? target.host : host;
  return html`<form class="portal-screen sheet" data-sheet="form" onSubmit=${submit}>
    <${SheetHead}
      title=${update ? 'Update password' : 'Add a password'}
      onBack=${onClose}
      takeFocus=${firstFocus === null}
      busy=${saving}
    />
    <p class="sheet-sub">
      ${update
        ? `Type the new password you use on ${hostDisplayName(leadHost)}'s job site.`
        : 'Make the account on the job site yourself first. Sorvin only signs in with it.'}
    </p>
    <label class="sheet-label" for="portal-host">Job site</label>
    ${update
      ? html`<div class="sheet-field sheet-field--locked">
          <span class="sheet-input sheet-input--mono sheet-input--static" id="portal-host">${host}</span>
          <span role="img" aria-label="Locked"><${LockIcon} size=${20} /></span>
        </div>`
      : html`<input
          ref=${hostRef}
          id="portal-host"
          type="text"
          class=${notWorkday ? 'sheet-field sheet-input sheet-field--error' : 'sheet-field sheet-input'}
          placeholder="Paste the job link"
          value=${host}
          aria-invalid=${notWorkday ? 'true' : undefined}
          aria-describedby=${notWorkday ? 'portal-host-error' : undefined}
          onInput=${(event) => {
            setHost(event.currentTarget.value);
            setFailure((word) => failureAfterEdit(word, 'host'));
          }}
          ...${fieldOff}
        />`}
    ${notWorkday && html`<p class="sheet-error" id="portal-host-error">That link isn’t a Workday job site.</p>`}
    <label class="sheet-label" for="portal-user">Email or username</label>
    <div class=${sizes.username.over ? 'sheet-field sheet-field--error' : 'sheet-field'}>
      <input
        id="portal-user"
        type="text"
        class="sheet-input"
        placeholder="The one you made the account with"
        value=${username}
        aria-invalid=${sizes.username.over ? 'true' : undefined}
        aria-describedby=${sizes.username.over ? 'portal-user-count portal-user-error' : 'portal-user-count'}
        onInput=${(event) => {
          setUsername(event.currentTarget.value);
          setFailure((word) => failureAfterEdit(word, 'username'));
        }}
        ...${fieldOff}
      />
      <${FieldCount} id="portal-user-count" size=${sizes.username} limit=${LIMITS.username} />
    </div>
    ${sizes.username.over &&
    html`<p class="sheet-error" id="portal-user-error">${tooLongLine('A user name', LIMITS.username)}</p>`}
    <label class="sheet-label" for="portal-password">Password</label>
    <div
      class=${sizes.password.over ? 'sheet-field sheet-field--password sheet-field--error' : 'sheet-field sheet-field--password'}
    >
      <input
        ref=${passwordRef}
        id="portal-password"
        type=${showing ? 'text' : 'password'}
        class=${showing ? 'sheet-input sheet-input--mono' : 'sheet-input'}
        placeholder="Password"
        value=${password}
        aria-invalid=${sizes.password.over ? 'true' : undefined}
        aria-describedby="portal-password-count portal-store-line"
        onInput=${(event) => {
          setPassword(event.currentTarget.value);
          setFailure((word) => failureAfterEdit(word, 'password'));
        }}
        ...${fieldOff}
      />
      <${FieldCount} id="portal-password-count" size=${sizes.password} limit=${LIMITS.password} />
      <button
        type="button"
        class="portal-eye"
        aria-label=${showing ? 'Hide password' : 'Show password'}
        aria-pressed=${showing ? 'true' : 'false'}
        onClick=${() => setShowing((now) => !now)}
      >
        ${showing ? html`<${EyeOffIcon} size=${20} />` : html`<${EyeIcon} size=${20} />`}
      </button>
    </div>
    <p class=${storeLine.error ? 'sheet-error' : 'sheet-hint'} id="portal-store-line">${storeLine.text}</p>
    <button type="submit" class="primary-button-full sheet-save" disabled=${!canSave(fields)} aria-busy=${saving ? 'true' : undefined}>
      ${saving ? html`<${Spinner} label=${saveLabel} />` : saveLabel}
    </button>
    <button type="button" class="tertiary-row" disabled=${saving} onClick=${onClose}>Cancel</button>
  </form>`;
}

export function UnpairSheet({ onBack }) {
  const alive = useAlive();
  const [forget, setForget] = useState(false);
  const [busy, setBusy] = useState(false);
  const unpair = () => {
    if (busy) return;
    setBusy(true);
    // On success the worker pushes the pairing screen; until then the sheet stays busy.
    invoke('unpair_this_computer', { input: { forget_passwords: forget } }).catch(() => {
      if (alive.current) setBusy(false);
    });
  };
  return html`<div class="portal-screen sheet" data-sheet="unpair">
    <${SheetHead} title="Unpair this computer?" onBack=${onBack} busy=${busy} />
    <p class="sheet-sub">${platformTexts.unpairLead}</p>
    <label class="unpair-check">
      <input
        type="checkbox"
        class="unpair-check-input"
        checked=${forget}
        disabled=${busy}
        onChange=${(event) => setForget(event.currentTarget.checked)}
      />
      <span class="unpair-check-box" aria-hidden="true"></span>
      <span class="unpair-check-text">
        <span class="unpair-check-title">Also forget my job site passwords</span>
        <span class="unpair-check-sub">${platformTexts.unpairKeep}</span>
      </span>
    </label>
    <button type="button" class="primary-button-full sheet-save" disabled=${busy} aria-busy=${busy ? 'true' : undefined} onClick=${unpair}>
      ${busy ? html`<${Spinner} label="Unpair" />` : 'Unpair'}
    </button>
    <button type="button" class="tertiary-row" disabled=${busy} onClick=${onBack}>Cancel</button>
  </div>`;
}
