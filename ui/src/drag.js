// Window drag regions: a primary-button press directly on an element marked `data-drag-region` moves the
// window; a press on anything inside it (a button in the header) does not, unless that element is marked too.
import { invokeIgnoringFailure } from './ipc.js';

export const dragRegion = { 'data-drag-region': '' };

export function installDragRegions(target = document) {
  target.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const element = event.target;
    if (element instanceof Element && element.hasAttribute('data-drag-region')) {
      invokeIgnoringFailure('plugin:window|start_dragging');
    }
  });
}
