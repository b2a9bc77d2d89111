// Which screen the root draws; the first case that holds wins.

export const Route = Object.freeze({
  frontendError: 'frontend-error',
  crashMarker: 'crash-marker',
  nothing: 'nothing',
  setup: 'setup',
  pairing: 'pairing',
  onboarding: 'onboarding',
  main: 'main',
});

// `lastCrash` is undefined until get_last_crash answers, then null or the marker.
export function chooseRoute({ frontendError, lastCrash, panelState }) {
  if (frontendError) return Route.frontendError;
  if (lastCrash !== undefined && lastCrash !== null) return Route.crashMarker;
  if (!panelState) return Route.nothing;
  if (panelState.screen === 'setup' && panelState.setup !== null) return Route.setup;
  if (panelState.screen === 'pairing') return Route.pairing;
  if (panelState.screen === 'onboarding') return Route.onboarding;
  return Route.main;
}
