// A stand-in for the desktop host's page-side object: commands answered by per-test handlers,
// events emitted by the test, window controls recorded, the page's tasks before a close run on request.
import { vi } from 'vitest';

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// `handlers` maps a command name to a function of the arguments; its value (or promise) is the answer,
// a throw or rejection its failure. Unknown commands fail as the native dispatcher answers them.
export function install_fake_host(handlers = {}) {
  const listeners = new Map();
  const log = [];
  const calls = [];
  const host = {
    handlers,
    log,
    calls,
    invoke: vi.fn((cmd, args) => {
      calls.push({ cmd, args });
      log.push(`invoke:${cmd}`);
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    }),
    // The raw form answers through the window callbacks, like the real host, on a later turn. Without a
    // handler it stays unanswered, so a test can call the callbacks itself.
    ipc: vi.fn((message) => {
      const { cmd, callback, error, ...args } = message;
      calls.push({ cmd, args });
      log.push(`ipc:${cmd}`);
      const handler = handlers[cmd];
      if (!handler) return;
      Promise.resolve()
        .then(() => handler(args))
        .then(
          (value) => window[`_${callback}`]?.(value),
          (e) => window[`_${error}`]?.(e),
        );
    }),
    listen: vi.fn((event, handler) => {
      log.push(`listen:${event}`);
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (e) => handler(e);
      set.add(entry);
      return Promise.resolve(() => {
        log.push(`unlisten:${event}`);
        set.delete(entry);
      });
    }),
    emit(event, payload) {
      for (const fn of [...(listeners.get(event) ?? [])]) fn({ event, payload });
    },
    listening(event) {
      return listeners.get(event)?.size ?? 0;
    },
    commands(name) {
      return calls.filter((c) => c.cmd === name);
    },
    minimize: vi.fn(() => Promise.resolve(null)),
    maximize: vi.fn(() => Promise.resolve(null)),
    unmaximize: vi.fn(() => Promise.resolve(null)),
    toggleMaximize: vi.fn(() => Promise.resolve(null)),
    isMaximized: vi.fn(() => Promise.resolve(false)),
    close: vi.fn(() => Promise.resolve(null)),
    startDragging: vi.fn(() => Promise.resolve(null)),
    // The page's tasks before the window closes; `before_close()` asks as the desktop host does and
    // settles once every task has.
    closeTasks: new Set(),
    onBeforeClose: vi.fn((task) => {
      const entry = () => task();
      host.closeTasks.add(entry);
      return () => host.closeTasks.delete(entry);
    }),
    before_close() {
      return Promise.allSettled([...host.closeTasks].map((entry) => Promise.resolve().then(entry))).then(() => null);
    },
  };
  window.__AUDIARY__ = host;
  return host;
}

export function remove_fake_host() {
  delete window.__AUDIARY__;
}
