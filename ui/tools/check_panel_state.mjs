// Checks panel states against the shape the page reads: one JSON state per file ("-" or none: standard input).
//   node tools/check_panel_state.mjs [state.json ...]
// Prints each problem and exits with 1 when there is any, 2 when a file is not JSON.
import { readFileSync } from 'node:fs';
import { panelStateProblems } from '../src/logic/panel_state_contract.js';

const sources = process.argv.length > 2 ? process.argv.slice(2) : ['-'];
let status = 0;
for (const source of sources) {
  let state;
  try {
    state = JSON.parse(readFileSync(source === '-' ? 0 : source, 'utf8'));
  } catch (error) {
    console.error(`${source}: not JSON: ${error.message}`);
    status = 2;
    continue;
  }
  for (const problem of panelStateProblems(state)) {
    console.log(`${source}: ${problem}`);
    if (status === 0) status = 1;
  }
}
process.exit(status);
