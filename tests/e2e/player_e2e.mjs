#!/usr/bin/env node
// End to end: playback and lyrics in Debian's Chromium against the HTTP test host, whose lyric
// service is a stand-in this script runs on loopback. Generated WAVs and a committed MP3 are scanned
// and played: a double click plays from the media server by ranges, the progress input seeks, a GBK
// .lrc follows the position, a track without lyrics searches the service, previews two picks and
// saves one beside itself, previous and next walk the history (the saved lyric read back on the way),
// the queue tab plays and removes, a reload keeps the play counts, and a file removed after the scan says so without counting a play. Double click to 'playing' and seek to 'seeked' are printed, not
// asserted.
//
//   node player_e2e.mjs --host <audiary_test_host> --source <repository> --artifacts <folder>
//                       [--chromium /usr/bin/chromium]
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, e2e_options, poll, run_folders, run_page, step, summary, wait_for } from './e2e_support.mjs';
import { wav } from './library_fixture.mjs';

const { source, artifacts } = e2e_options();

const md5 = (text) => createHash('md5').update(text).digest('hex');

// GBK bytes without a mark, of Chinese lines and of the sequences where engines' GBK decoders part
// ways: A3 A0 (U+3000), the four-byte 81 30 81 30 (U+0080) and a lone FF (U+FFFD).
const gbk = (hex) => Buffer.from(hex.replace(/ /g, ''), 'hex');
const ascii = (text) => Buffer.from(text, 'latin1');
const GBK_LRC = Buffer.concat([
  ascii('[ti:gbk]\r\n[00:00.00]'),
  gbk('b5da d2bb d0d0 b8e8 b4ca'), // 第一行歌词
  ascii('\r\n[00:03.00]'),
  gbk('b5da b6fe d0d0 b8e8 b4ca'), // 第二行歌词
  ascii('\r\n[00:06.00]'),
  gbk('b5da c8fd d0d0 b8e8 b4ca'), // 第三行歌词
  ascii('\r\n[00:09.00]'),
  gbk('b1df a3a0 bde7 81308130 ff'), // 边, U+3000, 界, U+0080, U+FFFD
  ascii('\r\n'),
]);
const GBK_LINES = ['第一行歌词', '第二行歌词', '第三行歌词', '边\u3000界\u0080\ufffd'];

// What the stand-in lyric service offers for "rain" (about 90 s): one answer far too long, which the
// native side drops; the others ranked by the page as 101, 104, 102.
// Lines of even and odd lengths: the page writes them as UTF-8 without a mark, whose GBK reading
// would hold more Chinese characters than the lines themselves.
const RAIN_LINES = ['故事的小黄花', '从出生那年就飘着', '刮风这天我试过握着你手'];
const RAIN_SYNCED = RAIN_LINES.map((line, i) => `[00:0${i * 4}.00]${line}\r\n`).join('');
const LYRIC_ANSWERS = [
  { id: 101, name: 'rain', trackName: 'rain', artistName: 'Singer A', albumName: 'Album A', duration: 90, instrumental: false, plainLyrics: RAIN_LINES.slice(0, 2).join('\n'), syncedLyrics: RAIN_SYNCED },
  { id: 102, name: 'rain (Live)', trackName: 'rain', artistName: 'Singer B', albumName: 'Live', duration: 95, instrumental: false, plainLyrics: 'live words', syncedLyrics: null },
  { id: 103, name: 'rain', trackName: 'rain', artistName: 'Singer C', albumName: 'Long', duration: 300, instrumental: false, plainLyrics: null, syncedLyrics: '[00:01.00]long' },
  { id: 104, name: 'rain song', trackName: 'rain song', artistName: 'Singer D', albumName: 'D', duration: 88, instrumental: true, plainLyrics: null, syncedLyrics: '[00:01.00]song' },
];

// A loopback stand-in for the lyric service: /api/search answers the list above; every request is
// recorded.
async function start_lyric_service() {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers });
    if (url.pathname !== '/api/search') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(LYRIC_ANSWERS));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

// 90-s WAVs at 8 kHz (long enough that none ends during the run), one with a GBK .lrc beside it, and
// the committed 3-s MP3.
async function make_library(root) {
  await mkdir(join(root, 'album'), { recursive: true });
  await writeFile(join(root, 'first.wav'), wav(90, [440, 660, 550, 330], 8000));
  await writeFile(join(root, 'first.lrc'), GBK_LRC);
  await writeFile(join(root, 'album', 'rain.wav'), wav(90, [262, 392, 330, 523], 8000));
  await writeFile(join(root, 'album', 'third.wav'), wav(90, [700, 350, 875, 500], 8000));
  await copyFile(join(source, 'tests', 'fixtures', 'audio', 'mp3_cbr.mp3'), join(root, 'clip.mp3'));
}

// In the page: when each double click and each seek began, and how long after them the player
// reported 'playing' and 'seeked'. Media events do not bubble; capturing listeners see them.
function record_timings() {
  const t = { dblclick: null, seek: null, toPlaying: [], toSeeked: [] };
  window.__timings = t;
  document.addEventListener('dblclick', () => { t.dblclick = performance.now(); }, true);
  document.addEventListener('playing', () => {
    if (t.dblclick != null) t.toPlaying.push(performance.now() - t.dblclick);
    t.dblclick = null;
  }, true);
  document.addEventListener('seeked', () => {
    if (t.seek != null) t.toSeeked.push(performance.now() - t.seek);
    t.seek = null;
  }, true);
}

// Moves a progress input the way the browser does when it is dragged: its value, then 'input'.
function seek_with(input, seconds) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  window.__timings.seek = performance.now();
  set.call(input, String(seconds));
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

const audio_state = (page) =>
  page.evaluate(() => {
    const a = document.querySelector('[data-testid="player-bar"] audio');
    return { paused: a.paused, time: a.currentTime, src: a.getAttribute('src') ?? '' };
  });

// What `fn` answers once it is a non-empty list (the response records arrive asynchronously), or its
// last answer when that does not come.
const until = async (fn) => (await poll(() => (fn().length > 0 ? fn() : null))) ?? fn();

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length === 0 ? 'none' : `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, min ${s[0].toFixed(1)}, max ${s.at(-1).toFixed(1)} (${s.length})`;
};

async function main() {
  const folders = await run_folders(tmpdir(), 'audiary-player-e2e-');
  const { xdg, library } = folders;
  await make_library(library);
  await writeFile(join(xdg, 'Audiary', 'settings.json'), JSON.stringify({ libraryRoot: library }, null, 2));
  await mkdir(artifacts, { recursive: true });
  const ids = Object.fromEntries(
    [['first', 'first.wav'], ['rain', 'album/rain.wav'], ['third', 'album/third.wav'], ['clip', 'clip.mp3']].map(([k, p]) => [k, md5(p)]),
  );

  const service = await start_lyric_service();
  await run_page(folders, { hostArgs: [`--lyric-service=${service.url}`], timeout: 60_000, cleanup: () => service.close() }, async (page, host) => {
    await page.addInitScript(record_timings);
    const consoleErrors = [];
    page.on('console', (m) => {
      if (m.type() === 'error') consoleErrors.push(m.text());
    });
    const mediaReplies = [];
    page.on('response', async (r) => {
      if (!r.url().includes('/music?path=')) return;
      const headers = await r.request().allHeaders();
      mediaReplies.push({ url: decodeURIComponent(r.url()), status: r.status(), range: headers.range ?? null, contentRange: r.headers()['content-range'] ?? null });
    });

    // The page's timings, gathered before a reload starts them afresh.
    const timings = { toPlaying: [], toSeeked: [] };
    const harvest = async () => {
      const t = await page.evaluate(() => ({ p: window.__timings.toPlaying.splice(0), s: window.__timings.toSeeked.splice(0) }));
      timings.toPlaying.push(...t.p);
      timings.toSeeked.push(...t.s);
    };

    const bar = page.getByTestId('player-bar');
    const fullScreen = page.getByRole('dialog', { name: '全屏播放器' });
    const row = (name) => page.locator('[data-track-id]').filter({ hasText: name }).first();
    const played = async (name) => {
      await row(name).dblclick();
      await page.waitForFunction((n) => {
        const a = document.querySelector('[data-testid="player-bar"] audio');
        return a && !a.paused && a.currentTime > 0 && decodeURIComponent(a.src).includes(n);
      }, name);
    };
    const activeLine = () => fullScreen.locator('[aria-current="true"]').textContent();
    const open_full_screen = async () => {
      await bar.getByRole('button').first().click();
      await fullScreen.waitFor();
    };
    const close_full_screen = async () => {
      await page.keyboard.press('Escape');
      await fullScreen.waitFor({ state: 'detached' });
    };

    await step('a scan lists the four files', async () => {
      await page.goto(host.url);
      await page.getByRole('button', { name: '扫描文件夹' }).click();
      const result = page.getByTestId('scan-result');
      await result.waitFor({ timeout: 120_000 });
      check((await result.textContent()).includes('Added 4 tracks'), await result.textContent());
      await page.getByRole('button', { name: '确定' }).click();
      await result.waitFor({ state: 'detached' });
      await row('clip').waitFor();
      check((await page.locator('[data-track-id]').count()) === 4, 'four rows');
    });

    await step('a double click plays the MP3 and a WAV from the media server by byte ranges', async () => {
      await played('clip.mp3');
      const start = (await audio_state(page)).time;
      await page.waitForFunction((t) => document.querySelector('[data-testid="player-bar"] audio').currentTime > t + 0.5, start);
      await bar.getByRole('button', { name: '暂停' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="player-bar"] audio').paused);
      await played('first.wav');
      const t0 = (await audio_state(page)).time;
      await page.waitForFunction((t) => document.querySelector('[data-testid="player-bar"] audio').currentTime > t + 1, t0);
      for (const file of ['clip.mp3', 'first.wav']) {
        const ranged = await until(() => mediaReplies.filter((r) => r.url.endsWith(file) && r.range && r.status === 206 && r.contentRange));
        check(ranged.length > 0, `${file}: ranged replies in ${JSON.stringify(mediaReplies)}`);
      }
    });

    await step('the progress input seeks and the GBK lyrics follow the position', async () => {
      const input = bar.locator('input[title="播放进度"]');
      for (const to of [20, 6.5, 1]) {
        await input.evaluate(seek_with, to);
        await page.waitForFunction((t) => {
          const a = document.querySelector('[data-testid="player-bar"] audio');
          return !a.seeking && a.currentTime >= t && a.currentTime < t + 3;
        }, to);
      }
      check(!(await audio_state(page)).paused, 'still playing after the seeks');
      // Paused, so that the lines are checked at a known position.
      await bar.getByRole('button', { name: '暂停' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="player-bar"] audio').paused);
      await input.evaluate(seek_with, 1);
      await page.waitForFunction(() => !document.querySelector('[data-testid="player-bar"] audio').seeking);
      await open_full_screen();
      await page.waitForFunction(() => document.querySelectorAll('[role="dialog"] [aria-current="true"]').length === 1);
      const shown = await fullScreen.locator('.max-w-\\[42rem\\] span').allTextContents();
      check(JSON.stringify(shown) === JSON.stringify(GBK_LINES), `lines: ${JSON.stringify(shown)}`);
      check((await activeLine()).startsWith(GBK_LINES[0]), `active at 1 s: ${await activeLine()}`);
      // The full-screen player's own progress input, then "从这里播放" on the second line.
      await fullScreen.locator('input[title^="播放进度"]').evaluate(seek_with, 9.5);
      await page.waitForFunction((text) => document.querySelector('[role="dialog"] [aria-current="true"]')?.textContent === text, GBK_LINES[3]);
      const second = fullScreen.locator('.max-w-\\[42rem\\]').nth(1);
      await second.hover();
      await second.getByRole('button', { name: '从这里播放' }).click();
      // The position as the line becomes current: read later, a slow machine would have played on.
      const time = await (
        await page.waitForFunction((text) => {
          const current = document.querySelector('[role="dialog"] [aria-current="true"]')?.textContent === text;
          return current && document.querySelector('[data-testid="player-bar"] audio').currentTime;
        }, GBK_LINES[1])
      ).jsonValue();
      check(time >= 3 && time < 6, `position after 从这里播放: ${time}`);
      await page.mouse.move(5, 400);
      await page.screenshot({ path: join(artifacts, 'player-lyrics-gbk.png') });
      await close_full_screen();
    });

    await step('a track without lyrics shows 暂无歌词 and no console error', async () => {
      const before = consoleErrors.length;
      await played('rain.wav');
      await open_full_screen();
      await fullScreen.getByText('暂无歌词', { exact: true }).waitFor();
      await fullScreen.getByRole('button', { name: '搜索网络歌词' }).waitFor();
      const lrc = await until(() => mediaReplies.filter((r) => r.url.endsWith('rain.lrc')));
      check(lrc.length === 1 && lrc[0].status === 404, `rain.lrc replies: ${JSON.stringify(lrc)}`);
      // Chromium itself logs a failed load for the 404; a script error or a refused cross-origin
      // read would be another line.
      const others = consoleErrors.slice(before).filter((t) => !/status of 404/.test(t));
      check(others.length === 0, `console errors: ${others.join('\n')}`);
    });

    await step('search, two picks, a preview and 采纳 write the raw text beside the track', async () => {
      await fullScreen.getByRole('button', { name: '搜索网络歌词' }).click();
      const dialog = page.getByRole('dialog', { name: '搜索网络歌词' });
      await dialog.waitFor();
      const nameField = dialog.getByPlaceholder('歌曲名称...');
      check((await nameField.inputValue()) === 'rain', `name query: ${await nameField.inputValue()}`);
      await nameField.press('Enter');
      await dialog.getByText('找到 3 个结果，已选 0/5 个').waitFor();
      const names = await dialog.locator('li input[type="checkbox"]').evaluateAll((boxes) => boxes.map((b) => b.getAttribute('aria-label')));
      check(JSON.stringify(names) === JSON.stringify(['rain', 'rain song', 'rain (Live)']), `ranked: ${names}`);
      const asked = service.requests.filter((r) => r.path === '/api/search');
      check(asked.length === 1, `requests: ${JSON.stringify(service.requests.map((r) => r.path))}`);
      check(JSON.stringify(asked[0].query) === JSON.stringify({ q: 'rain' }), `query: ${JSON.stringify(asked[0].query)}`);
      check(asked[0].headers['user-agent'].startsWith('Mozilla/5.0 (Windows NT 10.0; Win64; x64)'), asked[0].headers['user-agent']);
      const boxes = dialog.locator('li input[type="checkbox"]');
      await boxes.nth(2).check();
      await boxes.nth(0).check();
      await page.screenshot({ path: join(artifacts, 'player-lyric-search.png') });
      await dialog.getByRole('button', { name: '预览选中歌词 (2)' }).click();
      await dialog.waitFor({ state: 'detached' });
      const options = fullScreen.getByRole('radiogroup', { name: '歌词选项' });
      check((await options.getByRole('radio').allTextContents()).join() === '结果 1,结果 2同步', await options.getByRole('radio').allTextContents());
      check(await fullScreen.getByRole('button', { name: '单曲循环' }).isVisible(), 'the track repeats during the preview');
      await options.getByRole('radio', { name: /结果 2/ }).click();
      await fullScreen.getByText('Singer A - rain (lrclib.net)').waitFor();
      await fullScreen.getByText(RAIN_LINES[1], { exact: true }).waitFor();
      await page.screenshot({ path: join(artifacts, 'player-lyric-preview.png') });
      await fullScreen.getByRole('button', { name: '采纳' }).click();
      await page.getByRole('status').getByText('歌词已保存到曲库').waitFor();
      const written = await readFile(join(library, 'album', 'rain.lrc'), 'utf8');
      check(written === RAIN_SYNCED, `rain.lrc: ${JSON.stringify(written)}`);
      check(!existsSync(join(library, 'album', 'first.lrc')), 'nothing written beside another track');
      await fullScreen.getByRole('button', { name: '列表循环' }).waitFor();
      check(!(await options.isVisible()), 'the preview has ended');
      await fullScreen.locator('[aria-current="true"]').waitFor();
      check(RAIN_LINES.includes(await activeLine()), `adopted lines active: ${await activeLine()}`);
      await close_full_screen();
    });

    await step('previous and next walk the history; the queue tab plays and removes', async () => {
      await played('third.wav');
      // History clip, first, rain, third: previous goes back to rain, next forward to third, uncounted.
      await bar.getByRole('button', { name: '上一首' }).click();
      await page.waitForFunction(() => decodeURIComponent(document.querySelector('[data-testid="player-bar"] audio').src).endsWith('rain.wav'));
      // Back on rain, the lyric file saved above is read from disk and decoded as the page does.
      await open_full_screen();
      await page.waitForFunction(() => document.querySelectorAll('[role="dialog"] [aria-current="true"]').length === 1);
      const reread = await fullScreen.locator('.max-w-\\[42rem\\] span').allTextContents();
      check(JSON.stringify(reread) === JSON.stringify(RAIN_LINES), `rain.lrc read back: ${JSON.stringify(reread)}`);
      await close_full_screen();
      await bar.getByRole('button', { name: '下一首' }).click();
      await page.waitForFunction(() => decodeURIComponent(document.querySelector('[data-testid="player-bar"] audio').src).endsWith('third.wav'));
      await bar.getByRole('button', { name: '播放队列' }).click();
      await fullScreen.waitFor();
      check((await fullScreen.getByRole('tab', { name: '播放列表' }).getAttribute('aria-selected')) === 'true', 'the queue tab is shown');
      const queue = fullScreen.getByRole('list', { name: '播放列表' });
      await fullScreen.getByText('共 4 首').waitFor();
      const order = await queue.locator('li').evaluateAll((items) => items.map((li) => li.dataset.trackId));
      check(order.join() === [ids.clip, ids.first, ids.rain, ids.third].join(), `queue order: ${order}`);
      check((await queue.locator('li[aria-current="true"]').getAttribute('data-track-id')) === ids.third, 'third is current');
      await queue.locator(`li[data-track-id="${ids.first}"] button`).first().click();
      await page.waitForFunction(() => decodeURIComponent(document.querySelector('[data-testid="player-bar"] audio').src).endsWith('first.wav'));
      const clipRow = queue.locator(`li[data-track-id="${ids.clip}"]`);
      await clipRow.hover();
      await clipRow.getByRole('button', { name: '从列表中移除' }).click();
      await fullScreen.getByText('共 3 首').waitFor();
      check((await audio_state(page)).src.endsWith(encodeURIComponent('first.wav')), 'removing another track leaves the current one');
      await page.mouse.move(5, 400);
      await page.screenshot({ path: join(artifacts, 'player-queue.png') });
      await close_full_screen();
    });

    await step('a reload keeps the play counts', async () => {
      await harvest();
      const counts = await page.evaluate(() => JSON.parse(localStorage.getItem('playCountMap')));
      const expected = { [ids.clip]: 1, [ids.first]: 2, [ids.rain]: 1, [ids.third]: 1 };
      for (const [id, n] of Object.entries(expected)) check(counts[id] === n, `count of ${id}: ${counts[id]} in ${JSON.stringify(counts)}`);
      await page.reload();
      await row('first').waitFor();
      await played('first.wav');
      await open_full_screen();
      await fullScreen.getByRole('tab', { name: '详细信息' }).click();
      await fullScreen.getByText('3 次', { exact: true }).waitFor();
      await close_full_screen();
    });

    await step('the GBK decoder of the browser follows the encoding standard', async () => {
      const decoded = await page.evaluate(() =>
        [[0xff], [0xa3, 0xa0], [0x81, 0x30, 0x81, 0x30]].map((b) =>
          [...new TextDecoder('gbk').decode(new Uint8Array(b))].map((c) => c.codePointAt(0).toString(16)).join(' '),
        ),
      );
      check(decoded.join() === 'fffd,3000,80', `decoded: ${decoded}`);
    });

    await step('the double clicks and the seeks were timed', async () => {
      await harvest();
      check(timings.toPlaying.length >= 5 && timings.toSeeked.length >= 4, JSON.stringify(timings));
      console.log(`     double click to 'playing': ${stats(timings.toPlaying)}`);
      console.log(`     seek to 'seeked': ${stats(timings.toSeeked)}`);
    });

    // Last, so that the failed double clicks time nothing above.
    await step('a file removed after the scan says so and counts no play; other failures name the file', async () => {
      const counts = () => page.evaluate(() => [localStorage.getItem('playCountMap'), localStorage.getItem('lastPlayedMap')]);
      const toastText = async (prefix) =>
        (await wait_for(`a toast starting ${prefix}`, async () => {
          const t = (await page.getByRole('status').allTextContents()).join('');
          return t.startsWith(prefix) ? t : null;
        }));
      const gone = `${library}/album/third.wav`;
      await rm(gone);
      const before = await counts();
      await row('third.wav').dblclick();
      const missing = await toastText('播放失败');
      check(missing === `播放失败: 文件不存在 (${gone})，扫描文件夹可更新列表`, `toast: ${missing}`);
      const after = await counts();
      check(JSON.stringify(after) === JSON.stringify(before), `counts before ${before}, after ${after}`);
      check((await bar.getByText('third', { exact: true }).count()) === 1, 'the missing track stays current');
      // The queue goes on from it as from any track that fails.
      await bar.getByRole('button', { name: '下一首' }).click();
      await page.waitForFunction(() => {
        const a = document.querySelector('[data-testid="player-bar"] audio');
        return !a.paused && a.currentTime > 0 && decodeURIComponent(a.src).endsWith('first.wav');
      });
      await page.getByRole('status').waitFor({ state: 'detached', timeout: 60_000 });

      // A file that is there but holds no audio: the element's own error, with the path and no address.
      const broken = `${library}/album/rain.wav`;
      await writeFile(broken, Buffer.alloc(4096, 0x5a));
      const rainBefore = JSON.parse((await counts())[0])[ids.rain];
      await row('rain.wav').dblclick();
      const failed = await toastText('播放失败');
      check(/^播放失败: (decode|src not supported) \(/.test(failed) && failed.endsWith(`(${broken})`), `toast: ${failed}`);
      const rainAfter = JSON.parse((await counts())[0])[ids.rain];
      check(rainAfter === rainBefore + 1, `a file that is there counts its play: ${rainBefore} then ${rainAfter}`);
      for (const t of [missing, failed]) check(!/https?:|music\?path=/.test(t), `an address on screen: ${t}`);
    });
  });
}

summary(main());
