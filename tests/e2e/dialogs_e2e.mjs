#!/usr/bin/env node
// End to end: the track dialogs and the duplicate review in Debian's Chromium against the HTTP test
// host with the real commands, over a generated library of real audio files. The duplicate check with
// its progress and tabs, a copy played in the mini player, an ignored group that stays ignored after a
// reload, the recommended copies deleted into the trash with their tags merged into the kept copy, a
// title and file name edited, one track and then two moved, a track deleted with its lyric file.
// Every dialog and the duplicate window are looked at in each theme, fit the smallest window and work
// by keyboard; behind a dialog nothing of the sidebar moves.
//
//   node dialogs_e2e.mjs --host <audiary_test_host> --source <repository> --artifacts <folder>
//                        [--scratch <folder off tmpfs>] [--chromium /usr/bin/chromium]
import { copyFile, mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import {
  THEMES,
  WINDOW_SIZES,
  check,
  check_fits as fits_in,
  check_keeps_focus,
  close_run,
  count_answered,
  e2e_options,
  first_page,
  invoke,
  launch_chromium,
  option,
  run_folder,
  size_name,
  start_host,
  step,
  summary,
  switch_theme,
  transitions_done,
  wait_for,
} from './e2e_support.mjs';
import { wav } from './library_fixture.mjs';
import { default_tag_state } from '../../v1/src/tags/tag_state.js';

const { hostBinary, source, artifacts, chromiumPath } = e2e_options();
const scratch = option('scratch', join(artifacts, '..', 'e2e-scratch'));
const check_fits = (page, dialog, name) => fits_in(page, dialog, name, artifacts);
const shot = (page, name) => page.screenshot({ path: join(artifacts, `dialogs-${name}.png`) });

const md5 = (text) => createHash('md5').update(text).digest('hex');

// Two tags of the default state: A on song.flac, B on song.wav.
const TAG_A = 'genre:pop';
const TAG_B = 'genre:jazz';

// song.wav and song.flac hold one PCM (one acoustic id, two file hashes); "other copy.wav" is a byte
// copy of other.wav; a/tune.wav and b/tune.wav share only their name. The plain tracks differ in
// everything; lyric.wav has a lyric file, dest/ is where the moves go.
async function make_library(root) {
  for (const dir of ['a', 'b', 'plain', 'dest', '_data']) await mkdir(join(root, dir), { recursive: true });
  const files = {
    'song.wav': [5, [440, 660, 550, 330]],
    'other.wav': [5, [262, 392, 330, 523]],
    'a/tune.wav': [4, [700, 350, 875, 500]],
    'b/tune.wav': [4, [310, 465, 620, 930]],
    'plain/lyric.wav': [4, [500, 750, 600, 400]],
    'plain/p1.wav': [4, [820, 410, 615, 205]],
    'plain/p2.wav': [4, [370, 555, 740, 280]],
    'plain/p3.wav': [4, [960, 480, 720, 240]],
    'dest/keep.wav': [4, [290, 580, 435, 870]],
  };
  for (const [rel, [seconds, tones]] of Object.entries(files)) await writeFile(join(root, rel), wav(seconds, tones));
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', join(root, 'song.wav'), join(root, 'song.flac')]);
  await copyFile(join(root, 'other.wav'), join(root, 'other copy.wav'));
  await writeFile(join(root, 'plain/lyric.lrc'), '[00:00.00]一句歌词\n');
  const state = default_tag_state();
  state.assignments = {
    [md5('song.flac')]: [TAG_A],
    [md5('song.wav')]: [TAG_B],
    [md5('plain/p1.wav')]: ['mood:happy'],
    [md5('plain/p2.wav')]: ['mood:calm'],
    [md5('plain/p3.wav')]: ['scene:work'],
  };
  await writeFile(join(root, '_data', 'audiary.tags.v1.json'), JSON.stringify(state, null, 2));
}

// Every text the check's progress label takes, from the first render on.
function record_progress_labels() {
  window.__progressLabels = [];
  new MutationObserver(() => {
    const label = document.querySelector('[data-testid="duplicate-progress"] span');
    const text = label?.textContent;
    if (text && window.__progressLabels.at(-1) !== text) window.__progressLabels.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

async function main() {
  const base = await run_folder('audiary-dialogs-e2e-', scratch);
  const home = join(base, 'home');
  const xdg = join(base, 'xdg');
  const data = join(base, 'data');
  const library = join(base, 'library');
  const profile = join(base, 'chromium-profile');
  await Promise.all([mkdir(home), mkdir(join(xdg, 'Audiary'), { recursive: true }), mkdir(data), mkdir(profile)]);
  await make_library(library);
  await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }, null, 2));
  await mkdir(artifacts, { recursive: true });
  const tagFile = join(library, '_data', 'audiary.tags.v1.json');
  const trash = join(data, 'Trash');
  const abs = (rel) => `${library}/${rel}`;

  // The trash lies beside the library, on its file system, so that GIO uses it.
  const host = await start_host(hostBinary, { HOME: home, XDG_CONFIG_HOME: xdg, XDG_DATA_HOME: data, LC_ALL: 'C.UTF-8' });
  let context;
  let pageErrors;
  try {
    const first = await invoke(host.url, 'scan_library_v2_command', { libraryRoot: library });
    check(first.tracks.length === 11, `first scan: ${first.tracks.map((t) => t.relPath)}`);
    // Scroll bars as in the desktop window, so that one coming or going behind a dialog would show.
    context = await launch_chromium(source, chromiumPath, profile, { scrollbars: true });
    const opened = await first_page(context, 60_000);
    const { page } = opened;
    pageErrors = opened.pageErrors;
    await page.addInitScript(record_progress_labels);

    const row = (rel) => page.locator(`[data-track-id]:has([title="${abs(rel)}"])`);
    const toast = page.getByRole('status');
    const windowDialog = page.getByRole('dialog', { name: '音乐去重' });
    const content = page.getByTestId('duplicate-content');
    const card = page.getByTestId('duplicate-card');
    const tab = (name) => windowDialog.getByRole('tab', { name });
    // A tab's cards are drawn as a transition: the old tab stays until the new one is ready.
    const choose_tab = async (name) => {
      await tab(name).click();
      await windowDialog.getByRole('tab', { name, selected: true }).waitFor();
    };
    const openButton = page.getByRole('button', { name: '音乐去重', exact: true });
    const confirmation = page.getByRole('dialog', { name: '确认删除' });

    await step('the library is listed with its prepared tags', async () => {
      await page.goto(host.url);
      await row('song.wav').waitFor();
      check((await page.locator('[data-track-id]').count()) === 11, `rows: ${await page.locator('[data-track-id]').count()}`);
      await row('song.wav').getByText('爵士').waitFor();
    });

    // The window shrinks to its card so that the title bar can change the theme.
    const theme_behind_window = async (label) => {
      const shown = await windowDialog.isVisible();
      if (shown) await windowDialog.getByRole('button', { name: '最小化' }).click();
      await switch_theme(page, label, 600, 5);
      if (shown) await card.getByRole('button', { name: '恢复' }).click();
      await transitions_done(page);
    };
    const in_each_theme = async (fn) => {
      for (const [key, label] of THEMES) {
        await theme_behind_window(label);
        await fn(key);
      }
      await theme_behind_window('雾蓝白');
    };

    await step('the window opens at its start state, by keyboard, and fits every window size', async () => {
      await openButton.click();
      await windowDialog.waitFor();
      await content.getByText('点击"刷新"按钮检测重复文件').waitFor();
      await check_keeps_focus(page, windowDialog);
      await check_fits(page, windowDialog, 'dialogs-duplicates-start');
      await in_each_theme((key) => shot(page, `duplicates-start-${key}`));
      await page.keyboard.press('Escape');
      await windowDialog.waitFor({ state: 'detached' });
      check(await openButton.evaluate((b) => b === document.activeElement), 'focus back on the sidebar button');
    });

    // The check's answer is held back after the host has sent it, so that its progress can be
    // looked at: the events have arrived, the window still runs the check.
    let release;
    let answered;
    const held = new Promise((resolve) => {
      answered = resolve;
    });
    await page.route(`${host.url}invoke`, async (route) => {
      const { cmd } = JSON.parse(route.request().postData());
      if (cmd !== 'find_all_duplicates_with_progress' || release === null) return route.continue();
      const response = await route.fetch({ timeout: 120_000 });
      await new Promise((r) => {
        release = r;
        answered();
      });
      return route.fulfill({ response });
    });

    await step('1. the check shows its progress, then two certain groups and one possible', async () => {
      await openButton.click();
      await windowDialog.getByRole('button', { name: '开始检测' }).click();
      await held;
      await page.getByTestId('duplicate-progress').waitFor();
      await content.getByText('正在检测重复文件...').waitFor();
      check((await windowDialog.getByRole('button', { name: '开始检测' }).count()) === 0, 'no second check can start');
      await in_each_theme(async (key) => {
        await shot(page, `duplicates-progress-${key}`);
        await windowDialog.getByRole('button', { name: '最小化' }).click();
        await card.getByText('检测中...').waitFor();
        await shot(page, `duplicates-progress-minimised-${key}`);
        await card.getByRole('button', { name: '恢复' }).click();
      });
      release();
      release = null;
      await tab('一定重复 (2)').waitFor({ timeout: 60_000 });
      await tab('可能重复 (1)').waitFor();
      const labels = await page.evaluate(() => window.__progressLabels);
      check(labels.length > 0 && labels.every((l) => ['扫描重复文件', '计算声纹相似度', '检测完成'].includes(l)), `labels: ${labels}`);
      const groups = await content.locator('[data-group-id]').evaluateAll((cards) =>
        cards.map((c) => [...c.querySelectorAll('[data-path]')].map((r) => r.dataset.path.split('/').pop())),
      );
      const names = groups.map((g) => g.join('+')).sort();
      check(names.join() === 'other.wav+other copy.wav,song.wav+song.flac', `certain groups: ${JSON.stringify(groups)}`);
      await content.getByText('[推荐保留：').first().waitFor();
    });

    await step('each tab and the minimised window in each theme', async () => {
      await in_each_theme(async (key) => {
        for (const [name, file] of [
          ['一定重复 (2)', 'certain'],
          ['可能重复 (1)', 'possible'],
          ['已忽略 (0)', 'ignored'],
        ]) {
          await choose_tab(name);
          await page.mouse.move(600, 5);
          await shot(page, `duplicates-${file}-${key}`);
        }
        await choose_tab('可能重复 (1)');
        await content.getByText('a/tune.wav').first().waitFor();
        await choose_tab('一定重复 (2)');
        await windowDialog.getByRole('button', { name: '最小化' }).click();
        await card.getByText('一定重复: 2 组').waitFor();
        await shot(page, `duplicates-minimised-${key}`);
        await card.getByRole('button', { name: '恢复' }).click();
      });
      await check_fits(page, windowDialog, 'dialogs-duplicates-result');
    });

    await step('the delete confirmation in each theme, by keyboard, at every window size', async () => {
      await windowDialog.getByRole('button', { name: '勾选推荐删除' }).click();
      const deleteButton = windowDialog.getByRole('button', { name: '删除选中音乐 (2)' });
      await in_each_theme(async (key) => {
        await deleteButton.click();
        await confirmation.waitFor();
        await page.mouse.move(5, 5);
        await shot(page, `duplicates-confirm-${key}`);
        await page.keyboard.press('Escape');
        await confirmation.waitFor({ state: 'detached' });
      });
      await deleteButton.click();
      await confirmation.waitFor();
      check((await page.evaluate(() => document.activeElement?.textContent)) === '取消', 'focus on 取消');
      await check_keeps_focus(page, confirmation);
      await check_fits(page, confirmation, 'dialogs-duplicates-confirm');
      await page.keyboard.press('Escape');
      await confirmation.waitFor({ state: 'detached' });
      check(await windowDialog.isVisible(), 'Escape closed only the confirmation');
      check(await deleteButton.evaluate((b) => b === document.activeElement), 'focus back on the delete button');
      await windowDialog.getByRole('button', { name: '取消全选' }).click();
    });

    await step('2. a copy plays in the mini player', async () => {
      await content.locator('[data-path$="/song.flac"]').getByRole('button', { name: '播放' }).click();
      await page.waitForFunction(() => {
        const audio = document.querySelector('[data-testid="duplicate-mini-player"] audio');
        return audio && audio.currentTime > 0.2;
      });
      const src = await page.locator('[data-testid="duplicate-mini-player"] audio').getAttribute('src');
      check(src.includes('music?path=') && src.endsWith(encodeURIComponent(abs('song.flac'))), `src: ${src}`);
    });

    await step('3. an ignored group stays ignored after a reload and a new check', async () => {
      await choose_tab('可能重复 (1)');
      await content.getByRole('button', { name: '忽略此重复' }).click();
      await tab('可能重复 (0)').waitFor();
      await tab('已忽略 (1)').waitFor();
      await page.reload();
      await row('song.wav').waitFor();
      await openButton.click();
      await windowDialog.getByRole('button', { name: '开始检测' }).click();
      await tab('一定重复 (2)').waitFor({ timeout: 60_000 });
      await tab('可能重复 (0)').waitFor();
      await choose_tab('已忽略 (1)');
      await content.getByRole('button', { name: '取消忽略' }).waitFor();
      await in_each_theme((key) => shot(page, `duplicates-ignored-${key}`));
      await choose_tab('一定重复 (2)');
    });

    await step('4. the recommended copies go to the trash, their tags to the kept copies', async () => {
      await windowDialog.getByRole('button', { name: '勾选推荐删除' }).click();
      await windowDialog.getByRole('button', { name: '删除选中音乐 (2)' }).click();
      // The page writes its tags before the deletion merges into the file, and again once it has
      // taken the merged file.
      const tagWrites = count_answered(page, 'write_tag_state');
      await confirmation.getByRole('button', { name: '确认删除' }).click();
      await confirmation.waitFor({ state: 'detached', timeout: 60_000 });
      const trashed = (await readdir(join(trash, 'files'))).sort();
      check(trashed.join() === 'other copy.wav,song.flac', `trash: ${trashed}`);
      for (const name of trashed) {
        const info = await readFile(join(trash, 'info', `${name}.trashinfo`), 'utf8');
        check(/^Path=.+$/m.test(info), `${name}.trashinfo: ${info}`);
      }
      await tab('一定重复 (0)').waitFor();
      // The merge must outlive the page's own tag writes.
      await wait_for("the page's tag write after the deletion", () => tagWrites.count >= 2, 60);
      const state = JSON.parse(await readFile(tagFile, 'utf8'));
      check(JSON.stringify(state.assignments[md5('song.wav')]) === JSON.stringify([TAG_B, TAG_A]), `song.wav: ${JSON.stringify(state.assignments)}`);
      check(!(md5('song.flac') in state.assignments), 'no entry for the trashed copy');
      await page.keyboard.press('Escape');
      await windowDialog.waitFor({ state: 'detached' });
      await wait_for('the rows of the trashed files to go', async () => (await row('song.flac').count()) === 0 && (await row('other copy.wav').count()) === 0);
      check((await page.locator('[data-track-id]').count()) === 9, 'nine rows left');
      await row('song.wav').getByText('流行').waitFor();
    });

    const editor = page.getByRole('dialog', { name: '歌曲信息 / 元数据' });
    const deleteDialog = page.getByRole('dialog', { name: '删除确认' });
    const movePanel = page.getByRole('dialog', { name: '移动到目录' });
    const batchPanel = page.getByRole('dialog', { name: '批量移动到目录' });
    const menu_entry = async (rel, entry) => {
      await row(rel).click({ button: 'right', position: { x: 200, y: 10 } });
      await page.getByRole('menuitem', { name: entry }).click();
    };
    const info_button = (rel) => row(rel).getByRole('button', { name: '查看与编辑元数据' });

    await step('the editor, delete, move and batch move dialogs in each theme, by keyboard, at every size', async () => {
      for (const [key, label] of THEMES) {
        await switch_theme(page, label, 600, 5);
        await transitions_done(page);
        await info_button('plain/lyric.wav').click();
        await editor.waitFor();
        await shot(page, `editor-${key}`);
        await page.keyboard.press('Escape');
        await menu_entry('plain/lyric.wav', '删除文件');
        await deleteDialog.waitFor();
        await shot(page, `delete-${key}`);
        await page.keyboard.press('Escape');
        await menu_entry('plain/p1.wav', '移动到目录');
        await movePanel.waitFor();
        await movePanel.getByRole('button', { name: /dest/ }).click();
        await shot(page, `move-${key}`);
        await page.keyboard.press('Escape');
        await movePanel.waitFor({ state: 'detached' });
        await row('plain/p2.wav').getByRole('checkbox').check();
        await page.getByRole('button', { name: '移动到', exact: true }).click();
        await batchPanel.waitFor();
        await shot(page, `batch-move-${key}`);
        await page.keyboard.press('Escape');
        await batchPanel.waitFor({ state: 'detached' });
        await row('plain/p2.wav').getByRole('checkbox').uncheck();
      }
      await switch_theme(page, '雾蓝白', 600, 5);
      const opener = info_button('plain/lyric.wav');
      for (const [dialog, open, name] of [
        [editor, () => opener.click(), 'editor'],
        [deleteDialog, () => menu_entry('plain/lyric.wav', '删除文件'), 'delete'],
        [movePanel, () => menu_entry('plain/p1.wav', '移动到目录'), 'move'],
        [
          batchPanel,
          async () => {
            await row('plain/p2.wav').getByRole('checkbox').check();
            await page.getByRole('button', { name: '移动到', exact: true }).click();
          },
          'batch-move',
        ],
      ]) {
        await open();
        await dialog.waitFor();
        await check_keeps_focus(page, dialog);
        await check_fits(page, dialog, `dialogs-${name}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        const focus = await page.evaluate(() => document.activeElement?.tagName);
        check(focus !== 'BODY', `focus after the ${name} dialog: ${focus}`);
      }
      await row('plain/p2.wav').getByRole('checkbox').uncheck();
      await opener.click();
      await editor.waitFor();
      await page.keyboard.press('Escape');
      check(await opener.evaluate((b) => b === document.activeElement), 'focus back on the info button');
    });

    // The sidebar's boxes behind a dialog: the tag header's 管理, the folder counts, its scroll area and
    // the page's own width. A scroll lock that took the page's scroll bar away would move them.
    const sidebar_boxes = () =>
      page.evaluate(() => {
        const side = document.querySelector('[data-testid="sidebar"]');
        const area = side.querySelector('[data-testid="sidebar-scroll"]');
        const manage = [...side.querySelectorAll('button')].find((b) => b.textContent.trim() === '管理');
        const box = (el) => {
          const b = el.getBoundingClientRect();
          return [b.left, b.top, b.width, b.height];
        };
        return JSON.stringify({
          manage: box(manage),
          counts: [...side.querySelectorAll('[role="treeitem"] > span:last-child')].map(box),
          area: [...box(area), area.clientWidth, area.scrollLeft, area.scrollTop],
          page: [document.documentElement.clientWidth, document.documentElement.clientHeight],
        });
      });
    const sidebar = page.getByTestId('sidebar');
    const frame_dialogs = [
      ['editor', editor, info_button('plain/lyric.wav')],
      ['tag-manager', page.getByRole('dialog', { name: /^标签管理/ }), sidebar.getByRole('button', { name: '管理', exact: true })],
      ['help', page.getByRole('dialog', { name: '使用说明' }), page.getByRole('button', { name: '使用说明', exact: true })],
    ];

    await step('nothing of the sidebar moves while a dialog is open, in each theme and at each size', async () => {
      for (const [key, label] of THEMES) {
        await switch_theme(page, label, 600, 5);
        await transitions_done(page);
        for (const size of [{ width: 1400, height: 900 }, ...WINDOW_SIZES]) {
          await page.setViewportSize(size);
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          for (const [name, dialog, opener] of frame_dialogs) {
            // A click scrolls its target into view first: that is the click's doing, not the dialog's.
            await opener.scrollIntoViewIfNeeded();
            const before = await sidebar_boxes();
            await opener.click();
            await dialog.waitFor();
            const during = await sidebar_boxes();
            check(during === before, `${name}, ${key}, ${size_name(size)}: the sidebar moved\n  ${before}\n  ${during}`);
            if (name === 'editor') await shot(page, `frame-${key}-${size_name(size)}`);
            await page.keyboard.press('Escape');
            await dialog.waitFor({ state: 'detached' });
          }
        }
      }
      await switch_theme(page, '雾蓝白', 600, 5);
      await page.setViewportSize(WINDOW_SIZES[0]);
    });

    // What the next start loads: library.json with its journal of the latest commands applied.
    const stored_ids = async () => {
      const cache = await invoke(host.url, 'load_library_cache', { libraryRoot: library });
      return Object.fromEntries(cache.tracks.map((t) => [t.relPath, t.id]));
    };

    await step('5. an edited title and file name rename the file and its lyric file', async () => {
      await info_button('plain/lyric.wav').click();
      await editor.waitFor();
      await editor.getByLabel('标题').fill('  新的标题 ');
      await editor.getByLabel('文件名').fill('renamed.wav');
      await editor.getByRole('button', { name: '保存' }).click();
      await editor.waitFor({ state: 'detached' });
      await toast.getByText('已更新元数据').waitFor();
      check(existsSync(abs('plain/renamed.wav')) && existsSync(abs('plain/renamed.lrc')), 'renamed file and lyrics');
      check(!existsSync(abs('plain/lyric.wav')) && !existsSync(abs('plain/lyric.lrc')), 'old names gone');
      await row('plain/renamed.wav').getByText('新的标题').waitFor();
      const scanned = await invoke(host.url, 'scan_library_v2_command', { libraryRoot: library });
      const record = scanned.tracks.find((t) => t.relPath === 'plain/renamed.wav');
      check(record?.title === '新的标题', `scanned: ${JSON.stringify(record)}`);
      // Renamed, the track keeps the id its tags live under, in the library and on the page.
      const id = (await stored_ids())['plain/renamed.wav'];
      check(id === md5('plain/lyric.wav'), `renamed id: ${id}`);
      const shown = await row('plain/renamed.wav').getAttribute('data-track-id');
      check(shown === md5('plain/lyric.wav'), `the renamed row's id: ${shown}`);
    });

    await step('6. one track and then two move into dest/, keeping their ids and tags', async () => {
      await menu_entry('plain/p1.wav', '移动到目录');
      await movePanel.getByRole('button', { name: /dest/ }).click();
      await movePanel.getByRole('button', { name: '移动', exact: true }).click();
      await movePanel.waitFor({ state: 'detached' });
      await row('dest/p1.wav').getByText('开心').waitFor();
      for (const rel of ['plain/p2.wav', 'plain/p3.wav']) await row(rel).getByRole('checkbox').check();
      await page.getByRole('button', { name: '移动到', exact: true }).click();
      await batchPanel.getByRole('button', { name: /dest/ }).click();
      await batchPanel.getByRole('button', { name: '移动', exact: true }).click();
      await batchPanel.waitFor({ state: 'detached' });
      await toast.getByText('成功移动 2 首歌曲到目录').waitFor();
      await row('dest/p2.wav').getByText('平静').waitFor();
      await row('dest/p3.wav').getByText('工作').waitFor();
      const ids = await stored_ids();
      for (const name of ['p1', 'p2', 'p3']) {
        check(existsSync(abs(`dest/${name}.wav`)) && !existsSync(abs(`plain/${name}.wav`)), `${name} on disk`);
        check(ids[`dest/${name}.wav`] === md5(`plain/${name}.wav`), `${name} id: ${ids[`dest/${name}.wav`]}`);
        check(
          (await row(`dest/${name}.wav`).getAttribute('data-track-id')) === md5(`plain/${name}.wav`),
          `${name}: the row keeps its id`,
        );
      }
    });

    await step('7. a track deleted from the editor goes to the trash with its lyric file', async () => {
      const opener = info_button('plain/renamed.wav');
      await opener.click();
      await editor.waitFor();
      await editor.getByRole('button', { name: '删除文件' }).click();
      await editor.getByRole('button', { name: '确认删除' }).click();
      await deleteDialog.waitFor();
      check(await deleteDialog.evaluate((d) => d.contains(document.activeElement)), 'focus in the delete dialog');
      check(await deleteDialog.getByRole('checkbox').isChecked(), 'lyrics go too');
      await deleteDialog.getByRole('button', { name: '删除到回收站' }).click();
      await deleteDialog.waitFor({ state: 'detached' });
      await toast.getByText('已删除到回收站').waitFor();
      const focus = await page.evaluate(() => document.activeElement?.tagName);
      check(focus !== 'BODY', `focus after the delete dialog: ${focus}`);
      const trashed = await readdir(join(trash, 'files'));
      check(trashed.includes('renamed.wav') && trashed.includes('renamed.lrc'), `trash: ${trashed}`);
      check(!existsSync(abs('plain/renamed.wav')) && !existsSync(abs('plain/renamed.lrc')), 'gone from the library');
      await wait_for('the row to go', async () => (await row('plain/renamed.wav').count()) === 0);
    });
  } catch (e) {
    await close_run(null, { context, host, base });
    throw e;
  }
  await close_run(pageErrors, { context, host, base });
}

summary(main());
