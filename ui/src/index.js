// The page's script: failure handlers first, then the root. The root goes away with the page, ending its
// subscriptions and timers.
import { render } from 'preact';
import { html } from './html.js';
import { installFailureHandlers } from './frontend_errors.js';
import { installDragRegions } from './drag.js';
import { PanelRoot } from './root.js';

installFailureHandlers();
installDragRegions();
const root = document.getElementById('root');
render(html`<${PanelRoot} />`, root);
window.addEventListener('pagehide', () => render(null, root), { once: true });
