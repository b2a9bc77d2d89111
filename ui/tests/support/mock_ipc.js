// The stand-in for the shell's script interface, installed into the page before its script runs. It keeps a
// log of every call, answers each command as the test scripted it, and lets the test push events.
//
// `platform` is the panel look the worker names, as the real shell does ("windows"); undefined leaves it out.
// Scripted answers, per command name: {value} resolves with it, {error} rejects with it, {hold: true} keeps the
// call pending until the test settles it. Unscripted commands resolve with null.
export function installMockIpc({ script, platform }) {
  const calls = [];
  const answers = new Map(Object.entries(script ?? {}));
  const pending = [];
  const listeners = new Map();

  const invoke = (command, args) => {
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    const answer = answers.get(command) ?? { value: null };
    if (answer.hold) return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    if ('error' in answer) return Promise.reject(answer.error);
    return Promise.resolve(answer.value);
  };
  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event)?.delete(callback);
  };

  window.__mock = {
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command),
    answer: (command, answer) => answers.set(command, answer),
    // Settles the oldest pending call of `command`: {value} or {error}.
    settle: (command, outcome) => {
      const at = pending.findIndex((p) => p.command === command);
      if (at < 0) throw new Error(`no pending call of ${command}`);
      const [call] = pending.splice(at, 1);
      if ('error' in outcome) call.reject(outcome.error);
      else call.resolve(outcome.value);
    },
    emit: (event, payload) => {
      for (const callback of [...(listeners.get(event) ?? [])]) callback({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  Object.defineProperty(window, '__SORVIN_IPC__', { value: Object.freeze({ invoke, listen, platform }) });
}
