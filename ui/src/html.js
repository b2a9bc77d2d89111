// Markup as tagged templates: no build-time transform, no eval, and every interpolation is a text node or a
// property, never parsed HTML.
import { h } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);
