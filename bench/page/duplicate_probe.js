// The duplicate window benchmark's probe, the same script in both engines: Chromium adds it to the
// page before the page's scripts, the desktop window after bridge.js. window.__duplicateMeasure()
// opens the duplicate window, starts a check and measures, from the click on 开始检测, when the first
// file rows are painted (on the first tab that lists groups) and when each of them tells its own
// relations (the similarities it asked for have come), the longest task the page ran meanwhile and
// in the second after (Chromium's
// 'longtask' entries), the longest a 10 ms timer was late (any engine: a long task holds it), and
// how long the window's × takes to close the window. In the desktop window it drives itself and
// hands its figures to the bench host's `bench_report`.
(() => {
  if (window.__duplicateProbe) return;
  window.__duplicateProbe = true;
  const now = () => performance.now();
  const handlers = window.webkit && window.webkit.messageHandlers;
  const desktop = !!(handlers && handlers.audiaryInvoke);
  const afterPaint = (fn) => requestAnimationFrame(() => setTimeout(fn, 0));
  const wait_for = (test) =>
    new Promise((done) => {
      const probe = () => {
        const found = test();
        if (found) done(found);
        else setTimeout(probe, 5);
      };
      probe();
    });
  const button = (name, within = document) =>
    [...within.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name);
  const dialog = () => document.querySelector('[role="dialog"][aria-label="音乐去重"]');

  // Resolves once a 10 ms timer has run on time (never more than 50 ms late) for two seconds: the
  // page's start (the whole library arriving after its first rows) is over.
  const settled = () =>
    new Promise((done) => {
      let last = now();
      let since = last;
      const timer = setInterval(() => {
        const t = now();
        if (t - last > 60) since = t;
        last = t;
        if (t - since >= 2000) {
          clearInterval(timer);
          done();
        }
      }, 10);
    });

  window.__duplicateMeasure = async () => {
    await wait_for(() => document.querySelector('[data-track-id]'));
    await settled();
    (await wait_for(() => button('音乐去重'))).click();
    const start = await wait_for(() => dialog() && button('开始检测', dialog()));

    // Every task over 50 ms, and the lateness of a 10 ms timer.
    const tasks = [];
    let observer = null;
    if (typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')) {
      observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) tasks.push(e.duration);
      });
      observer.observe({ type: 'longtask' });
    }
    let lastTick = now();
    let maxGap = 0;
    const ticker = setInterval(() => {
      const t = now();
      maxGap = Math.max(maxGap, t - lastTick - 10);
      lastTick = t;
    }, 10);

    const t0 = now();
    start.click();
    // The first tab that lists groups: the certain one unless it has none.
    const tab = await wait_for(() => {
      const tabs = [...(dialog()?.querySelectorAll('[role="tab"]') ?? [])];
      return dialog()?.querySelector('[data-group-id]') ? 'shown' : tabs.find((t) => /\((?!0\))\d+\)/.test(t.textContent) && !t.textContent.startsWith('已忽略'));
    });
    if (tab !== 'shown') tab.click();
    await wait_for(() => dialog()?.querySelector('[data-path]'));
    const painted = await new Promise((r) => afterPaint(() => r(now())));
    const rows = dialog().querySelectorAll('[data-path]').length;
    // Every row drawn tells its own relations: the similarities asked for have come.
    const told = () =>
      [...dialog().querySelectorAll('[data-path] [title]')].filter((e) => e.textContent.startsWith('重复理由')).every((e) => e.title.startsWith('与'));
    await wait_for(told);
    const reasons = await new Promise((r) => afterPaint(() => r(now())));
    await new Promise((r) => setTimeout(r, 1000));
    clearInterval(ticker);
    observer?.disconnect();

    const c0 = now();
    button('关闭', dialog()).click();
    await wait_for(() => !dialog());
    const closed = await new Promise((r) => afterPaint(() => r(now())));
    return {
      toRows: painted - t0,
      toReasons: reasons - t0,
      rows,
      longestTask: tasks.length ? Math.max(...tasks) : 0,
      tasksOver200: tasks.filter((d) => d > 200).length,
      longTaskEntries: observer !== null,
      maxTimerDelay: maxGap,
      close: closed - c0,
    };
  };

  if (!desktop) return;
  const run = async () => {
    try {
      const r = await window.__duplicateMeasure();
      await window.__AUDIARY__.invoke('bench_report', r);
    } catch (e) {
      await window.__AUDIARY__.invoke('bench_report', { error: `${e} ${(e && e.stack) || ''}` });
    }
    await window.__AUDIARY__.close();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });
  else run();
})();
