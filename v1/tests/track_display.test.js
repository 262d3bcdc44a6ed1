// Names, times, the backdrop gradient and the audio source of a track.
import { describe, expect, it } from 'vitest';
import {
  file_format_label,
  format_play_position,
  format_play_time,
  format_relative_time,
  media_url_for_track,
  track_display_subtitle,
  track_display_title,
  track_gradient,
} from '../src/player/track_display.js';

describe('track names', () => {
  it.each([
    [{ title: '  Song  ', name: 'x.mp3' }, 'Song'],
    [{ title: '   ', name: 'a.b.mp3' }, 'a.b'],
    [{ name: '.hidden' }, '.hidden'],
    [{ name: 'noext' }, 'noext'],
  ])('title of %j is %s', (track, title) => {
    expect(track_display_title(track)).toBe(title);
  });

  it.each([
    [{ artist: 'A', album: 'B', relPath: 'x/y.mp3' }, 'A · B'],
    [{ artist: 'A', relPath: 'x/y.mp3' }, 'A · 未知专辑'],
    [{ album: 'B', relPath: 'x/y.mp3' }, '未知艺术家 · B'],
    [{ relPath: 'x/y.mp3' }, 'x/y.mp3'],
  ])('subtitle of %j is %s', (track, subtitle) => {
    expect(track_display_subtitle(track)).toBe(subtitle);
  });

  it.each([
    ['a.flac', 'FLAC'],
    ['a.b.Mp3', 'MP3'],
    ['noext', '-'],
    ['trailing.', '-'],
  ])('format of %s is %s', (name, label) => {
    expect(file_format_label(name)).toBe(label);
  });
});

describe('times', () => {
  it.each([
    [187.9, '3:07'],
    [59.99, '0:59'],
    [60, '1:00'],
    [3600, '60:00'],
    [0, '0:00'],
    [-1, '0:00'],
    [NaN, '0:00'],
    [Infinity, '0:00'],
    [undefined, '0:00'],
  ])('position %s reads %s', (s, text) => {
    expect(format_play_position(s)).toBe(text);
  });

  const NOW = Date.UTC(2024, 5, 1, 12, 0, 0);
  const ago = (s) => NOW - s * 1000;
  const DAY = 86400;
  it.each([
    [59, '刚刚'],
    [60, '1分钟前'],
    [3599, '59分钟前'],
    [3600, '1小时前'],
    [DAY - 1, '23小时前'],
    [DAY, '昨天'],
    [2 * DAY - 1, '昨天'],
    [2 * DAY, '2天前'],
    [7 * DAY, '1周前'],
    [27 * DAY, '3周前'],
    [28 * DAY, '1个月前'],
    [30 * DAY, '1个月前'],
    [359 * DAY, '11个月前'],
    [360 * DAY, '1年前'],
    [730 * DAY, '2年前'],
  ])('%s s ago reads %s', (s, text) => {
    expect(format_relative_time(ago(s), NOW)).toBe(text);
  });

  it('play times in the zh-CN form, never played without one', () => {
    expect(format_play_time(0)).toBe('从未播放');
    expect(format_play_time(undefined)).toBe('从未播放');
    expect(format_play_time(Date.UTC(2024, 0, 5, 12))).toMatch(/^2024\/01\/0[45] \d{2}:\d{2}$/);
  });
});

describe('track_gradient', () => {
  it('draws two hues from the file name length', () => {
    expect(track_gradient({ name: 'abc.mp3' })).toBe(
      'linear-gradient(135deg, hsl(210, 60%, 20%) 0%, hsl(350, 50%, 10%) 100%)',
    );
    // Counted in UTF-16 units: the emoji is two.
    expect(track_gradient({ name: '🎵.mp3' })).toContain('hsl(180, 60%, 20%)');
    expect(track_gradient(null)).toBe('linear-gradient(135deg, #1a1a2e 0%, #0f0f1a 100%)');
  });
});

describe('media_url_for_track', () => {
  const track = { absPath: "/m/A b&c/你'(1)!~*.mp3" };
  it.each([
    ['http://127.0.0.1:4000/tok', 'http://127.0.0.1:4000/tok/music?path='],
    ['http://127.0.0.1:4000/tok/', 'http://127.0.0.1:4000/tok/music?path='],
    ['', 'music://localhost/?path='],
    [null, 'music://localhost/?path='],
  ])('with base %j', (base, prefix) => {
    expect(media_url_for_track(track, base)).toBe(`${prefix}%2Fm%2FA%20b%26c%2F%E4%BD%A0'(1)!~*.mp3`);
  });
  it('has none without a track', () => {
    expect(media_url_for_track(null, 'http://x/')).toBeNull();
  });
});
