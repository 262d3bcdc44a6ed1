// The page benchmark's probe, the same script in both engines: Chromium adds it to every load before
// the page's scripts, the desktop window after bridge.js at the end of the document. It marks when the
// library's text was parsed, when the first rows were on screen (the library's first page, which the
// page draws ahead of the whole library) and when the whole library's were, and window.__benchMeasure() runs
// the timed steps against their floors in this page. In the desktop window it drives itself: the
// first load is reloaded (the second start is the one a user makes every day), the second is measured
// and its figures go to the bench host's `bench_report`.
(() => {
  if (window.__benchProbe) return;
  window.__benchProbe = true;
  const now = () => performance.now();
  const handlers = window.webkit && window.webkit.messageHandlers;
  const desktop = !!(handlers && handlers.audiaryInvoke);

  // With "bench-hold" set in session storage, the next load's first cache answer waits until the
  // bench releases it (Chromium's heap pass).
  const realFetch = window.fetch;
  let hold = sessionStorage.getItem('bench-hold') === '1';
  sessionStorage.removeItem('bench-hold');
  window.fetch = function (input, init) {
    let reply = realFetch.call(this, input, init);
    if (hold && typeof init?.body === 'string' && init.body.includes('"load_library_cache"')) {
      hold = false;
      window.__cacheHeld = true;
      const answer = reply;
      reply = new Promise((release) => {
        window.__releaseCache = () => release(answer);
      });
    }
    return reply;
  };
  // The first parse of a text this large is the library's: its start ends the read.
  const realParse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (window.__cacheParsed == null && typeof text === 'string' && text.length > 1 << 20) {
      const t0 = now();
      const value = realParse.call(this, text, reviver);
      window.__cacheRead = t0;
      window.__cacheParsed = now();
      return value;
    }
    return realParse.call(this, text, reviver);
  };
  const realTimeout = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (ms === 150 && typeof fn === 'function') {
      return realTimeout.call(
        this,
        (...a) => {
          window.__debounceFired = now();
          fn(...a);
        },
        ms,
        ...rest,
      );
    }
    return realTimeout.call(this, fn, ms, ...rest);
  };
  // A task queued from the next frame's animation callbacks runs once that frame is painted.
  const afterPaint = (fn) => requestAnimationFrame(() => realTimeout(fn, 0));
  // The rows' track ids, in order.
  const rowIds = () => [...document.querySelectorAll('[data-track-id]')].map((row) => row.dataset.trackId);
  // While the list shows the library's first page ahead of the whole library (data-opening on it),
  // the rows it drew; then when the whole library's list took its place.
  const opening = () => document.querySelector('[data-testid="track-list"][data-opening]') != null;
  const observe = () =>
    new MutationObserver(() => {
      // The timer only sets React state; the rows change when React's render task has run.
      window.__lastMutation = now();
      if (window.__firstRow == null && document.querySelector('[data-track-id]')) {
        window.__firstRow = now();
        afterPaint(() => {
          window.__firstPaint = now();
        });
      }
      if (window.__firstRow == null || window.__wholeRow != null) return;
      if (opening()) {
        window.__openingIds = rowIds();
      } else {
        window.__wholeRow = now();
        afterPaint(() => {
          window.__wholePaint = now();
        });
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-opening'] });
  if (document.documentElement) observe();
  else document.addEventListener('readystatechange', observe, { once: true });

  const sleep = (ms) => new Promise((r) => realTimeout(r, ms));
  const until = async (test, ms = 60_000) => {
    const deadline = now() + ms;
    while (!test()) {
      if (now() > deadline) throw new Error('probe: timed out');
      await sleep(20);
    }
  };

  // The command's reply through the page's own channel, read and parsed by a plain script: the HTTP
  // host's POST, or the desktop window's message and the stream it names.
  async function plain_reply(libraryRoot) {
    const body = JSON.stringify({ cmd: 'load_library_cache', args: { libraryRoot } });
    const decode = async (response) => new TextDecoder().decode(await response.arrayBuffer());
    if (desktop) {
      const reply = await handlers.audiaryInvoke.postMessage(body);
      const envelope = realParse(reply);
      if (typeof envelope.stream !== 'string') return { text: reply, value: envelope.value };
      const text = await decode(await realFetch(new URL(envelope.stream, location.href).href));
      return { text, value: realParse(text) };
    }
    const text = await decode(await realFetch(new URL('/invoke', location.href).href, { method: 'POST', body }));
    return { text, value: realParse(text).value };
  }

  // Decoding and parsing the same value from memory, as UTF-8 and with every non-ASCII character
  // written as a \u escape, each through TextDecoder and through Response.text(): the best of five
  // rounds, taken in turns.
  async function decode_forms(value) {
    const utf8 = JSON.stringify(value);
    const ascii = utf8.replace(/[\u0080-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
    const forms = { utf8: new TextEncoder().encode(utf8), ascii: new TextEncoder().encode(ascii) };
    const out = {};
    const best = (name, ms) => {
      out[name] = Math.min(out[name] ?? Infinity, ms);
    };
    for (let round = 0; round < 5; round += 1) {
      for (const [name, bytes] of Object.entries(forms)) {
        let t0 = now();
        realParse(new TextDecoder().decode(bytes));
        best(`${name}Decoder`, now() - t0);
        t0 = now();
        realParse(await new Response(bytes).text());
        best(`${name}Response`, now() - t0);
      }
    }
    return out;
  }

  // From the event to the frame that paints its result; React renders a discrete event's update in
  // a microtask queued during the dispatch.
  const toPaint = (act) =>
    new Promise((resolve) => {
      const t0 = now();
      act();
      queueMicrotask(() => {
        const committed = now() - t0;
        afterPaint(() => resolve([committed, now() - t0]));
      });
    });

  const typeSearch = (text) => {
    const box = document.querySelector('input[placeholder="搜索..."]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, text);
    box.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const debounceToPaint = () =>
    new Promise((resolve) => {
      const fired = window.__debounceFired;
      // The timer's update may render after the next frame's callbacks: wait for its rows first.
      const painted = () => afterPaint(() => resolve([window.__lastMutation - fired, now() - fired]));
      if (window.__lastMutation > fired) {
        painted();
        return;
      }
      const rows = new MutationObserver(() => {
        rows.disconnect();
        painted();
      });
      rows.observe(document, { subtree: true, childList: true });
    });

  const selectSort = (key) => () => {
    const s = document.querySelector('select[aria-label="排序方式"]');
    s.value = key;
    s.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const flip = () => document.querySelector('button[aria-label="升序"], button[aria-label="降序"]').click();
  const pageButton = (n) => () =>
    [...document.querySelectorAll('[data-testid="pagination"] button')].find((b) => b.textContent === n).click();
  // A click that changes nothing: the page's own listeners run, no state changes.
  const noop = () => document.querySelector('h1').click();

  window.__benchMeasure = async (libraryRoot) => {
    await until(() => window.__firstPaint != null && window.__wholePaint != null);
    const r = {
      start: window.__firstPaint,
      startFirstRows: window.__firstRow,
      startWhole: window.__wholePaint,
      startRead: window.__cacheRead,
      startParse: window.__cacheParsed - window.__cacheRead,
      startRows: window.__wholeRow - window.__cacheParsed,
      startPaint: window.__wholePaint - window.__wholeRow,
    };
    // What the page does once idle after its first rows is over before anything else is timed.
    await sleep(1500);
    // The rows drawn from the first page ahead of the whole library (those in sight, or all of its
    // rows) are the whole list's rows in those places.
    if (window.__openingIds) {
      const whole = rowIds();
      r.openingRows = window.__openingIds.length;
      r.openingSame = window.__openingIds.length > 0 && window.__openingIds.every((id, i) => id === whole[i]) ? 1 : 0;
    }
    const t0 = now();
    const plain = await plain_reply(libraryRoot);
    r.floorStart = now() - t0;
    r.replyBytes = plain.text ? new TextEncoder().encode(plain.text).length : 0;
    r.replyAscii = plain.text ? !/[^\x00-\x7f]/.test(plain.text) : false;
    Object.assign(r, await decode_forms(plain.value));
    plain.text = null;
    plain.value = null;
    await sleep(500);

    const both = (name, [committed, painted]) => {
      (r[name] ??= []).push(painted);
      (r[`${name}Commit`] ??= []).push(committed);
    };
    for (let i = 0; i < 6; i += 1) both('noop', await toPaint(noop));
    // Typing: the keystroke's own work is the box; the pipeline runs when the timer fires.
    for (const keyword of ['l', 'love', '爱', '']) {
      window.__debounceFired = null;
      typeSearch(keyword);
      await until(() => window.__debounceFired != null);
      both('debounce', await debounceToPaint());
      await sleep(100);
    }
    for (const key of ['artist', 'size', 'album', 'name']) {
      both('sortKey', await toPaint(selectSort(key)));
      await sleep(100);
    }
    // An odd number of flips, so that the run's figure is a true median of them.
    for (let i = 0; i < 5; i += 1) {
      both('flip', await toPaint(flip));
      await sleep(100);
    }
    for (const n of ['2', '3', '1']) {
      both('page', await toPaint(pageButton(n)));
      await sleep(100);
    }
    for (let i = 0; i < 6; i += 1) both('noop', await toPaint(noop));
    return r;
  };

  if (desktop) {
    const loads = Number(sessionStorage.getItem('bench-loads') ?? '0') + 1;
    sessionStorage.setItem('bench-loads', String(loads));
    (async () => {
      await until(() => window.__firstPaint != null);
      if (loads === 1) {
        await sleep(1000);
        location.reload();
        return;
      }
      const settings = await window.__AUDIARY__.invoke('load_settings', {});
      const r = await window.__benchMeasure(settings.libraryRoot);
      // The window's two channels for a large reply, through the bridge, in ms per MB: a message
      // reply (12 MB) and the page's scheme (18 MB, above the streamed size); best of three each.
      for (const [name, bytes] of [['channelMessage', 12 << 20], ['channelStream', 18 << 20]]) {
        for (let round = 0; round < 3; round += 1) {
          await sleep(200);
          const t0 = now();
          // A bench host without the command gives no figure.
          if ((await window.__AUDIARY__.invoke('bench_blob', { bytes }).catch(() => null)) === null) break;
          r[name] = Math.min(r[name] ?? Infinity, (now() - t0) / (bytes / 2 ** 20));
        }
      }
      r.engine = navigator.userAgent;
      await window.__AUDIARY__.invoke('bench_report', r);
      await window.__AUDIARY__.close();
    })().catch((e) =>
      window.__AUDIARY__.invoke('bench_report', { error: `${e} ${(e && e.stack) || ''}` }).then(() => window.__AUDIARY__.close()),
    );
  }
})();
