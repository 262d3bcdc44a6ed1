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
//   onBeforeClose(task) -> a function that takes the task back. When the window is asked to close,
//                          the desktop host runs every task (each may answer a Promise) and closes
//                          once all have settled, or after a bound of its own.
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

  // What the host sends arrives in its order: replies, event batches, callbacks. A large reply
  // comes as a stream to fetch ({"ok":true,"stream":path}) or is parsed after a frame, and until it
  // is read whatever follows it waits here, so that the page still sees everything in the host's
  // order. After a reply settles, the rest runs in a later task, as it would have come in one: the
  // reply's awaiting code runs first.
  const arrivals = []; // {ready, run, reply}
  let resuming = false;
  function arrive(entry) {
    arrivals.push(entry);
    if (!resuming) flushArrivals();
  }
  function flushArrivals() {
    resuming = false;
    while (arrivals.length > 0 && arrivals[0].ready) {
      const entry = arrivals.shift();
      entry.run();
      if (entry.reply && arrivals.length > 0) {
        resuming = true;
        setTimeout(flushArrivals, 0);
        return;
      }
    }
  }
  const delivered = (run) => arrive({ ready: true, run, reply: false });

  // A reply this long is parsed only once the page has drawn a frame: its parse holds the page for
  // a long moment, and whatever the page had ready to show (the first rows of a library that is
  // still on its way) is drawn first.
  const LARGE_REPLY = 1 << 20;
  const afterFrame = (run) =>
    typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => setTimeout(run, 0)) : setTimeout(run, 0);

  // The value of one reply envelope, in arrival order.
  function settleReply(text) {
    const large = text.length >= LARGE_REPLY;
    const r = large ? null : JSON.parse(text);
    if (!large && arrivals.length === 0 && typeof r.stream !== 'string') {
      if (r.ok) return r.value;
      throw r.error;
    }
    return new Promise((resolve, reject) => {
      const entry = { ready: false, run: null, reply: true };
      const settle = (ok, value) => {
        entry.ready = true;
        entry.run = () => (ok ? resolve(value) : reject(value));
        if (!resuming) flushArrivals();
      };
      arrivals.push(entry);
      if (large) {
        afterFrame(() => {
          let envelope;
          try {
            envelope = JSON.parse(text);
          } catch (e) {
            settle(false, asText(e));
            return;
          }
          settle(envelope.ok, envelope.ok ? envelope.value : envelope.error);
        });
        return;
      }
      if (typeof r.stream !== 'string') {
        settle(r.ok, r.ok ? r.value : r.error);
        return;
      }
      fetch(new URL(r.stream, window.location.href).href)
        .then((response) => {
          if (!response.ok) throw 'reply stream failed: ' + response.status;
          return response.text();
        })
        .then((body) => settle(true, JSON.parse(body)))
        .catch((e) => settle(false, asText(e)));
    });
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
    // Chromium's Response.text() took 1.3 to 1.8 times as long as reading the body's chunks and
    // decoding them once (a 10 MB library cache); the text is the same.
    const readText = async (response) => {
      if (!response.body || typeof TextDecoder !== 'function') return response.text();
      const reader = response.body.getReader();
      const chunks = [];
      let size = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks.push(value);
        size += value.length;
      }
      if (chunks.length === 1) return new TextDecoder().decode(chunks[0]);
      const bytes = new Uint8Array(size);
      let at = 0;
      for (const c of chunks) {
        bytes.set(c, at);
        at += c.length;
      }
      return new TextDecoder().decode(bytes);
    };
    const post = (path, text, headers) =>
      fetch(base + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: text,
      });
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
    let eventsSeen = 0;
    let broken = false;
    let waiting = [];
    const release = () => {
      waiting = waiting.filter(([count, go]) => {
        if (count > eventsSeen && !broken) return true;
        go();
        return false;
      });
    };
    const postInvocation = (text) =>
      post('invoke', text, { 'Audiary-Order': page + ' ' + sent++ }).then(async (r) => {
        const reply = await readText(r);
        const count = Number(r.headers.get('Audiary-Events')) || 0;
        if (count > eventsSeen && source && !broken) await new Promise((go) => waiting.push([count, go]));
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
              eventsSeen = Math.max(eventsSeen, Number(m.lastEventId) || 0);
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
      .then(settleReply, (e) => {
        throw asText(e);
      });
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

  // What the page finishes before its window closes (a write still waiting for its moment).
  const closeTasks = new Set();
  function onBeforeClose(task) {
    if (typeof task !== 'function') throw new TypeError('onBeforeClose: task is not a function');
    // A wrapper, so that the same function given twice is two tasks.
    const entry = () => task();
    closeTasks.add(entry);
    return () => {
      closeTasks.delete(entry);
    };
  }
  // Settles once every task has, whatever each answered; a task that throws counts as settled.
  const beforeClose = () =>
    Promise.allSettled(Array.from(closeTasks, (entry) => Promise.resolve().then(entry))).then(() => null);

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
    onBeforeClose,
    // Entry points of the desktop host's scripts: event batches [[name, payload], ...] and the
    // raw form's answers.
    _dispatch: (batch) => delivered(() => dispatch(batch)),
    _callback: (id, value) => delivered(() => callWindowFunction(id, value)),
    // The desktop host's question before it closes the window.
    _beforeClose: beforeClose,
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
