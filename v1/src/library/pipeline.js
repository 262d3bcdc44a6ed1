// The library view's filter pipeline: search, tag filter, directory filter, sort and paging, run
// quickly over a large library.
//
// Each rule exists once, in list_rules.js, as a function of one track (`track_matches_search`,
// `passes_tag_filter`, `in_directory`, `compare_tracks`). For a large library the view does not run
// them as a chain of filters and a fresh sort on every keystroke: `index_tracks` lower-cases the search
// texts and takes the folders once per track list, `ascending_order` sorts all tracks once per sort
// key, and a change of keyword, tag or folder only walks that order and keeps the tracks that pass.
// The comparison is a total order (ties end at the position in the list), so the kept tracks come out
// exactly as a sort of the filtered list would give them, and descending is the same walk backwards.

import { track_tag_ids } from '../tags/tag_state.js';
import {
  field_text as field,
  folder_of_rel_path,
  in_directory,
  library_collator,
  passes_tag_filter,
  search_keyword,
  sort_key,
} from './list_rules.js';

// Each text's rank in collator order, equal texts (to the collator) sharing one: sorting ranks compares
// integers, where sorting texts would ask the collator some twenty times per track.
export function text_ranks(texts, collator, distinct = distinct_texts(texts)) {
  return ranks_from_sorted(texts, [...distinct.keys()].sort(collator.compare), collator, distinct);
}

// Each text's rank, given its distinct texts in collator order; `rankOf` is a map to fill (it may
// already hold the texts as keys).
function ranks_from_sorted(texts, sorted, collator, rankOf = new Map()) {
  let rank = 0;
  for (let i = 0; i < sorted.length; i += 1) {
    if (i > 0 && collator.compare(sorted[i - 1], sorted[i]) !== 0) rank += 1;
    rankOf.set(sorted[i], rank);
  }
  const ranks = new Int32Array(texts.length);
  for (let i = 0; i < texts.length; i += 1) ranks[i] = rankOf.get(texts[i]);
  return ranks;
}

// The distinct texts, as the keys of a map that `text_ranks` may fill with their ranks.
function distinct_texts(texts) {
  const distinct = new Map();
  for (let i = 0; i < texts.length; i += 1) distinct.set(texts[i], 0);
  return distinct;
}

// `text_ranks` in small pieces: a generator that yields between them and returns the same ranks.
// Runs of the distinct texts are sorted, then merged pairwise; the texts the collator holds equal end
// up side by side whatever their order, so they share a rank as in `text_ranks`.
const RANK_RUN = 256;
const MERGE_PIECE = 1024;
export function* text_ranks_in_pieces(texts, collator) {
  let from = [...new Set(texts)];
  const n = from.length;
  for (let at = 0; at < n; at += RANK_RUN) {
    const run = from.slice(at, at + RANK_RUN).sort(collator.compare);
    for (let k = 0; k < run.length; k += 1) from[at + k] = run[k];
    yield;
  }
  let to = new Array(n);
  for (let width = RANK_RUN; width < n; width *= 2) {
    for (let lo = 0; lo < n; lo += 2 * width) {
      const mid = Math.min(lo + width, n);
      const hi = Math.min(lo + 2 * width, n);
      let i = lo;
      let j = mid;
      for (let k = lo; k < hi; k += 1) {
        to[k] = j >= hi || (i < mid && collator.compare(from[i], from[j]) <= 0) ? from[i++] : from[j++];
        if ((k - lo) % MERGE_PIECE === MERGE_PIECE - 1) yield;
      }
    }
    [from, to] = [to, from];
    yield;
  }
  return ranks_from_sorted(texts, from, collator);
}

// Runs a generator's remaining pieces at once; answers what it returns.
export function finish(pieces) {
  for (;;) {
    const step = pieces.next();
    if (step.done) return step.value;
  }
}

// The relative paths' ranks, the tie-break of every key: once per track list and collator, and only
// when a key's ties are many enough to need them. Ranks being made in pieces count only once done.
const pathRankCache = new WeakMap();
function path_rank_job(tracks, collator) {
  let byCollator = pathRankCache.get(tracks);
  if (!byCollator) pathRankCache.set(tracks, (byCollator = new Map()));
  let job = byCollator.get(collator);
  if (!job) byCollator.set(collator, (job = { ranks: null, pieces: null }));
  return job;
}
function cached_path_ranks(tracks, collator) {
  return pathRankCache.get(tracks)?.get(collator)?.ranks ?? null;
}
const path_texts = (tracks) => tracks.map((t) => field(t.relPath));
function path_ranks(tracks, collator) {
  const job = path_rank_job(tracks, collator);
  if (job.ranks) return job.ranks;
  // Begun in pieces: the rest of them; else in one sort.
  job.ranks = job.pieces ? finish(job.pieces) : text_ranks(path_texts(tracks), collator);
  return job.ranks;
}

// Ranks the paths ahead of need in pieces (the page does it once it is idle after its first rows), so
// that a later key's ties cost integer comparisons.
export function* path_ranks_in_pieces(tracks, collator = library_collator()) {
  const job = path_rank_job(tracks, collator);
  job.pieces ??= text_ranks_in_pieces(path_texts(tracks), collator);
  while (!job.ranks) {
    const step = job.pieces.next();
    if (step.done) job.ranks ??= step.value;
    else yield;
  }
}

// Sorts order[from..to) in place by the comparison.
function sort_range(order, from, to, compare) {
  const run = order.slice(from, to).sort(compare);
  for (let k = 0; k < run.length; k += 1) order[from + k] = run[k];
}

// Every track's position in ascending order of the key: the order `compare_tracks` gives.
// Sorted by the key alone first; each run of equal keys then takes the paths' order. Comparing the
// paths within the runs costs about m log m collator calls per run of m; ranking every path costs
// n log n once and serves every later key: the cheaper of the two is taken.
export function ascending_order(tracks, key, maps, collator = library_collator()) {
  const raw = tracks.map((t) => sort_key(t, key, maps?.playCountMap, maps?.lastPlayedMap));
  const keys = raw.every((k) => typeof k === 'number') ? raw : text_ranks(raw.map(String), collator);
  const n = tracks.length;
  const order = Array.from({ length: n }, (_, i) => i);
  let ranks = cached_path_ranks(tracks, collator);
  if (ranks) {
    order.sort((i, j) => keys[i] - keys[j] || ranks[i] - ranks[j] || i - j);
    return order;
  }
  order.sort((i, j) => keys[i] - keys[j] || i - j);
  const runs = [];
  let tieWork = 0;
  for (let from = 0; from < n; ) {
    let to = from + 1;
    while (to < n && keys[order[to]] === keys[order[from]]) to += 1;
    if (to - from > 1) {
      runs.push(from, to);
      tieWork += (to - from) * Math.log2(to - from);
    }
    from = to;
  }
  if (tieWork > (n * Math.log2(n)) / 2) {
    ranks = path_ranks(tracks, collator);
    for (let r = 0; r < runs.length; r += 2) sort_range(order, runs[r], runs[r + 1], (i, j) => ranks[i] - ranks[j] || i - j);
  } else {
    const paths = tracks.map((t) => field(t.relPath));
    for (let r = 0; r < runs.length; r += 2) {
      sort_range(order, runs[r], runs[r + 1], (i, j) => collator.compare(paths[i], paths[j]) || i - j);
    }
  }
  return order;
}

// Whether ranking a text key's distinct texts costs less than comparing the texts once per track:
// for a key of few distinct texts (artists, albums), it does. A key whose first texts are mostly
// distinct (titles, names) is not counted through. Answers the ranks, or null.
const DISTINCT_SAMPLE = 1024;
function ranks_if_few(keys, collator) {
  const n = keys.length;
  const sample = new Set();
  for (let i = 0; i < Math.min(n, DISTINCT_SAMPLE); i += 1) sample.add(keys[i]);
  if (sample.size > DISTINCT_SAMPLE / 2) return null;
  const distinct = distinct_texts(keys);
  return distinct.size * Math.log2(distinct.size + 1) < n ? text_ranks(keys, collator, distinct) : null;
}

// The first `count` tracks that `keep` passes (null: all of them), in the order that walking
// `ascending_order`'s order (backwards when descending) and keeping what passes gives, without
// sorting the whole list: each track is set against the last of the best so far, so that a first
// page of 50 out of 20,000 costs about one comparison per track. `null` when a full order would
// cost no more (a page far into the list).
export function first_in_order(tracks, key, maps, descending, keep, count, collator = library_collator()) {
  const n = tracks.length;
  if (count > n / 8) return null;
  let keys = new Array(n);
  let numeric = true;
  for (let i = 0; i < n; i += 1) {
    const k = sort_key(tracks[i], key, maps?.playCountMap, maps?.lastPlayedMap);
    keys[i] = k;
    if (typeof k !== 'number') numeric = false;
  }
  if (!numeric) {
    for (let i = 0; i < n; i += 1) if (typeof keys[i] !== 'string') keys[i] = String(keys[i]);
    const ranks = ranks_if_few(keys, collator);
    if (ranks) {
      keys = ranks;
      numeric = true;
    }
  }
  // Paths only break ties, which are few: each is read when it is needed.
  const ranks = cached_path_ranks(tracks, collator);
  const ascending = (i, j) =>
    (numeric ? keys[i] - keys[j] : collator.compare(keys[i], keys[j])) ||
    (ranks ? ranks[i] - ranks[j] : collator.compare(field(tracks[i].relPath), field(tracks[j].relPath))) ||
    i - j;
  const before = descending ? (i, j) => ascending(j, i) : ascending;
  // A heap whose root is the last of the best `count` so far.
  const heap = [];
  const sift_down = (at) => {
    for (;;) {
      const l = 2 * at + 1;
      const r = l + 1;
      let last = at;
      if (l < heap.length && before(heap[last], heap[l]) < 0) last = l;
      if (r < heap.length && before(heap[last], heap[r]) < 0) last = r;
      if (last === at) return;
      [heap[at], heap[last]] = [heap[last], heap[at]];
      at = last;
    }
  };
  for (let i = 0; i < n && count > 0; i += 1) {
    if (keep && !keep(i)) continue;
    if (heap.length < count) {
      heap.push(i);
      for (let at = heap.length - 1; at > 0; ) {
        const up = (at - 1) >> 1;
        if (before(heap[up], heap[at]) >= 0) break;
        [heap[at], heap[up]] = [heap[up], heap[at]];
        at = up;
      }
    } else if (before(i, heap[0]) < 0) {
      heap[0] = i;
      sift_down(0);
    }
  }
  return heap.sort(before);
}

// ---- the index of one track list ----

// Lower-cased search texts and folders, each computed once per track list and only when first asked
// for: the first page of an unfiltered list needs neither, so the page can show it before paying for them.
// Each field is lower-cased once; the "all" text is their join (lower-casing and trimming a join of
// blank-separated fields gives the same text).
const TEXT_PIECE = 500;
function* search_texts_in_pieces(tracks, texts) {
  const lower = (v) => field(v).toLowerCase();
  for (let i = 0; i < tracks.length; i += 1) {
    const t = tracks[i];
    const name = lower(t.name);
    const title = lower(t.title);
    const artist = lower(t.artist);
    const album = lower(t.album);
    texts.all.push(`${title} ${artist} ${album} ${name}`.trim());
    texts.fileName.push(name.trim());
    texts.title.push(title.trim());
    texts.artist.push(artist.trim());
    texts.album.push(album.trim());
    if (i % TEXT_PIECE === TEXT_PIECE - 1) yield;
  }
}

// Each track's folder, and a number per distinct folder for counting without string keys.
function track_folders(tracks) {
  const folders = tracks.map((t) => folder_of_rel_path(t.relPath));
  const folderNumber = new Map();
  const folderIds = Int32Array.from(folders, (f) => {
    let id = folderNumber.get(f);
    if (id === undefined) folderNumber.set(f, (id = folderNumber.size));
    return id;
  });
  return { folders, folderIds, folderList: [...folderNumber.keys()] };
}

class TrackIndex {
  #texts = null;
  #textsDone = false;
  #textPieces = null;
  #folders = null;

  constructor(tracks) {
    this.tracks = tracks;
  }

  // The texts are made in pieces ahead of need; asking for them makes what is left at once.
  #text_pieces() {
    if (!this.#textPieces) {
      this.#texts = { all: [], fileName: [], title: [], artist: [], album: [] };
      this.#textPieces = search_texts_in_pieces(this.tracks, this.#texts);
    }
    return this.#textPieces;
  }

  *texts_in_pieces() {
    const pieces = this.#text_pieces();
    while (!this.#textsDone) {
      if (pieces.next().done) this.#textsDone = true;
      else yield;
    }
  }

  get texts() {
    if (!this.#textsDone) {
      finish(this.#text_pieces());
      this.#textsDone = true;
    }
    return this.#texts;
  }

  #folderData() {
    return (this.#folders ??= track_folders(this.tracks));
  }

  get folders() {
    return this.#folderData().folders;
  }

  get folderIds() {
    return this.#folderData().folderIds;
  }

  get folderList() {
    return this.#folderData().folderList;
  }
}

export const index_tracks = (tracks) => new TrackIndex(tracks);

// What the page makes ahead of need once it is idle after its first rows, in pieces that each take a
// moment, so that a click waits for one piece at most: the folders, the search texts and the paths'
// ranks. Whatever is asked for before its turn is made at once, with the same result.
export function* prepare_in_pieces(index, collator = library_collator()) {
  void index.folders;
  yield;
  yield* index.texts_in_pieces();
  yield* path_ranks_in_pieces(index.tracks, collator);
}

// Which tracks pass the search and the tag filter (null: all of them).
export function filter_mask(index, { searchValue, searchType, tagState, selectedTagIds, filterUntagged }) {
  const keyword = search_keyword(searchValue);
  const tagged = filterUntagged || (selectedTagIds && selectedTagIds.size > 0);
  if (keyword === '' && !tagged) return null;
  const { tracks } = index;
  const texts = keyword === '' ? null : (index.texts[searchType] ?? index.texts.all);
  const selected = [...(selectedTagIds ?? [])];
  const mask = new Uint8Array(tracks.length);
  for (let i = 0; i < tracks.length; i += 1) {
    if (keyword !== '' && !texts[i].includes(keyword)) continue;
    if (tagged && !passes_tag_filter(track_tag_ids(tagState, tracks[i].id), selected, filterUntagged)) continue;
    mask[i] = 1;
  }
  return mask;
}

// The directory tree's input: one pair of folder and count per folder of the scanned tracks that
// passed the search and tag filter.
// The pairs come in the order of each folder's first counted track.
export function folder_counts(index, mask) {
  const { tracks, folderIds, folderList } = index;
  const counts = new Int32Array(folderList.length);
  const seen = [];
  for (let i = 0; i < tracks.length; i += 1) {
    if ((mask && !mask[i]) || tracks[i].source !== 'scanned') continue;
    const id = folderIds[i];
    if (counts[id] === 0) seen.push(id);
    counts[id] += 1;
  }
  return seen.map((id) => [folderList[id], counts[id]]);
}

// The filtered, sorted list: the order walked forwards or backwards, keeping what passes.
export function filtered_in_order(index, order, descending, mask, selection) {
  const { tracks } = index;
  const all = !selection || selection.kind === 'root';
  const folders = all ? null : index.folders;
  const out = [];
  const n = order.length;
  for (let k = 0; k < n; k += 1) {
    const i = order[descending ? n - 1 - k : k];
    if (mask && !mask[i]) continue;
    if (!all && !in_directory(folders[i], selection)) continue;
    out.push(tracks[i]);
  }
  return out;
}

// Which tracks pass the mask and the folder selection, as a test of a position (null: every track).
export function kept_by(index, mask, selection) {
  const all = !selection || selection.kind === 'root';
  if (!mask && all) return null;
  const folders = all ? null : index.folders;
  return (i) => (!mask || mask[i] === 1) && (all || in_directory(folders[i], selection));
}

// The tracks that pass, in the list's own order.
export function filtered_in_list_order(index, keep) {
  return keep ? index.tracks.filter((_, i) => keep(i)) : index.tracks;
}
