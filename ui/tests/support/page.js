// Runs the real panel page in Debian's chromium: the page comes from panel-page-server (the program's
// embedded table, served through the program's own lookup), the worker is the mock interface, and time is the
// page clock, advanced only by the tests.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installMockIpc } from './mock_ipc.js';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--font-render-hinting=none',
  // Each new context opens a browser window whose address bar preloads its suggestion popup, a web page of its
  // own: a renderer that costs more than the panel page itself. The tests never show an address bar.
  '--disable-features=WebUIOmniboxPopup,WebUIOmniboxFullPopup,WebUIOmniboxAimPopup',
];

const START_TIME = Date.parse('2026-01-05T10:00:00Z');

export async function startPageServer() {
  const program = process.env.PANEL_PAGE_SERVER;
  if (!program) throw new Error('PANEL_PAGE_SERVER must name the panel-page-server program (ctest sets it)');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const firstLine = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`panel-page-server ended (${code}) before it listened`)));
    child.once('error', reject);
  });
  const line = await firstLine;
  const url = line.replace(/^listening on /, '');
  return {
    url,
    stop: async () => {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
    },
  };
}

// Starts PANEL_CHROMIUM (Debian's chromium by default) through a wrapper that merges the feature switches.
const CHROMIUM = fileURLToPath(new URL('./chromium.sh', import.meta.url));

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    headless: true,
  });
}

// Opens the page with `script` as the mock's answers, `platform` as the look the worker names (the real
// shell's by default; null names none) and `session` in session storage before the page's script runs (it
// asks for its state and draws it as it starts). Returns the page; `page.problems` collects page errors
// and console errors (a policy violation shows there).
export async function openPanel(browser, server, { script = {}, platform = 'windows', reducedMotion, session = {} } = {}) {
  const context = await browser.newContext({
    viewport: { width: 360, height: 640 },
    deviceScaleFactor: 1,
    reducedMotion,
  });
  // Every wait is on an event; on a loaded machine an event can take far longer than the library's 30 s.
  context.setDefaultTimeout(120_000);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(`console: ${message.text()}`);
  });
  // Time stands still unless a test moves it. The installed clock runs on real time until the pause, and the
  // pause can only move it forward: starting well before the pause keeps a slow machine from passing it first.
  await page.clock.install({ time: START_TIME - 10 * 60_000 });
  await page.clock.pauseAt(START_TIME + 1000);
  await page.addInitScript(installMockIpc, { script, platform });
  await page.addInitScript((items) => {
    for (const [key, value] of Object.entries(items)) window.sessionStorage.setItem(key, value);
  }, session);
  await page.goto(`${server.url}/`);
  return page;
}

// Advances the page clock in small steps (frames and the effects that follow them) until `predicate` holds in
// the page. Fails after a bounded number of steps instead of waiting on real time.
export async function until(page, predicate, arg) {
  for (let step = 0; step < 250; step += 1) {
    if (await page.evaluate(predicate, arg)) return;
    await page.clock.runFor(20);
  }
  throw new Error(`the page never reached: ${predicate}`);
}

// Lets the page draw and run its effects without letting any of its own timers of a second or more pass.
export async function settle(page) {
  await page.clock.runFor(100);
}

// Waits for the end of every animation on the page that has one (a tab panel's opening fade, a toast coming
// in): they run on the browser's own time, not on the page clock, so on a slow machine one can outlast any
// number of clock steps. An animation that goes with its element counts as ended.
export async function animationsEnded(page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
        .map((animation) => animation.finished.catch(() => null)),
    ),
  );
}

export const calls = (page, command) => page.evaluate((c) => window.__mock.callsOf(c), command);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
export const settleCall = (page, command, outcome) =>
  page.evaluate(([c, o]) => window.__mock.settle(c, o), [command, outcome]);

// The text of the crash card's visible parts, or null when no card is drawn.
export const crashCardText = (page) =>
  page.evaluate(() => {
    const card = document.querySelector('.crash-card');
    if (!card) return null;
    const text = (selector) => card.querySelector(selector)?.textContent.trim() ?? null;
    return {
      title: text('.header-title'),
      caption: text('.crash-caption'),
      send: text('.crash-send'),
      sendDisabled: card.querySelector('.crash-send').disabled,
      copy: text('.crash-copy'),
      dismiss: text('.crash-dismiss'),
    };
  });

export const screenShown = (page) =>
  page.evaluate(() => {
    const shell = document.querySelector('#root .panel-shell');
    if (!shell) return null;
    if (shell.classList.contains('crash-card')) return `crash:${shell.dataset.use}`;
    return shell.dataset.screen;
  });

export async function saveScreenshot(page, name) {
  const folder = process.env.PANEL_TEST_OUTPUT || path.resolve('test-output');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, `${name}.png`);
  await page.locator('.app-root').screenshot({ path: file, omitBackground: true });
  return file;
}

// One page server and one browser for the test file that calls this at its top level; returns the file's way
// to open the page (openPanel's options).
export function usePanelBrowser() {
  let server;
  let browser;
  before(async () => {
    server = await startPageServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
  return (options) => openPanel(browser, server, options);
}
