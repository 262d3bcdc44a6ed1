// The rules of the library view's list, each a small function of one track or one value: what a
// search keeps, what the tag and directory filters keep, how tracks compare under a sort key, and how
// the list is cut into pages. How a large library is run through them quickly (ranks, pieces, caches,
// the first page by selection) is pipeline.js's.

import { COLLATOR_OPTIONS, FALLBACK_LOCALE, choose_collator_locale, collator_locale } from './early_requests.js';

export const SEARCH_MODES = [
  ['all', '全部'],
  ['fileName', '文件名'],
  ['title', '歌曲名'],
  ['artist', '歌手'],
  ['album', '专辑'],
];

export const SORT_KEYS = [
  ['name', '歌曲名称'],
  ['artist', '歌手'],
  ['album', '专辑'],
  ['size', '文件大小'],
  ['lastModified', '修改时间'],
  ['lastPlayed', '播放时间'],
  ['playCount', '播放次数'],
];

export const PAGE_SIZES = [20, 50, 100];

// ---- the collator ----

export { FALLBACK_LOCALE, choose_collator_locale };

function default_locale() {
  return collator_locale(typeof navigator === 'undefined' ? {} : { navigator });
}

let sortCollator = null;
let plainCollator = null;

// Case and accents do not count, digit runs compare as numbers. Built once: a collator per call costs
// some forty times as much as a comparison.
export function library_collator() {
  sortCollator ??= new Intl.Collator(default_locale(), COLLATOR_OPTIONS);
  return sortCollator;
}

// The default comparison of the locale, with the same fallback (the directory tree's order).
export function plain_collator() {
  plainCollator ??= new Intl.Collator(default_locale());
  return plainCollator;
}

// ---- search ----

// A missing field counts as empty text.
export const field_text = (value) => (value == null ? '' : String(value));
const field = field_text;

// The text a mode searches, as shown; a missing field counts as empty.
export function search_field_text(track, mode) {
  switch (mode) {
    case 'fileName':
      return field(track.name);
    case 'title':
      return field(track.title);
    case 'artist':
      return field(track.artist);
    case 'album':
      return field(track.album);
    default:
      return [track.title, track.artist, track.album, track.name].map(field).join(' ');
  }
}

const prepare = (text) => text.trim().toLowerCase();

// The trimmed, lower-cased keyword, or "" when it keeps every track.
export const search_keyword = (value) => prepare(field(value));

export function track_matches_search(track, value, mode) {
  const keyword = search_keyword(value);
  return keyword === '' || prepare(search_field_text(track, mode)).includes(keyword);
}

// ---- tags and folders ----

export function passes_tag_filter(tagIds, selectedTagIds, filterUntagged) {
  if (filterUntagged) return tagIds.length === 0;
  for (const id of selectedTagIds) if (!tagIds.includes(id)) return false;
  return true;
}

export function folder_of_rel_path(relPath) {
  const text = field(relPath);
  const i = text.lastIndexOf('/');
  return i >= 0 ? text.slice(0, i) : '';
}

// DirectorySelection: every track, the tracks directly in the root, or a folder with all below it.
export const ROOT_DIRECTORY = Object.freeze({ kind: 'root' });
export const ROOT_FILES = Object.freeze({ kind: 'rootFiles' });
export const folder_selection = (path) => Object.freeze({ kind: 'folder', path });

export function in_folder(folder, path) {
  return folder === path || (folder.length > path.length && folder.startsWith(path) && folder[path.length] === '/');
}

export function in_directory(folder, selection) {
  if (!selection || selection.kind === 'root') return true;
  if (selection.kind === 'rootFiles') return folder === '';
  return in_folder(folder, selection.path);
}

// ---- sort ----

export function sort_key(track, key, playCountMap, lastPlayedMap) {
  switch (key) {
    case 'artist':
      return track.artist || '';
    case 'album':
      return track.album || '';
    case 'size':
      return track.size;
    case 'lastModified':
      return track.lastModified;
    case 'lastPlayed':
      return lastPlayedMap?.[track.id] ?? 0;
    case 'playCount':
      return playCountMap?.[track.id] ?? 0;
    default:
      return track.title || track.name;
  }
}

export function compare_keys(a, b, collator) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

// The ascending comparison of two tracks with their positions in the list before sorting: key first,
// then the relative path, then the position, so a total order.
export function compare_tracks(a, ia, b, ib, key, maps, collator) {
  const keyOf = (t) => sort_key(t, key, maps?.playCountMap, maps?.lastPlayedMap);
  return compare_keys(keyOf(a), keyOf(b), collator) || collator.compare(field(a.relPath), field(b.relPath)) || ia - ib;
}

// ---- paging ----

export const page_count = (total, pageSize) => Math.ceil(total / pageSize);

// The page on screen: never past the last page, and 1 for an empty list.
export const clamp_page = (page, total, pageSize) => Math.min(Math.max(1, page), Math.max(1, page_count(total, pageSize)));

export const page_slice = (list, page, pageSize) => list.slice((page - 1) * pageSize, page * pageSize);

// The page buttons: every page up to 7, else the first, the last, two either side of the current one
// and "..." for the gaps.
export function page_buttons(current, pages) {
  if (pages <= 7) return Array.from({ length: pages }, (_, i) => i + 1);
  const out = [1];
  if (current > 4) out.push('...');
  for (let p = Math.max(2, current - 2); p <= Math.min(pages - 1, current + 2); p += 1) out.push(p);
  if (current < pages - 3) out.push('...');
  out.push(pages);
  return out;
}

// The page that shows the track, or null when the filtered list does not hold it.
export function page_of_track(filteredTracks, trackId, pageSize) {
  if (trackId == null) return null;
  const position = filteredTracks.findIndex((t) => t.id === trackId);
  return position < 0 ? null : Math.floor(position / pageSize) + 1;
}
