// Texts from the worker and from job sites reach the page; the page's own code never turns text into markup
// or code, and opens no address itself (every link goes to the worker's opener), so none of them can run as
// script.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sourceRoot = fileURLToPath(new URL('../../src', import.meta.url));
const sinks = [
  ['innerHTML', /\.innerHTML\b/],
  ['outerHTML', /\.outerHTML\s*=/],
  ['dangerouslySetInnerHTML', /dangerouslySetInnerHTML/],
  ['insertAdjacentHTML', /insertAdjacentHTML/],
  ['createContextualFragment', /createContextualFragment/],
  ['document.write', /document\s*\.\s*write(ln)?\b/],
  ['srcdoc', /\bsrcdoc\b/i],
  ['eval', /\beval\s*\(/],
  ['Function', /\bnew\s+Function\b|\bFunction\s*\(/],
  ['string timer', /\bset(Timeout|Interval)\s*\(\s*(['"`]|[A-Za-z_$][\w$]*\s*\+)/],
  ['page-opened link', /\bhref\s*=|window\s*\.\s*open\s*\(|\blocation\s*(\.\s*(href|assign|replace)\b|=[^=])/],
];

// The names of the sinks `text` uses.
const sinksIn = (text) => sinks.filter(([, pattern]) => pattern.test(text)).map(([name]) => name);

describe('page sources', () => {
  it('the check finds every sink and passes the safe forms', () => {
    const cases = [
      ['row.innerHTML = notice.title;', ['innerHTML']],
      ['const t = el.innerHTML', ['innerHTML']],
      ['el.outerHTML = text', ['outerHTML']],
      ['html`<p dangerouslySetInnerHTML=${{ __html: text }} />`', ['dangerouslySetInnerHTML']],
      ["el.insertAdjacentHTML('beforeend', text)", ['insertAdjacentHTML']],
      ['range.createContextualFragment(text)', ['createContextualFragment']],
      ['document.write(text)', ['document.write']],
      ['document.writeln(text)', ['document.write']],
      ['html`<iframe srcDoc=${text} />`', ['srcdoc']],
      ['eval(text)', ['eval']],
      ['new Function(text)()', ['Function']],
      ["setTimeout('window.x = 1', 10)", ['string timer']],
      ['setTimeout(`go()`, 10)', ['string timer']],
      ["setInterval(code + ';', 10)", ['string timer']],
      ['html`<a href=${url}>`', ['page-opened link']],
      ['window.open(url)', ['page-opened link']],
      ['location.href = url', ['page-opened link']],
      ['location.assign(url)', ['page-opened link']],
      ['location = url', ['page-opened link']],
      // Safe: text nodes, properties, timers with functions, the worker's opener, comparisons.
      ['el.textContent = text', []],
      ['html`<p class="notice-title">${notice.title}</p>`', []],
      ['const timer = setTimeout(() => setToast(null), TOAST_MS);', []],
      ['setTimeout(tick, 1000)', []],
      ["invoke('open_external', { url: item.action_url })", []],
      ['if (location === other) return;', []],
      ['evaluate(x)', []],
    ];
    for (const [text, expected] of cases) assert.deepEqual(sinksIn(text), expected, text);
  });

  it('never build markup or code from text', () => {
    const files = readdirSync(sourceRoot, { recursive: true }).filter((f) => f.endsWith('.js'));
    assert.ok(files.length > 5);
    const found = files.flatMap((file) =>
      sinksIn(readFileSync(path.join(sourceRoot, file), 'utf8')).map((name) => `${file}: ${name}`),
    );
    assert.deepEqual(found, []);
  });
});
