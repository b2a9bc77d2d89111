// The height report: the window follows the panel's height, but only for changes of more than a pixel, so
// sub-pixel layout jitter never bounces the window.

// The measured height of the panel in whole CSS pixels.
export function measuredHeight(boxHeight) {
  return Number.isFinite(boxHeight) ? Math.ceil(boxHeight) : 0;
}

// The height to send, or null when nothing is sent.
export function heightToSend(measured, lastHeight) {
  if (!(measured > 0)) return null;
  return Math.abs(measured - lastHeight) > 1 ? measured : null;
}

// The tallest the window can be on its screen, from the worker's answer to a height, in whole CSS pixels; null
// when the answer names none.
export function roomFromFit(fit) {
  const room = fit?.maxHeight;
  return Number.isInteger(room) && room > 0 ? room : null;
}
