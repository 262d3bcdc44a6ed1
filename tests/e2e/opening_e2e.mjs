#!/usr/bin/env node
// End to end: the start of a library that has tracks and tag groups of its own, in Debian's Chromium
// against the HTTP test host, with every start-up reply held until the test lets it go, one at a
// time, in each theme. From the document's first script on, each frame's texts and counts are
// recorded: none may show the no-match text, a count of 0 or the default tag groups standing in for
// the library's own. The settings dialog opened before the settings came waits for the stored root
// and saves nothing it did not change. Then the row menu shows its active entry, and the tag manager
// keeps its place while a group is added. Screenshots of each, in each theme and window size.
//
//   node opening_e2e.mjs --host <audiary_test_host> --source <repository> --artifacts <folder>
//                        [--chromium /usr/bin/chromium]
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  THEMES,
  WINDOW_SIZES,
  check,
  check_fits,
  check_keeps_focus,
  count_answered,
  e2e_options,
  run_folders,
  run_page,
  size_name,
  step,
  summary,
  wait_for,
} from './e2e_support.mjs';
import { generate_library } from './library_fixture.mjs';
import { default_tag_state } from '../../v1/src/tags/tag_state.js';
import { contrast_ratio } from '../../v1/src/theme/chip_colors.js';

const { artifacts } = e2e_options();
const shot = (page, name) => page.screenshot({ path: join(artifacts, `opening-${name}.png`) });
const painted = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// The commands of a start whose replies are held, in the order they are let go.
const START_REPLIES = ['load_settings', 'load_library_first_page', 'read_tag_state', 'load_library_cache'];
const DEFAULT_GROUPS = default_tag_state().tagGroups.map((g) => g.name);

// Records, from the document's first script on, what each frame shows: the no-match text, the list's
// loading mark, the rows, the root's count, the tag chips and the group headings.
function record_frames() {
  window.__frames = [];
  let last = '';
  const note = () => {
    const q = (s) => document.querySelector(s);
    const filter = q('[data-testid="tag-filter"]');
    const s = {
      noMatch: document.body?.textContent.includes('暂无匹配结果') ?? false,
      loading: q('[data-testid="list-loading"]') != null,
      rows: document.querySelectorAll('[data-track-id]').length,
      root: q('[data-testid="dir-root"]')?.lastChild?.textContent ?? null,
      chips: filter ? Array.from(filter.querySelectorAll('button'), (b) => b.textContent) : [],
      groups: filter ? Array.from(filter.querySelectorAll(':scope > div > div:first-child'), (e) => e.textContent) : [],
    };
    const key = JSON.stringify(s);
    if (key !== last) {
      window.__frames.push(s);
      last = key;
    }
  };
  note();
  new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  const each_frame = () => {
    note();
    requestAnimationFrame(each_frame);
  };
  requestAnimationFrame(each_frame);
}

// What of the recorded frames an opening must not show, frames before the page drew anything aside.
function frame_faults(frames) {
  const faults = [];
  for (const f of frames) {
    if (f.root == null) continue;
    const what = [];
    if (f.noMatch) what.push('the no-match text');
    if (!f.loading && f.rows === 0) what.push('neither rows nor loading');
    if (f.root === '0') what.push('root count 0');
    what.push(...f.chips.filter((c) => c.endsWith('(0)')));
    what.push(...f.groups.filter((g) => DEFAULT_GROUPS.includes(g)).map((g) => `default group ${g}`));
    if (what.length > 0) faults.push(`${what.join(', ')} in ${JSON.stringify(f)}`);
  }
  return faults;
}

// Holds the replies of the start-up commands until each is let go; the host answers the command at
// once, only its reply waits.
function hold_start_replies(page, url) {
  let holding = false;
  let gates = new Map();
  let asked = new Set();
  const gate = (cmd) => {
    if (!gates.has(cmd)) {
      let open;
      const promise = new Promise((r) => {
        open = r;
      });
      gates.set(cmd, { promise, open });
    }
    return gates.get(cmd);
  };
  page.route(`${url}invoke`, async (route) => {
    const cmd = JSON.parse(route.request().postData() ?? '{}').cmd;
    if (!holding || !START_REPLIES.includes(cmd)) return route.continue();
    const { promise } = gate(cmd);
    const response = await route.fetch();
    asked.add(cmd);
    await promise;
    return route.fulfill({ response });
  });
  return {
    start() {
      holding = true;
      gates = new Map();
      asked = new Set();
    },
    asked: (cmd) => asked.has(cmd),
    release: (cmd) => gate(cmd).open(),
    stop() {
      holding = false;
      for (const g of gates.values()) g.open();
    },
  };
}

// The row menu's entries as painted: the one with a fill of its own, the one with focus, and its
// contrast against the menu.
async function menu_highlight(menu) {
  return menu.evaluate((m) => {
    const rgb = (el) => getComputedStyle(el).backgroundColor;
    const entries = [...m.querySelectorAll('[role="menuitem"]')];
    const filled = entries.filter((e) => !/^rgba\(0, 0, 0, 0\)$|^transparent$/.test(rgb(e)) && rgb(e) !== rgb(m));
    return { menu: rgb(m), filled: filled.map((e) => [e.textContent, rgb(e)]), focused: document.activeElement?.textContent };
  });
}
const parse_rgb = (text) => {
  const [r, g, b] = text.match(/[\d.]+/g).map(Number);
  return { r, g, b };
};

async function main() {
  const folders = await run_folders(tmpdir(), 'audiary-opening-e2e-');
  const { xdg, library } = folders;
  await mkdir(join(library, '_data'), { recursive: true });
  const cache = generate_library(library, { count: 120, artists: 6, seed: 11 });
  // Groups of the library's own (none the defaults have), each of their tags on a few tracks: enough
  // of them that the tag manager grows with the next group, and no tag whose count is rightly 0.
  const OWN_GROUPS = [
    ['年代', [['90年代', 5], ['80年代', 2]]],
    ['语言', [['国语', 3], ['粤语', 1], ['英语', 1]]],
    ['乐器', [['钢琴', 1], ['吉他', 2], ['小提琴', 1]]],
    ['来源', [['CD', 1], ['网络', 1]]],
  ];
  const tags = { version: 1, tagGroups: [], assignments: {} };
  let next = 0;
  for (const [g, [groupName, groupTags]] of OWN_GROUPS.entries()) {
    const group = { id: `g${g}`, name: groupName, order: g + 1, color: 'amber', tags: [] };
    for (const [t, [tagName, count]] of groupTags.entries()) {
      const id = `g${g}:t${t}`;
      group.tags.push({ id, groupId: group.id, name: tagName, color: null });
      for (const track of cache.tracks.slice(next, next + count)) tags.assignments[track.id] = [id];
      next += count;
    }
    tags.tagGroups.push(group);
  }
  const ownChips = [`无标签(${cache.tracks.length - next})`, ...OWN_GROUPS.flatMap(([, t]) => t.map(([name, n]) => `${name}(${n})`))];
  const tagFile = join(library, '_data', 'audiary.tags.v1.json');
  await writeFile(join(library, '_data', 'library.json'), JSON.stringify(cache));
  await writeFile(tagFile, JSON.stringify(tags));
  const settingsFile = join(xdg, 'Audiary', 'settings.json');
  await writeFile(settingsFile, JSON.stringify({ libraryRoot: library }, null, 2));
  const storedSettings = await readFile(settingsFile, 'utf8');
  await mkdir(artifacts, { recursive: true });
  const total = cache.tracks.length;

  await run_page(folders, { timeout: 60_000 }, async (page, host) => {
    await page.addInitScript(record_frames);
    const hold = hold_start_replies(page, host.url);
    const saves = count_answered(page, 'save_settings');
    const settingsButton = page.getByRole('button', { name: '设置曲库' });
    const settingsDialog = page.getByRole('dialog', { name: '设置曲库目录' });
    const rootValue = settingsDialog.getByTestId('library-root-value');
    const rows = page.locator('[data-track-id]');

    await step('the library opens once without held replies', async () => {
      await page.goto(host.url);
      await page.getByTestId('dir-root').getByText(String(total)).waitFor();
    });

    for (const [key] of THEMES) {
      // The first start (no root remembered) asks for the library once the settings name it; the
      // others ask for it beside the settings.
      const fresh = key === THEMES[0][0];
      await step(`${key}: the opening shows that it is loading until the library and its tags are in, never an empty library`, async () => {
        await page.evaluate(([theme, forget]) => {
          localStorage.setItem('zqv.theme', theme);
          if (forget) localStorage.removeItem('zqv.lastLibraryRoot');
        }, [key, fresh]);
        hold.start();
        await page.reload();
        await page.getByTestId('dir-root').waitFor();
        await painted(page);
        for (const size of WINDOW_SIZES) {
          await page.setViewportSize(size);
          await painted(page);
          await shot(page, `loading-${key}-${size_name(size)}`);
        }
        await page.setViewportSize(WINDOW_SIZES[0]);
      });

      await step(`${key}: the settings dialog opened before the settings came waits for the stored root, by keyboard`, async () => {
        await settingsButton.click();
        await rootValue.getByText('正在读取曲库目录…').waitFor();
        check(await settingsDialog.getByRole('button', { name: '确定' }).isDisabled(), '确定 disabled while the root is not known');
        check((await settingsDialog.getByRole('button', { name: '清空' }).count()) === 0, 'no 清空 while the root is not known');
        await check_keeps_focus(page, settingsDialog);
        await check_fits(page, settingsDialog, `opening-settings-reading-${key}`, artifacts);
        await page.keyboard.press('Escape');
        await settingsDialog.waitFor({ state: 'detached' });
        check(await settingsButton.evaluate((b) => b === document.activeElement), 'focus back on 设置曲库');

        await settingsButton.click();
        await wait_for('the page to ask for the settings', () => hold.asked('load_settings'));
        hold.release('load_settings');
        await rootValue.getByText(library, { exact: true }).waitFor();
        await settingsDialog.getByRole('button', { name: '清空' }).waitFor();
        await shot(page, `settings-stored-${key}`);
        await settingsDialog.getByRole('button', { name: '确定' }).click();
        await settingsDialog.waitFor({ state: 'detached' });
        check(saves.count === 0, `saved ${saves.count} times`);
        check((await readFile(settingsFile, 'utf8')) === storedSettings, 'settings.json unchanged');
      });

      await step(`${key}: the library's replies one at a time: every frame shows it loading or as it is`, async () => {
        for (const cmd of START_REPLIES.slice(1)) {
          await wait_for(`the page to ask for ${cmd}`, () => hold.asked(cmd));
          await painted(page);
          hold.release(cmd);
          await painted(page);
        }
        await page.waitForFunction(
          (n) =>
            document.querySelectorAll('[data-track-id]').length === 50 &&
            !document.querySelector('[data-testid="track-list"][data-opening]') &&
            document.querySelector('[data-testid="dir-root"]')?.lastChild?.textContent === String(n),
          total,
        );
        await painted(page);
        hold.stop();
        const frames = await page.evaluate(() => window.__frames);
        const faults = frame_faults(frames);
        check(faults.length === 0, `frames that show an empty library:\n       ${faults.join('\n       ')}`);
        const drawn = frames.filter((f) => f.root != null);
        check(drawn[0]?.loading === true, `the first frame drawn shows loading: ${JSON.stringify(drawn[0])}`);
        const chips = await page.getByTestId('tag-filter').getByRole('button').allTextContents();
        check(JSON.stringify(chips) === JSON.stringify(ownChips), `chips: ${chips}`);
        console.log(`     ${key}: ${drawn.length} states drawn, rows ${[...new Set(drawn.map((f) => f.rows))].join(' → ')}`);
        await shot(page, `loaded-${key}`);
      });

      await step(`${key}: the row menu highlights its active entry at least 3 : 1 against the menu`, async () => {
        await rows.nth(1).locator('div.font-medium').click({ button: 'right' });
        const menu = page.getByRole('menu');
        await menu.waitFor();
        const seen = [];
        for (const keyName of [null, 'ArrowDown', 'End', 'Home']) {
          if (keyName) await page.keyboard.press(keyName);
          const h = await menu_highlight(menu);
          const ratio = h.filled.length === 1 ? contrast_ratio(parse_rgb(h.filled[0][1]), parse_rgb(h.menu)) : 0;
          seen.push(`${keyName ?? 'opened'}: ${h.focused}, filled ${JSON.stringify(h.filled)}, ${ratio.toFixed(2)} : 1`);
          check(h.filled.length === 1 && h.filled[0][0] === h.focused && ratio >= 3, seen.at(-1));
        }
        console.log(`     ${seen.join('\n     ')}`);
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
        // Opened at each size, its second entry active.
        for (const size of WINDOW_SIZES) {
          await page.setViewportSize(size);
          await rows.nth(1).locator('div.font-medium').click({ button: 'right' });
          await menu.waitFor();
          await page.keyboard.press('ArrowDown');
          await painted(page);
          await shot(page, `row-menu-${key}-${size_name(size)}`);
          await page.keyboard.press('Escape');
          await menu.waitFor({ state: 'detached' });
        }
        await page.setViewportSize(WINDOW_SIZES[0]);
      });

      await step(`${key}: the tag manager keeps its place while a group is added, at each size`, async () => {
        const manager = page.getByRole('dialog', { name: '标签管理（可自定义标签组与标签）' });
        const field = manager.locator('#tag-manager-name');
        const placed = [];
        for (const size of WINDOW_SIZES) {
          await page.setViewportSize(size);
          await page.getByRole('button', { name: '管理', exact: true }).click();
          const name = `组${key}${size.width}`;
          await manager.getByRole('textbox', { name: '新增标签组' }).fill(name);
          // In a low window the dialog's body scrolls: the tag field is brought into sight, as a user
          // would, while the group's name waits for its Enter.
          await field.scrollIntoViewIfNeeded();
          await painted(page);
          const before = await field.boundingBox();
          await page.keyboard.press('Enter');
          await manager.getByTitle('点击修改标签组名').filter({ hasText: name }).waitFor();
          await painted(page);
          const after = await field.boundingBox();
          await shot(page, `tag-manager-${key}-${size_name(size)}`);
          check(
            Math.abs(after.y - before.y) <= 0.5 && Math.abs(after.x - before.x) <= 0.5,
            `${size_name(size)}: the tag field moved from (${before.x}, ${before.y}) to (${after.x}, ${after.y})`,
          );
          // The click aimed at the field where it was lands in it.
          await page.mouse.click(before.x + before.width / 2, before.y + before.height / 2);
          check(await page.evaluate(() => document.activeElement?.id === 'tag-manager-name'), `${size_name(size)}: the click lands in the tag field`);
          placed.push(`${size_name(size)}: (${Math.round(before.x)}, ${Math.round(before.y)})`);
          const group = manager.getByTestId(/^group-/).filter({ hasText: name });
          await group.getByRole('button', { name: '删除标签组' }).click();
          await group.waitFor({ state: 'detached' });
          await page.keyboard.press('Escape');
          await manager.waitFor({ state: 'detached' });
        }
        await page.setViewportSize(WINDOW_SIZES[0]);
        console.log(`     the tag field stayed at ${placed.join(', ')}`);
        // The next start reads the library's own groups again, none added here.
        await wait_for('the tag file without the added groups', async () => {
          const groups = JSON.parse(await readFile(tagFile, 'utf8')).tagGroups.map((g) => g.name);
          return JSON.stringify(groups) === JSON.stringify(OWN_GROUPS.map(([name]) => name));
        });
      });
    }
  });
}

summary(main());
