// The .lrc lyric file: where it lies beside its audio file, how its bytes become text, and how its
// time tags become timed lines.

// The audio path with its extension replaced (or, without one, extended) by ".lrc".
export function lyric_path_for_audio(audioPath) {
  const path = String(audioPath ?? '');
  return /\.[^./\\]+$/.test(path) ? path.replace(/\.[^./\\]+$/, '.lrc') : `${path}.lrc`;
}

const TIMESTAMP = /^(\d{1,3}):(\d{1,2})(?:\.(\d{1,3}))?$/;

// "m:ss.fff" in seconds; the fraction's digits are thousandths once padded to three.
export function parse_lrc_timestamp(text) {
  const m = TIMESTAMP.exec(text);
  if (!m) return null;
  const millis = m[3] ? Number(m[3].padEnd(3, '0')) : 0;
  return (Number(m[1]) * 60000 + Number(m[2]) * 1000 + millis) / 1000;
}

const OFFSET_LINE = /^\[offset:([+-]?\d+)\]\s*$/i;
const TIME_TAG = /^\[([\d:.]+)\]/;

// Lines with their times as written, sorted by time, and the file's offset in seconds.
export function parse_lrc(text) {
  const lines = [];
  let offset = 0;
  for (const raw of String(text ?? '').replace(/\r\n/g, '\n').replace(/\r/g, '\n').split('\n')) {
    // Only the end is trimmed: a line that begins with a blank carries no tag.
    const line = raw.trimEnd();
    if (!line) continue;
    const off = OFFSET_LINE.exec(line);
    if (off) {
      offset = Number(off[1]) / 1000;
      continue;
    }
    const tags = [];
    let rest = line;
    for (let m = TIME_TAG.exec(rest); m; m = TIME_TAG.exec(rest)) {
      tags.push(m[1]);
      rest = rest.slice(m[0].length);
    }
    const body = rest.trim();
    for (const tag of tags) {
      const time = parse_lrc_timestamp(tag);
      if (time != null) lines.push({ time, text: body });
    }
  }
  // A stable sort: equal times keep the file's order.
  lines.sort((a, b) => a.time - b.time);
  return { lines, offset };
}

// The lines as shown: offset applied, never before 0; untimed text (empty lines) kept on request.
export function timed_lyric_lines(text, { keepEmpty = false } = {}) {
  const { lines, offset } = parse_lrc(text);
  const out = [];
  for (const l of lines) {
    if (!keepEmpty && !l.text) continue;
    out.push({ time: Math.max(0, l.time + offset), text: l.text });
  }
  return out;
}

function decode(encoding, bytes) {
  return new TextDecoder(encoding, { ignoreBOM: true }).decode(bytes);
}

function is_han(code) {
  return (code >= 0x4e00 && code <= 0x9fff) || (code >= 0x3400 && code <= 0x4dbf) || (code >= 0xf900 && code <= 0xfaff);
}

// Chinese characters count for a decoding, replacement characters heavily against it.
function decoding_score(text) {
  let score = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (is_han(c)) score += 10;
    else if (c === 0xfffd) score -= 100;
  }
  return score;
}

// The UTF-8 reading, or null when the bytes are not valid UTF-8 (a U+FFFD written as such is valid).
function valid_utf8(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

// A lyric file's text: by its byte-order mark, else UTF-8 whenever the bytes are valid UTF-8 (lyrics
// saved from the search are UTF-8 without a mark; GBK text is almost never valid UTF-8, while the GBK
// reading of UTF-8 Chinese holds more Chinese characters than the text itself). Other bytes are read
// as UTF-8 or GBK, whichever reads as more Chinese and less broken (a tie is UTF-8).
export function decode_lyric_text(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return decode('utf-16le', bytes.subarray(2));
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return decode('utf-16be', bytes.subarray(2));
  if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
    return decode('utf-8', bytes.subarray(3));
  }
  const valid = valid_utf8(bytes);
  if (valid != null) return valid;
  const utf8 = decode('utf-8', bytes);
  let gbk = '';
  try {
    gbk = decode('gbk', bytes);
  } catch {
    // An engine without the GBK decoder reads every file as UTF-8.
  }
  if (!gbk) return utf8;
  return decoding_score(gbk) > decoding_score(utf8) ? gbk : utf8;
}

// The line that belongs to a position: the last one that has begun, else the first.
export function active_lyric_index(lines, position) {
  if (!lines || lines.length === 0) return -1;
  let lo = 0;
  let hi = lines.length - 1;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid].time <= position) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}
