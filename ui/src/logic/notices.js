// The notices popover's rules: the unread count, the unread dot, the error look and the action a kind carries.

// Listed notices not yet read; 0 while there is no list.
export function unreadCount(list) {
  return Array.isArray(list) ? list.filter((notice) => notice.read === false).length : 0;
}

// A resolved notice no longer asks for attention, read or not.
export const showsUnreadDot = (notice) => !notice.read && !notice.resolved;

const alarmingKinds = new Set(['pairing_lost', 'sidecar_crash']);
export const glyphIsError = (notice) => !notice.resolved && alarmingKinds.has(notice.kind);

// "add-password" for a password that came back or failed to arrive, "send-report" for an engine crash.
export function noticeAction(kind) {
  if (kind === 'lockbox_returned' || kind === 'lockbox_failed') return 'add-password';
  if (kind === 'sidecar_crash') return 'send-report';
  return null;
}
