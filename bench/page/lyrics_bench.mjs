#!/usr/bin/env node
// The full-screen player's lyrics tab in Debian's Chromium against the HTTP test host: a playing track
// with a 500-line .lrc whose active line changes every 200 ms, each change scrolling the list. Per run,
// the frame intervals (requestAnimationFrame) and the long tasks (PerformanceObserver 'longtask')
// over a stretch of playback, first with the lyrics tab, then with the details tab of the same player
// (no moving lines) as the baseline. Target: 60 fps, 95th-percentile frame interval at most 20 ms and
// no task over 50 ms. Reported, not asserted; scratch files only under --scratch.
//
//   node bench/page/lyrics_bench.mjs --host build/src/app/audiary_test_host --source . --scratch /tmp/x
//                                    [--chromium /usr/bin/chromium] [--runs 5] [--seconds 10]
import { mkdir, realpath, writeFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { wav } from '../../tests/e2e/library_fixture.mjs';
import { host_env, launch_chromium, option, run_folders, start_host } from '../../tests/e2e/e2e_support.mjs';

const hostBinary = option('host');
const source = resolve(option('source'));
const scratchRoot = option('scratch');
const chromiumPath = option('chromium', '/usr/bin/chromium');
const RUNS = Number(option('runs', '5'));
const SECONDS = Number(option('seconds', '10'));
const LINES = 500;
const STEP = 0.2;

function lrc() {
  const words = ['夜空', '星光', 'river', '海风', 'light', '远方', '心跳', 'echo'];
  const out = ['[ti:bench]'];
  for (let i = 0; i < LINES; i += 1) {
    const ms = Math.round(i * STEP * 1000);
    const stamp = `${String(Math.floor(ms / 60000)).padStart(2, '0')}:${String(Math.floor(ms / 1000) % 60).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
    out.push(`[${stamp}]${i + 1} ${words[i % words.length]} ${words[(i * 3 + 1) % words.length]} ${words[(i * 5 + 2) % words.length]}`);
  }
  return out.join('\n');
}

// In the page: frame intervals and long tasks until `ms` have passed, and how often the active line
// changed meanwhile.
function measure(ms) {
  return new Promise((done) => {
    const frames = [];
    const tasks = [];
    let changes = 0;
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) tasks.push(e.duration);
    });
    observer.observe({ type: 'longtask' });
    const lines = new MutationObserver((records) => {
      for (const r of records) if (r.attributeName === 'aria-current' && r.target.getAttribute('aria-current') === 'true') changes += 1;
    });
    lines.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['aria-current'] });
    const start = performance.now();
    let last = start;
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (now - start < ms) requestAnimationFrame(tick);
      else {
        observer.disconnect();
        lines.disconnect();
        done({ frames, tasks, changes });
      }
    };
    requestAnimationFrame((now) => {
      last = now;
      requestAnimationFrame(tick);
    });
  });
}

const p95 = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
};
const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return `${s[Math.floor(s.length / 2)].toFixed(1)}\t${s[0].toFixed(1)}\t${s.at(-1).toFixed(1)}`;
};

async function main() {
  await mkdir(scratchRoot, { recursive: true });
  const folders = await run_folders(await realpath(scratchRoot), 'lyrics-bench-');
  const { library, xdg, profile } = folders;
  await mkdir(library);
  await writeFile(join(library, 'long.wav'), wav(LINES * STEP + 20, [440, 550, 660, 330], 8000));
  await writeFile(join(library, 'long.lrc'), lrc());
  await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }));
  const host = await start_host(hostBinary, host_env(folders));
  const context = await launch_chromium(source, chromiumPath, profile);
  const results = { lyrics: { p95: [], longest: [], tasks: [], changes: [] }, details: { p95: [], longest: [], tasks: [], changes: [] } };
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(60_000);
    await page.goto(host.url);
    await page.getByRole('button', { name: '扫描文件夹' }).click();
    await page.getByTestId('scan-result').waitFor({ timeout: 120_000 });
    await page.getByRole('button', { name: '确定' }).click();
    await page.locator('[data-track-id]').first().dblclick();
    await page.waitForFunction(() => {
      const a = document.querySelector('[data-testid="player-bar"] audio');
      return a && !a.paused && a.currentTime > 0;
    });
    await page.getByTestId('player-bar').getByRole('button').first().click();
    const fullScreen = page.getByRole('dialog', { name: '全屏播放器' });
    await fullScreen.waitFor();
    await page.waitForFunction((n) => document.querySelectorAll('[role="dialog"] .max-w-\\[42rem\\]').length === n, LINES);
    await page.mouse.move(5, 400);
    for (let run = 0; run < RUNS; run += 1) {
      for (const [kind, tab] of [['lyrics', '歌词'], ['details', '详细信息']]) {
        await fullScreen.getByRole('tab', { name: tab }).click();
        // Each run starts at another place in the lyrics, with the list's scroll settled.
        await page.evaluate((t) => {
          document.querySelector('[data-testid="player-bar"] audio').currentTime = t;
        }, 5 + run * (SECONDS + 2));
        await page.waitForTimeout(1000);
        const m = await page.evaluate(measure, SECONDS * 1000);
        const r = results[kind];
        r.p95.push(p95(m.frames));
        r.longest.push(m.tasks.length ? Math.max(...m.tasks) : 0);
        r.tasks.push(m.tasks.length);
        r.changes.push(m.changes);
      }
    }
  } finally {
    await context.close().catch(() => {});
    host.child.kill('SIGTERM');
  }
  console.log(`lyrics tab, ${LINES} lines, active line every ${STEP * 1000} ms, ${SECONDS} s a run, ${RUNS} runs`);
  console.log('measure\tmedian\tmin\tmax');
  for (const [kind, label] of [['lyrics', 'lyrics tab'], ['details', 'details tab (baseline)']]) {
    const r = results[kind];
    console.log(`${label}: 95th-percentile frame interval, ms\t${stats(r.p95)}`);
    console.log(`${label}: longest task, ms (0: none over 50)\t${stats(r.longest)}`);
    console.log(`${label}: tasks over 50 ms\t${stats(r.tasks)}`);
    console.log(`${label}: active line changes\t${stats(r.changes)}`);
  }
  console.log('target: 95th-percentile frame interval <= 20 ms, no task over 50 ms');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
