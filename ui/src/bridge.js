// The page's bridge, which the program puts in the panel window before any of the page's own scripts run:
// `invoke` sends one call and settles with its one reply (a rejection is the error text itself); `listen`
// subscribes to the program's events, which arrive as a string literal each, never as script text of their
// own. `platform` names the panel look the page draws: the framed one (small corners and a hairline border)
// the panel was designed with on the program's desktop; the page never guesses it from the user agent, which
// says nothing useful about that here. The functions it relies on are taken before the page's own scripts run.
// The program builds it into its files as the page's are and writes the two addresses in as string literals,
// each in place of the first upper-case name of it below.
(() => {
  'use strict';
  const send = window.fetch.bind(window);
  const parse = JSON.parse;
  const text = Function.prototype.call.bind(Response.prototype.text);
  const subscribers = new Map();
  const invoke = async (cmd, args = {}) => {
    const response = await send(BRIDGE_URL, {
      method: 'POST', body: JSON.stringify({ cmd: String(cmd), args }), cache: 'no-store', credentials: 'omit',
    });
    const answer = parse(await text(response));
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const listen = (event, callback) => {
    let set = subscribers.get(event);
    if (!set) {
      set = new Set();
      subscribers.set(event, set);
    }
    set.add(callback);
    return () => set.delete(callback);
  };
  const emit = (event, payload) => {
    const value = parse(payload);
    for (const callback of [...(subscribers.get(event) || [])]) {
      try {
        callback({ event, payload: value });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };
  // The program's events come down one response that stays open, a line for each batch: a list of
  // [event, payload text], or null when the program has another stream of this page's view to write to
  // instead. A stream that cannot be opened or read (the page going away) is asked for again a second later;
  // one the program ends is the end of the page's listening.
  const bodyOf = Function.prototype.call.bind(Object.getOwnPropertyDescriptor(Response.prototype, 'body').get);
  const readerOf = Function.prototype.call.bind(ReadableStream.prototype.getReader);
  const read = Function.prototype.call.bind(ReadableStreamDefaultReader.prototype.read);
  const Decoder = TextDecoder;
  const decode = Function.prototype.call.bind(TextDecoder.prototype.decode);
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      try {
        emit(event, payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };
  const pull = async () => {
    for (;;) {
      try {
        const response = await send(EVENTS_URL, { method: 'POST', cache: 'no-store', credentials: 'omit' });
        const reader = readerOf(bodyOf(response));
        const decoder = new Decoder();
        let pending = '';
        for (;;) {
          const { value, done } = await read(reader);
          if (done) return;
          pending += decode(decoder, value, { stream: true });
          for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const batch = parse(pending.slice(0, end));
            pending = pending.slice(end + 1);
            if (!Array.isArray(batch)) return;
            deliver(batch);
          }
        }
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    }
  };
  Object.defineProperty(window, '__SORVIN_IPC__', { value: Object.freeze({ invoke, listen, platform: 'windows' }) });
  pull();
})();
