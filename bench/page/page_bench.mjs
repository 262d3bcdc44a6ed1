#!/usr/bin/env node
// The page in Debian's Chromium against the HTTP test host with a generated 20,000-track library.json:
// cache answer to the first painted row, the search debounce firing, a sort-key change, a direction
// flip and a page change, each to its rows committed and to the frame that paints them, and the JS heap after a forced GC.
// A last, untimed pass weighs the heap: the page before the library arrives, with it, and one more copy
// of the records alone, so the derived data (indexes, orders, tree, rows) can be set against the
// records' own heap.
// Reported, not asserted; scratch files (settings, library, browser profile) only under --scratch.
// With --baseline (another build of the test host) the two pages take turns run by run, so both see
// the same machine load; the load average is printed before and after.
//
//   node bench/page/page_bench.mjs --host build/src/app/audiary_test_host --source . --scratch /tmp/x
//                                  [--baseline OTHER_HOST] [--chromium /usr/bin/chromium] [--tracks 20000] [--runs 7]
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { generate_library } from '../../tests/e2e/library_fixture.mjs';
import { launch_chromium, option, start_host } from '../../tests/e2e/e2e_support.mjs';

const hostBinary = option('host');
const baselineBinary = option('baseline', '');
const source = resolve(option('source'));
const scratchRoot = option('scratch');
const chromiumPath = option('chromium', '/usr/bin/chromium');
const TRACKS = Number(option('tracks', '20000'));
const RUNS = Number(option('runs', '7'));

// Marks, in the page, when the cache answer arrived and when the 150 ms search timer fired.
// With "bench-hold" set in session storage, the next load's first cache answer waits until the bench
// releases it (the heap pass).
function instrument() {
  const realFetch = window.fetch;
  let hold = sessionStorage.getItem('bench-hold') === '1';
  sessionStorage.removeItem('bench-hold');
  window.fetch = function (input, init) {
    let reply = realFetch.call(this, input, init);
    if (typeof init?.body === 'string' && init.body.includes('"load_library_cache"')) {
      if (hold) {
        hold = false;
        window.__cacheHeld = true;
        const answer = reply;
        reply = new Promise((release) => {
          window.__releaseCache = () => release(answer);
        });
      }
      reply.then(() => {
        window.__cacheAnswered = performance.now();
        window.__cacheRead = null;
      });
    }
    return reply;
  };
  // The bridge parses the reply's text once it has read it, however it reads it: the first parse of
  // a text this large after the answer marks the end of the read.
  const realParse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (window.__cacheAnswered != null && window.__cacheRead == null && typeof text === 'string' && text.length > 1 << 20) {
      window.__cacheRead = performance.now();
    }
    return realParse.call(this, text, reviver);
  };
  const realTimeout = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (ms === 150 && typeof fn === 'function') {
      return realTimeout.call(this, (...a) => {
        window.__debounceFired = performance.now();
        fn(...a);
      }, ms, ...rest);
    }
    return realTimeout.call(this, fn, ms, ...rest);
  };
  new MutationObserver(() => {
    // The timer only sets React state; the rows change when React's render task has run.
    window.__lastMutation = performance.now();
    if (window.__firstRow == null && document.querySelector('[data-track-id]')) {
      window.__firstRow = performance.now();
      requestAnimationFrame(() =>
        setTimeout(() => {
          window.__firstPaint = performance.now();
        }, 0),
      );
    }
  }).observe(document, { subtree: true, childList: true });
}

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return `${s[Math.floor(s.length / 2)].toFixed(1)}\t${s[0].toFixed(1)}\t${s.at(-1).toFixed(1)}`;
};

const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

// One timed pass over the page at `url`, its figures pushed into `results`.
async function timed_run(page, cdp, url, results) {
  await page.goto(url);
  await page.waitForFunction(() => window.__firstPaint != null, null, { timeout: 60_000 });
  const start = await page.evaluate(() => [window.__cacheAnswered, window.__cacheRead, window.__firstRow, window.__firstPaint]);
  results.start.push(start[3] - start[0]);
  results.startRead.push(start[1] - start[0]);
  results.startRows.push(start[2] - start[1]);
  results.startPaint.push(start[3] - start[2]);

  const both = (name, [committed, painted]) => {
    results[name].push(painted);
    results[`${name}Commit`].push(committed);
  };
  // Typing: the keystroke's own work is the box; the pipeline runs when the timer fires.
  for (const keyword of ['l', 'love', '爱', '']) {
    await page.evaluate(() => {
      window.__debounceFired = null;
    });
    await page.getByPlaceholder('搜索...').fill(keyword);
    await page.waitForFunction(() => window.__debounceFired != null);
    both(
      'debounce',
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const fired = window.__debounceFired;
            // The timer's update may render after the next frame's callbacks: wait for its rows first.
            const painted = () =>
              requestAnimationFrame(() => setTimeout(() => resolve([window.__lastMutation - fired, performance.now() - fired]), 0));
            if (window.__lastMutation > fired) {
              painted();
              return;
            }
            const rows = new MutationObserver(() => {
              rows.disconnect();
              painted();
            });
            rows.observe(document, { subtree: true, childList: true });
          }),
      ),
    );
  }
  // A control change to the next paint (React renders a discrete event at once).
  const toPaint = (act) =>
    page.evaluate(
      (code) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          new Function(code)();
          // React renders a discrete event's update in a microtask queued during the dispatch.
          queueMicrotask(() => {
            const committed = performance.now() - t0;
            // The frame's rendering follows its animation callbacks: a task queued there runs
            // once the frame is painted.
            requestAnimationFrame(() => setTimeout(() => resolve([committed, performance.now() - t0]), 0));
          });
        }),
      act,
    );
  const selectSort = (key) =>
    `const s = document.querySelector('select[aria-label="排序方式"]'); s.value = '${key}'; s.dispatchEvent(new Event('change', { bubbles: true }));`;
  for (const key of ['artist', 'size', 'album', 'name']) both('sortKey', await toPaint(selectSort(key)));
  for (let i = 0; i < 2; i += 1) {
    both('flip', await toPaint(`document.querySelector('button[aria-label="升序"], button[aria-label="降序"]').click();`));
  }
  for (const n of ['2', '3', '1']) {
    both(
      'page',
      await toPaint(`[...document.querySelectorAll('[data-testid="pagination"] button')].find((b) => b.textContent === '${n}').click();`),
    );
  }
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  results.heap.push(usedSize / 2 ** 20);
  await page.evaluate(() => {
    window.__firstRow = null;
    window.__firstPaint = null;
  });
}

const heap_now = async (cdp) => {
  // Two collections: the first may leave objects that only the second finds unreachable.
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize / 2 ** 20;
};

// The page without the library (its answer held back), with it, and with a second copy of the
// records: that copy's growth is what the records alone take.
async function heap_pass(page, cdp, url, libraryRoot) {
  await page.goto(url);
  await page.evaluate(() => sessionStorage.setItem('bench-hold', '1'));
  await page.goto(url);
  await page.waitForFunction(() => window.__cacheHeld === true, null, { timeout: 60_000 });
  await page.waitForTimeout(500);
  const before = await heap_now(cdp);
  await page.evaluate(() => window.__releaseCache());
  await page.waitForFunction(() => window.__firstPaint != null, null, { timeout: 60_000 });
  await page.waitForTimeout(500);
  const loaded = await heap_now(cdp);
  await page.evaluate(async (root) => {
    window.__recordCopy = (await window.__AUDIARY__.invoke('load_library_cache', { libraryRoot: root })).tracks;
  }, libraryRoot);
  const withCopy = await heap_now(cdp);
  await page.evaluate(() => {
    delete window.__recordCopy;
  });
  const records = withCopy - loaded;
  return { before, loaded, records, derived: loaded - before - records };
}

const fresh_results = () => ({ start: [], startRead: [], startRows: [], startPaint: [], debounce: [], debounceCommit: [], sortKey: [], sortKeyCommit: [], flip: [], flipCommit: [], page: [], pageCommit: [], heap: [] });

async function main() {
  await mkdir(scratchRoot, { recursive: true });
  const base = await mkdtemp(join(scratchRoot, 'page-bench-'));
  const library = join(base, 'library');
  await mkdir(join(library, '_data'), { recursive: true });
  await mkdir(join(base, 'xdg', 'Audiary'), { recursive: true });
  await mkdir(join(base, 'home'));
  const cache = generate_library(library, { count: TRACKS, artists: 300, seed: 11 });
  const text = JSON.stringify(cache);
  await writeFile(join(library, '_data', 'library.json'), text);
  await writeFile(join(base, 'xdg', 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }));
  const env = { HOME: join(base, 'home'), XDG_CONFIG_HOME: join(base, 'xdg'), LC_ALL: 'C.UTF-8' };
  const sides = [{ label: 'this build', binary: hostBinary }];
  if (baselineBinary) sides.push({ label: 'baseline', binary: baselineBinary });
  const loadBefore = load();
  for (const side of sides) {
    side.host = await start_host(side.binary, env);
    side.results = fresh_results();
  }
  const context = await launch_chromium(source, chromiumPath, join(base, 'profile'), { args: ['--js-flags=--expose-gc'] });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.addInitScript(instrument);
    const cdp = await context.newCDPSession(page);
    for (let run = 0; run < RUNS; run += 1) {
      // Alternate which side goes first, so neither always follows the other's garbage.
      const order = run % 2 === 0 ? sides : [...sides].reverse();
      for (const side of order) {
        process.stderr.write(`run ${run + 1} ${side.label}\n`);
        await timed_run(page, cdp, side.host.url, side.results);
      }
    }
    for (const side of sides) {
      process.stderr.write(`heap ${side.label}\n`);
      side.memory = await heap_pass(page, cdp, side.host.url, library);
    }
  } finally {
    await context.close().catch(() => {});
    for (const side of sides) side.host?.child.kill('SIGTERM');
  }
  console.log(`page over ${TRACKS} tracks (library.json ${(text.length / 2 ** 20).toFixed(1)} MB), ${RUNS} runs`);
  console.log(`load average (1, 5, 15 min): ${loadBefore} before, ${load()} after`);
  console.log(`measure\t${sides.map((side) => `${side.label}: median\tmin\tmax`).join('\t')}`);
  const row = (label, name) => console.log(`${label}\t${sides.map((side) => stats(side.results[name])).join('\t')}`);
  row('cache answer to first painted row, ms', 'start');
  row("  of which the reply's text read, ms", 'startRead');
  row('  then parse, pipeline and first rows committed, ms', 'startRows');
  row('  then the frame painted, ms', 'startPaint');
  for (const [name, label] of [
    ['debounce', 'search timer fired'],
    ['sortKey', 'sort key change'],
    ['flip', 'direction flip'],
    ['page', 'page change'],
  ]) {
    row(`${label}: script and render, ms`, `${name}Commit`);
    row(`${label}: to next paint, ms`, name);
  }
  row('JS heap after GC, MB', 'heap');
  for (const side of sides) {
    const m = side.memory;
    console.log(
      `heap (${side.label}), MB: before the library ${m.before.toFixed(1)}, with it ${m.loaded.toFixed(1)}; ` +
        `records alone ${m.records.toFixed(1)}, the rest it brought (derived data, rows) ${m.derived.toFixed(1)} ` +
        `(${(m.derived / m.records).toFixed(2)} x the records)`,
    );
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
