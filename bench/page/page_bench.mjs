#!/usr/bin/env node
// The page with a generated 20,000-track library.json in both engines, side by side in one run:
// Debian's Chromium against the HTTP test host, and the desktop window (WebKitGTK, the program's own
// commands and channel) under the display it is given (run the bench under xvfb-run). Each measure
// has its floor, taken in the same page in the same run:
//   reload to the first rows painted   vs a plain script fetching the same load_library_cache reply
//                                        through the same channel and parsing it; also reload to the
//                                        whole library's rows (the first rows are the library's first
//                                        page, asked for apart and drawn while the rest is on its way)
//   the search timer firing, a sort key change, a direction flip, a page change, each to the frame
//   that paints its rows             vs a click that changes nothing, to the next frame
// plus, in memory, decoding and parsing the reply's value as UTF-8 and as \u-escaped ASCII; curl reading
// the same reply from the test host; and Chromium's JS heap after a forced GC.
// A last, untimed pass weighs Chromium's heap: the page before the library arrives, with it, and one
// more copy of the records alone, so the derived data (indexes, orders, tree, rows) can be set against
// the records' own heap.
// Reported, not asserted; scratch files (settings, library, profiles) only under --scratch. The
// engines take turns run by run, so both see the same machine load; the load average is printed.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/page/page_bench.mjs --host build/src/app/audiary_test_host
//        --window build/bench/page/page_window_bench --source . --scratch /tmp/x
//        [--chromium /usr/bin/chromium] [--tracks 20000] [--runs 5]
//        [--baseline OTHER_TEST_HOST --baseline-window OTHER_WINDOW_BENCH]
// With a baseline (another build's test host and window bench), its two sides take their turns in
// the same runs.
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { generate_library } from '../../tests/e2e/library_fixture.mjs';
import { launch_chromium, option, start_host } from '../../tests/e2e/e2e_support.mjs';

const hostBinary = option('host');
const windowBinary = option('window', '');
const baselineHost = option('baseline', '');
const baselineWindow = option('baseline-window', '');
const source = resolve(option('source'));
const scratchRoot = option('scratch');
const chromiumPath = option('chromium', '/usr/bin/chromium');
const TRACKS = Number(option('tracks', '20000'));
const RUNS = Number(option('runs', '5'));
const PROBE = join(dirname(fileURLToPath(import.meta.url)), 'page_probe.js');

const sorted = (list) => [...list].sort((a, b) => a - b);
// The middle value, or the mean of the two middle values of an even count.
const median = (list) => {
  const s = sorted(list);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 === 1 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
const stats = (list) => {
  if (!list || list.length === 0) return '-\t-\t-';
  const s = sorted(list);
  return `${median(s).toFixed(1)}\t${s[0].toFixed(1)}\t${s.at(-1).toFixed(1)}`;
};
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

// One start in Chromium, as in the desktop window: a tab of its own loads the page once, then the
// reload is measured (the second start), and the JS heap after a forced GC is weighed.
async function chromium_run(context, url, libraryRoot) {
  const page = await context.newPage();
  try {
    await page.addInitScript({ path: PROBE });
    await page.goto(url);
    await page.waitForFunction(() => window.__firstPaint != null, null, { timeout: 60_000 });
    await page.waitForTimeout(1000);
    await page.reload();
    const report = await page.evaluate((root) => window.__benchMeasure(root), libraryRoot);
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    report.heap = (await cdp.send('Runtime.getHeapUsage')).usedSize / 2 ** 20;
    return report;
  } finally {
    await page.close();
  }
}

// One start of the desktop window: the probe reloads once, measures and reports.
async function window_run(binary, env, out, dataDir) {
  const child = spawn(binary, [out, PROBE, dataDir], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const code = await new Promise((done) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 180_000);
    child.once('exit', (c) => {
      clearTimeout(timer);
      done(c);
    });
  });
  let report;
  try {
    report = JSON.parse(await readFile(out, 'utf8'));
  } catch {
    throw new Error(`the window gave no report (exit ${code}); stderr: ${stderr.slice(-2000)}`);
  }
  if (report.error) throw new Error(`the window's probe failed: ${report.error}`);
  return report;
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
  await page.waitForTimeout(1500);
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

// curl reading the same reply from the test host, best of its own runs' median.
async function curl_times(url, libraryRoot, runs) {
  const body = JSON.stringify({ cmd: 'load_library_cache', args: { libraryRoot } });
  const out = [];
  for (let i = 0; i < runs; i += 1) {
    const { stdout } = await promisify(execFile)('curl', ['-s', '-o', '/dev/null', '-w', '%{time_total} %{size_download}', '-X', 'POST', '--data-binary', body, `${url}invoke`]);
    const [seconds, size] = stdout.trim().split(' ').map(Number);
    out.push({ ms: seconds * 1000, size });
  }
  return out;
}

// Per run, the figures one engine's probe gave; lists of samples are taken at their median.
function collect(results, report) {
  for (const [k, v] of Object.entries(report)) {
    if (typeof v === 'number') (results[k] ??= []).push(v);
    else if (Array.isArray(v)) (results[k] ??= []).push(median(v));
  }
  results.replyAscii = report.replyAscii;
}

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
  const loadBefore = load();
  const host = await start_host(hostBinary, env);
  const sides = [{ label: 'Chromium', host, results: {} }];
  if (windowBinary) sides.push({ label: 'WebKitGTK', binary: windowBinary, results: {} });
  if (baselineHost) sides.push({ label: 'Chromium (baseline)', host: await start_host(baselineHost, env), results: {} });
  if (baselineWindow) sides.push({ label: 'WebKitGTK (baseline)', binary: baselineWindow, results: {} });
  const context = await launch_chromium(source, chromiumPath, join(base, 'profile'), { args: ['--js-flags=--expose-gc'] });
  try {
    // A first run of each, untimed: the engines' own caches are warm as on a user's second start.
    for (const side of sides) if (side.host) await chromium_run(context, side.host.url, library);
    for (let run = 0; run < RUNS; run += 1) {
      // Alternate which engine goes first, so neither always follows the other's garbage.
      const order = run % 2 === 0 ? sides : [...sides].reverse();
      for (const side of order) {
        process.stderr.write(`run ${run + 1} ${side.label}\n`);
        if (side.host) {
          collect(side.results, await chromium_run(context, side.host.url, library));
        } else {
          const name = `window-${sides.indexOf(side)}-${run}`;
          collect(side.results, await window_run(side.binary, env, join(base, `${name}.json`), join(base, `${name}-data`)));
        }
      }
    }
    const page = await context.newPage();
    await page.addInitScript({ path: PROBE });
    const cdp = await context.newCDPSession(page);
    for (const side of sides) {
      if (!side.host) continue;
      process.stderr.write(`heap ${side.label}\n`);
      side.memory = await heap_pass(page, cdp, side.host.url, library);
      side.curl = await curl_times(side.host.url, library, 7);
    }
  } finally {
    await context.close().catch(() => {});
    for (const side of sides) side.host?.child.kill('SIGTERM');
  }
  console.log(`page over ${TRACKS} tracks (library.json ${(text.length / 2 ** 20).toFixed(1)} MB), ${RUNS} runs`);
  console.log(`load average (1, 5, 15 min): ${loadBefore} before, ${load()} after`);
  console.log(`measure\t${sides.map((side) => `${side.label}: median\tmin\tmax`).join('\t')}`);
  const row = (label, name) => console.log(`${label}\t${sides.map((side) => stats(side.results[name])).join('\t')}`);
  const ratio = (label, name, floor) =>
    console.log(
      `${label}\t${sides
        .map((side) => {
          const m = side.results[name];
          const f = side.results[floor];
          return m && f ? `${(median(m) / median(f)).toFixed(2)} x\t\t` : '-\t\t';
        })
        .join('\t')}`,
    );
  row('reload to first rows painted, ms', 'start');
  row('  of which the first rows committed (from navigation), ms', 'startFirstRows');
  row("reload to the whole library's rows painted, ms", 'startWhole');
  row("  of which the reply's text read (from navigation), ms", 'startRead');
  row('  then its JSON.parse, ms', 'startParse');
  row("  then pipeline and the whole library's rows committed, ms", 'startRows');
  row('  then the frame painted, ms', 'startPaint');
  row('floor: plain script fetching and parsing the reply, ms', 'floorStart');
  ratio('  first rows, ratio (target <= 1.3)', 'start', 'floorStart');
  ratio("  the whole library's rows, ratio", 'startWhole', 'floorStart');
  row('first page drawn ahead: its rows drawn', 'openingRows');
  row("  1 when they are the whole list's rows in their places", 'openingSame');
  row('floor: no-op click to next paint, ms', 'noop');
  for (const [name, label] of [
    ['debounce', 'search timer fired'],
    ['sortKey', 'sort key change'],
    ['flip', 'direction flip'],
    ['page', 'page change'],
  ]) {
    row(`${label}: script and render, ms`, `${name}Commit`);
    row(`${label}: to next paint, ms`, name);
    ratio('  ratio to the no-op click (target <= 3)', name, 'noop');
  }
  row('reply as sent, bytes', 'replyBytes');
  for (const side of sides) console.log(`  ${side.label}: the reply as sent is ${side.results.replyAscii ? 'ASCII (\\u escapes)' : 'UTF-8'}`);
  row('window channel, message reply (12 MB) read and parsed, ms per MB', 'channelMessage');
  row('window channel, streamed reply (18 MB) read and parsed, ms per MB', 'channelStream');
  row('decode+parse in memory, UTF-8, TextDecoder, ms', 'utf8Decoder');
  row('decode+parse in memory, \\u-escaped, TextDecoder, ms', 'asciiDecoder');
  row('decode+parse in memory, UTF-8, Response.text(), ms', 'utf8Response');
  row('decode+parse in memory, \\u-escaped, Response.text(), ms', 'asciiResponse');
  row('JS heap after GC, MB', 'heap');
  for (const side of sides) {
    if (!side.host) continue;
    console.log(`curl reading the same reply from ${side.label}'s test host, ms\t${stats(side.curl.map((c) => c.ms))}\t(${side.curl[0].size} bytes)`);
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
