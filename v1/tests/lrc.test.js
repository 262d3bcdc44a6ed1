// The lyric file: its path, its encoding and its time tags.
import { describe, expect, it } from 'vitest';
import {
  active_lyric_index,
  decode_lyric_text,
  lyric_path_for_audio,
  parse_lrc,
  parse_lrc_timestamp,
  timed_lyric_lines,
} from '../src/lyrics/lrc.js';

describe('lyric_path_for_audio', () => {
  it.each([
    ['D:\\music\\a.b\\song.flac', 'D:\\music\\a.b\\song.lrc'],
    ['D:\\music\\a.b\\song', 'D:\\music\\a.b\\song.lrc'],
    ['/m/a.b/song', '/m/a.b/song.lrc'],
    ['/m/x/track.tar.mp3', '/m/x/track.tar.lrc'],
    ['/m/x/ends-with-dot.', '/m/x/ends-with-dot..lrc'],
  ])('%s gives %s', (audio, lyric) => {
    expect(lyric_path_for_audio(audio)).toBe(lyric);
  });
});

describe('parse_lrc_timestamp', () => {
  it.each([
    ['00:12.5', 12.5],
    ['00:12.05', 12.05],
    ['00:12.123', 12.123],
    ['1:75', 135],
    ['999:59.999', 59999.999],
    ['1:02:03', null],
    ['00:12.3456', null],
    ['1234:00', null],
    ['00:123', null],
    [':12', null],
    ['00:12.', null],
    ['ti:x', null],
  ])('%s reads %s', (tag, seconds) => {
    expect(parse_lrc_timestamp(tag)).toBe(seconds);
  });
});

describe('parse_lrc', () => {
  it.each([
    ['several tags give the text several times', '[00:01.00][00:05.00]same', [[1, 'same'], [5, 'same']]],
    ['a blank ends the tags', '[00:01] [00:02]x', [[1, '[00:02]x']]],
    ['a bad tag beside good ones adds nothing', '[00:01][1:02:03][00:03]y', [[1, 'y'], [3, 'y']]],
    ['metadata and untimed lines carry nothing', '[ti:Song]\nplain text\n  [00:01]indented', []],
    ['a tag alone gives an empty text', '[00:03.00]', [[3, '']]],
    ['lines are sorted, equal times in file order', '[00:05]b\n[00:01]a\n[00:05]c', [[1, 'a'], [5, 'b'], [5, 'c']]],
    ['CR LF and CR both end lines', '[00:01]a\r\n[00:02]b\r[00:03]c', [[1, 'a'], [2, 'b'], [3, 'c']]],
    ['the text is trimmed', '[00:01]   hello  \t', [[1, 'hello']]],
  ])('%s', (_, text, expected) => {
    expect(parse_lrc(text).lines.map((l) => [l.time, l.text])).toEqual(expected);
  });

  it.each([
    ['[offset:+500]', 0.5],
    ['[Offset:-2000]  ', -2],
    ['[OFFSET:250]', 0.25],
    ['[offset: 500]', 0],
    ['[offset:+500]x', 0],
  ])('offset line %s gives %s s', (line, offset) => {
    expect(parse_lrc(`${line}\n[00:01]a`).offset).toBe(offset);
  });

  it('takes the last offset line and leaves times as written', () => {
    const r = parse_lrc('[offset:100]\n[00:01.50]a\n[offset:-2000]');
    expect(r.offset).toBe(-2);
    expect(r.lines).toEqual([{ time: 1.5, text: 'a' }]);
  });

  it('shown lines carry the offset, never before 0, and drop empty texts unless kept', () => {
    const text = '[offset:-2000]\n[00:01.50]a\n[00:03.00]\n[00:04.00]b';
    expect(timed_lyric_lines(text)).toEqual([
      { time: 0, text: 'a' },
      { time: 2, text: 'b' },
    ]);
    expect(timed_lyric_lines(text, { keepEmpty: true }).map((l) => l.text)).toEqual(['a', '', 'b']);
  });
});

describe('decode_lyric_text', () => {
  const utf8 = (s) => new TextEncoder().encode(s);
  const bytes = (...parts) => new Uint8Array(parts.flatMap((p) => (typeof p === 'number' ? [p] : [...p])));
  // 你好 in GBK: its bytes are no valid UTF-8.
  const NIHAO_GBK = [0xc4, 0xe3, 0xba, 0xc3];

  it.each([
    ['UTF-16LE with its mark', bytes(0xff, 0xfe, 0x60, 0x4f, 0x7d, 0x59), '你好'],
    ['UTF-16BE with its mark', bytes(0xfe, 0xff, 0x4f, 0x60, 0x59, 0x7d), '你好'],
    ['UTF-8 with its mark', bytes(0xef, 0xbb, 0xbf, utf8('[00:01]你好')), '[00:01]你好'],
    ['a mark only once: a second one stays text', bytes(0xef, 0xbb, 0xbf, 0xef, 0xbb, 0xbf, 0x61), '\ufeffa'],
    ['UTF-8 without a mark', utf8('[00:01]你好，世界'), '[00:01]你好，世界'],
    ['GBK without a mark', bytes(utf8('[00:01]'), NIHAO_GBK), '[00:01]你好'],
    ['GBK 0x80 is the euro sign', bytes(NIHAO_GBK, 0x80), '你好€'],
    ['GBK with a lone lead byte at the end', bytes(NIHAO_GBK, NIHAO_GBK, 0xc4), '你好你好\ufffd'],
    ['ASCII reads the same either way', utf8('[00:01]hello'), '[00:01]hello'],
    ['broken UTF-8 without Chinese stays UTF-8 on a tie', bytes(0x61, 0xc3), 'a\ufffd'],
    ['nothing', bytes(), ''],
  ])('%s', (_, input, expected) => {
    expect(decode_lyric_text(input)).toBe(expected);
  });

  it('takes an ArrayBuffer', () => {
    expect(decode_lyric_text(utf8('x').buffer)).toBe('x');
  });
});

describe('active_lyric_index', () => {
  const lines = [1, 2, 2, 5].map((time, i) => ({ time, text: String(i) }));
  it.each([
    [0, 0],
    [1, 0],
    [1.99, 0],
    [2, 2],
    [4.9, 2],
    [99, 3],
  ])('at %s s is line %s', (position, index) => {
    expect(active_lyric_index(lines, position)).toBe(index);
  });
  it('is none without lines', () => {
    expect(active_lyric_index([], 3)).toBe(-1);
  });
});
