// The one card for both kinds of crash: a front-end failure on this page, or the worker's crash marker from
// its last run ("Welcome back").
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { invoke } from './ipc.js';
import { dragRegion } from './drag.js';
import { PimloSlot, Spinner } from './shared.js';
import { SendState, canSend, crashMarkerDetails, frontendFailureDetails } from './logic/failure.js';

const COPIED_MS = 2000;

const uses = {
  frontend: {
    title: 'Something went wrong',
    body: 'This part of Sorvin hit a snag. Closing and reopening the panel usually fixes it.',
    dismiss: 'Close',
    details: (failure) => frontendFailureDetails(failure),
    send: (failure) =>
      invoke('send_crash_report', { message: failure.message, stack: failure.stack ?? null }),
  },
  marker: {
    title: 'Welcome back',
    body: 'Sorvin closed by itself last time you used it.',
    dismiss: 'Not now',
    details: (marker) => crashMarkerDetails(marker),
    send: () => invoke('send_last_crash_report'),
  },
};

const captions = {
  sent: 'Sent. Thanks for letting us know.',
  failed: 'Could not send it just now. You can try again.',
  other:
    'Sending tells us what happened so we can fix it. Nothing you typed into a job application is included.',
};

// `use` is "frontend" (subject: {message, stack}) or "marker" (subject: the crash marker).
export function CrashCard({ use, subject, onDismiss }) {
  const texts = uses[use];
  const [sendState, setSendState] = useState(SendState.idle);
  const [copied, setCopied] = useState(false);
  const alive = useRef(true);
  const copiedTimer = useRef(null);
  useEffect(
    () => () => {
      alive.current = false;
      clearTimeout(copiedTimer.current);
    },
    [],
  );

  const send = () => {
    if (!canSend(sendState)) return;
    setSendState(SendState.sending);
    texts.send(subject).then(
      () => alive.current && setSendState(SendState.sent),
      () => alive.current && setSendState(SendState.failed),
    );
  };

  const copyDetails = () => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(texts.details(subject)))
      .then(
        () => {
          if (!alive.current) return;
          setCopied(true);
          clearTimeout(copiedTimer.current);
          copiedTimer.current = setTimeout(() => alive.current && setCopied(false), COPIED_MS);
        },
        () => {},
      );
  };

  let label = 'Send to Sorvin';
  if (sendState === SendState.sending) label = html`<${Spinner} label="Send to Sorvin" />`;
  else if (sendState === SendState.sent) label = 'Sent';
  const busy = sendState === SendState.sending || sendState === SendState.sent;

  return html`<div class="panel-shell crash-card" data-use=${use}>
    <div class="header" ...${dragRegion}>
      <div class="header-left" ...${dragRegion}>
        <${PimloSlot} />
        <h1 class="header-title" ...${dragRegion}>${texts.title}</h1>
      </div>
    </div>
    <p class="crash-body">${texts.body}</p>
    <p class="crash-caption">${captions[sendState] ?? captions.other}</p>
    <button
      type="button"
      class="primary-button-full crash-send"
      disabled=${busy}
      aria-busy=${sendState === SendState.sending ? 'true' : undefined}
      onClick=${send}
    >
      ${label}
    </button>
    <button type="button" class="tertiary-row crash-copy" onClick=${copyDetails}>
      ${copied ? 'Copied' : 'Copy details'}
    </button>
    <button type="button" class="tertiary-row crash-dismiss" onClick=${onDismiss}>${texts.dismiss}</button>
  </div>`;
}
