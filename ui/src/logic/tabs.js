// The tab rule: a tab picked on the page shows at once and yields to the worker once a push carries it.

export const PANEL_TABS = Object.freeze(['queue', 'today', 'skipped', 'needs_you']);

// The tab on screen: the picked one, else the worker's, else the first.
export function shownTab(pickedTab, panelState) {
  return pickedTab ?? panelState?.active_tab ?? 'queue';
}

// The picked tab after a pushed state: cleared only by a push that carries that same tab.
export function pickedTabAfterPush(pickedTab, pushed) {
  if (pickedTab != null && pushed?.active_tab === pickedTab) return null;
  return pickedTab;
}
