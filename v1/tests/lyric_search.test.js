// @vitest-environment jsdom
// Web lyrics: the raw search call and its window, ranking, candidates and saving.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  lyric_candidate_from_result,
  lyric_text_of_result,
  save_lyric_file,
  score_lyric_result,
  search_web_lyrics,
  sort_lyric_results_by_score,
} from '../src/lyrics/lyric_search.js';
import { install_fake_host, remove_fake_host } from './support/fake_host.js';

afterEach(() => {
  remove_fake_host();
  vi.restoreAllMocks();
});

const result = (fields) => ({
  id: 1,
  name: 'hello',
  trackName: 'hello',
  artistName: 'adele',
  albumName: '25',
  duration: 200,
  instrumental: false,
  plainLyrics: null,
  syncedLyrics: null,
  ...fields,
});

describe('search_web_lyrics', () => {
  it('goes through the raw message form and keeps the native order within the window', async () => {
    const answer = [190, 210, 210.5, 203, 189.9].map((duration, i) => result({ id: i, duration }));
    const host = install_fake_host({ search_lyrics: () => answer });
    const found = await search_web_lyrics(' hello ', ' adele ', 200);
    expect(host.ipc).toHaveBeenCalledTimes(1);
    expect(host.invoke).not.toHaveBeenCalled();
    expect(host.commands('search_lyrics')[0].args).toEqual({ trackName: 'hello', artistName: 'adele', duration: 200 });
    expect(found.map((r) => r.duration)).toEqual([190, 210, 203]);
  });

  it('keeps everything when no duration was sent', async () => {
    const host = install_fake_host({ search_lyrics: () => [result({ duration: 1 }), result({ duration: 900 })] });
    await expect(search_web_lyrics('hello', '', 0)).resolves.toHaveLength(2);
    expect(host.commands('search_lyrics')[0].args).toEqual({ trackName: 'hello' });
  });

  it.each([
    ['a command error text', () => Promise.reject('网络请求失败: 服务器返回错误: 503 Service Unavailable'), '歌词搜索失败: 网络请求失败: 服务器返回错误: 503 Service Unavailable'],
    ['an error object', () => Promise.reject(new Error('boom')), '歌词搜索失败: boom'],
  ])('turns %s into one message', async (_, handler, message) => {
    install_fake_host({ search_lyrics: handler });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(search_web_lyrics('hello', null, 200)).rejects.toThrow(message);
    expect(console.error).toHaveBeenCalled();
  });
});

describe('score_lyric_result', () => {
  it.each([
    ['Hello', undefined, 100],
    ['Hello (Live)', undefined, 50],
    ['Hell', undefined, 30],
    ['Goodbye', undefined, 0],
    ['HELLO', 'Adele', 150],
  ])('name %s, artist query %s: %s', (name, artist, score) => {
    expect(score_lyric_result(result({ name }), 'hello', artist)).toBe(score);
  });

  it.each([
    ['Adele', 50],
    ['Adele & Friends', 25],
    ['Ad', 15],
    ['Other', 0],
  ])('artist %s adds %s', (artistName, points) => {
    expect(score_lyric_result(result({ name: 'x', artistName }), 'hello', 'adele')).toBe(points);
  });

  it.each([
    [{ syncedLyrics: '[00:01]a', plainLyrics: 'a' }, 20],
    [{ syncedLyrics: '', plainLyrics: 'a' }, 10],
    [{}, 0],
  ])('lyrics %j add %s', (fields, points) => {
    expect(score_lyric_result(result({ name: 'x', ...fields }), 'hello')).toBe(points);
  });

  it('sorts a copy by score, equal scores in the answer order', () => {
    const list = [
      result({ id: 1, name: 'Hell' }),
      result({ id: 2, name: 'Hello (Live)' }),
      result({ id: 3, name: 'Hello' }),
      result({ id: 4, name: 'hello (remix)' }),
      result({ id: 5, name: 'Hello (Live)' }),
    ];
    const sorted = sort_lyric_results_by_score(list, 'Hello', null);
    expect(sorted.map((r) => r.id)).toEqual([3, 2, 4, 5, 1]);
    expect(list.map((r) => r.id)).toEqual([1, 2, 3, 4, 5]);
  });
});

describe('candidates', () => {
  it('prefer synced lyrics, keep empty lines, and name their source', () => {
    const r = result({ id: 42, name: 'Hello', syncedLyrics: '[offset:-500]\n[00:00.20]a\n[00:03.00]', plainLyrics: 'p' });
    const c = lyric_candidate_from_result(r);
    expect(c).toMatchObject({
      id: 'lrclib-42',
      rawText: r.syncedLyrics,
      source: 'adele - Hello (lrclib.net)',
      trackName: 'Hello',
      artistName: 'adele',
      albumName: '25',
      duration: 200,
      hasSynced: true,
    });
    expect(c.lines).toEqual([
      { time: 0, text: 'a' },
      { time: 2.5, text: '' },
    ]);
  });

  it.each([
    [{ syncedLyrics: '', plainLyrics: 'plain' }, 'plain'],
    [{ syncedLyrics: null, plainLyrics: null }, ''],
  ])('text of %j is %j', (fields, text) => {
    expect(lyric_text_of_result(result(fields))).toBe(text);
    expect(lyric_candidate_from_result(result(fields)).hasSynced).toBe(false);
  });
});

describe('save_lyric_file', () => {
  it('writes the raw text beside the audio file', async () => {
    const host = install_fake_host({ write_text_file: () => null });
    await save_lyric_file('/m/a.b/song.flac', '[00:01]x\r\n');
    expect(host.commands('write_text_file')[0].args).toEqual({ path: '/m/a.b/song.lrc', content: '[00:01]x\r\n' });
  });
});
