// The main panel's rules: which view it draws, the header's badge, the update card's buttons, the held card's
// texts, the onboarding checklist and the sheet that replaces the body.

// The tabbed view shows once opened, and whenever there is no job being filled in the collapsed way.
export function isTabbedView({ expanded, panelState }) {
  const current = panelState.current;
  return expanded || current === null || current.handoff === true || panelState.connection === 'offline';
}

// The bell's badge: nothing at 0, the count up to 99, then "99+".
export function bellBadgeText(unread) {
  if (!(unread > 0)) return null;
  return unread > 99 ? '99+' : String(unread);
}

// The update card's buttons for the offer and the card's own pressed flag.
export function updateCardView(update, pressed) {
  let restartLabel = 'Restart now';
  if (update.downloading || pressed) restartLabel = 'Restarting…';
  else if (update.busy) restartLabel = 'After this one finishes';
  return {
    restartLabel,
    restartDisabled: update.downloading || pressed || update.busy,
    laterDisabled: pressed,
  };
}

// The held card's title and hint: waiting for the phone's code, or for the person's approval.
export function heldCardTexts(held, siteDomain) {
  return held.awaiting_code
    ? { title: 'Waiting for a code', hint: `Paste it on your phone or at ${siteDomain}` }
    : { title: 'Held for your approval', hint: `Approve on your phone or at ${siteDomain}` };
}

// The onboarding checklist: each status's glyph, when "Continue" may be pressed, when a row has its action.
const checklistGlyphs = { ok: '✓', warn: '!', fail: '✕' };
export const checklistGlyph = (status) => (Object.hasOwn(checklistGlyphs, status) ? checklistGlyphs[status] : null);

export function canContinueOnboarding(checklist, pressed) {
  return Array.isArray(checklist) && !pressed && !checklist.some((item) => item.status === 'checking');
}

export const hasChecklistAction = (item) =>
  typeof item.action_label === 'string' && item.action_label !== '' &&
  typeof item.action_url === 'string' && item.action_url !== '';

// What replaces the main panel's body: none, the password list, a password form (with its target and where it
// was opened from) or the unpair sheet.
export const noSheet = Object.freeze({ kind: 'none' });

// A form opened from the password list keeps the focus key of the list's control that opened it, which takes
// the focus again when the form goes back to the list.
const withOpener = (form, event) => (typeof event.opener === 'string' ? { ...form, opener: event.opener } : form);

export function sheetAfter(sheet, event) {
  switch (event.type) {
    case 'open-portals':
      return { kind: 'portals' };
    case 'open-unpair':
      return { kind: 'unpair' };
    case 'add-from-portals':
      return withOpener({ kind: 'form', target: { mode: 'add', host: '', username: '' }, from: 'portals' }, event);
    case 'update-from-portals':
      return withOpener(
        { kind: 'form', target: { mode: 'update', host: event.host, username: event.username }, from: 'portals' },
        event,
      );
    case 'add-password':
      return { kind: 'form', target: { mode: 'add', host: event.host ?? '', username: '' }, from: 'main' };
    case 'form-back':
      if (sheet.kind !== 'form' || sheet.from !== 'portals') return noSheet;
      return typeof sheet.opener === 'string' ? { kind: 'portals', focus: sheet.opener } : { kind: 'portals' };
    case 'form-saved':
      return { kind: 'portals' };
    case 'back':
      return noSheet;
    default:
      return sheet;
  }
}

// A form is drawn afresh whenever its target's mode or host changes.
export const sheetKey = (sheet) => (sheet.kind === 'form' ? `form:${sheet.target.mode}:${sheet.target.host}` : sheet.kind);
