// The page's script: failure handlers first, then the root. The root goes away with the page, ending its
// subscriptions and timers.
import { render } from 'preact';
import { html } from './html.js';
import { installFailureHandlers } from './frontend_errors.js';
import { installDragRegions } from './drag.js';
import { PanelRoot } from './root.js';

// The screens' two fonts, asked for now rather than when the first state has been drawn: they load while that
// state is asked for, and the first screen is measured (and its window shown) with them in.
for (const font of ['16px "Onest Variable"', '16px "JetBrains Mono"']) document.fonts?.load(font).catch(() => {});
installFailureHandlers();
installDragRegions();
const root = document.getElementById('root');
render(html`<${PanelRoot} />`, root);
window.addEventListener('pagehide', () => render(null, root), { once: true });
