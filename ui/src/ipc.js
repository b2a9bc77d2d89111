// The page's one way to the worker: the shell's script interface, `__SORVIN_IPC__`, with two functions:
// invoke(command, args) → a promise of the reply (rejected with the command's error text), and
// listen(event, callback) → a way to stop listening (a function, or a promise of one), and `platform`, the
// panel look the worker asks for ("windows": small corners and a hairline border). Tests put a mock with the
// same members in its place before the page runs.

function bridge() {
  const ipc = window.__SORVIN_IPC__;
  if (!ipc || typeof ipc.invoke !== 'function' || typeof ipc.listen !== 'function') {
    throw new Error('The worker interface is missing from this page');
  }
  return ipc;
}

// Calls a command with one object of arguments. Never throws: a missing interface is a rejection too.
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes to an application event; resolves to a function that ends the subscription.
export function listen(event, callback) {
  try {
    return Promise.resolve(bridge().listen(event, callback)).then((stop) =>
      typeof stop === 'function' ? stop : () => {},
    );
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls whose failure the page deliberately ignores.
export function invokeIgnoringFailure(command, args = {}) {
  invoke(command, args).catch(() => {});
}

// The panel look the worker names, or null (the plain look) when it names none.
export function platformFromWorker() {
  const platform = window.__SORVIN_IPC__?.platform;
  return typeof platform === 'string' && platform !== '' ? platform : null;
}
