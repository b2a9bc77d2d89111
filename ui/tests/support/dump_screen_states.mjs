// Writes the screen states every engine walks (screen_states.js) as JSON to the file named by the first
// argument, for the WebKitGTK hit-and-fit check.
import { writeFileSync } from 'node:fs';
import { screenStates } from './screen_states.js';

writeFileSync(process.argv[2], JSON.stringify(screenStates()));
