#!/usr/bin/env node
// End to end: the page's layout in Debian's Chromium against the HTTP test host, at three window sizes
// down to 640 x 400 and in each theme. Over a cached library of a thousand records (twenty pages), the
// main list shows whole rows, also with a selection, and the text of every tag chip stands out from
// what is painted behind it; over a small scanned library of real audio files, the full-screen player
// shows whole lyric lines and the duplicate window whole file rows; over a cached library of large
// duplicate groups, the duplicate window draws a group of 1,000 copies a stretch at a time, fits and
// works by keyboard. No control lies under another element, the shrunken duplicate card included.
// Screenshots of each go to the artifacts.
//
//   node layout_e2e.mjs --host <audiary_test_host> --source <repository> --artifacts <folder>
//                       [--chromium /usr/bin/chromium]
import { copyFile, mkdir, writeFile } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  THEMES,
  WINDOW_SIZES,
  check,
  check_keeps_focus,
  e2e_options,
  invoke,
  run_folders,
  run_page,
  size_name,
  step,
  summary,
  switch_theme,
  transitions_done,
} from './e2e_support.mjs';
import { generate_library, seeded, wav } from './library_fixture.mjs';
import { install_probes } from './layout_probe.mjs';
import { default_tag_state } from '../../v1/src/tags/tag_state.js';

const { artifacts } = e2e_options();
const shot = (page, name) => page.screenshot({ path: join(artifacts, `layout-${name}.png`) });
const md5 = (text) => createHash('md5').update(text).digest('hex');

// What the page must show at every size, the smallest included.
const MIN_ROWS = 2;
const MIN_LYRIC_LINES = 3;
const MIN_FILE_ROWS = 2;
const MIN_CONTRAST = 4.5;

const LYRICS = ['第一行', '故事的小黄花', '从出生那年就飘着', '童年的荡秋千', '随记忆一直晃到现在', 'Re So So Si Do Si La',
  '吹着前奏望着天空', '我想起花瓣试着掉落', '为你翘课的那一天', '花落的那一天', '教室的那一间', '最后一行'];

// The default groups in light palette colours, four tags in colours of their own (a dark palette
// colour and a hex colour among them), and the given assignments.
function tag_state(assignments) {
  const state = default_tag_state();
  const colours = { 'group:mood': 'yellow', 'group:scene': 'cyan', 'group:genre': 'lime' };
  for (const g of state.tagGroups) g.color = colours[g.id];
  const own = { 'mood:happy': 'amber', 'genre:pop': '#6366f1', 'genre:rock': 'violet', 'scene:work': 'slate' };
  for (const g of state.tagGroups) for (const t of g.tags) if (own[t.id]) t.color = own[t.id];
  state.assignments = assignments;
  return state;
}

const TAG_IDS = default_tag_state().tagGroups.flatMap((g) => g.tags.map((t) => t.id));

// A thousand cached records (the files need not exist); every fifth one untagged, the others with one
// to three tags. Answers the library's folder and how many tracks carry 开心 and none.
async function make_cached_library(folders) {
  const { library, xdg } = folders;
  await mkdir(join(library, '_data'), { recursive: true });
  const cache = generate_library(library, { count: 1000, artists: 6, seed: 11 });
  const assignments = {};
  cache.tracks.forEach((t, i) => {
    if (i % 5 !== 0) assignments[t.id] = Array.from({ length: 1 + (i % 3) }, (_, k) => TAG_IDS[(i * 7 + k * 5) % TAG_IDS.length]);
  });
  await writeFile(join(library, '_data', 'library.json'), JSON.stringify(cache));
  await writeFile(join(library, '_data', 'audiary.tags.v1.json'), JSON.stringify(tag_state(assignments), null, 2));
  await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }, null, 2));
  const ids = Object.values(assignments);
  return { happy: ids.filter((l) => l.includes('mood:happy')).length, untagged: cache.tracks.length - ids.length };
}

// Nine files: lyric.wav with a lyric line a second, five plain tracks, and byte copies of two of
// them (two certain duplicate groups).
async function make_library(root) {
  await mkdir(join(root, 'copies'), { recursive: true });
  await mkdir(join(root, '_data'), { recursive: true });
  const tones = { 'lyric.wav': [14, [440, 660, 550, 330]], 'a.wav': [3, [262, 392]], 'b.wav': [3, [700, 350]],
    'c.wav': [3, [310, 465]], 'd.wav': [3, [820, 410]], 'e.wav': [3, [370, 555]] };
  for (const [name, [seconds, f]] of Object.entries(tones)) await writeFile(join(root, name), wav(seconds, f));
  await copyFile(join(root, 'a.wav'), join(root, 'copies', 'a.wav'));
  await copyFile(join(root, 'b.wav'), join(root, 'copies', 'b copy.wav'));
  await writeFile(join(root, 'lyric.lrc'), LYRICS.map((l, i) => `[00:${String(i).padStart(2, '0')}.00]${l}`).join('\n'));

  const state = tag_state({ [md5('lyric.wav')]: ['mood:happy', 'scene:work', 'genre:pop'] });
  await writeFile(join(root, '_data', 'audiary.tags.v1.json'), JSON.stringify(state, null, 2));
}

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// One line of figures per theme and size, printed with the step whether it passed or not.
function figures(title) {
  const lines = [];
  return {
    add: (line) => lines.push(line),
    print: () => console.log(`     ${title}\n${lines.map((l) => `       ${l}`).join('\n')}`),
  };
}

// What the probes need in either run: the page's handles and a wait for a still page.
function handles(page) {
  const layout = (name, ...args) => page.evaluate(([n, a]) => window.__layout[n](...a), [name, args]);
  const toast = page.getByRole('status');
  const quiet = async () => {
    await toast.waitFor({ state: 'detached' });
    await transitions_done(page);
    await frames(page);
  };
  const rows = page.locator('[data-track-id]');
  return { layout, quiet, rows, row: (name) => rows.filter({ hasText: name }).first() };
}

async function check_list_and_chips() {
  const folders = await run_folders(tmpdir(), 'audiary-layout-e2e-');
  const counts = await make_cached_library(folders);

  await run_page(folders, { timeout: 60_000 }, async (page, host) => {
    await page.addInitScript(install_probes);
    const { layout, quiet, rows } = handles(page);
    const range = page.getByTestId('pagination-range');

    await step('the cached library is listed, twenty pages of 50', async () => {
      await page.goto(host.url);
      await range.getByText('共 1000 条，第 1-50 条').waitFor();
      await page.getByRole('navigation', { name: '分页' }).getByRole('button', { name: '20', exact: true }).waitFor();
    });

    await step('the list shows whole rows, also with a selection, and no control lies under another element, in each theme and size', async () => {
      const f = figures('main view: sidebar width, toolbar, list and pager heights, row height, whole rows (with two rows selected)');
      const faults = [];
      const measure = async (what) => {
        await quiet();
        const list = await layout('whole_inside', '[data-testid="track-list"]', '[data-track-id]');
        const parts = await layout('sizes', {
          sidebar: ['[data-testid="sidebar"]', 'width'],
          toolbar: ['[data-testid="library-toolbar"]', 'height'],
          pager: ['[data-testid="pagination"]', 'height'],
        });
        if (list.whole < MIN_ROWS) faults.push(`${what}: ${list.whole} whole rows`);
        const covered = await layout('covered_controls', null);
        if (covered.length) faults.push(`${what}: covered: ${covered.join('; ')}`);
        return { list, parts };
      };
      try {
        for (const [key, label] of THEMES) {
          await switch_theme(page, label);
          for (const size of WINDOW_SIZES) {
            await page.setViewportSize(size);
            await page.mouse.move(size.width / 2, size.height / 2);
            const name = `${key} ${size_name(size)}`;
            const { list, parts } = await measure(name);
            await shot(page, `main-${key}-${size_name(size)}`);
            for (const i of [0, 1]) await rows.nth(i).locator('input[type="checkbox"]').check();
            await page.getByTestId('selected-count').getByText('已选：2').waitFor();
            const chosen = await measure(`${name}, two rows selected`);
            await shot(page, `main-selected-${key}-${size_name(size)}`);
            await page.getByRole('button', { name: '清空选择' }).click();
            await page.getByTestId('selected-count').waitFor({ state: 'detached' });
            f.add(`${name}: sidebar ${parts.sidebar}, toolbar ${parts.toolbar} (${chosen.parts.toolbar}), list ${list.height} (${chosen.list.height}), pager ${parts.pager}, row ${list.item}, ${list.whole} (${chosen.list.whole}) whole rows`);
          }
        }
      } finally {
        f.print();
      }
      await page.setViewportSize(WINDOW_SIZES[0]);
      check(faults.length === 0, faults.join('\n'));
    });

    await step('the text of every tag chip stands out from its background, in each theme', async () => {
      const f = figures('the lowest contrast of a chip: idle in the sidebar and rows, 开心 active, 无标签 active, in the row picker');
      const faults = [];
      const lowest = async (what) => {
        const all = await layout('contrasts', '[data-tag-chip]');
        check(all.length > 0, `${what}: no chips seen`);
        for (const c of all.filter((c) => c.ratio < MIN_CONTRAST)) faults.push(`${what}: ${c.text} ${c.colour} on ${c.back}: ${c.ratio.toFixed(2)}`);
        return `${all[0].ratio.toFixed(2)} (${all[0].text})`;
      };
      const filter = page.getByTestId('tag-filter');
      const picker = page.getByTestId('row-tag-picker');
      try {
        for (const [key, label] of THEMES) {
          await switch_theme(page, label);
          await quiet();
          const idle = await lowest(`${key}, none active`);
          await filter.getByRole('button', { name: /^开心/ }).click();
          await range.getByText(`共 ${counts.happy} 条`, { exact: false }).waitFor();
          await page.mouse.move(600, 500);
          await quiet();
          const tagActive = await lowest(`${key}, 开心 active`);
          await filter.getByRole('button', { name: /^无标签/ }).click();
          await range.getByText(`共 ${counts.untagged} 条`, { exact: false }).waitFor();
          await quiet();
          const untaggedActive = await lowest(`${key}, 无标签 active`);
          await shot(page, `chips-${key}`);
          await filter.getByRole('button', { name: /^无标签/ }).click();
          await range.getByText('共 1000 条', { exact: false }).waitFor();
          await rows.first().getByRole('button', { name: '添加或编辑标签' }).click();
          await picker.waitFor();
          await quiet();
          const inPicker = await lowest(`${key}, row picker`);
          await shot(page, `chips-picker-${key}`);
          await page.keyboard.press('Escape');
          await picker.waitFor({ state: 'detached' });
          f.add(`${key}: ${idle}; 开心 active ${tagActive}; 无标签 active ${untaggedActive}; picker ${inPicker}`);
        }
      } finally {
        f.print();
      }
      check(faults.length === 0, faults.join('\n'));
    });
  });
}

async function check_player_and_duplicates() {
  const folders = await run_folders(tmpdir(), 'audiary-layout-e2e-');
  const { xdg, library } = folders;
  await make_library(library);
  await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }, null, 2));

  await run_page(folders, { timeout: 60_000 }, async (page, host) => {
    await page.addInitScript(install_probes);
    const { layout, quiet, rows, row } = handles(page);
    const bar = page.getByTestId('player-bar');
    const fullScreen = page.getByRole('dialog', { name: '全屏播放器' });
    const windowDialog = page.getByRole('dialog', { name: '音乐去重' });
    const card = page.getByTestId('duplicate-card');

    await step('the scanned library is listed', async () => {
      const scanned = await invoke(host.url, 'scan_library_v2_command', { libraryRoot: library });
      check(scanned.tracks.length === 8, `scan: ${scanned.tracks.map((t) => t.relPath)}`);
      await page.goto(host.url);
      await row('lyric').getByText('开心').waitFor();
      check((await rows.count()) === 8, `rows: ${await rows.count()}`);
    });

    await step('the full-screen player shows whole lyric lines and uncovered controls, in each theme and size', async () => {
      await row('lyric').dblclick();
      await page.waitForFunction(() => {
        const a = document.querySelector('[data-testid="player-bar"] audio');
        return a && !a.paused && a.currentTime > 0;
      });
      // Paused in the middle of the lyrics, so that lines lie above and below the active one.
      await bar.getByRole('button', { name: '暂停' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="player-bar"] audio').paused);
      await bar.locator('input[title="播放进度"]').evaluate((input) => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '6.5');
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await page.waitForFunction(() => !document.querySelector('[data-testid="player-bar"] audio').seeking);
      const f = figures('full-screen player: lyric area height, line height, whole lines');
      const faults = [];
      try {
        for (const [key, label] of THEMES) {
          await switch_theme(page, label);
          for (const size of WINDOW_SIZES) {
            await page.setViewportSize(size);
            // Each opening puts the active line in the middle of the lyric area.
            await bar.getByRole('button').first().click();
            await fullScreen.waitFor();
            await page.waitForFunction((text) => document.querySelector('[role="dialog"] [aria-current="true"]')?.textContent === text, LYRICS[6]);
            await page.mouse.move(5, size.height / 2);
            check(await layout('settled', '[data-testid="lyric-lines"]'), 'the lyric area stopped scrolling');
            await quiet();
            const lines = await layout('whole_inside', '[data-testid="lyric-lines"]', '[data-lyric-line]');
            f.add(`${key} ${size_name(size)}: area ${lines.height}, line ${lines.item}, ${lines.whole} whole lines`);
            if (lines.whole < MIN_LYRIC_LINES) faults.push(`${key} ${size_name(size)}: ${lines.whole} whole lyric lines`);
            const covered = await layout('covered_controls', '[role="dialog"][aria-label="全屏播放器"]');
            if (covered.length) faults.push(`${key} ${size_name(size)}: covered: ${covered.join('; ')}`);
            await shot(page, `full-screen-${key}-${size_name(size)}`);
            await page.keyboard.press('Escape');
            await fullScreen.waitFor({ state: 'detached' });
          }
        }
      } finally {
        f.print();
      }
      await page.setViewportSize(WINDOW_SIZES[0]);
      check(faults.length === 0, faults.join('\n'));
    });

    await step('the duplicate window shows whole file rows; its card covers no control; in each theme and size', async () => {
      await page.getByRole('button', { name: '音乐去重', exact: true }).click();
      await windowDialog.getByRole('button', { name: '开始检测' }).click();
      await windowDialog.getByRole('tab', { name: '一定重复 (2)' }).waitFor({ timeout: 120_000 });
      const f = figures('duplicate window: group list height, file row height, whole file rows; the card');
      const faults = [];
      try {
        for (const [key, label] of THEMES) {
          await windowDialog.getByRole('button', { name: '最小化' }).click();
          await card.waitFor();
          await switch_theme(page, label, 600, 5);
          for (const size of WINDOW_SIZES) {
            await page.setViewportSize(size);
            await page.mouse.move(size.width / 2, 5);
            await quiet();
            const under = await layout('overlapped_by', '[data-testid="duplicate-card"]');
            const covered = await layout('covered_controls', null);
            const box = await card.boundingBox();
            f.add(`${key} ${size_name(size)} card at ${Math.round(box.x)},${Math.round(box.y)} ${Math.round(box.width)}x${Math.round(box.height)}: over ${under.length} controls`);
            if (under.length) faults.push(`${key} ${size_name(size)}: the card lies over ${under.join('; ')}`);
            if (covered.length) faults.push(`${key} ${size_name(size)}: covered: ${covered.join('; ')}`);
            await shot(page, `duplicate-card-${key}-${size_name(size)}`);
          }
          await card.getByRole('button', { name: '恢复' }).click();
          await windowDialog.waitFor();
          for (const size of WINDOW_SIZES) {
            await page.setViewportSize(size);
            await page.mouse.move(size.width / 2, 5);
            await quiet();
            const files = await layout('whole_inside', '[data-testid="duplicate-content"]', '[data-path]');
            f.add(`${key} ${size_name(size)} window: list ${files.height}, row ${files.item}, ${files.whole} whole file rows`);
            if (files.whole < MIN_FILE_ROWS) faults.push(`${key} ${size_name(size)}: ${files.whole} whole file rows`);
            const covered = await layout('covered_controls', '[role="dialog"][aria-label="音乐去重"]');
            if (covered.length) faults.push(`${key} ${size_name(size)}: covered: ${covered.join('; ')}`);
            await shot(page, `duplicate-window-${key}-${size_name(size)}`);
          }
          await page.setViewportSize(WINDOW_SIZES[0]);
        }
      } finally {
        f.print();
      }
      check(faults.length === 0, faults.join('\n'));
      await page.keyboard.press('Escape');
      await windowDialog.waitFor({ state: 'detached' });
    });
  });
}

// A thousand copies of one file (one content hash, a title each) and twelve names in forty folders
// each, different tunes whose codes are cached: more code classes in a group than go out with it, so
// the page asks for the similarities of the rows it shows. Records only: the check reads library.json
// and the cached codes, and decodes nothing.
async function make_large_groups(folders) {
  const { library, xdg } = folders;
  await mkdir(join(library, '_data'), { recursive: true });
  const random = seeded(5);
  const base = generate_library(library, { count: 1480, artists: 4, seed: 13, untitledShare: 0 });
  const fingerprints = [];
  base.tracks.forEach((t, i) => {
    const copy = i < 1000;
    const relPath = copy ? `copies/${i}/song.mp3` : `albums/${Math.floor((i - 1000) / 12)}/Track ${(i % 12) + 1}.mp3`;
    Object.assign(t, { id: md5(relPath), relPath, absPath: `${library}/${relPath}`, name: relPath.split('/').at(-1), format: 'mp3' });
    if (copy) Object.assign(t, { fileHash: 'a'.repeat(64), acoustId: 'b'.repeat(16), title: `Song, copy ${i}`, size: 4_000_000 });
    else t.acoustId = md5(`tune${i}`).slice(0, 16);
    const codes = Array.from({ length: 100 }, () => Math.floor(random() * 0x8000));
    fingerprints.push({ abs_path: t.absPath, acoust_id: t.acoustId, fingerprint: copy ? Array(100).fill(7) : codes, duration: 240, file_hash: t.fileHash });
  });
  await writeFile(join(library, '_data', 'library.json'), JSON.stringify(base));
  await writeFile(join(library, '_data', 'fingerprints.json'), JSON.stringify({ version: 1, last_updated: 1_700_000_000_000, fingerprints }));
  await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }, null, 2));
}

async function check_large_groups() {
  const folders = await run_folders(tmpdir(), 'audiary-layout-e2e-');
  await make_large_groups(folders);

  await run_page(folders, { timeout: 60_000 }, async (page, host) => {
    await page.addInitScript(install_probes);
    const { layout, quiet } = handles(page);
    const windowDialog = page.getByRole('dialog', { name: '音乐去重' });
    const content = page.getByTestId('duplicate-content');
    const card = page.getByTestId('duplicate-card');
    const openButton = page.getByRole('button', { name: '音乐去重', exact: true });
    const drawn = () => content.locator('[data-path]').count();
    const reason_of = (row) => row.locator('[title^="与"]').first().getAttribute('title');

    await step('a group of 1,000 copies is drawn a stretch of rows at a time, each row summing up its reason', async () => {
      await page.goto(host.url);
      await page.locator('[data-track-id]').first().waitFor();
      await openButton.click();
      await windowDialog.getByRole('button', { name: '开始检测' }).click();
      await windowDialog.getByRole('tab', { name: '一定重复 (1)' }).waitFor({ timeout: 120_000 });
      await windowDialog.getByRole('tab', { name: '可能重复 (12)' }).waitFor();
      await content.getByText('1000 个文件').waitFor();
      const first = await drawn();
      check(first > 1 && first < 100, `rows drawn at first: ${first}`);
      const text = await reason_of(content.locator('[data-path]').nth(1));
      check(text === '与"song.mp3"等 999 个文件: 文件指纹相同 · 声纹相似度100%', `reason: ${text}`);
      await content.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
      });
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="duplicate-content"] [data-path]').length > n, first);
    });

    // A tab's cards are drawn as a transition: the old tab stays until the new one is ready.
    const choose_tab = async (name) => {
      await windowDialog.getByRole('tab', { name }).click();
      await windowDialog.getByRole('tab', { name, selected: true }).waitFor();
    };

    await step('a row of forty different tunes of one name tells their similarities once asked for', async () => {
      await choose_tab('可能重复 (12)');
      const row = content.locator('[data-group-id]').first().locator('[data-path]').nth(1);
      await row.locator('[title*="声纹相似度"]').waitFor();
      const text = await reason_of(row);
      check(/^与"Track \d+\.mp3"等 39 个文件: 文件名相同 · 声纹相似度\d+%~\d+%$/.test(text), `reason: ${text}`);
      await choose_tab('一定重复 (1)');
    });

    await step('the window holding the large group shows whole file rows, covers no control of its own, in each theme and size', async () => {
      const f = figures('duplicate window with 1,000 copies: group list height, file row height, whole file rows');
      const faults = [];
      try {
        for (const [key, label] of THEMES) {
          await windowDialog.getByRole('button', { name: '最小化' }).click();
          await card.waitFor();
          await switch_theme(page, label, 600, 5);
          await card.getByRole('button', { name: '恢复' }).click();
          await windowDialog.waitFor();
          for (const size of WINDOW_SIZES) {
            await page.setViewportSize(size);
            await page.mouse.move(size.width / 2, 5);
            await quiet();
            const files = await layout('whole_inside', '[data-testid="duplicate-content"]', '[data-path]');
            f.add(`${key} ${size_name(size)}: list ${files.height}, row ${files.item}, ${files.whole} whole file rows`);
            if (files.whole < MIN_FILE_ROWS) faults.push(`${key} ${size_name(size)}: ${files.whole} whole file rows`);
            const covered = await layout('covered_controls', '[role="dialog"][aria-label="音乐去重"]');
            if (covered.length) faults.push(`${key} ${size_name(size)}: covered: ${covered.join('; ')}`);
            // The summed-up reason is short enough to be read whole at every size.
            const cut = await layout('cut_texts', '[data-testid="duplicate-content"] [data-path] [title^="与"]');
            if (cut.length) faults.push(`${key} ${size_name(size)}: ${cut.length} reasons cut, as "${cut[0]}"`);
            await shot(page, `duplicate-large-${key}-${size_name(size)}`);
          }
          await page.setViewportSize(WINDOW_SIZES[0]);
        }
      } finally {
        f.print();
      }
      check(faults.length === 0, faults.join('\n'));
    });

    await step('by keyboard: focus stays in the window, reaches a file row, and Escape closes it back to its opener', async () => {
      await check_keeps_focus(page, windowDialog);
      let reached = false;
      for (let i = 0; i < 12 && !reached; i += 1) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => !!document.activeElement?.closest('[data-path]'));
      }
      check(reached, 'Tab reaches a file row');
      await page.keyboard.press('Escape');
      await windowDialog.waitFor({ state: 'detached' });
      check(await openButton.evaluate((b) => b === document.activeElement), 'focus back on the sidebar button');
    });
  });
}

async function main() {
  await mkdir(artifacts, { recursive: true });
  await check_list_and_chips();
  await check_player_and_duplicates();
  await check_large_groups();
}

summary(main());
