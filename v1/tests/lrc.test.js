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

// Bytes of a text in GBK, from the engine's own GBK decoder: the code of each character is the first
// two-byte code that decodes to it.
let gbk_codes;
function gbk(text) {
  if (!gbk_codes) {
    gbk_codes = new Map();
    const decoder = new TextDecoder('gbk');
    for (let lead = 0x81; lead <= 0xfe; lead += 1) {
      for (let trail = 0x40; trail <= 0xfe; trail += 1) {
        const c = decoder.decode(Uint8Array.of(lead, trail));
        if (trail !== 0x7f && c !== '\ufffd' && !gbk_codes.has(c)) gbk_codes.set(c, [lead, trail]);
      }
    }
  }
  return new Uint8Array(
    [...text].flatMap((c) => {
      if (c.charCodeAt(0) < 0x80) return [c.charCodeAt(0)];
      if (!gbk_codes.has(c)) throw new Error(`${c} has no GBK code`);
      return gbk_codes.get(c);
    }),
  );
}

describe('decode_lyric_text', () => {
  const utf8 = (s) => new TextEncoder().encode(s);
  const bytes = (...parts) => new Uint8Array(parts.flatMap((p) => (typeof p === 'number' ? [p] : [...p])));
  // 你好 in GBK: its bytes are no valid UTF-8.
  const NIHAO_GBK = [0xc4, 0xe3, 0xba, 0xc3];
  // Real lyric lines of even and odd lengths: read as GBK, UTF-8 Chinese gives about one and a half
  // Chinese characters for each real one, and lines of even length give no broken sequence at all.
  const SUNNY = '[00:14.97]故事的小黄花\r\n[00:18.55]从出生那年就飘着\r\n[00:22.03]童年的荡秋千\r\n[00:25.62]随记忆一直晃到现在\r\n';
  const lines = [
    ['a four-line song', SUNNY],
    ['a line of four characters', '[00:01]你好世界'],
    ['a line of three characters', '[00:01]七里香\n'],
    ['a line of eleven characters', '[00:01]刮风这天我试过握着你手\n[00:03]'],
    ['full-width punctuation', '[00:01]你好，世界！'],
    ['traditional characters', '[00:01]雨下整夜 我的愛溢出就像雨水\n'],
    ['Chinese beside Latin', '[00:01]Love Story 爱情故事\n[00:02]OK'],
    ['accented Latin only', '[00:01]Café au lait\n[00:02]Beyoncé, Müller, Olé, Más\n'],
    ['accented Latin beside Chinese', '[00:01]Jóga 你好\n'],
    ['a written U+FFFD', '[00:01]故事\ufffd的小黄花'],
  ];

  it.each(lines)('UTF-8 without a mark: %s', (_, text) => {
    expect(decode_lyric_text(utf8(text))).toBe(text);
  });

  it.each(lines.filter(([name]) => !/accented|U\+FFFD/.test(name)))('GBK without a mark: %s', (_, text) => {
    expect(decode_lyric_text(gbk(text))).toBe(text);
  });

  it.each([
    ['UTF-16LE with its mark', bytes(0xff, 0xfe, 0x60, 0x4f, 0x7d, 0x59), '你好'],
    ['UTF-16BE with its mark', bytes(0xfe, 0xff, 0x4f, 0x60, 0x59, 0x7d), '你好'],
    ['UTF-8 with its mark', bytes(0xef, 0xbb, 0xbf, utf8('[00:01]你好')), '[00:01]你好'],
    ['UTF-8 with its mark, odd and even lines', bytes(0xef, 0xbb, 0xbf, utf8(SUNNY)), SUNNY],
    ['a mark only once: a second one stays text', bytes(0xef, 0xbb, 0xbf, 0xef, 0xbb, 0xbf, 0x61), '\ufeffa'],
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
