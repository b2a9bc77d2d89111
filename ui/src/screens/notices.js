// The notices popover under the bell: the list as the worker replied it, each row with its read mark, its menu
// and the action its kind carries. Every text in it comes from the worker and is drawn as text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { invoke, invokeIgnoringFailure } from '../ipc.js';
import { DotsVerticalIcon, InfoIcon, WarningCircleIcon } from '../icons.js';
import { PimloSlot, SkeletonBlock, Spinner, requestAddPassword, useAlive, useRowMenu } from '../shared.js';
import { glyphIsError, noticeAction, showsUnreadDot, unreadCount } from '../logic/notices.js';

function NoticeSkeleton() {
  return html`<div class="notice-row notice-row--skeleton" aria-hidden="true">
    <${SkeletonBlock} className="notice-glyph" width=${20} height=${20} radius=${10} />
    <div class="notice-body notice-skeleton-lines">
      <${SkeletonBlock} width="55%" height=${14} radius=${8} />
      <${SkeletonBlock} width="90%" height=${12} radius=${8} />
      <${SkeletonBlock} width="30%" height=${11} radius=${8} />
    </div>
  </div>`;
}

// Row actions go to the worker only: the row keeps its read mark and place until the popover opens again.
function NoticeMenu({ notice }) {
  const menu = useRowMenu();
  const markRead = () => {
    menu.closeToTrigger();
    invokeIgnoringFailure('notices_mark_read', { id: notice.id, read: !notice.read });
  };
  const remove = () => {
    menu.closeToTrigger();
    invokeIgnoringFailure('notices_dismiss', { id: notice.id });
  };
  return html`<div class="notice-menu-wrap" ref=${menu.wrapRef}>
    <button
      type="button"
      class="notice-menu-trigger"
      aria-label="Notification options"
      aria-haspopup="menu"
      aria-expanded=${menu.open ? 'true' : 'false'}
      ref=${menu.triggerRef}
      onClick=${menu.toggle}
    >
      <${DotsVerticalIcon} size=${16} />
    </button>
    ${menu.open &&
    html`<div
      class=${menu.up ? 'notice-menu notice-menu--up' : 'notice-menu'}
      role="menu"
      ref=${menu.menuRef}
      onKeyDown=${menu.onMenuKey}
    >
      <button type="button" role="menuitem" tabindex="-1" onClick=${markRead}>
        ${notice.read ? 'Mark unread' : 'Mark read'}
      </button>
      <button type="button" role="menuitem" tabindex="-1" onClick=${remove}>Delete</button>
    </div>`}
  </div>`;
}

// "Send to Sorvin" runs once at a time: a press while a send is on its way does nothing.
function SendReportButton({ id }) {
  const alive = useAlive();
  const inFlight = useRef(false);
  const [sending, setSending] = useState(false);
  const send = () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setSending(true);
    invoke('notices_send_report', { id })
      .catch(() => {})
      .then(() => {
        inFlight.current = false;
        if (alive.current) setSending(false);
      });
  };
  return html`<button type="button" class="notice-send-button" disabled=${sending} onClick=${send}>
    ${sending ? html`<${Spinner} ink=${true} />Sending…` : 'Send to Sorvin'}
  </button>`;
}

function NoticeItem({ notice }) {
  const Glyph = notice.severity === 'info' ? InfoIcon : WarningCircleIcon;
  const action = noticeAction(notice.kind);
  return html`<div class="notice-row" data-kind=${notice.kind}>
    <span class=${glyphIsError(notice) ? 'notice-glyph notice-glyph--error' : 'notice-glyph'} aria-hidden="true">
      <${Glyph} size=${20} />
    </span>
    <div class="notice-body">
      <div class="notice-row-top">
        <p class="notice-title">${notice.title}</p>
        <div class="notice-row-controls">
          ${showsUnreadDot(notice) && html`<span class="notice-unread-dot" aria-label="Unread"></span>`}
          <${NoticeMenu} notice=${notice} />
        </div>
      </div>
      ${typeof notice.detail === 'string' && notice.detail !== '' && html`<p class="notice-detail">${notice.detail}</p>`}
      <p class="notice-ago">${notice.ago}</p>
      ${action === 'add-password' &&
      html`<button type="button" class="notice-send-button" onClick=${() => requestAddPassword(notice.portal_host ?? null)}>
        Add password
      </button>`}
      ${action === 'send-report' && html`<${SendReportButton} id=${notice.id} />`}
    </div>
  </div>`;
}

// Asks for the list once per opening; a failed or unreadable reply is a front-end failure (the crash card).
export function NoticePopover() {
  const alive = useAlive();
  const [list, setList] = useState(undefined);
  useEffect(() => {
    invoke('notices_list').then((reply) => {
      if (!Array.isArray(reply)) throw new Error('The notices could not be read');
      if (alive.current) setList(reply);
    });
  }, []);

  const markAllRead = () => {
    if (list === undefined) return;
    setList((now) => now.map((notice) => ({ ...notice, read: true })));
    invokeIgnoringFailure('notices_mark_all_read');
  };

  const unread = unreadCount(list);
  let body;
  if (list === undefined) {
    body = html`<div class="notice-list" aria-busy="true"><${NoticeSkeleton} /><${NoticeSkeleton} /><${NoticeSkeleton} /></div>`;
  } else if (list.length === 0) {
    body = html`<div class="notice-empty">
      <${PimloSlot} />
      <p class="empty-state-message">All caught up. Nothing to show you right now.</p>
    </div>`;
  } else {
    body = html`<div class="notice-list">${list.map((notice) => html`<${NoticeItem} key=${notice.id} notice=${notice} />`)}</div>`;
  }

  return html`<div class="notice-popover">
    <div class="notice-popover-header">
      <h2 class="notice-popover-title">Notifications${unread > 0 && html`<span class="tab-badge">${unread}</span>`}</h2>
      ${(list === undefined || list.length > 0) &&
      html`<button type="button" class="notice-mark-all" onClick=${markAllRead}>Mark all as read</button>`}
    </div>
    <div class="notice-popover-body">${body}</div>
  </div>`;
}
