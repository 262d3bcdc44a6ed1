#!/usr/bin/env node
// The duplicate window over libraries of large groups, side by side in one run: Debian's Chromium
// against the HTTP test host, and the desktop window (WebKitGTK, the program's own commands and
// channel) under the display it is given (run the bench under xvfb-run); with a baseline (another
// build's test host and window bench), its two sides take their turns in the same runs. Per library:
//   the native check alone: find_all_duplicates_with_progress invoked straight at the test host,
//     to the last byte of its reply (the target's unit), and in the desktop window the time of its
//     own check, from the invocation to the reply's value (the first check of a process just started);
//   from the click on 开始检测 to the first file rows painted, and to each of them telling its own
//     relations (the similarities asked for, where a group's stayed behind), the longest task the page ran
//     meanwhile and in the second after ('longtask' entries, Chromium only), the longest a 10 ms
//     timer was late (both engines), and the window's × to the window gone.
// A side that shows no rows within --limit seconds, or whose page crashes, is reported so.
// Libraries (library.json and fingerprints.json, made by bench_duplicates make-library, every track
// with codes): one group of 4,000 copies of one file; 12 groups of 500 copies; 12 names in 500
// folders each (different tunes). Reported, not asserted; scratch files only under --scratch.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/page/duplicate_groups_bench.mjs
//        --host build/src/app/audiary_test_host --window build/bench/page/page_window_bench
//        --make build/bench/duplicates/bench_duplicates --source . --scratch /tmp/x
//        [--chromium /usr/bin/chromium] [--runs 3] [--limit 240] [--only copies-4000,...]
//        [--baseline OTHER_TEST_HOST --baseline-window OTHER_WINDOW_BENCH]
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { launch_chromium, option, start_host } from '../../tests/e2e/e2e_support.mjs';

const hostBinary = option('host');
const windowBinary = option('window', '');
const makeBinary = option('make');
const baselineHost = option('baseline', '');
const baselineWindow = option('baseline-window', '');
const source = resolve(option('source'));
const scratchRoot = option('scratch');
const chromiumPath = option('chromium', '/usr/bin/chromium');
const RUNS = Number(option('runs', '3'));
const LIMIT = Number(option('limit', '240')) * 1000;
const ONLY = option('only', '');
const PROBE = join(dirname(fileURLToPath(import.meta.url)), 'duplicate_probe.js');

const LIBRARIES = [
  { name: 'copies-4000', title: 'one group of 4,000 copies', args: ['4000', '--copies', '1'] },
  { name: 'copies-12x500', title: '12 groups of 500 copies', args: ['6000', '--copies', '12'] },
  { name: 'names-12x500', title: '12 names in 500 folders each', args: ['6000', '--generic'] },
].filter((l) => !ONLY || ONLY.split(',').includes(l.name));

const sorted = (list) => [...list].sort((a, b) => a - b);
const median = (list) => {
  const s = sorted(list);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 === 1 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
const stats = (list) => {
  if (!list || list.length === 0) return '-';
  const s = sorted(list);
  return `${median(s).toFixed(0)} (${s[0].toFixed(0)}..${s.at(-1).toFixed(0)})`;
};
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');

// The check invoked straight at the host, to the last byte of its reply.
async function native_check(url) {
  // The root is set as the page's start sets it.
  await fetch(`${url}invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd: 'load_settings', args: {} }) });
  const t0 = performance.now();
  const r = await fetch(`${url}invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'find_all_duplicates_with_progress', args: {} }),
    signal: AbortSignal.timeout(LIMIT),
  });
  let bytes = 0;
  for await (const chunk of r.body) bytes += chunk.length;
  return { ms: performance.now() - t0, bytes };
}

async function chromium_run(context, url) {
  const page = await context.newPage();
  let crashed = false;
  page.on('crash', () => {
    crashed = true;
  });
  try {
    await page.addInitScript({ path: PROBE });
    await page.goto(url);
    let timer;
    const limit = new Promise((done) => {
      timer = setTimeout(() => done({ failed: `no rows within ${LIMIT / 1000} s` }), LIMIT);
    });
    const measured = page.evaluate(() => window.__duplicateMeasure()).catch((e) => ({ failed: crashed ? 'page crashed' : String(e).split('\n')[0] }));
    const report = await Promise.race([measured, limit]);
    clearTimeout(timer);
    if (crashed) return { failed: 'page crashed' };
    return report;
  } finally {
    await page.close().catch(() => {});
  }
}

async function window_run(binary, env, out, dataDir) {
  const child = spawn(binary, [out, PROBE, dataDir], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  let killed = false;
  const code = await new Promise((done) => {
    const timer = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
    }, LIMIT + 30_000);
    child.once('exit', (c) => {
      clearTimeout(timer);
      done(c);
    });
  });
  if (killed) return { failed: `no report within ${LIMIT / 1000 + 30} s (killed)` };
  try {
    const report = JSON.parse(await readFile(out, 'utf8'));
    return report.error ? { failed: report.error.split('\n')[0] } : report;
  } catch {
    return { failed: `no report (exit ${code}): ${stderr.slice(-300)}` };
  }
}

async function main() {
  await mkdir(scratchRoot, { recursive: true });
  const base = await mkdtemp(join(scratchRoot, 'duplicate-groups-bench-'));
  const context = await launch_chromium(source, chromiumPath, join(base, 'profile'));
  const hosts = [];
  try {
    for (const lib of LIBRARIES) {
      const library = join(base, lib.name);
      await promisify(execFile)(makeBinary, ['make-library', library, ...lib.args]);
      const xdg = join(base, `${lib.name}-xdg`);
      await mkdir(join(xdg, 'Audiary'), { recursive: true });
      await mkdir(join(base, `${lib.name}-home`), { recursive: true });
      await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }));
      const env = { HOME: join(base, `${lib.name}-home`), XDG_CONFIG_HOME: xdg, LC_ALL: 'C.UTF-8' };
      const sides = [];
      const add_host = async (label, binary) => {
        const host = await start_host(binary, env);
        hosts.push(host);
        sides.push({ label, host, results: [], native: [] });
      };
      await add_host('Chromium', hostBinary);
      if (windowBinary) sides.push({ label: 'WebKitGTK', binary: windowBinary, results: [] });
      if (baselineHost) await add_host('Chromium (baseline)', baselineHost);
      if (baselineWindow && existsSync(baselineWindow)) sides.push({ label: 'WebKitGTK (baseline)', binary: baselineWindow, results: [] });
      const loadBefore = load();
      for (let run = 0; run < RUNS; run += 1) {
        const order = run % 2 === 0 ? sides : [...sides].reverse();
        for (const side of order) {
          process.stderr.write(`${lib.name} run ${run + 1} ${side.label} (load ${load()})\n`);
          if (side.host) {
            side.native.push(await native_check(side.host.url).catch((e) => ({ failed: String(e) })));
            side.results.push(await chromium_run(context, side.host.url));
          } else {
            const name = `${lib.name}-window-${sides.indexOf(side)}-${run}`;
            side.results.push(await window_run(side.binary, env, join(base, `${name}.json`), join(base, `${name}-data`)));
          }
        }
      }
      console.log(`\n== ${lib.title} (load before ${loadBefore}, after ${load()}); ms as median (min..max) of ${RUNS}`);
      for (const side of sides) {
        const ok = side.results.filter((r) => !r.failed);
        const failures = side.results.filter((r) => r.failed).map((r) => r.failed);
        const line = [`${side.label.padEnd(22)}`];
        if (side.native) {
          const n = side.native.filter((r) => !r.failed);
          line.push(`native check ${stats(n.map((r) => r.ms))}, reply ${n.length ? (n[0].bytes / 1e6).toFixed(1) : '-'} MB;`);
        } else {
          line.push(`its own check ${stats(ok.filter((r) => r.windowCheckMs >= 0).map((r) => r.windowCheckMs))};`);
        }
        line.push(`to rows ${stats(ok.map((r) => r.toRows))}, each telling its relations ${stats(ok.map((r) => r.toReasons))}; longest task ${stats(ok.filter((r) => r.longTaskEntries).map((r) => r.longestTask))},`);
        line.push(`tasks > 200 ms ${ok.length ? ok.map((r) => (r.longTaskEntries ? r.tasksOver200 : '-')).join('/') : '-'}; timer late ${stats(ok.map((r) => r.maxTimerDelay))}; × closes in ${stats(ok.map((r) => r.close))}`);
        if (failures.length) line.push(`; FAILED ${failures.length} of ${side.results.length}: ${[...new Set(failures)].join('; ')}`);
        console.log(line.join(' '));
      }
      // The target: rows on screen within 2 x the native check. Chromium's test host runs it again
      // and again in one process; the window checks once, in a process just started, and is set
      // both against that host's check and against its own.
      const ratio = (rows, native) => (rows.length && native.length ? (median(rows) / median(native)).toFixed(2) : '-');
      for (const side of sides) {
        const ok = side.results.filter((r) => !r.failed);
        const host = side.host ? side : sides.slice(0, sides.indexOf(side)).reverse().find((s) => s.host);
        const n = (host?.native ?? []).filter((r) => !r.failed).map((r) => r.ms);
        const rows = ok.map((r) => r.toRows);
        const own = side.host ? '' : `, / its own check ${ratio(rows, ok.filter((r) => r.windowCheckMs >= 0).map((r) => r.windowCheckMs))}`;
        console.log(`${side.label.padEnd(22)} rows / the test host's check (medians): ${ratio(rows, n)}${own}`);
      }
      for (const h of hosts.splice(0)) h.child.kill();
    }
  } finally {
    for (const h of hosts) h.child.kill();
    await context.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
