// Front-end failures reach the root through one receiver; until the root has registered, reports go nowhere
// (the page has nothing to draw the card in yet).
import { failureOf } from './logic/failure.js';

let receiver = null;

export function registerFrontendErrorReceiver(callback) {
  receiver = callback;
  return () => {
    if (receiver === callback) receiver = null;
  };
}

export function reportFrontendError(failure) {
  if (receiver) receiver({ message: failure.message, stack: failure.stack ?? null });
}

// The window-wide handlers: uncaught errors and unhandled rejections (a command whose failure the page does not
// handle lands here with its error text).
export function installFailureHandlers(target = window) {
  target.addEventListener('error', (event) => {
    // The engine's word that some ResizeObserver notices wait for the next frame (WebKitGTK raised it as the
    // panel opened on a loaded machine, showing the crash card): they are delivered then, nothing failed.
    if (event.error == null && String(event.message ?? '').startsWith('ResizeObserver loop')) return;
    reportFrontendError({ message: String(event.message ?? ''), stack: event.error?.stack ?? null });
  });
  target.addEventListener('unhandledrejection', (event) => {
    reportFrontendError(failureOf(event.reason));
  });
}
