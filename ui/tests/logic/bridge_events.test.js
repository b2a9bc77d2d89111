// The bridge's event reader (src/bridge.js) against a real stream: a loopback HTTP server that writes the
// event lines as the program does, in pieces, and breaks or ends the stream where a case says.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import vm from 'node:vm';

const bridgeSource = readFileSync(new URL('../../src/bridge.js', import.meta.url), 'utf8');

// What the server does with each request to the events address, in the order they come: a function of the
// response that writes to it (and ends it, breaks it or leaves it open).
let answers = [];
let requests = 0;
const open = new Set();
const server = createServer((request, response) => {
  if (request.url !== '/__events') {
    response.writeHead(404).end();
    return;
  }
  requests += 1;
  open.add(response);
  response.on('close', () => open.delete(response));
  response.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
  const answer = answers.shift();
  if (answer) answer(response);
});
let origin = '';
// Once the tests are over, a reader whose stream the end broke is not let ask again.
let over = false;

before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  over = true;
  for (const response of open) response.destroy();
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

// The bridge as a page gets it, with the addresses written in as the program does, in a context of its own
// (with this one's JSON, so what it reads compares as the test's own values). Its timers are the test's: the
// wait before asking again is recorded and ends at once, so no test waits it.
function loadBridge() {
  let script = bridgeSource;
  for (const [mark, url] of [['BRIDGE_URL', `${origin}/__bridge`], ['EVENTS_URL', `${origin}/__events`]]) {
    script = script.replace(mark, `'${url}'`);
  }
  const waits = [];
  const asked = { count: 0 };
  const window = {
    fetch: (...args) => {
      asked.count += 1;
      return fetch(...args);
    },
  };
  const setTimeout = (callback, ms = 0) => {
    waits.push(ms);
    if (!over) setImmediate(callback);
  };
  vm.runInNewContext(script, {
    window, setTimeout, JSON, Response, ReadableStream, ReadableStreamDefaultReader, TextDecoder,
  });
  const events = [];
  let wanted = null;
  window.__SORVIN_IPC__.listen('state', ({ payload }) => {
    events.push(payload);
    if (wanted && events.length >= wanted.count) wanted.resolve();
  });
  // Resolves once `count` events have come.
  const received = (count) =>
    new Promise((resolve) => {
      wanted = { count, resolve };
      if (events.length >= count) resolve();
    });
  return { events, waits, asked, received };
}

// One line of a batch of `state` events, as the program writes it.
const line = (...payloads) => `${JSON.stringify(payloads.map((p) => ['state', JSON.stringify(p)]))}\n`;

// Writes the pieces one after another, each after the one before has gone out, so the reader gets them in
// separate reads.
async function writeInPieces(response, pieces) {
  for (const piece of pieces) {
    await new Promise((resolve) => response.write(piece, resolve));
  }
}

// A reader that never gets what it waits for fails here rather than at the runner's bound.
const bound = { timeout: 30_000 };

describe('the bridge event reader', () => {
  it('puts a line larger than one read back together, a character split between reads too', bound, async () => {
    const big = { text: `é${'x'.repeat(400_000)}` };
    const bytes = Buffer.from(line({ n: 0 }) + line(big) + line({ n: 2 }), 'utf8');
    const split = bytes.indexOf(Buffer.from('é')) + 1; // between the two bytes of é
    let rest;
    answers = [
      (response) => {
        response.write(bytes.subarray(0, split));
        rest = () => response.write(bytes.subarray(split));
      },
    ];
    requests = 0;
    const bridge = loadBridge();
    // The rest goes once the first read is in, so the character is cut between two reads.
    await bridge.received(1);
    rest();
    await bridge.received(3);
    assert.equal(bridge.events[1].text, big.text);
    assert.deepEqual(bridge.events[2], { n: 2 });
    assert.equal(requests, 1);
  });

  it('drops the half line of a broken stream and asks again after its wait', bound, async () => {
    answers = [
      (response) => writeInPieces(response, [line({ n: 1 }) + line({ n: 2 }).slice(0, 12)]).then(() =>
        response.socket.destroy()),
      (response) => writeInPieces(response, [line({ n: 3 }, { n: 4 })]),
    ];
    requests = 0;
    const bridge = loadBridge();
    await bridge.received(3);
    assert.deepEqual(bridge.events, [{ n: 1 }, { n: 3 }, { n: 4 }]);
    assert.deepEqual(bridge.waits, [1000]);
    assert.equal(requests, 2);
  });

  it('stops at the line that says another stream took over (a reload), and a reloaded page reads its own', bound, async () => {
    let checked;
    const done = new Promise((resolve) => (checked = resolve));
    // One read: an event, the line that ends this page's listening, and an event it must not deliver.
    answers = [(response) => response.write(line({ n: 1 }) + 'null\n' + line({ n: 2 }))];
    requests = 0;
    const old = loadBridge();
    await old.received(1);
    // The reader handles the rest of that read before anything that waits for the next turn runs; asking
    // again would have sent its request by then.
    setImmediate(() => checked({ asked: old.asked.count, events: [...old.events], waits: [...old.waits] }));
    assert.deepEqual(await done, { asked: 1, events: [{ n: 1 }], waits: [] });

    answers = [(response) => response.write(line({ n: 5 }))];
    const reloaded = loadBridge();
    await reloaded.received(1);
    assert.deepEqual(reloaded.events, [{ n: 5 }]);
    assert.equal(requests, 2);
  });
});
