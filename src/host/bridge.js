// Page-side host script of the Audiary shell, injected before any page script runs.
//
// It defines one global object, window.__AUDIARY__ (frozen, not writable), with:
//   invoke(cmd, args)   -> Promise: resolves with the command's JSON result; rejects with the
//                          command's error as a plain string.
//   ipc(message)        raw message form: message = {cmd, callback, error, ...argument keys}; the
//                          host later calls window["_" + callback](value) or
//                          window["_" + error](value), exactly one of them.
//   listen(event, fn)   -> Promise of a function that ends the subscription; fn receives
//                          {event, payload}.
//   minimize(), maximize(), unmaximize(), toggleMaximize(), close(), startDragging()
//                       window controls; each answers a Promise.
//   isMaximized()       -> Promise<boolean>.
// Drag regions: a left press directly on an element that carries the attribute data-drag-region
// (the element itself, not a child) moves the window; a double click on it maximises or restores.
//
// Two transports, chosen by what the environment offers: the desktop window's script message
// handlers, or plain HTTP against the origin that served the page (the test host). JSON travels as
// text both ways so member order survives.
(function () {
  'use strict';
  if (window.__AUDIARY__) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.audiaryInvoke ? handlers : null;

  const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  // One registry of listeners for both transports: name -> Set of handlers.
  const listeners = new Map();
  function dispatch(batch) {
    for (const [event, payload] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const fn of Array.from(set)) {
        try {
          fn({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  function callWindowFunction(id, value) {
    const f = window['_' + id];
    if (typeof f === 'function') f(value);
  }

  let transport;
  if (native) {
    transport = {
      invoke: (text) => native.audiaryInvoke.postMessage(text),
      ipc: (text) => {
        native.audiaryIpc.postMessage(text);
      },
      windowCall: (action) => native.audiaryWindow.postMessage(action),
      ready: () => Promise.resolve(),
    };
  } else {
    const base = new URL('/', window.location.href).href;
    const post = (path, text, headers) =>
      fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: text });
    // Requests can overtake each other on their way; the host hands invocations over in this order,
    // as the desktop window's message channel does.
    const page = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
    let sent = 0;
    let source = null;
    let opened = null;
    // Answers and events come on separate connections, so an answer can overtake the events sent
    // before it (a subscription ended when its command settles would miss them). The host numbers
    // this page's events and tells with each answer how many preceded it; the answer waits for
    // them unless the stream has broken, when they may never come.
    let delivered = 0;
    let broken = false;
    let waiting = [];
    const release = () => {
      waiting = waiting.filter(([count, go]) => {
        if (count > delivered && !broken) return true;
        go();
        return false;
      });
    };
    const postInvocation = (text) =>
      post('invoke', text, { 'Audiary-Order': page + ' ' + sent++ }).then(async (r) => {
        const reply = await r.text();
        const count = Number(r.headers.get('Audiary-Events')) || 0;
        if (count > delivered && source && !broken) await new Promise((go) => waiting.push([count, go]));
        return reply;
      });
    transport = {
      invoke: (text) => postInvocation(text),
      ipc: (text) => {
        const message = JSON.parse(text);
        postInvocation(text).then(
          (reply) => {
            const r = JSON.parse(reply);
            if (r.ok) callWindowFunction(message.callback, r.value);
            else callWindowFunction(message.error, r.error);
          },
          (e) => callWindowFunction(message.error, asText(e)),
        );
      },
      windowCall: (action) => post('window', action).then((r) => r.text()),
      // The event stream is opened with the first subscription; listen() answers once it is open so
      // that no event sent after that is missed.
      ready: () => {
        if (!opened) {
          opened = new Promise((resolve) => {
            source = new EventSource(base + 'events?page=' + encodeURIComponent(page));
            source.onopen = () => resolve();
            source.onerror = () => {
              broken = true;
              release();
            };
            source.onmessage = (m) => {
              let e;
              try {
                e = JSON.parse(m.data);
              } catch (err) {
                console.error(err);
              }
              if (e) dispatch([[e.event, e.payload]]);
              delivered = Math.max(delivered, Number(m.lastEventId) || 0);
              release();
            };
          });
        }
        return opened;
      },
    };
  }

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return Promise.resolve()
      .then(() => transport.invoke(text))
      .then(
        (reply) => {
          const r = JSON.parse(reply);
          if (r.ok) return r.value;
          throw r.error;
        },
        (e) => {
          throw asText(e);
        },
      );
  }

  function ipc(message) {
    transport.ipc(JSON.stringify(message));
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen: handler is not a function');
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    // A wrapper, so that the same function subscribed twice is two subscriptions.
    const entry = (e) => handler(e);
    set.add(entry);
    const unlisten = () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
    };
    return transport.ready().then(() => unlisten);
  }

  const windowCall = (action) =>
    Promise.resolve()
      .then(() => transport.windowCall(action))
      .then((reply) => JSON.parse(reply));

  const host = Object.freeze({
    invoke,
    ipc,
    listen,
    minimize: () => windowCall('minimize'),
    maximize: () => windowCall('maximize'),
    unmaximize: () => windowCall('unmaximize'),
    toggleMaximize: () => windowCall('toggleMaximize'),
    isMaximized: () => windowCall('isMaximized').then((v) => v === true),
    close: () => windowCall('close'),
    startDragging: () => windowCall('startDragging'),
    // Entry point of the desktop host's event batches: [[name, payload], ...].
    _dispatch: dispatch,
  });
  Object.defineProperty(window, '__AUDIARY__', {
    value: host,
    writable: false,
    configurable: false,
    enumerable: false,
  });

  window.addEventListener(
    'mousedown',
    (e) => {
      if (e.button !== 0) return;
      const t = e.target;
      if (!(t instanceof Element) || !t.hasAttribute('data-drag-region')) return;
      if (e.detail === 2) host.toggleMaximize().catch(() => {});
      else host.startDragging().catch(() => {});
    },
    true,
  );
})();
