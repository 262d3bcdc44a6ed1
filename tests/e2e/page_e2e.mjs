#!/usr/bin/env node
// End to end: the embedded page in Debian's Chromium against the HTTP test host with the real native
// commands. First start, choosing a library through the folder picker, a scan of a small generated
// library, a reload that keeps the tag file and the theme, the help dialog, a screenshot of each
// theme, a row played in the player bar and the full-screen player. The dialogs are checked by keyboard (focus in, kept inside, given back; Escape) and at three
// window sizes down to 640 x 400, where their title and buttons must stay on screen.
//
//   node page_e2e.mjs --host <audiary_test_host> --source <repository> --artifacts <folder>
//                     [--chromium /usr/bin/chromium]
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  THEMES,
  WINDOW_SIZES,
  check,
  check_fits as fits_in,
  check_keeps_focus,
  count_answered,
  e2e_options,
  poll,
  post,
  run_folders,
  run_page,
  size_name,
  step,
  summary,
  switch_theme,
  transitions_done,
  wait_for,
} from './e2e_support.mjs';
import { wav } from './library_fixture.mjs';

const { artifacts } = e2e_options();
const check_fits = (page, dialog, name) => fits_in(page, dialog, name, artifacts);

// ---- fixtures ----

async function make_library(root) {
  await mkdir(join(root, 'album'), { recursive: true });
  await writeFile(join(root, 'first.wav'), wav(4, [440, 660, 550, 330]));
  await writeFile(join(root, 'album', 'second.wav'), wav(4, [262, 392, 330, 523]));
  await writeFile(join(root, 'album', 'third.wav'), wav(4, [700, 350, 875, 500]));
}

const focused_text = (page) => page.evaluate(() => document.activeElement?.textContent ?? '');

// Picks a theme the way a keyboard user does: the menu opens on the current entry, the arrow keys
// walk it, Enter picks, and focus is back on the theme button afterwards.
async function pick_theme_by_keyboard(page, label) {
  await page.getByRole('button', { name: '换肤' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('menu').waitFor();
  for (let i = 0; i < 3 && !(await focused_text(page)).startsWith(label); i += 1) await page.keyboard.press('ArrowDown');
  check((await focused_text(page)).startsWith(label), `menu entry ${label} reached by the arrow keys`);
  await page.keyboard.press('Enter');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  check(
    (await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === '换肤',
    'focus back on the theme button',
  );
}

// Relative luminance of an element's computed background colour, 0 (black) to 1 (white).
function background_luminance(el) {
  const [r, g, b] = getComputedStyle(el)
    .backgroundColor.match(/[\d.]+/g)
    .slice(0, 3)
    .map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The records of a scan as the native side sends them, for a batch handed to the page in one task.
// Their times lie just before now, so that the real scan's later records follow them in time.
function scan_records(library) {
  const t = Date.now() - 15_000;
  const record = (phase, i, fields = {}) => ({
    phase,
    current: 0,
    total: 0,
    path: null,
    message: null,
    timestamp: t + i * 250,
    ...fields,
  });
  const files = Array.from({ length: 30 }, (_, i) => `${library}/album/track ${String(i + 1).padStart(2, '0')}.wav`);
  return [
    record('start', 0),
    record('listing', 4, { current: 30, total: 30, message: '发现 30 个文件' }),
    ...files.map((path, i) =>
      record('fingerprint', 8 + i, { current: i + 1, total: 30, path, message: `计算文件指纹 ${i + 1}/30` }),
    ),
    ...files
      .slice(0, 3)
      .map((path, i) => record('acoustid', 40 + i, { current: i + 1, total: 30, path, message: `计算声纹 ${i + 1}/30` })),
  ];
}

// Records every status that each scan step takes, in order, from the first render on.
function record_step_statuses() {
  window.__stepLog = {};
  const note = () => {
    for (const el of document.querySelectorAll('[data-step]')) {
      const log = (window.__stepLog[el.dataset.step] ??= []);
      if (log.at(-1) !== el.dataset.status) log.push(el.dataset.status);
    }
    if (document.querySelector('[data-testid="scan-card"]')) window.__sawCard = true;
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true });
}

async function main() {
  const folders = await run_folders(tmpdir(), 'audiary-e2e-');
  const { xdg, library } = folders;
  await make_library(library);
  await mkdir(artifacts, { recursive: true });

  await run_page(folders, { timeout: 60_000 }, async (page, host) => {
    await page.addInitScript(record_step_statuses);

    const tagFile = join(library, '_data', 'audiary.tags.v1.json');
    const settingsDialog = page.getByRole('dialog', { name: '设置曲库目录' });

    await step('first start opens the library settings dialog', async () => {
      await page.goto(host.url);
      await settingsDialog.waitFor();
      await settingsDialog.getByText('未设置曲库目录').waitFor();
      await page.screenshot({ path: join(artifacts, 'first-start.png') });
      check(!existsSync(tagFile), 'no tag file before a library is chosen');
    });

    await step('the settings dialog holds focus and fits every window size', async () => {
      check((await focused_text(page)).includes('选择目录'), `first focus: ${await focused_text(page)}`);
      await check_keeps_focus(page, settingsDialog);
      await check_fits(page, settingsDialog, 'settings');
    });

    await step('the folder picker answer becomes the working value', async () => {
      await post(`${host.url}test/picker`, JSON.stringify(library));
      await settingsDialog.getByRole('button', { name: '选择目录' }).click();
      await settingsDialog.getByText(library, { exact: true }).waitFor();
    });

    // The scan command is held back for a while, so that its panel can be looked at with records the
    // test hands to the page in one batch, one task, as the desktop window delivers them.
    let releaseScan;
    const scanHeld = new Promise((resolve) => {
      let held = false;
      const release = new Promise((r) => {
        releaseScan = r;
      });
      page.route(`${host.url}invoke`, async (route) => {
        if (!held && JSON.parse(route.request().postData()).cmd === 'scan_library_v2_command') {
          held = true;
          resolve();
          await release;
        }
        await route.continue();
      });
    });
    const scanPanel = page.getByRole('dialog', { name: '扫描曲库' });
    const scanCard = page.getByTestId('scan-card');

    await step('a burst of records in one task reaches the panel whole; the toast lies clear of the card', async () => {
      await settingsDialog.getByRole('button', { name: '确定' }).click();
      const toast = page.getByRole('status');
      await toast.getByText('已设置曲库目录').waitFor();
      await scanHeld;
      await page.evaluate((records) => {
        window.__AUDIARY__._dispatch(records.map((r) => ['scan_detail_progress', r]));
      }, scan_records(library));
      // The first acoustic record sends the panel to its card.
      await scanCard.waitFor();
      // Both boxes in one look: the toast's timer may end it at any moment, between two queries too.
      const [a, b] = await page.evaluate(() =>
        ['[role="status"]', '[data-testid="scan-card"]'].map((selector) => {
          const r = document.querySelector(selector)?.getBoundingClientRect();
          return r && r.height > 0 ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
        }),
      );
      check(b !== null, 'the scan card is on screen');
      if (a) {
        const apart = a.y + a.height <= b.y || b.y + b.height <= a.y || a.x + a.width <= b.x || b.x + b.width <= a.x;
        check(apart, `toast ${JSON.stringify(a)} clear of the card ${JSON.stringify(b)}`);
        await page.screenshot({ path: join(artifacts, 'card-and-toast.png') });
      } else {
        console.log('     (the toast had gone before the card came: their stacking was not seen)');
      }
      await scanCard.getByText('3 / 30').waitFor();
      await scanCard.getByRole('button', { name: '恢复窗口' }).click();
      await scanPanel.waitFor();
      check((await scanPanel.getAttribute('aria-modal')) === 'true', 'the scan dialog is modal');
      const times = await scanPanel.locator('[data-step]').evaluateAll((steps) =>
        steps.map((s) => s.querySelector('[data-step-time]')?.textContent ?? null),
      );
      check(times.slice(0, 4).every((t) => t !== null), `step times: ${JSON.stringify(times)}`);
      await scanPanel.getByText('计算文件指纹 30/30').waitFor();
      await scanPanel.getByText('计算声纹 3/30').waitFor();
      await scanPanel.getByText('3 / 30 (10%)').waitFor();
    });

    await step('the running scan dialog works by keyboard and fits every window size in each theme', async () => {
      await check_keeps_focus(page, scanPanel);
      const info = scanPanel.getByRole('button', { name: '什么是声纹？' });
      const infoDialog = page.getByRole('dialog', { name: '什么是声纹？' });
      for (const [key, label] of THEMES) {
        // Escape sends the running scan to its card; the title bar is reachable again.
        await page.keyboard.press('Escape');
        await scanCard.waitFor();
        await pick_theme_by_keyboard(page, label);
        await scanCard.getByRole('button', { name: '恢复窗口' }).click();
        await scanPanel.waitFor();
        await page.mouse.move(0, 0);
        await check_fits(page, scanPanel, `scan-running-${key}`);
        if (key === 'dark') {
          // The empty part of the progress track and a pending step's badge stay dark.
          const track = scanPanel.getByTestId('progress-track');
          const badge = scanPanel.locator('[data-step="complete"] span').first();
          for (const [what, el] of [
            ['progress track', track],
            ['pending badge', badge],
          ]) {
            const l = await el.evaluate(background_luminance);
            check(l < 0.1, `${what} luminance in the dark theme: ${l.toFixed(3)}`);
          }
        }

        // The information dialog over the panel.
        await info.click();
        await infoDialog.waitFor();
        check((await focused_text(page)) === '知道了', `info dialog focus: ${await focused_text(page)}`);
        await check_keeps_focus(page, infoDialog);
        await check_fits(page, infoDialog, `acoustid-info-${key}`);
        await page.keyboard.press('Escape');
        await infoDialog.waitFor({ state: 'detached' });
        check(await scanPanel.isVisible(), 'Escape closed only the dialog on top');
        check(await info.evaluate((b) => b === document.activeElement), 'focus back on the button that opened it');
      }
      await page.keyboard.press('Escape');
      await pick_theme_by_keyboard(page, '雾蓝白');
      releaseScan();
    });

    await step('saving starts a scan that passes through its steps to completion', async () => {
      const result = page.getByTestId('scan-result');
      await result.waitFor({ timeout: 120_000 });
      const text = await result.textContent();
      check(text.includes('Added 3 tracks, modified 0, removed 0'), `result: ${text}`);
      const statuses = await page.evaluate(() => window.__stepLog);
      for (const id of ['start', 'listing', 'fingerprint', 'acoustid', 'complete']) {
        check(statuses[id]?.at(-1) === 'completed', `step ${id}: ${JSON.stringify(statuses[id])}`);
      }
      check(statuses.listing.includes('running'), `listing ran: ${JSON.stringify(statuses.listing)}`);
      await page.screenshot({ path: join(artifacts, 'scan-complete.png') });
      const settings = JSON.parse(await readFile(join(xdg, 'Audiary', 'settings.json'), 'utf8'));
      check(settings.libraryRoot === library, `settings: ${JSON.stringify(settings)}`);
      check(existsSync(join(library, '_data', 'library.json')), 'library.json written');
    });

    await step('the finished scan dialog fits every window size and closes by keyboard', async () => {
      await check_fits(page, scanPanel, 'scan-complete');
      await page.setViewportSize(WINDOW_SIZES.at(-1));
      check((await focused_text(page)) === '确定', `finished dialog focus: ${await focused_text(page)}`);
      await page.keyboard.press('Enter');
      await page.getByTestId('scan-result').waitFor({ state: 'detached' });
      await page.setViewportSize(WINDOW_SIZES[0]);
    });

    let tagBytes;
    await step('the tag state is written to the library after the load', async () => {
      await poll(() => existsSync(tagFile));
      tagBytes = await readFile(tagFile, 'utf8');
      const state = JSON.parse(tagBytes);
      check(state.version === 1, 'version 1');
      check(
        state.tagGroups.map((g) => g.id).join() === 'group:mood,group:scene,group:genre',
        `groups: ${state.tagGroups.map((g) => g.id)}`,
      );
      check(tagBytes.startsWith('{\n  "version": 1,\n  "tagGroups": [\n'), 'indented layout');
      check(!tagBytes.endsWith('\n'), 'no final line break');
    });

    await step('the title bar drives the window and switches the theme', async () => {
      await page.getByRole('button', { name: '最大化' }).click();
      await page.getByRole('button', { name: '还原' }).waitFor();
      // The page shows its new state without waiting for the host, whose record of the call can
      // come a moment later.
      let calls;
      await poll(async () => (calls = await (await fetch(`${host.url}test/calls`)).text()).includes('maximize'));
      check(calls.includes('maximize'), `window calls: ${calls}`);
      await page.getByRole('button', { name: '换肤' }).click();
      await page.getByRole('menuitemradio', { name: '科技黑' }).click();
      check((await page.evaluate(() => localStorage.getItem('zqv.theme'))) === 'dark', 'theme stored');
    });

    await step('a reload keeps the library, its tag file and the theme', async () => {
      const tagWrites = count_answered(page, 'write_tag_state');
      await page.reload();
      await page.getByTestId('title-bar').waitFor();
      check(
        await page.evaluate(() => document.querySelector('#root > div').classList.contains('app-window-dark')),
        'dark frame after reload',
      );
      // The page writes its tags back once it has read them for the stored root.
      await wait_for("the page's tag write-back after the reload", () => tagWrites.count >= 1, 60);
      check(!(await settingsDialog.isVisible()), 'no settings dialog once a root is set');
      const after = await readFile(tagFile, 'utf8');
      check(after === tagBytes, 'tag file unchanged by the reload and its write-back');
      const corrupt = (await readdir(join(library, '_data'))).filter((n) => n.includes('.corrupt-'));
      check(corrupt.length === 0, `nothing moved aside: ${corrupt}`);
    });

    const help = page.getByRole('dialog', { name: '使用说明' });
    await step('help opens from the title bar, holds focus and gives it back', async () => {
      const helpButton = page.getByRole('button', { name: '使用说明' });
      await helpButton.click();
      await help.getByRole('heading', { level: 1 }).waitFor();
      await help.getByText('v0.3.6').waitFor();
      await page.screenshot({ path: join(artifacts, 'help.png') });
      check((await focused_text(page)) === '关闭', `help focus: ${await focused_text(page)}`);
      await check_keeps_focus(page, help);
      await page.keyboard.press('Escape');
      await help.waitFor({ state: 'detached' });
      check(await helpButton.evaluate((b) => b === document.activeElement), 'focus back on the help button');
    });

    await step('screenshots of each theme', async () => {
      for (const [key, label] of THEMES) {
        await switch_theme(page, label);
        await page.screenshot({ path: join(artifacts, `theme-${key}.png`) });
        check((await page.evaluate(() => localStorage.getItem('zqv.theme'))) === key, `theme ${key} stored`);
        await page.getByRole('button', { name: '使用说明' }).click();
        await check_fits(page, help, `help-${key}`);
        await page.keyboard.press('Escape');
        await help.waitFor({ state: 'detached' });
      }
    });

    const bar = page.getByTestId('player-bar');
    await step('a double-clicked row plays in the player bar', async () => {
      const first = page.locator('[data-track-id]').first();
      const title = (await first.locator('.font-medium').first().textContent()).trim();
      await first.dblclick();
      await bar.getByText(title, { exact: true }).waitFor();
      await page.waitForFunction(() => {
        const audio = document.querySelector('[data-testid="player-bar"] audio');
        return audio && !audio.paused && audio.currentTime > 0;
      });
      check((await page.getByRole('button', { name: '定位当前播放的歌曲' }).isDisabled()) === false, 'locate enabled');
    });

    await step('the main view with the player bar in each theme and in a small window', async () => {
      for (const [key, label] of THEMES) {
        await switch_theme(page, label);
        await transitions_done(page);
        for (const size of [WINDOW_SIZES[0], WINDOW_SIZES.at(-1)]) {
          await page.setViewportSize(size);
          await page.mouse.move(size.width / 2, 10);
          const box = await bar.boundingBox();
          check(box && box.y + box.height <= size.height + 0.5 && box.width >= size.width - 2, `bar on screen at ${size_name(size)}: ${JSON.stringify(box)}`);
          await page.screenshot({ path: join(artifacts, `main-player-${key}-${size_name(size)}.png`) });
        }
        await page.setViewportSize(WINDOW_SIZES[0]);
        if (key === 'dark') {
          const l = await bar.evaluate(background_luminance);
          check(l < 0.1, `player bar luminance in the dark theme: ${l.toFixed(3)}`);
        }
      }
      // The bar's controls are reached by the keyboard from the list.
      await page.locator('[data-track-id] input[type="checkbox"]').first().focus();
      let reached = false;
      for (let i = 0; i < 80 && !reached; i += 1) {
        await page.keyboard.press('Tab');
        reached = await bar.evaluate((b) => b.contains(document.activeElement) && document.activeElement.getAttribute('aria-label') === '暂停');
      }
      check(reached, 'the pause button is reached by Tab');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('[data-testid="player-bar"] audio').paused);
    });

    const fullScreen = page.getByRole('dialog', { name: '全屏播放器' });
    await step('the full-screen player opens from the bar, holds focus, and closes by Escape', async () => {
      const opener = bar.getByRole('button').first();
      for (const [key, label] of THEMES) {
        await switch_theme(page, label);
        await opener.click();
        await fullScreen.waitFor();
        await check_keeps_focus(page, fullScreen);
        await fullScreen.getByRole('tab', { name: '详细信息' }).click();
        await fullScreen.getByText('基本信息').waitFor();
        await page.mouse.move(5, 400);
        await transitions_done(page);
        await page.screenshot({ path: join(artifacts, `full-screen-info-${key}.png`) });
        await fullScreen.getByRole('button', { name: '添加标签' }).click();
        const popup = page.getByRole('dialog', { name: '设置标签' });
        await popup.waitFor();
        check(await popup.evaluate((d) => d.contains(document.activeElement)), 'focus in the tag pop-up');
        await page.screenshot({ path: join(artifacts, `full-screen-tags-${key}.png`) });
        await page.keyboard.press('Escape');
        await popup.waitFor({ state: 'detached' });
        check(await fullScreen.isVisible(), 'Escape closed only the tag pop-up');
        await fullScreen.getByRole('tab', { name: '歌词' }).click();
        await page.keyboard.press('Escape');
        await fullScreen.waitFor({ state: 'detached' });
        check(await opener.evaluate((b) => b === document.activeElement), 'focus back on the bar');
      }
      await page.setViewportSize(WINDOW_SIZES.at(-1));
      await opener.click();
      await fullScreen.waitFor();
      await page.screenshot({ path: join(artifacts, `full-screen-${size_name(WINDOW_SIZES.at(-1))}.png`) });
      await page.keyboard.press('Escape');
      await page.setViewportSize(WINDOW_SIZES[0]);
    });
  });
}

summary(main());
