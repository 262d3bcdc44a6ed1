#!/usr/bin/env node
// End to end: browsing and tagging a library of 122 cached records in Debian's Chromium against the
// HTTP test host. Search, the directory tree and its folder filter, sorting, paging, a selection
// across pages tagged in a batch, a row tagged and filtered by; the tag file on disk, a reload that
// brings the tags back, a rename ended by Escape; the row's tag picker and menu by keyboard; screenshots
// of each theme and of small windows; no browser menu outside text fields, no word selected by a
// double click.
//
//   node library_e2e.mjs --host <audiary_test_host> --source <repository> --artifacts <folder>
//                        [--chromium /usr/bin/chromium]
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, e2e_options, poll, run_folders, run_page, step, summary, switch_theme } from './e2e_support.mjs';
import { generate_library } from './library_fixture.mjs';

const { artifacts } = e2e_options();

const md5 = (text) => createHash('md5').update(text).digest('hex');

// Two titles whose order shows numeric, case-blind sorting.
function sort_pair(library) {
  return ['Track 10', 'track 2'].map((title, i) => {
    const relPath = `Sort/${i}.mp3`;
    return {
      id: md5(relPath),
      name: `${i}.mp3`,
      relPath,
      absPath: `${library}/${relPath}`,
      size: 1000,
      lastModified: 1,
      fileHash: md5(relPath),
      acoustId: '',
      title,
      source: 'scanned',
      version: 2,
    };
  });
}

const rows = (page) => page.locator('[data-track-id]');
// The list draws the rows in sight first and the rest in the next frame: a count is waited for.
const rowsCount = async (page, n) =>
  page
    .waitForFunction((want) => document.querySelectorAll('[data-track-id]').length === want, n)
    .then(
      () => true,
      () => false,
    );
const range = (page) => page.getByTestId('pagination-range').textContent();
// Whether the pager comes to show `text` (a page change is drawn a moment after the click).
const rangeShows = async (page, text) =>
  page
    .waitForFunction((want) => document.querySelector('[data-testid="pagination-range"]')?.textContent === want, text)
    .then(
      () => true,
      () => false,
    );
// The directory tree is drawn a moment after the rows it counts: whether its row shows the count soon.
const treeShows = (page, testId, count) =>
  page
    .waitForFunction(
      ([id, n]) => [...document.querySelectorAll('[data-testid]')].some((e) => e.dataset.testid === id && e.textContent.endsWith(n)),
      [testId, String(count)],
      { timeout: 60_000 },
    )
    .then(
      () => true,
      () => false,
    );

async function main() {
  const folders = await run_folders(tmpdir(), 'audiary-library-e2e-');
  const { xdg, library } = folders;
  await mkdir(join(library, '_data'), { recursive: true });
  const cache = generate_library(library, { count: 120, artists: 6, seed: 7, rootShare: 0.1, untitledShare: 0.1 });
  cache.tracks.push(...sort_pair(library));
  const tracks = cache.tracks;
  await writeFile(join(library, '_data', 'library.json'), JSON.stringify(cache));
  await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }, null, 2));
  await mkdir(artifacts, { recursive: true });
  const tagFile = join(library, '_data', 'audiary.tags.v1.json');
  const shot = (name) => join(artifacts, `library-${name}.png`);

  await run_page(folders, { timeout: 60_000 }, async (page, host) => {

    await step('the cached library is listed, 50 rows a page', async () => {
      await page.goto(host.url);
      await rows(page).first().waitFor();
      // The rows below the list's height follow in the next frame.
      await page.waitForFunction(() => document.querySelectorAll('[data-track-id]').length >= 50).catch(() => {});
      check((await rows(page).count()) === 50, `rows: ${await rows(page).count()}`);
      check(await rangeShows(page, `共 ${tracks.length} 条，第 1-50 条`), await range(page));
      check(await treeShows(page, 'dir-root', tracks.length), await page.getByTestId('dir-root').textContent());
    });

    const loveCount = tracks.filter((t) =>
      [t.title, t.artist, t.album, t.name].map((v) => v ?? '').join(' ').trim().toLowerCase().includes('love'),
    ).length;
    await step('a search narrows the list and the tree counts', async () => {
      await page.getByPlaceholder('搜索...').fill('LOVE');
      await page.waitForFunction((n) => document.querySelector('[data-testid="pagination-range"]')?.textContent.startsWith(`共 ${n} 条`), loveCount);
      check(await treeShows(page, 'dir-root', loveCount), 'root count follows the search');
      const marks = await page.locator('[data-track-id] mark').allTextContents();
      check(marks.length > 0 && marks.every((m) => m.toLowerCase() === 'love'), `marks: ${marks.slice(0, 5)}`);
      await page.getByRole('button', { name: '清空' }).click();
      await page.waitForFunction((n) => document.querySelector('[data-testid="pagination-range"]')?.textContent.startsWith(`共 ${n} 条`), tracks.length);
    });

    await step('a folder filters the list and a second click returns to the root', async () => {
      const folder = tracks.find((t) => t.relPath.includes('/') && !t.relPath.startsWith('Sort/')).relPath.split('/')[0];
      const inFolder = tracks.filter((t) => t.relPath.startsWith(`${folder}/`)).length;
      const row = page.getByTestId(`dir-${folder}`);
      check(await treeShows(page, `dir-${folder}`, inFolder), `${await row.textContent()} vs ${inFolder}`);
      await row.click();
      await page.waitForFunction((n) => document.querySelector('[data-testid="pagination-range"]')?.textContent.startsWith(`共 ${n} 条`), inFolder);
      check((await row.getAttribute('aria-selected')) === 'true', 'folder row highlighted');
      await row.click();
      await page.waitForFunction((n) => document.querySelector('[data-testid="pagination-range"]')?.textContent.startsWith(`共 ${n} 条`), tracks.length);
      // "无目录" holds the root-level files.
      const loose = tracks.filter((t) => !t.relPath.includes('/')).length;
      check(await treeShows(page, 'dir-', loose), 'root files node');
    });

    await step('sorting by name puts track 2 before Track 10, both ways', async () => {
      await page.getByPlaceholder('搜索...').fill('track');
      await page.waitForFunction(() => document.querySelector('[data-testid="pagination-range"]')?.textContent.includes('共 '));
      await page.waitForFunction(() => document.querySelectorAll('[data-track-id] mark').length > 0);
      const order = async () => {
        const texts = await rows(page).locator('.font-medium').allTextContents();
        return texts.filter((t) => /^track (2|10)$/i.test(t));
      };
      const asc = await order();
      check(asc.join() === 'track 2,Track 10', `ascending: ${asc}`);
      await page.getByRole('button', { name: '升序' }).click();
      await page.getByRole('button', { name: '降序' }).waitFor();
      const desc = await order();
      check(desc.join() === 'Track 10,track 2', `descending: ${desc}`);
      await page.getByRole('button', { name: '降序' }).click();
      await page.getByRole('button', { name: '清空' }).click();
      await page.waitForFunction((n) => document.querySelector('[data-testid="pagination-range"]')?.textContent.startsWith(`共 ${n} 条`), tracks.length);
    });

    await step('page size and page buttons', async () => {
      await page.getByLabel('每页条数').selectOption('20');
      check(await rangeShows(page, `共 ${tracks.length} 条，第 1-20 条`), await range(page));
      const pages = Math.ceil(tracks.length / 20);
      await page.getByTestId('pagination').getByRole('button', { name: String(pages), exact: true }).click();
      check(await rangeShows(page, `共 ${tracks.length} 条，第 ${(pages - 1) * 20 + 1}-${tracks.length} 条`), await range(page));
      check(await page.getByRole('button', { name: '下一页' }).isDisabled(), 'next disabled on the last page');
      await page.getByTestId('pagination').getByRole('button', { name: '1', exact: true }).click();
      check(await rowsCount(page, 20), `page 1 again: ${await rows(page).count()} rows`);
    });

    await step('a new page starts at its first row, whichever way it is reached', async () => {
      const list = page.getByTestId('track-list');
      const scrollDown = () =>
        list.evaluate((el) => {
          el.scrollTop = el.scrollHeight;
          return el.scrollTop;
        });
      const shows = (text) => page.waitForFunction((t) => document.querySelector('[data-testid="pagination-range"]')?.textContent.endsWith(t), text);
      for (const [name, rangeEnd] of [['下一页', '第 21-40 条'], ['上一页', '第 1-20 条'], ['2', '第 21-40 条'], ['1', '第 1-20 条']]) {
        // The whole page, so that the list can be scrolled to its end.
        await rowsCount(page, 20);
        check((await scrollDown()) > 0, `the list scrolls before ${name}`);
        await page.getByTestId('pagination').getByRole('button', { name, exact: true }).click();
        await shows(rangeEnd);
        const top = await list.evaluate((el) => el.scrollTop);
        check(top === 0, `after ${name} the list is scrolled to ${top}`);
      }
    });

    let batchIds;
    await step('a selection across pages is tagged in a batch', async () => {
      await page.getByLabel('Select all').check();
      check(await rowsCount(page, 20), `page 1: ${await rows(page).count()} rows`);
      const firstPage = await rows(page).evaluateAll((els) => els.map((e) => e.dataset.trackId));
      await page.getByRole('button', { name: '下一页' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="pagination-range"]')?.textContent.includes('第 21-'));
      check(await rowsCount(page, 20), `page 2: ${await rows(page).count()} rows`);
      const second = rows(page);
      const more = await second.evaluateAll((els) => els.slice(0, 2).map((e) => e.dataset.trackId));
      for (let i = 0; i < 2; i += 1) await second.nth(i).getByRole('checkbox').check();
      batchIds = [...firstPage, ...more];
      check((await page.getByTestId('selected-count').textContent()) === '已选：22', await page.getByTestId('selected-count').textContent());
      await page.getByRole('button', { name: '打标签' }).click();
      const dialog = page.getByRole('dialog', { name: '批量打标签（22 首）' });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: '爵士', exact: true }).click();
      await dialog.getByText('公共标签：1 个 · 已出现标签（并集）：1 个').waitFor();
      await page.mouse.move(5, 5);
      await page.screenshot({ path: shot('batch-dialog') });
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      check((await page.getByTestId('selected-count').count()) === 0, 'closing the dialog cleared the selection');
      // The button that opened it went with the selection: focus is on the page box.
      const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName);
      check(focused === 'Select all', `focus after closing: ${focused}`);
    });

    let rowId;
    await step('a row is tagged and the list filtered by that tag', async () => {
      const row = rows(page).nth(5);
      rowId = await row.getAttribute('data-track-id');
      await row.getByRole('button', { name: '添加或编辑标签' }).click();
      const picker = page.getByTestId('row-tag-picker');
      await picker.getByRole('button', { name: '流行', exact: true }).click();
      await page.getByRole('heading', { name: '音乐列表' }).click();
      await picker.waitFor({ state: 'detached' });
      await row.getByText('流行').waitFor();
      await page.getByTestId('tag-filter').getByRole('button', { name: '流行(1)' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="pagination-range"]')?.textContent.startsWith('共 1 条'));
      check((await rows(page).first().getAttribute('data-track-id')) === rowId, 'the tagged row is listed');
      await page.getByRole('button', { name: '清空筛选' }).click();
    });

    await step('the row tag picker and the row menu work by keyboard, taking focus in and giving it back', async () => {
      const row = rows(page).nth(2);
      const plus = row.getByRole('button', { name: '添加或编辑标签' });
      const inside = (el) => el.evaluate((e) => e.contains(document.activeElement));
      const focusedText = () => page.evaluate(() => document.activeElement?.textContent);
      await plus.click();
      const picker = page.getByTestId('row-tag-picker');
      await picker.waitFor();
      await page.waitForFunction(() => document.activeElement?.placeholder === '搜索标签...');
      for (const key of [...Array(16).fill('Tab'), 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        check(await inside(picker), `focus stays in the picker after ${key}`);
      }
      await page.keyboard.press('Escape');
      await picker.waitFor({ state: 'detached' });
      check(await plus.evaluate((b) => b === document.activeElement), 'focus back on "+"');

      await row.locator('div.font-medium').click({ button: 'right' });
      const menu = page.getByRole('menu');
      await menu.waitFor();
      check((await focusedText()) === '查看信息', `first entry focused: ${await focusedText()}`);
      for (const [key, entry] of [
        ['ArrowDown', '添加到播放列表'],
        ['End', '删除文件'],
        ['ArrowDown', '查看信息'],
        ['ArrowUp', '删除文件'],
        ['Home', '查看信息'],
      ]) {
        await page.keyboard.press(key);
        check((await focusedText()) === entry, `${key}: ${await focusedText()}`);
      }
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      check(await row.getByRole('checkbox').first().evaluate((b) => b === document.activeElement), 'focus back on the row');
    });

    await step('the tag file holds the assignments', async () => {
      let state;
      await poll(async () => {
        if (!existsSync(tagFile)) return false;
        state = JSON.parse(await readFile(tagFile, 'utf8'));
        return state.assignments[rowId]?.includes('genre:pop');
      });
      check(state, 'tag file written');
      for (const id of batchIds) check(state.assignments[id]?.includes('genre:jazz'), `jazz on ${id}`);
      check(state.assignments[rowId].includes('genre:pop'), 'pop on the row');
    });

    await step('a reload brings back the chips and counts', async () => {
      await page.reload();
      await rows(page).first().waitFor();
      await page.getByTestId('tag-filter').getByRole('button', { name: '爵士(22)' }).waitFor();
      await page.getByTestId('tag-filter').getByRole('button', { name: '流行(1)' }).waitFor();
      check((await page.locator(`[data-track-id="${batchIds[0]}"]`).getByText('爵士').count()) === 1, 'chip in the row');
    });

    await step('a tag rename ended by Escape keeps its name; Enter renames', async () => {
      await page.getByRole('button', { name: '管理', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: '标签管理（可自定义标签组与标签）' });
      await dialog.waitFor();
      await dialog.getByTitle('点击修改标签名').filter({ hasText: '开心' }).click();
      const input = dialog.getByRole('textbox', { name: '修改标签名' });
      await input.fill('不要');
      await page.keyboard.press('Escape');
      check(await dialog.isVisible(), 'the dialog stays open');
      await dialog.getByTitle('点击修改标签名').filter({ hasText: '开心' }).waitFor();
      await page.mouse.move(5, 5);
      await page.screenshot({ path: shot('tag-manager') });
      await dialog.getByTitle('点击修改标签组名').filter({ hasText: '风格' }).click();
      await dialog.getByRole('textbox', { name: '修改标签组名' }).fill('曲风');
      await page.keyboard.press('Enter');
      await dialog.getByTitle('点击修改标签组名').filter({ hasText: '曲风' }).waitFor();
      await dialog.getByRole('button', { name: '关闭', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByTestId('tag-filter').getByText('曲风').waitFor();
      check((await page.getByTestId('tag-filter').getByText('开心(0)').count()) === 1, 'old name kept');
    });

    await step('screenshots of each theme and of small windows', async () => {
      for (const [key, label] of [
        ['light', '雾蓝白'],
        ['dark', '科技黑'],
        ['netease', '可爱粉'],
      ]) {
        await switch_theme(page, label, 700, 500);
        await page.screenshot({ path: shot(`theme-${key}`) });
      }
      // Dark theme stays on for the small windows: the theme where a light patch shows.
      await switch_theme(page, '科技黑');
      for (const [w, h] of [
        [900, 600],
        [640, 400],
      ]) {
        await page.setViewportSize({ width: w, height: h });
        await page.mouse.move(w - 10, h - 10);
        await page.screenshot({ path: shot(`${w}x${h}`) });
        await rows(page).first().getByRole('button', { name: '添加或编辑标签' }).click();
        await page.getByTestId('row-tag-picker').waitFor();
        await page.screenshot({ path: shot(`${w}x${h}-picker`) });
        await page.keyboard.press('Escape');
        await page.getByTestId('row-tag-picker').waitFor({ state: 'detached' });
        await page.getByRole('button', { name: '管理', exact: true }).click();
        await page.screenshot({ path: shot(`${w}x${h}-tag-manager`) });
        await page.keyboard.press('Escape');
      }
      await page.setViewportSize({ width: 1200, height: 820 });
    });

    await step('a right click opens no browser menu outside text fields; a double click selects no word', async () => {
      // Whether the browser's menu was let through, as the page left each right click.
      await page.evaluate(() => {
        window.menuLetThrough = [];
        addEventListener('contextmenu', (e) => window.menuLetThrough.push(!e.defaultPrevented));
      });
      const spots = [
        ['a row', rows(page).first().locator('div.font-medium')],
        ['the toolbar title', page.getByRole('heading', { name: '音乐列表' })],
        ['the sidebar', page.getByTestId('sidebar')],
        ['the page navigation', page.getByTestId('pagination')],
        ['the search field', page.getByPlaceholder('搜索...')],
      ];
      for (const [name, spot] of spots) {
        await spot.click({ button: 'right' });
        if (name === 'a row') {
          await page.getByRole('menu').waitFor();
          await page.keyboard.press('Escape');
          await page.getByRole('menu').waitFor({ state: 'detached' });
        }
      }
      const through = await page.evaluate(() => window.menuLetThrough);
      const expected = spots.map(([name]) => name === 'the search field');
      check(JSON.stringify(through) === JSON.stringify(expected), `browser menu let through: ${JSON.stringify(through)}`);

      await page.evaluate(() => getSelection().removeAllRanges());
      await rows(page).nth(1).locator('div.font-medium').dblclick();
      const selected = await page.evaluate(() => getSelection().toString());
      check(selected === '', `a double click selected "${selected}"`);
    });
  });
}

summary(main());
