// The row's texts: file names without extension, marked keyword pieces, sizes and play times.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { format_file_size, format_last_played, highlight_pieces, strip_extension } from '../src/library/track_text.js';

describe('strip_extension', () => {
  it.each([
    ['song.mp3', 'song'],
    ['a.b.flac', 'a.b'],
    ['.hidden', '.hidden'],
    ['noext', 'noext'],
    ['trailing.', 'trailing'],
    [undefined, ''],
  ])('%j gives %j', (name, shown) => expect(strip_extension(name)).toBe(shown));
});

const marked = (text, keyword) =>
  highlight_pieces(text, keyword)
    .map((p) => (p.mark ? `[${p.text}]` : p.text))
    .join('');

describe('highlight pieces', () => {
  it.each([
    ['Lovers in GLOVE', ' love ', '[Love]rs in G[LOVE]'],
    ['aaaa', 'aa', '[aa][aa]'],
    ['aaa', 'aa', '[aa]a'],
    ['plain', '   ', 'plain'],
    ['plain', '', 'plain'],
    ['', 'x', ''],
    ['no match', 'zz', 'no match'],
    // Lower-casing "İ" gives two code units: the mark still covers the letters that matched.
    ['İstanbul love', 'love', 'İstanbul [love]'],
    ['İstanbul love', 'i̇stan', '[İstan]bul love'],
    ['x 🎵 love 🎵', 'love', 'x 🎵 [love] 🎵'],
    ['爱你爱', '爱', '[爱]你[爱]'],
  ])('%j with %j', (text, keyword, expected) => expect(marked(text, keyword)).toBe(expected));

  it('keeps the text whole across its pieces', () => {
    for (const [text, keyword] of [['İİ love İ', 'i'], ['ǅemal', 'ǆ'], ['ẞtraße', 'ß']]) {
      expect(highlight_pieces(text, keyword).map((p) => p.text).join('')).toBe(text);
    }
  });
});

describe('format_file_size', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [1024 ** 2 * 5.25, '5.3 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
    [2048 * 1024 ** 3, '2048.0 GB'],
  ])('%d bytes', (bytes, text) => expect(format_file_size(bytes)).toBe(text));
});

describe('format_last_played', () => {
  const saved = process.env.TZ;
  const NOW = Date.UTC(2024, 5, 15, 12, 0, 0);
  const MIN = 60_000;
  const HOUR = 60 * MIN;
  const DAY = 24 * HOUR;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => {
    vi.useRealTimers();
    process.env.TZ = saved;
  });

  it.each([
    [0, '刚刚'],
    [MIN + 59_999, '刚刚'],
    [2 * MIN, '2分钟前'],
    [59 * MIN + 59_999, '59分钟前'],
    [HOUR, '1小时前'],
    [DAY - 1, '23小时前'],
    [DAY, '昨天'],
    [2 * DAY - 1, '昨天'],
    [2 * DAY, '2天前'],
    [7 * DAY - 1, '6天前'],
    [7 * DAY, '1周前'],
    [30 * DAY - 1, '4周前'],
  ])('%d ms ago', (ago, text) => expect(format_last_played(NOW - ago)).toBe(text));

  it('gives the local month and day from 30 days on, and nothing without a time', () => {
    process.env.TZ = 'Asia/Shanghai';
    // 2024-05-10 20:00 UTC is already May 11 in Shanghai.
    expect(format_last_played(Date.UTC(2024, 4, 10, 20, 0, 0))).toBe('5/11');
    expect(format_last_played(NOW - 30 * DAY)).toBe('5/16');
    process.env.TZ = 'America/Los_Angeles';
    expect(format_last_played(Date.UTC(2024, 4, 10, 20, 0, 0))).toBe('5/10');
    expect(format_last_played(undefined)).toBe('');
    expect(format_last_played(null)).toBe('');
  });
});
