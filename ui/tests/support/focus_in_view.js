// Whether the focused element shows in full: inside the window and inside every box around it that clips (the
// scrolling tab panel, a sheet), as a person sees it. A plain script: chromium's page tests and the WebKitGTK
// key tests both inject it. window.__focusInView() answers true, or where the element is and what it should
// have been inside.
window.__focusInView = () => {
  const element = document.activeElement;
  const box = element.getBoundingClientRect();
  let top = 0;
  let bottom = window.innerHeight;
  for (let at = element.parentElement; at && at !== document.body; at = at.parentElement) {
    const style = getComputedStyle(at);
    if (style.overflowY === 'visible' && style.overflowX === 'visible') continue;
    const clip = at.getBoundingClientRect();
    top = Math.max(top, clip.top);
    bottom = Math.min(bottom, clip.bottom);
  }
  return box.top >= top - 0.5 && box.bottom <= bottom + 0.5
    ? true
    : `${Math.round(box.top)}..${Math.round(box.bottom)} outside ${Math.round(top)}..${Math.round(bottom)}`;
};
