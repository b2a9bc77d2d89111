// Stands in for the panel until the front end is built: shows that the page, its script and its style
// sheet arrived.
const root = document.getElementById('root');
const panel = document.createElement('main');
panel.className = 'placeholder-panel';
const title = document.createElement('h1');
title.textContent = 'Sorvin Worker';
const line = document.createElement('p');
line.textContent = 'The panel is on its way.';
panel.append(title, line);
root.append(panel);
document.documentElement.dataset.scriptRan = 'yes';
