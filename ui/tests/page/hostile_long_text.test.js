// A 100 KB text, markup and script inside, in every place the worker, a job site or the engine fills, walked
// through every screen: it shows as text, runs nothing and leaves the panel 360 wide. Its own file, so its
// heavy layout runs beside the other page tests.
import { describe, it } from 'node:test';
import { usePanelBrowser } from '../support/page.js';
import { PAYLOADS, walkEveryScreen } from '../support/hostile.js';

const openPanel = usePanelBrowser();
const [[name, payload]] = PAYLOADS.filter(([n]) => n === '100 KB');

describe('hostile long texts', () => {
  it(`shows a ${name} payload as text on every screen and runs nothing`, () =>
    walkEveryScreen(openPanel, payload, { actionTimeout: 120_000 }));
});
