#!/usr/bin/env node
// The duplicate review window in Debian's Chromium over a generated result of 2,000 groups (about
// 6,000 rows), the production page served from v1/dist with a fake desktop host in the page: a result's
// first render, a check-box toggle, "勾选推荐删除", scrolling the list, and how many cards render while
// progress events arrive and while the mini player plays. Each timed action is measured to its commit
// and to the frame that paints it. Reported, not asserted; scratch files (the browser profile) only
// under --scratch. Build the page first (npm run build in v1, or the project build).
//
//   node bench/page/duplicates_bench.mjs --source . --scratch /tmp/x [--chromium /usr/bin/chromium]
//                                        [--groups 2000] [--runs 7]
import { mkdir, mkdtemp, readFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { generate_library, seeded, wav } from '../../tests/e2e/library_fixture.mjs';
import { launch_chromium, option } from '../../tests/e2e/e2e_support.mjs';
import { default_tag_state } from '../../v1/src/tags/tag_state.js';

const source = resolve(option('source'));
const scratchRoot = option('scratch');
const chromiumPath = option('chromium', '/usr/bin/chromium');
const GROUPS = Number(option('groups', '2000'));
const RUNS = Number(option('runs', '7'));
const ORIGIN = 'http://audiary.bench/';
const MEDIA = 'http://media.bench/';
const ROOT = '/music';

// Groups of three copies; seven in ten certain, the rest possible with their relations.
function generate_result() {
  const { tracks } = generate_library(ROOT, { count: GROUPS * 3, artists: 200, seed: 21 });
  const random = seeded(9);
  const certainGroups = [];
  const possibleGroups = [];
  for (let g = 0; g < GROUPS; g += 1) {
    const members = tracks.slice(g * 3, g * 3 + 3);
    const certain = g < GROUPS * 0.7;
    const group = {
      groupId: `group-${g}`,
      dupType: certain ? 'certain' : 'possible',
      reason: certain ? (g % 2 ? 'fileHash' : 'acoustId') : ['metadata', 'fileName', 'fingerprintSimilar'][g % 3],
      similarity: certain ? null : 0.9 + random() * 0.09,
      tracks: members,
      bestQualityIndex: Math.floor(random() * 3),
    };
    if (!certain) {
      group.fileRelations = Object.fromEntries(
        members.map((_, i) => [String(i), members.flatMap((__, j) => (j === i ? [] : [{ otherFileIndex: j, reason: group.reason, similarity: group.similarity }]))]),
      );
    }
    (certain ? certainGroups : possibleGroups).push(group);
  }
  const tagState = default_tag_state();
  const tagIds = tagState.tagGroups.flatMap((gr) => gr.tags.map((t) => t.id));
  for (const t of tracks) if (random() < 0.3) tagState.assignments[t.id] = [tagIds[Math.floor(random() * tagIds.length)]];
  return { result: { certainGroups, possibleGroups }, tagState };
}

// The page's side: a fake desktop host whose duplicate check the benchmark finishes, and a counter of
// the group cards that render, read from React's commits through the developer-tools hook (a card
// rendered in a commit when its fiber was worked on and did work).
function page_side({ tagState, media, countCards }) {
  const listeners = new Map();
  let finish = null;
  const answers = {
    load_settings: () => ({ libraryRoot: '/music' }),
    read_tag_state: () => tagState,
    write_tag_state: () => null,
    load_library_cache: () => ({ version: 2, tracks: [] }),
    media_base_url: () => media,
    get_ignored_duplicates: () => [],
    pause_main_player: () => null,
    find_all_duplicates_with_progress: () =>
      new Promise((r) => {
        finish = r;
      }),
  };
  window.__AUDIARY__ = {
    invoke: (cmd, args) => (answers[cmd] ? Promise.resolve(answers[cmd](args)) : Promise.reject(`command ${cmd} not found`)),
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
  window.__emit = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
  window.__checkRunning = () => finish !== null;
  window.__finishCheck = (result) => {
    const f = finish;
    finish = null;
    f(result);
  };
  window.__cardRenders = 0;
  if (!countCards) return;
  const PERFORMED_WORK = 1;
  const HOST_COMPONENT = 5;
  let before = new Set();
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    renderers: new Map(),
    supportsFiber: true,
    inject(renderer) {
      this.renderers.set(this.renderers.size + 1, renderer);
      return this.renderers.size;
    },
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    checkDCE() {},
    onCommitFiberRoot(_, root) {
      const seen = new Set();
      const stack = [root.current];
      while (stack.length > 0) {
        const f = stack.pop();
        if (f.tag === HOST_COMPONENT && f.type === 'section' && f.memoizedProps?.['data-group-id'] !== undefined) {
          const card = f.return;
          seen.add(card);
          // A fiber left alone in this commit is the same object as in the last one.
          if (!before.has(card) && (card.flags & PERFORMED_WORK) !== 0) window.__cardRenders += 1;
        }
        if (f.sibling) stack.push(f.sibling);
        if (f.child) stack.push(f.child);
      }
      before = seen;
    },
  };
}

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return `${s[Math.floor(s.length / 2)].toFixed(1)}\t${s[0].toFixed(1)}\t${s.at(-1).toFixed(1)}`;
};

// Runs `code` in the page and resolves with [ms to the commit, ms to the painted frame]; the commit is
// the last DOM change before the frame.
const to_paint = (page, code) =>
  page.evaluate(
    (body) =>
      new Promise((done) => {
        let last = null;
        const observer = new MutationObserver(() => {
          last = performance.now();
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
        const t0 = performance.now();
        new Function(body)();
        requestAnimationFrame(() =>
          setTimeout(() => {
            observer.disconnect();
            done([(last ?? performance.now()) - t0, performance.now() - t0]);
          }, 0),
        );
      }),
    code,
  );

async function open_checked(page, result) {
  await page.goto(ORIGIN);
  await page.getByRole('button', { name: '音乐去重', exact: true }).click();
  await page.getByRole('button', { name: '开始检测' }).click();
  await page.waitForFunction(() => window.__checkRunning());
  await page.evaluate((r) => {
    window.__result = r;
  }, result);
}

async function main() {
  const html = await readFile(join(source, 'v1', 'dist', 'index.html'));
  await mkdir(scratchRoot, { recursive: true });
  const base = await mkdtemp(join(scratchRoot, 'duplicates-bench-'));
  const { result, tagState } = generate_result();
  const song = wav(30, [440, 550, 660, 330]);
  const context = await launch_chromium(source, chromiumPath, join(base, 'profile'));
  await context.route(`${ORIGIN}**`, (route) => route.fulfill({ body: html, contentType: 'text/html' }));
  await context.route(`${MEDIA}**`, (route) => route.fulfill({ body: song, contentType: 'audio/wav' }));
  const r = { first: [], firstCommit: [], toggle: [], toggleCommit: [], recommended: [], recommendedCommit: [], frame: [], p95: [] };
  let rows = 0;
  let counts = null;
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(60_000);
    await page.addInitScript(page_side, { tagState, media: MEDIA, countCards: false });
    for (let run = 0; run < RUNS; run += 1) {
      await open_checked(page, result);
      const [c0, p0] = await to_paint(page, 'window.__finishCheck(window.__result);');
      r.firstCommit.push(c0);
      r.first.push(p0);
      await page.locator('[data-group-id]').first().waitFor();
      rows = await page.evaluate(() => document.querySelectorAll('[data-path]').length);
      // Toggles on cards down the first stretch, each on and off again.
      for (let i = 0; i < 10; i += 1) {
        const [c, p] = await to_paint(
          page,
          `document.querySelectorAll('[data-group-id]')[${(i * 3) % 30}].querySelectorAll('[data-path] input[type="checkbox"]')[${i % 3}].click();`,
        );
        r.toggleCommit.push(c);
        r.toggle.push(p);
      }
      const click = (label) =>
        `[...document.querySelectorAll('[data-testid="duplicate-window"] button')].find((b) => b.textContent === '${label}').click();`;
      await page.evaluate(click('取消全选'));
      const [cr, pr] = await to_paint(page, click('勾选推荐删除'));
      r.recommendedCommit.push(cr);
      r.recommended.push(pr);
      await page.evaluate(click('取消全选'));
      // Scrolling: 3 seconds down the list, a step per frame; the cards below come in as it goes.
      const frames = await page.evaluate(
        () =>
          new Promise((done) => {
            const scroller = document.querySelector('[data-testid="duplicate-content"]');
            const times = [];
            const step = (t) => {
              times.push(t);
              scroller.scrollTop += 40;
              if (times.length < 180) requestAnimationFrame(step);
              else done(times.slice(1).map((v, i) => v - times[i]));
            };
            requestAnimationFrame(step);
          }),
      );
      const sorted = [...frames].sort((a, b) => a - b);
      r.frame.push(sorted[Math.floor(sorted.length / 2)]);
      r.p95.push(sorted[Math.floor(sorted.length * 0.95)]);
    }

    // Card renders, counted in a page of their own: the counting walks every commit's tree.
    const counting = await context.newPage();
    counting.setDefaultTimeout(60_000);
    await counting.addInitScript(page_side, { tagState, media: MEDIA, countCards: true });
    await open_checked(counting, result);
    await counting.evaluate(() => window.__finishCheck(window.__result));
    await counting.locator('[data-group-id]').first().waitFor();
    const shown = await counting.evaluate(() => document.querySelectorAll('[data-group-id]').length);
    const renders = () => counting.evaluate(() => window.__cardRenders);
    // A toggle renders its own card only.
    let at = await renders();
    await counting.locator('[data-group-id]').nth(2).locator('[data-path] input[type="checkbox"]').first().click();
    const toggleRenders = (await renders()) - at;
    // A new check: 300 progress events, each in a task of its own, while the result stays shown.
    await counting.getByRole('button', { name: '重新扫描' }).click();
    await counting.waitForFunction(() => window.__checkRunning());
    at = await renders();
    await counting.evaluate(
      (n) =>
        new Promise((done) => {
          let i = 0;
          const next = () => {
            i += 1;
            window.__emit('duplicate_check_progress', {
              phase: i < n / 2 ? 'scanning' : 'calculating',
              current: i,
              total: n,
              groupId: null,
              message: `正在计算第 ${i}/${n} 组...`,
            });
            if (i < n) setTimeout(next, 0);
            else requestAnimationFrame(() => setTimeout(done, 0));
          };
          next();
        }),
      300,
    );
    const progressRenders = (await renders()) - at;
    await counting.evaluate(() => window.__finishCheck(window.__result));
    await counting.getByTestId('duplicate-progress').waitFor({ state: 'detached' });
    // The mini player: two seconds of playback and its time updates.
    await counting.locator('[data-path]').first().getByRole('button', { name: '播放' }).click();
    await counting.waitForFunction(() => document.querySelector('[data-testid="duplicate-mini-player"] audio')?.currentTime > 0);
    at = await renders();
    const updates = await counting.evaluate(
      () =>
        new Promise((done) => {
          const audio = document.querySelector('[data-testid="duplicate-mini-player"] audio');
          let n = 0;
          const count = () => {
            n += 1;
          };
          audio.addEventListener('timeupdate', count);
          setTimeout(() => {
            audio.removeEventListener('timeupdate', count);
            done(n);
          }, 2000);
        }),
    );
    const playerRenders = (await renders()) - at;
    counts = { shown, toggleRenders, progressRenders, updates, playerRenders };
  } finally {
    await context.close().catch(() => {});
  }
  console.log(`duplicate window over ${GROUPS} groups (${GROUPS * 3} tracks; ${rows} rows on screen at first), ${RUNS} runs`);
  console.log('measure\tmedian\tmin\tmax');
  console.log(`result answered to its first cards committed, ms\t${stats(r.firstCommit)}`);
  console.log(`result answered to the frame that paints them, ms (target < 300)\t${stats(r.first)}`);
  console.log(`check-box toggle to commit, ms (target < 16)\t${stats(r.toggleCommit)}`);
  console.log(`check-box toggle to next paint, ms\t${stats(r.toggle)}`);
  console.log(`"勾选推荐删除" to commit, ms\t${stats(r.recommendedCommit)}`);
  console.log(`"勾选推荐删除" to next paint, ms (target < 300)\t${stats(r.recommended)}`);
  console.log(`scrolling: median frame, ms (60 fps = 16.7)\t${stats(r.frame)}`);
  console.log(`scrolling: 95th percentile frame, ms\t${stats(r.p95)}`);
  console.log(`cards on screen when counting\t${counts.shown}`);
  console.log(`cards rendered by one toggle\t${counts.toggleRenders}`);
  console.log(`cards rendered during 300 progress events (target 0)\t${counts.progressRenders}`);
  console.log(`cards rendered during ${counts.updates} mini-player time updates (target 0)\t${counts.playerRenders}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
