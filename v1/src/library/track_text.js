// How a track's texts are shown in its row.

// Cuts at the last "." unless there is none or it is the first character.
export function strip_extension(name) {
  const text = name == null ? '' : String(name);
  const i = text.lastIndexOf('.');
  return i > 0 ? text.slice(0, i) : text;
}

// The lower-cased text with, for each of its code units, the index of the original character it came
// from: lower-casing may lengthen a text ("İ" becomes "i" and a combining dot).
function lowered_with_origins(text) {
  let lowered = '';
  const origin = [];
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i);
    const width = cp > 0xffff ? 2 : 1;
    const low = text.slice(i, i + width).toLowerCase();
    lowered += low;
    for (let k = 0; k < low.length; k += 1) origin.push(i);
    i += width;
  }
  return { lowered, origin };
}

// The text cut into pieces, `mark` set on those that match the trimmed keyword case-insensitively,
// left to right, without overlap. The marked pieces are the text's own characters.
export function highlight_pieces(text, keyword) {
  const source = text == null ? '' : String(text);
  const needle = keyword == null ? '' : String(keyword).trim().toLowerCase();
  if (!source || !needle) return [{ text: source, mark: false }];
  const { lowered, origin } = lowered_with_origins(source);
  const starts = [];
  for (let at = lowered.indexOf(needle); at >= 0; at = lowered.indexOf(needle, at + needle.length)) starts.push(at);
  if (starts.length === 0) return [{ text: source, mark: false }];
  const pieces = [];
  let plainFrom = 0;
  for (const at of starts) {
    const from = origin[at];
    // The end of the character that holds the occurrence's last code unit.
    const last = origin[at + needle.length - 1];
    const to = last + (source.codePointAt(last) > 0xffff ? 2 : 1);
    if (from < plainFrom) continue;
    if (from > plainFrom) pieces.push({ text: source.slice(plainFrom, from), mark: false });
    pieces.push({ text: source.slice(from, to), mark: true });
    plainFrom = to;
  }
  if (plainFrom < source.length) pieces.push({ text: source.slice(plainFrom), mark: false });
  return pieces;
}

const UNITS = ['B', 'KB', 'MB', 'GB'];

export function format_file_size(bytes) {
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${UNITS[unit]}`;
}

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

// How long ago a play was; no time gives no text.
export function format_last_played(ms, now = Date.now()) {
  if (!ms) return '';
  const elapsed = now - ms;
  const days = Math.floor(elapsed / DAY);
  if (days === 0) {
    const hours = Math.floor(elapsed / HOUR);
    if (hours >= 1) return `${hours}小时前`;
    const minutes = Math.floor(elapsed / MINUTE);
    return minutes <= 1 ? '刚刚' : `${minutes}分钟前`;
  }
  if (days === 1) return '昨天';
  if (days >= 2 && days <= 6) return `${days}天前`;
  if (days >= 7 && days <= 29) return `${Math.floor(days / 7)}周前`;
  const date = new Date(ms);
  return `${date.getMonth() + 1}/${date.getDate()}`;
}
