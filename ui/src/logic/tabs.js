// The tab rule: a tab picked on the page shows at once and yields to the worker once a push carries it.

export const PANEL_TABS = Object.freeze(['queue', 'today', 'skipped', 'needs_you']);

// The tab on screen: the picked one, else the worker's, else the first (also for a tab this page has no
// drawing for).
export function shownTab(pickedTab, panelState) {
  const tab = pickedTab ?? panelState?.active_tab;
  return PANEL_TABS.includes(tab) ? tab : 'queue';
}

// The picked tab after a pushed state: cleared only by a push that carries that same tab.
export function pickedTabAfterPush(pickedTab, pushed) {
  if (pickedTab != null && pushed?.active_tab === pickedTab) return null;
  return pickedTab;
}

// The pace ring's share of the day's target (eight hours at the pace per hour), 0..1; no target is 0.
export function paceFraction(today, perHour) {
  const target = perHour * 8;
  if (!(target > 0)) return 0;
  const fraction = Math.min(1, Math.max(0, today / target));
  return Number.isNaN(fraction) ? 0 : fraction;
}
