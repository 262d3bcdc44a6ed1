// @vitest-environment jsdom
// Lyrics in the full-screen player: local .lrc files through the media server, the scroll rules and
// "从这里播放", the web search dialog, the preview and adopting a lyric.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { deferred } from './support/fake_host.js';
import { BASE, PlayerHarness, TRACKS, use_player_env } from './support/player_harness.jsx';
import { AUTO_SCROLL_MS, USER_SCROLL_PAUSE_MS } from '../src/lyrics/LyricsTab.jsx';

let files;

const gbk = (...parts) => new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...new TextEncoder().encode(p)] : p)));
// [00:01]你好 [00:05]世界 [00:09]再见, in GBK without a mark.
const GBK_LRC = gbk('[00:01.00]', [0xc4, 0xe3, 0xba, 0xc3], '\r\n[00:05.00]', [0xca, 0xc0, 0xbd, 0xe7], '\r\n[00:09.00]', [0xd4, 0xd9, 0xbc, 0xfb], '\r\n');

// The media server's answers for lyric files, by path: bytes, a status, or a promise of either.
function serve(url) {
  const path = new URL(url).searchParams.get('path');
  const f = files[path];
  const answer = (v) => (typeof v === 'number' ? new Response(null, { status: v }) : new Response(v, { status: 200 }));
  if (f === undefined) return Promise.resolve(answer(404));
  if (f instanceof Error) return Promise.reject(f);
  return Promise.resolve(f).then(answer);
}

const env = use_player_env({ handlers: { write_text_file: () => null }, fetch: serve });
beforeEach(() => {
  files = {};
});

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const full = () => within(screen.getByRole('dialog', { name: '全屏播放器' }));
const dialog = () => screen.queryByRole('dialog', { name: '搜索网络歌词' });
const toast = () => screen.queryByRole('status')?.textContent ?? '';
const active_line = () => document.querySelector('[aria-current="true"]')?.textContent;
const scrolls = () => HTMLElement.prototype.scrollTo.mock.calls.length;

async function open(id, props = {}) {
  const view = render(<PlayerHarness expose={env.expose} {...props} />);
  if (id) act(() => env.expose.player.play_track(id));
  await flush();
  act(() => env.expose.player.open_full_screen('lyric'));
  await flush();
  return view;
}

describe('local lyrics', () => {
  it('reads a GBK file beside the track and follows the position', async () => {
    files['/lib/x/alpha.lrc'] = GBK_LRC;
    await open('a');
    expect(fetch).toHaveBeenCalledWith(`${BASE}music?path=${encodeURIComponent('/lib/x/alpha.lrc')}`);
    expect(active_line()).toBe('你好');
    act(() => env.media.at(5.2));
    expect(active_line()).toBe('世界');
    act(() => env.media.at(100));
    expect(active_line()).toBe('再见');
    expect(full().getByRole('button', { name: '搜索网络歌词' })).toBeTruthy();
  });

  it.each([
    ['a missing file', 404, 'missing', false],
    ['a file without time tags', new TextEncoder().encode('[ti:x]\nplain'), 'missing', false],
    ['a server error', 500, 'error', 'HTTP 500'],
    ['a failed request', new TypeError('Failed to fetch'), 'error', true],
  ])('%s reads as no lyrics', async (_, answer, status, logged) => {
    files['/lib/x/alpha.lrc'] = answer;
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await open('a');
    expect(env.expose.lyrics.lyricsStatus).toBe(status);
    expect(full().getByText('暂无歌词')).toBeTruthy();
    expect(full().getByRole('button', { name: '搜索网络歌词' })).toBeTruthy();
    if (logged === false) expect(error).not.toHaveBeenCalled();
    else if (logged === true) expect(error).toHaveBeenCalled();
    else expect(error).toHaveBeenCalledWith(logged);
  });

  it('shows the loading text without the search button, and drops the answer for a track no longer playing', async () => {
    const slow = deferred();
    files['/lib/x/alpha.lrc'] = slow.promise;
    files['/lib/beta.lrc'] = gbk('[00:00.50]beta line');
    await open('a');
    expect(full().getByText('正在加载歌词...')).toBeTruthy();
    expect(full().queryByRole('button', { name: '搜索网络歌词' })).toBeNull();
    act(() => env.expose.player.play_track('b'));
    await flush();
    slow.resolve(gbk('[00:00.10]alpha line'));
    await flush();
    expect(full().getByText('beta line')).toBeTruthy();
    expect(full().queryByText('alpha line')).toBeNull();
  });

  it('needs the media server: without its address nothing is fetched', async () => {
    await open('a', { mediaBaseUrl: '' });
    expect(fetch).not.toHaveBeenCalled();
    expect(full().getByText('暂无歌词')).toBeTruthy();
  });
});

describe('scrolling and playing from a line', () => {
  const list = () => full().getByText('你好').closest('.overflow-y-auto');

  it('centres the active line unless the user scrolled in the last 3 s; its own scrolls are not the user\'s', async () => {
    files['/lib/x/alpha.lrc'] = GBK_LRC;
    await open('a');
    const opened = scrolls();
    expect(opened).toBeGreaterThan(0);
    expect(HTMLElement.prototype.scrollTo.mock.calls.at(-1)[0].behavior).toBe('smooth');

    // Within 800 ms of the automatic scroll: still automatic.
    fireEvent.scroll(list());
    act(() => env.media.at(5));
    expect(scrolls()).toBe(opened + 1);

    await advance(AUTO_SCROLL_MS);
    fireEvent.scroll(list());
    act(() => env.media.at(9));
    expect(scrolls()).toBe(opened + 1);
    await advance(USER_SCROLL_PAUSE_MS - 1);
    expect(scrolls()).toBe(opened + 1);
    await advance(1);
    expect(scrolls()).toBe(opened + 2);
  });

  it('"从这里播放" seeks, resumes, ends the user pause and hides its button until the pointer leaves', async () => {
    files['/lib/x/alpha.lrc'] = GBK_LRC;
    await open('a');
    fireEvent.click(screen.getByTestId('player-bar').querySelector('[aria-label="暂停"]'));
    await advance(AUTO_SCROLL_MS);
    fireEvent.scroll(list());
    const row = full().getByText('世界').parentElement;
    const button = within(row).getByRole('button', { name: '从这里播放' });
    button.focus();
    HTMLMediaElement.prototype.play.mockClear();
    const before = scrolls();
    fireEvent.click(button);
    expect(env.media.element().currentTime).toBe(5);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);
    expect(scrolls()).toBeGreaterThan(before);
    expect(document.activeElement).toBe(document.body);
    expect(within(row).queryByRole('button', { name: '从这里播放' })).toBeNull();
    fireEvent.mouseLeave(row);
    expect(within(row).getByRole('button', { name: '从这里播放' })).toBeTruthy();
  });
});

const result = (id, fields = {}) => ({
  id,
  name: 'Alpha',
  trackName: 'Alpha',
  artistName: 'Ann',
  albumName: 'One',
  duration: 200,
  instrumental: false,
  plainLyrics: null,
  syncedLyrics: `[00:01]line ${id}`,
  ...fields,
});

async function search_for(answer) {
  env.host.handlers.search_lyrics = typeof answer === 'function' ? answer : () => answer;
  fireEvent.click(full().getByRole('button', { name: '搜索网络歌词' }));
  fireEvent.keyDown(within(dialog()).getByPlaceholderText('歌曲名称...'), { key: 'Enter' });
  await flush();
}

const pick = (name) => fireEvent.click(within(dialog()).getByRole('checkbox', { name }));

describe('web lyric search', () => {
  it('fills its fields for the track, searches on Enter and ranks the answer', async () => {
    await open('a');
    const pending = deferred();
    env.host.handlers.search_lyrics = () => pending.promise;
    fireEvent.click(full().getByRole('button', { name: '搜索网络歌词' }));
    const d = within(dialog());
    const nameField = d.getByPlaceholderText('歌曲名称...');
    expect([nameField.value, d.getByPlaceholderText('艺术家（可选）...').value]).toEqual(['Alpha', 'Ann']);
    fireEvent.change(nameField, { target: { value: '   ' } });
    expect(d.getByRole('button', { name: /^搜索$/ }).disabled).toBe(true);
    fireEvent.change(nameField, { target: { value: ' Alpha ' } });
    fireEvent.keyDown(nameField, { key: 'Enter' });
    expect(d.getByRole('button', { name: '搜索中...' }).disabled).toBe(true);
    expect(env.host.commands('search_lyrics')[0].args).toEqual({ trackName: 'Alpha', artistName: 'Ann', duration: 200 });

    pending.resolve([
      result(1, { name: 'Alpha (Live)', syncedLyrics: null, plainLyrics: 'p' }),
      result(2, { name: 'Alpha', instrumental: true }),
      result(3, { name: 'Alpha', duration: 230 }),
    ]);
    await flush();
    expect(d.getByText('搜索结果（最多选择5个）')).toBeTruthy();
    // 230 s is outside the window around 200 s.
    expect(d.getAllByRole('checkbox').map((c) => c.getAttribute('aria-label'))).toEqual(['Alpha', 'Alpha (Live)']);
    expect(d.getByText('纯音乐')).toBeTruthy();
    expect(d.getByText('纯文本')).toBeTruthy();
    expect(d.getAllByText('Ann · 3:20 · One')).toHaveLength(2);
    expect(d.getByText('歌词来源：lrclib.net（开源歌词库）')).toBeTruthy();
    expect(d.getByText('找到 2 个结果，已选 0/5 个')).toBeTruthy();
    expect(d.getByRole('button', { name: '预览选中歌词 (0)' }).disabled).toBe(true);
  });

  it('refuses a sixth pick', async () => {
    await open('a');
    await search_for([1, 2, 3, 4, 5, 6].map((i) => result(i, { name: `Alpha ${i}` })));
    for (const i of [1, 2, 3, 4, 5]) pick(`Alpha ${i}`);
    const d = within(dialog());
    expect(d.getByRole('checkbox', { name: 'Alpha 6' }).disabled).toBe(true);
    pick('Alpha 6');
    expect(d.getByText('找到 6 个结果，已选 5/5 个')).toBeTruthy();
    expect(d.getByRole('button', { name: '预览选中歌词 (5)' }).disabled).toBe(false);
  });

  it.each([
    ['an empty answer', () => [], '未找到匹配的歌词，请尝试修改搜索关键词'],
    ['a failure', () => Promise.reject('网络请求失败: 网络请求失败: refused'), '歌词搜索失败: 网络请求失败: 网络请求失败: refused'],
  ])('shows %s', async (_, answer, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await open('a');
    await search_for(answer);
    expect(within(dialog()).getByText(text)).toBeTruthy();
  });

  it('drops an answer to a search begun before it was reset for another track', async () => {
    await open('a');
    const late = deferred();
    await search_for(() => late.promise);
    fireEvent.click(within(dialog()).getByRole('button', { name: '取消' }));
    act(() => env.expose.player.play_track('b'));
    await flush();
    fireEvent.click(full().getByRole('button', { name: '搜索网络歌词' }));
    const d = within(dialog());
    expect(d.getByPlaceholderText('歌曲名称...').value).toBe('beta');
    late.resolve([result(1)]);
    await flush();
    expect(d.queryByText('搜索结果（最多选择5个）')).toBeNull();
    expect(d.getByRole('button', { name: /^搜索$/ }).disabled).toBe(false);
  });

  it('keeps its results when reopened for the same track', async () => {
    await open('a');
    await search_for([result(1), result(2, { name: 'Alpha 2' })]);
    pick('Alpha 2');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(dialog()).toBeNull();
    fireEvent.click(full().getByRole('button', { name: '搜索网络歌词' }));
    expect(within(dialog()).getByRole('checkbox', { name: 'Alpha 2' }).checked).toBe(true);
  });
});

describe('preview and adopting', () => {
  const choices = () => full().getAllByRole('radio').map((r) => [r.textContent, r.getAttribute('aria-checked')]);
  const mode = () => screen.getByTestId('player-bar').querySelector('[title$="播放"], [title$="循环"]').title;
  const RESULTS = [
    result(1, { name: 'Alpha 1', artistName: 'One', syncedLyrics: '[00:01]first' }),
    result(2, { name: 'Alpha 2', artistName: 'Two', syncedLyrics: null, plainLyrics: 'plain only' }),
    result(3, { name: 'Alpha 3', artistName: 'Three', syncedLyrics: '[00:02]third\r\n[00:03]' }),
  ];

  async function preview(picks) {
    const view = await open('a');
    await search_for(RESULTS);
    for (const n of picks) pick(`Alpha ${n}`);
    fireEvent.click(within(dialog()).getByRole('button', { name: `预览选中歌词 (${picks.length})` }));
    await flush();
    return view;
  }

  it('offers the local lyrics and the picks in the order picked, repeating the track meanwhile', async () => {
    files['/lib/x/alpha.lrc'] = GBK_LRC;
    await open('a');
    fireEvent.click(screen.getByTestId('player-bar').querySelector('[title="列表循环"]'));
    expect(mode()).toBe('随机播放');
    await search_for(RESULTS);
    // Ranked 1, 3, 2 (synced lyrics first); picked 3, then 1.
    expect(within(dialog()).getAllByRole('checkbox').map((c) => c.getAttribute('aria-label'))).toEqual(['Alpha 1', 'Alpha 3', 'Alpha 2']);
    pick('Alpha 3');
    pick('Alpha 1');
    fireEvent.click(within(dialog()).getByRole('button', { name: '预览选中歌词 (2)' }));
    await flush();
    expect(dialog()).toBeNull();
    expect(mode()).toBe('单曲循环');
    expect(choices()).toEqual([
      ['原歌词同步', 'false'],
      ['结果 1同步', 'true'],
      ['结果 2同步', 'false'],
    ]);
    expect(full().getByText('Three - Alpha 3 (lrclib.net)', { exact: false })).toBeTruthy();
    expect(full().getByText('(Three - Alpha 3)')).toBeTruthy();
    expect(full().getByText('third')).toBeTruthy();
    expect(full().getByText('·')).toBeTruthy();
    expect(full().getByText('搜索结果 1 / 3 个选项', { exact: false })).toBeTruthy();

    // The track's own lyrics cannot be adopted.
    fireEvent.click(full().getByRole('radio', { name: /原歌词/ }));
    expect(full().getByText('本地歌词文件')).toBeTruthy();
    fireEvent.click(full().getByRole('button', { name: '采纳' }));
    await flush();
    expect(env.host.commands('write_text_file')).toEqual([]);

    // "返回": the mode comes back and the dialog reopens as it was.
    fireEvent.click(full().getByRole('button', { name: '返回' }));
    expect(mode()).toBe('随机播放');
    const boxes = within(dialog()).getAllByRole('checkbox');
    expect(boxes.map((b) => b.checked)).toEqual([true, true, false]);
  });

  it('adopts: writes the raw text beside the track, shows its lines and restores the mode', async () => {
    await preview([3]);
    fireEvent.click(full().getByRole('button', { name: '采纳' }));
    await flush();
    expect(env.host.commands('write_text_file').map((c) => c.args)).toEqual([
      { path: '/lib/x/alpha.lrc', content: '[00:02]third\r\n[00:03]' },
    ]);
    expect(toast()).toBe('歌词已保存到曲库');
    expect(full().queryByRole('button', { name: '采纳' })).toBeNull();
    expect(mode()).toBe('列表循环');
    expect(full().getByText('third')).toBeTruthy();
  });

  // The host writes the text's UTF-8 bytes, without a mark; the next play reads them back.
  it.each([
    ['Chinese lines of even and odd lengths', ['故事的小黄花', '从出生那年就飘着', '童年的荡秋千', '随记忆一直晃到现在']],
    ['lines of six and two characters', ['说好的幸福呢', '稻香']],
    ['Chinese beside accented Latin', ['Jóga 你好', 'Müller 晴天', '爱情故事 Love Story']],
  ])('an adopted lyric reads back as it was saved: %s', async (_, texts) => {
    env.host.handlers.write_text_file = ({ path, content }) => {
      files[path] = new TextEncoder().encode(content);
      return null;
    };
    const synced = texts.map((t, i) => `[00:0${i + 1}.00]${t}`).join('\n');
    await open('a');
    await search_for([result(1, { syncedLyrics: synced })]);
    pick('Alpha');
    fireEvent.click(within(dialog()).getByRole('button', { name: '预览选中歌词 (1)' }));
    await flush();
    fireEvent.click(full().getByRole('button', { name: '采纳' }));
    await flush();
    expect(files['/lib/x/alpha.lrc']).toBeDefined();

    act(() => env.expose.player.play_track('b'));
    await flush();
    act(() => env.expose.player.play_track('a'));
    await flush();
    expect(env.expose.lyrics.lyricLines.map((l) => l.text)).toEqual(texts);
    for (const t of texts) expect(full().getByText(t)).toBeTruthy();
  });

  it('adopting plain lyrics saves them, and the tab has no timed lines to show', async () => {
    await preview([2]);
    expect(full().getByText('暂无歌词内容')).toBeTruthy();
    fireEvent.click(full().getByRole('button', { name: '采纳' }));
    await flush();
    expect(env.host.commands('write_text_file')[0].args.content).toBe('plain only');
    expect(full().getByText('暂无歌词')).toBeTruthy();
  });

  it('keeps the preview when saving fails', async () => {
    env.host.handlers.write_text_file = () => Promise.reject('write file failed: No space left on device (os error 28)');
    await preview([1]);
    fireEvent.click(full().getByRole('button', { name: '采纳' }));
    await flush();
    expect(toast()).toBe('保存歌词失败: 保存失败');
    expect(full().getByRole('button', { name: '采纳' })).toBeTruthy();
    expect(mode()).toBe('单曲循环');
    await advance(3000);
    expect(toast()).toBe('');
  });

  it('writes beside the track the lyrics were picked for, not the one playing now', async () => {
    files['/lib/gamma.lrc'] = gbk('[00:00.10]gamma own');
    await preview([1]);
    act(() => env.expose.player.play_track('c'));
    await flush();
    fireEvent.click(full().getByRole('button', { name: '采纳' }));
    await flush();
    expect(env.host.commands('write_text_file')[0].args.path).toBe('/lib/x/alpha.lrc');
    expect(full().getByText('gamma own')).toBeTruthy();
    expect(full().queryByText('first')).toBeNull();
  });

  it('writes nothing when that track has left the list, and stays in the preview', async () => {
    const view = await preview([1]);
    act(() => env.expose.player.play_track('b'));
    view.rerender(<PlayerHarness expose={env.expose} tracks={TRACKS.filter((t) => t.id !== 'a')} />);
    await flush();
    fireEvent.click(full().getByRole('button', { name: '采纳' }));
    await flush();
    expect(env.host.commands('write_text_file')).toEqual([]);
    expect(full().getByRole('button', { name: '采纳' })).toBeTruthy();
  });
});
