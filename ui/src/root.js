// PanelRoot: the page's state, its start-up order, the tab rule, which screen is drawn, the height report and
// the capture of front-end failures into the crash card.
import { Component } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { invoke, invokeIgnoringFailure, listen, platformFromWorker } from './ipc.js';
import { registerFrontendErrorReceiver, reportFrontendError } from './frontend_errors.js';
import { CrashCard } from './crash_card.js';
import { showCountdownTicks } from './shared.js';
import { OnboardingScreen, PairingScreen, SetupScreen } from './screens/first_run.js';
import { MainPanel } from './screens/main_panel.js';
import { failureOf } from './logic/failure.js';
import { heightToSend, measuredHeight, roomFromFit } from './logic/height.js';
import { pickedTabAfterPush, shownTab } from './logic/tabs.js';
import { Route, chooseRoute } from './logic/routing.js';
import { readPanelState } from './logic/panel_state_contract.js';
import { countdownTicks, keepUnchanged } from './logic/unchanged.js';

const METRICS_DELAY_MS = 350;
const MAX_PROBLEMS_SHOWN = 5;

// A failure while a screen draws shows the crash card in place of the screens; "Close" draws them again.
class ScreenErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failure: null };
  }

  static getDerivedStateFromError(error) {
    return { failure: failureOf(error) };
  }

  render() {
    if (this.state.failure) {
      return html`<${CrashCard}
        use="frontend"
        subject=${this.state.failure}
        onDismiss=${() => this.setState({ failure: null })}
      />`;
    }
    return this.props.children;
  }
}

// The state as the page draws it, or null: a state the page cannot draw is a front-end failure, and the last
// good state stays.
function readableState(pushed) {
  const { state, problems } = readPanelState(pushed);
  if (problems.length === 0) return state;
  const listed = problems.slice(0, MAX_PROBLEMS_SHOWN).join('; ');
  const more = problems.length > MAX_PROBLEMS_SHOWN ? ` (and ${problems.length - MAX_PROBLEMS_SHOWN} more)` : '';
  reportFrontendError({ message: `The panel state could not be read: ${listed}${more}`, stack: null });
  return null;
}

export function PanelRoot() {
  const [panelState, setPanelState] = useState(null);
  const [pickedTab, setPickedTab] = useState(null);
  const [lastCrash, setLastCrash] = useState(undefined);
  const [frontendError, setFrontendError] = useState(null);
  const [pagePlatform] = useState(platformFromWorker);
  const drawn = useRef(null);
  const rootElement = useRef(null);
  const lastHeight = useRef(0);
  const fontsWaited = useRef(false);

  // Start-up, in this order: the crash marker, the failure receiver, the state, the pushes. Asked as the page's
  // script first draws, not after a frame: the window is hidden until the page has measured its first screen,
  // and a hidden page gets no frames, so an effect waits for its timer instead.
  useLayoutEffect(() => {
    let alive = true;
    let stopPushes = null;
    invoke('get_last_crash').then((marker) => {
      if (alive) setLastCrash(marker ?? null);
    });
    // The same failure again (a state the page cannot read, pushed every second) keeps the card it has, with
    // its send state and "Copied"; another failure gets a card of its own.
    const unregister = registerFrontendErrorReceiver((failure) => {
      if (!alive) return;
      setFrontendError((shown) =>
        shown !== null && shown.message === failure.message && shown.stack === failure.stack ? shown : { ...failure },
      );
    });
    // The panel is drawn from `drawn`; the countdowns may show newer texts than it has (see below). Drawn from
    // another state, they show their own texts once it is drawn (the layout effect below); the same state draws
    // nothing, so they are told at once.
    const draw = (state) => {
      if (state === drawn.current) showCountdownTicks();
      drawn.current = state;
      setPanelState(state);
    };
    invoke('get_state').then((reply) => {
      const state = alive ? readableState(reply) : null;
      if (state) draw(state);
    });
    listen('worker://state', (event) => {
      if (!alive) return;
      const state = readableState(event?.payload);
      if (!state) return;
      // The parts the push left as they were stay the same objects, so their drawings are skipped; a push that
      // only moves the countdowns on is drawn in them alone (a held form's push a second).
      const kept = keepUnchanged(drawn.current, state);
      const ticks = countdownTicks(drawn.current, kept);
      if (ticks !== null) {
        showCountdownTicks(ticks);
        return;
      }
      draw(kept);
      setPickedTab((picked) => pickedTabAfterPush(picked, state));
    }).then((stop) => {
      if (alive) stopPushes = stop;
      else stop();
    });
    return () => {
      alive = false;
      unregister();
      stopPushes?.();
    };
  }, []);

  // After the countdowns' own effects, which wrote the texts that changed: a countdown that shows a newer text
  // than the state it is drawn from goes back to its own, and each is written once.
  useLayoutEffect(() => showCountdownTicks(), [panelState]);

  const measure = useCallback(() => {
    const shell = rootElement.current?.querySelector('.panel-shell');
    if (!shell) return;
    const box = shell.getBoundingClientRect();
    // The first height shows the hidden window: it is the one with the screen's fonts in (the layout just made
    // asked for them), so the window does not open at one height and take another as they arrive. Later
    // heights follow the fonts through the size observer.
    if (!fontsWaited.current) {
      fontsWaited.current = true;
      if (document.fonts?.status === 'loading') {
        document.fonts.ready.then(measure);
        return;
      }
    }
    const height = heightToSend(measuredHeight(box.height), lastHeight.current);
    if (height === null) return;
    lastHeight.current = height;
    // The window may be cut to a short screen: the panel keeps within what it got and scrolls inside.
    invoke('set_panel_height', { height }).then(
      (fit) => {
        const room = roomFromFit(fit);
        if (room !== null) document.documentElement.style.setProperty('--panel-room', `${room}px`);
      },
      () => {},
    );
  }, []);

  // The size observer, rebuilt for each screen; measures once when it starts, as the screen is drawn (the first
  // screen's height shows the hidden window, see above).
  const screen = panelState?.screen;
  useLayoutEffect(() => {
    if (typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver(() => measure());
    observer.observe(rootElement.current);
    measure();
    return () => observer.disconnect();
  }, [screen, measure]);

  useEffect(() => {
    let alive = true;
    let stop = null;
    const timers = new Set();
    listen('panel-remeasure', () => {
      if (!alive) return;
      measure();
      const timer = setTimeout(() => {
        timers.delete(timer);
        invokeIgnoringFailure('report_panel_metrics', {
          innerWidth: window.innerWidth,
          innerHeight: window.innerHeight,
          devicePixelRatio: window.devicePixelRatio,
        });
      }, METRICS_DELAY_MS);
      timers.add(timer);
    }).then((s) => {
      if (alive) stop = s;
      else s();
    });
    return () => {
      alive = false;
      timers.forEach(clearTimeout);
      stop?.();
    };
  }, [measure]);

  const pickTab = useCallback((tab) => {
    setPickedTab(tab);
    invoke('set_tab', { tab });
  }, []);

  const route = chooseRoute({ frontendError, lastCrash, panelState });
  let content = null;
  if (route === Route.frontendError) {
    content = html`<${CrashCard}
      use="frontend"
      subject=${frontendError}
      key=${frontendError}
      onDismiss=${() => setFrontendError(null)}
    />`;
  } else if (route !== Route.nothing) {
    content = html`<${ScreenErrorBoundary} key=${route}>
      ${drawScreen(route, { panelState, lastCrash, pickedTab, pickTab, setLastCrash })}
    </${ScreenErrorBoundary}>`;
  }

  return html`<div class="app-root" data-platform=${pagePlatform ?? undefined} ref=${rootElement}>
    ${content}
  </div>`;
}

function drawScreen(route, { panelState, lastCrash, pickedTab, pickTab, setLastCrash }) {
  switch (route) {
    case Route.crashMarker:
      return html`<${CrashCard}
        use="marker"
        subject=${lastCrash}
        onDismiss=${() => {
          setLastCrash(null);
          invoke('dismiss_last_crash');
        }}
      />`;
    case Route.setup:
      return html`<${SetupScreen} panelState=${panelState} />`;
    case Route.pairing:
      return html`<${PairingScreen} panelState=${panelState} />`;
    case Route.onboarding:
      return html`<${OnboardingScreen} panelState=${panelState} />`;
    default:
      return html`<${MainPanel}
        panelState=${panelState}
        shownTab=${shownTab(pickedTab, panelState)}
        pickTab=${pickTab}
      />`;
  }
}
