// Texts from the worker and from job sites reach the page; the page's own code never turns text into markup
// or code, so none of them can run as script.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sourceRoot = fileURLToPath(new URL('../../src', import.meta.url));
const forbidden = [
  /\.innerHTML\b/,
  /\.outerHTML\s*=/,
  /dangerouslySetInnerHTML/,
  /insertAdjacentHTML/,
  /document\.write/,
  /\beval\s*\(/,
  /\bnew Function\b/,
  /setTimeout\(\s*['"`]/,
];

describe('page sources', () => {
  it('never build markup or code from text', () => {
    const files = readdirSync(sourceRoot, { recursive: true }).filter((f) => f.endsWith('.js'));
    assert.ok(files.length > 5);
    for (const file of files) {
      const text = readFileSync(path.join(sourceRoot, file), 'utf8');
      for (const pattern of forbidden) assert.doesNotMatch(text, pattern, `${file} uses ${pattern}`);
    }
  });
});
