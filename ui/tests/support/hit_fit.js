// The hit-and-fit check, run inside the page (a plain script: chromium's page tests and the WebKitGTK check
// both inject it). It finds every control a person can press, says where a press should land (the centre and
// a point just inside the right edge), checks with elementFromPoint that those points reach the control, and
// that no control, menu or text leaves the 360-pixel window or its own box, and that headlines and button
// labels fit on their line. While armed it also records which control each real press reached and stops the
// press there, so the walk changes nothing on the page.
(() => {
  const CONTROL = 'button, input, select, textarea, a[href], label, [role="tab"], [role="switch"], [role="menuitem"]';
  const WINDOW_WIDTH = 360;
  const EDGE_INSET = 4;
  const SLACK = 0.5;
  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // The shell drawn for `screen`: a screen of the panel state, or "crash" for either crash card.
  const shellOf = (screen) =>
    document.querySelector(screen === 'crash' ? '#root .panel-shell.crash-card' : `#root .panel-shell[data-screen="${screen}"]`);

  const describe = (element) => {
    const text = (element.getAttribute('aria-label') || element.textContent || '').trim().replace(/\s+/g, ' ');
    const cls = typeof element.className === 'string' && element.className ? `.${element.className.split(' ')[0]}` : '';
    return `${element.tagName.toLowerCase()}${cls}${text ? ` "${text.slice(0, 40)}"` : ''}`;
  };

  // The box the person sees and presses: an invisible input stands for the drawn control it lies over.
  const pressBox = (element) => {
    const style = getComputedStyle(element);
    if (element.tagName === 'INPUT' && style.opacity === '0' && element.parentElement) {
      return element.parentElement.getBoundingClientRect();
    }
    return element.getBoundingClientRect();
  };

  // The part of the window the element may show in: the window cut by every ancestor that clips.
  const clipOf = (element) => {
    let clip = { left: 0, top: 0, right: WINDOW_WIDTH, bottom: window.innerHeight };
    for (let at = element.parentElement; at && at !== document.body; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const r = at.getBoundingClientRect();
      clip = {
        left: Math.max(clip.left, r.left),
        top: Math.max(clip.top, r.top),
        right: Math.min(clip.right, r.right),
        bottom: Math.min(clip.bottom, r.bottom),
      };
    }
    return clip;
  };

  const pressable = (element) => {
    if (element.disabled || element.closest('[inert]')) return false;
    const style = getComputedStyle(element);
    if (style.pointerEvents === 'none' || style.visibility === 'hidden') return false;
    const box = element.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) return false;
    // A label only counts when it holds the input it presses.
    if (element.tagName === 'LABEL' && !element.querySelector('input')) return false;
    return true;
  };

  const controls = () => [...document.getElementById('root').querySelectorAll(CONTROL)].filter(pressable);

  // The lines a text takes: its fragments' rows, merged when they overlap.
  const lineCount = (element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const tops = [];
    for (const r of range.getClientRects()) {
      if (r.width < 1 || r.height < 1) continue;
      if (!tops.some((t) => Math.abs(t - r.top) < r.height / 2)) tops.push(r.top);
    }
    return tops.length;
  };

  const textBoxes = () =>
    [...document.querySelectorAll('#root *')].filter((element) =>
      [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== ''),
    );

  const ellipsized = (element) => {
    for (let at = element; at && at.id !== 'root'; at = at.parentElement) {
      if (getComputedStyle(at).textOverflow === 'ellipsis') return true;
    }
    return false;
  };

  // What does not fit: controls, menus and texts outside the window or their clipping box, cut headlines,
  // button labels on more than one line.
  function fitProblems() {
    const problems = [];
    for (const element of [...controls(), ...document.querySelectorAll('#root [role="menu"]')]) {
      const r = element.getBoundingClientRect();
      if (r.left < -SLACK || r.right > WINDOW_WIDTH + SLACK) {
        problems.push(`${describe(element)} reaches outside the window (${Math.round(r.left)}..${Math.round(r.right)})`);
      }
      const clip = clipOf(element);
      if (r.left < clip.left - SLACK || r.right > clip.right + SLACK) {
        problems.push(`${describe(element)} is cut at the side (${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(clip.left)}..${Math.round(clip.right)})`);
      }
    }
    for (const menu of document.querySelectorAll('#root [role="menu"]')) {
      const r = menu.getBoundingClientRect();
      const clip = clipOf(menu);
      if (r.top < clip.top - SLACK || r.bottom > clip.bottom + SLACK) {
        problems.push(`${describe(menu)} is cut (${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(clip.top)}..${Math.round(clip.bottom)})`);
      }
    }
    for (const element of textBoxes()) {
      if (ellipsized(element)) continue;
      const range = document.createRange();
      range.selectNodeContents(element);
      const r = range.getBoundingClientRect();
      if (r.width < 1) continue;
      const clip = clipOf(element);
      if (r.right > Math.min(clip.right, WINDOW_WIDTH) + 1 || r.left < Math.max(clip.left, 0) - 1) {
        problems.push(`text of ${describe(element)} runs out of its box (${Math.round(r.left)}..${Math.round(r.right)})`);
      }
    }
    for (const title of document.querySelectorAll('#root .header-title, #root .sheet-title, #root .notice-popover-title')) {
      if (title.scrollWidth > title.clientWidth + 1) {
        problems.push(`headline ${describe(title)} is cut (${title.scrollWidth} of ${title.clientWidth})`);
      }
    }
    for (const button of document.querySelectorAll('#root button')) {
      if (button.getBoundingClientRect().width < 1 || button.textContent.trim() === '') continue;
      // A button laid out in blocks (a settings row with its sub-label, the current job) has lines by design.
      const blocks = [...button.querySelectorAll('*')].some((e) => !(e instanceof SVGElement) && !getComputedStyle(e).display.startsWith('inline'));
      if (blocks) continue;
      // An answer's choice grows with its label; its text stays inside it.
      if (button.classList.contains('ny-answer-chip')) {
        const range = document.createRange();
        range.selectNodeContents(button);
        const text = range.getBoundingClientRect();
        const box = button.getBoundingClientRect();
        if (text.top < box.top - SLACK || text.bottom > box.bottom + SLACK || text.left < box.left - SLACK || text.right > box.right + SLACK) {
          problems.push(`label of ${describe(button)} runs out of its pill`);
        }
        continue;
      }
      const lines = lineCount(button);
      if (lines > 1) problems.push(`label of ${describe(button)} takes ${lines} lines`);
    }
    return problems;
  }

  let ids = new Map();
  let pressed = [];
  let armed = false;

  const reached = (element, x, y) => {
    const hit = document.elementFromPoint(x, y);
    if (!hit) return false;
    if (element === hit || element.contains(hit)) return true;
    return [...(element.labels ?? [])].some((label) => label === hit || label.contains(hit));
  };

  // The controls wholly in view at the scroll positions now and not walked yet on this screen, each with its
  // two points; elementFromPoint must find the control at both. A real press goes to the point just inside the
  // right edge, where a scrollbar would take it.
  let walked = new WeakSet();
  function points() {
    ids = new Map();
    const problems = [];
    const list = [];
    for (const element of controls()) {
      // An invisible input that its label presses is checked as that label.
      if (getComputedStyle(element).opacity === '0' && [...(element.labels ?? [])].includes(element.parentElement)) continue;
      const box = pressBox(element);
      const clip = clipOf(element);
      if (box.left < clip.left || box.right > clip.right + SLACK || box.top < clip.top || box.bottom > clip.bottom + SLACK) {
        continue;
      }
      if (walked.has(element)) continue;
      walked.add(element);
      const id = ids.size + 1;
      ids.set(element, id);
      const y = Math.round(box.top + box.height / 2);
      for (const [where, x] of [
        ['centre', Math.round(box.left + box.width / 2)],
        ['right edge', Math.floor(box.right - Math.min(EDGE_INSET, box.width / 2))],
      ]) {
        const hit = document.elementFromPoint(x, y);
        // An open menu lies over the rows below it by design.
        if (hit?.closest('[role="menu"]') && !element.closest('[role="menu"]')) continue;
        if (!reached(element, x, y)) {
          problems.push(`${describe(element)}: its ${where} (${x}, ${y}) reaches ${hit ? describe(hit) : 'nothing'}`);
          continue;
        }
        if (where === 'right edge') list.push({ id, x, y, what: `${describe(element)} at its ${where}` });
      }
    }
    return { problems, points: list };
  }

  // The scroll positions that bring every part of every scrolling area into view, one step per view.
  function scrollers() {
    return [...document.querySelectorAll('#root *')].filter((element) => {
      if (element.closest('[inert]')) return false;
      const style = getComputedStyle(element);
      return (style.overflowY === 'auto' || style.overflowY === 'scroll') && element.scrollHeight > element.clientHeight + 1;
    });
  }

  async function scrollStep(step) {
    let more = false;
    for (const element of scrollers()) {
      const max = element.scrollHeight - element.clientHeight;
      const target = Math.min(max, Math.round(step * element.clientHeight * 0.8));
      element.scrollTop = target;
      if (target < max) more = true;
    }
    await nextFrame();
    await nextFrame();
    return more;
  }

  // The control a press reached: the innermost one holding its target, else the one a label it hit presses.
  const controlOf = (target) => {
    let found = null;
    for (const [element, n] of ids) {
      if ((element === target || element.contains(target)) && (found === null || found.element.contains(element))) {
        found = { element, n };
      }
    }
    if (found) return found.n;
    for (const [element, n] of ids) {
      if ([...(element.labels ?? [])].some((label) => label.contains(target))) return n;
    }
    return null;
  };

  const record = (event) => {
    if (!armed || !event.isTrusted) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type !== 'click') return;
    pressed.push({ id: controlOf(event.target), x: event.clientX, y: event.clientY });
    // The last press of a walk lands on the shell's corner; the worker's side waits for this word.
    if (event.clientX === 2 && event.clientY === 2) window.__SORVIN_IPC__?.invoke('hit_fit_pressed', {}).catch(() => {});
  };
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'dblclick']) {
    window.addEventListener(type, record, true);
  }

  // Waits for `screen` to settle: drawn, fonts in, no placeholders, and each press of `steps` made once its target
  // exists. A bounded number of frames guards against a hang.
  async function prepare(screen, steps = []) {
    walked = new WeakSet();
    await document.fonts.ready;
    const waitFor = async (test) => {
      for (let frame = 0; frame < 600; frame += 1) {
        if (test()) return true;
        await nextFrame();
      }
      return false;
    };
    const settled = () => shellOf(screen) && !document.querySelector('#root .skeleton, #root .portal-skel');
    if (!(await waitFor(settled))) return 'the screen never settled';
    for (const selector of steps) {
      if (!(await waitFor(() => document.querySelector(selector)))) return `nothing matches ${selector}`;
      // As a person would: the control is brought into view before it is pressed.
      document.querySelector(selector).scrollIntoView({ block: 'nearest' });
      await nextFrame();
      document.querySelector(selector).click();
      await nextFrame();
      if (!(await waitFor(settled))) return `the screen never settled after ${selector}`;
    }
    await nextFrame();
    await nextFrame();
    return null;
  }

  // Waits until the screen shown is `screen` (a bounded number of frames).
  async function shown(screen) {
    for (let frame = 0; frame < 600; frame += 1) {
      if (shellOf(screen)) return true;
      await nextFrame();
    }
    return false;
  }

  // The point a real press of `selector` goes to, once it is in view: just inside its right edge.
  async function pressPoint(selector) {
    const element = document.querySelector(selector);
    if (!element) return null;
    element.scrollIntoView({ block: 'nearest' });
    await nextFrame();
    await nextFrame();
    const box = pressBox(element);
    return { x: Math.floor(box.right - Math.min(EDGE_INSET, box.width / 2)), y: Math.round(box.top + box.height / 2) };
  }

  // What the page keeps in session storage, as a state needs it: only `items`.
  function session(items) {
    window.sessionStorage.clear();
    for (const [key, value] of Object.entries(items)) window.sessionStorage.setItem(key, value);
  }

  // Leaves a screen the next state cannot replace (a crash card): each press of `steps` once its target exists.
  async function leave(steps) {
    for (const selector of steps) {
      let element = null;
      for (let frame = 0; frame < 600 && !element; frame += 1) {
        element = document.querySelector(selector);
        if (!element) await nextFrame();
      }
      if (!element) return `nothing matches ${selector}`;
      element.click();
      await nextFrame();
    }
    return null;
  }

  window.__hitFit = {
    leave,
    session,
    pressPoint,
    prepare,
    shown,
    fitProblems,
    points,
    scrollStep,
    arm() {
      pressed = [];
      armed = true;
    },
    disarm() {
      armed = false;
    },
    pressed: () => pressed,
  };
})();
