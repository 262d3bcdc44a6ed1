#!/usr/bin/env node
// End to end: the embedded page in Debian's Chromium against the HTTP test host with the real native
// commands. First start, choosing a library through the folder picker, a scan of a small generated
// library, a reload that keeps the tag file and the theme, the help dialog, and a screenshot of each
// theme.
//
//   node page_e2e.mjs --host <audiary_test_host> --source <repository> --artifacts <folder>
//                     [--chromium /usr/bin/chromium]
import { mkdir, mkdtemp, readFile, readdir, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, close_run, first_page, launch_chromium, option, post, start_host, step, summary, switch_theme } from './e2e_support.mjs';

const hostBinary = option('host');
const source = option('source');
const artifacts = option('artifacts');
const chromiumPath = option('chromium', '/usr/bin/chromium');

// ---- fixtures ----

// A mono 16-bit PCM WAV of a few tones, so that every file has its own content and fingerprint.
function wav(seconds, frequencies, rate = 22050) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i += 1) {
    const f = frequencies[Math.floor((i / frames) * frequencies.length)];
    const v = Math.sin((2 * Math.PI * f * i) / rate) * 0.5 + Math.sin((2 * Math.PI * f * 1.5 * i) / rate) * 0.2;
    data.writeInt16LE(Math.round(v * 32767 * 0.8), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

async function make_library(root) {
  await mkdir(join(root, 'album'), { recursive: true });
  await writeFile(join(root, 'first.wav'), wav(4, [440, 660, 550, 330]));
  await writeFile(join(root, 'album', 'second.wav'), wav(4, [262, 392, 330, 523]));
  await writeFile(join(root, 'album', 'third.wav'), wav(4, [700, 350, 875, 500]));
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
  const base = await mkdtemp(join(tmpdir(), 'audiary-e2e-'));
  const home = join(base, 'home');
  const xdg = join(base, 'xdg');
  const library = join(base, 'library');
  const profile = join(base, 'chromium-profile');
  await Promise.all([mkdir(home), mkdir(xdg), mkdir(profile)]);
  await make_library(library);
  await mkdir(artifacts, { recursive: true });

  const host = await start_host(hostBinary, { HOME: home, XDG_CONFIG_HOME: xdg, LC_ALL: 'C.UTF-8' });
  let context;
  let pageErrors;
  try {
    context = await launch_chromium(source, chromiumPath, profile);
    const opened = await first_page(context, 60_000);
    const { page } = opened;
    pageErrors = opened.pageErrors;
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

    await step('the folder picker answer becomes the working value', async () => {
      await post(`${host.url}test/picker`, JSON.stringify(library));
      await settingsDialog.getByRole('button', { name: '选择目录' }).click();
      await settingsDialog.getByText(library, { exact: true }).waitFor();
    });

    await step('saving starts a scan that passes through its steps to completion', async () => {
      await settingsDialog.getByRole('button', { name: '确定' }).click();
      await page.getByText('已设置曲库目录').waitFor();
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
      await page.getByRole('button', { name: '确定' }).click();
      await result.waitFor({ state: 'detached' });
    });

    let tagBytes;
    await step('the tag state is written to the library after the load', async () => {
      for (let i = 0; i < 100 && !existsSync(tagFile); i += 1) await page.waitForTimeout(100);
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
      const calls = await (await fetch(`${host.url}test/calls`)).text();
      check(calls.includes('maximize'), `window calls: ${calls}`);
      await page.getByRole('button', { name: '换肤' }).click();
      await page.getByRole('menuitemradio', { name: '科技黑' }).click();
      check((await page.evaluate(() => localStorage.getItem('zqv.theme'))) === 'dark', 'theme stored');
    });

    await step('a reload keeps the library, its tag file and the theme', async () => {
      await page.reload();
      await page.getByTestId('title-bar').waitFor();
      check(
        await page.evaluate(() => document.querySelector('#root > div').classList.contains('app-window-dark')),
        'dark frame after reload',
      );
      await page.waitForTimeout(1000);
      check(!(await settingsDialog.isVisible()), 'no settings dialog once a root is set');
      const after = await readFile(tagFile, 'utf8');
      check(after === tagBytes, 'tag file unchanged by the reload and its write-back');
      const corrupt = (await readdir(join(library, '_data'))).filter((n) => n.includes('.corrupt-'));
      check(corrupt.length === 0, `nothing moved aside: ${corrupt}`);
    });

    await step('help opens from the title bar', async () => {
      await page.getByRole('button', { name: '使用说明' }).click();
      const help = page.getByRole('dialog', { name: '使用说明' });
      await help.getByRole('heading', { level: 1 }).waitFor();
      await help.getByText('v0.3.6').waitFor();
      await page.screenshot({ path: join(artifacts, 'help.png') });
      await page.keyboard.press('Escape');
      await help.waitFor({ state: 'detached' });
    });

    await step('screenshots of each theme', async () => {
      for (const [key, label] of [
        ['light', '雾蓝白'],
        ['dark', '科技黑'],
        ['netease', '可爱粉'],
      ]) {
        await switch_theme(page, label);
        await page.screenshot({ path: join(artifacts, `theme-${key}.png`) });
        check((await page.evaluate(() => localStorage.getItem('zqv.theme'))) === key, `theme ${key} stored`);
      }
    });
  } catch (e) {
    await close_run(null, { context, host, base });
    throw e;
  }
  await close_run(pageErrors, { context, host, base });
}

summary(main());
