#!/usr/bin/env node
// The library view's pipeline over a generated 20,000-track library in Node: the page's shape (an
// index of lower-cased texts, one order per sort key, filtered walks) against the literal chain of
// filters and a sort per change, run interleaved; and the first page of a new order by selection,
// which the page shows before the full order is made. Reports median, min and max in milliseconds.
//
//   node bench/page/pipeline_bench.mjs [--tracks 20000] [--runs 15]
import { generate_library } from '../../tests/e2e/library_fixture.mjs';
import {
  ascending_order,
  filter_mask,
  filtered_in_order,
  first_in_order,
  folder_counts,
  index_tracks,
} from '../../v1/src/library/pipeline.js';
import { ROOT_DIRECTORY, folder_of_rel_path, library_collator, page_slice } from '../../v1/src/library/list_rules.js';
import { literal_pipeline } from '../../v1/tests/support/literal_pipeline.js';
import { build_directory_tree, folder_name_order } from '../../v1/src/library/directory_tree.js';
import { default_tag_state } from '../../v1/src/tags/tag_state.js';
import { seeded } from '../../tests/e2e/library_fixture.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const TRACKS = arg('tracks', 20000);
const RUNS = arg('runs', 15);

const { tracks } = generate_library('/music', { count: TRACKS, artists: 300, seed: 11 });
const random = seeded(5);
const tagState = default_tag_state();
const tagIds = tagState.tagGroups.flatMap((g) => g.tags.map((t) => t.id));
for (const t of tracks) {
  if (random() < 0.3) tagState.assignments[t.id] = tagIds.filter(() => random() < 0.2).slice(0, 3);
}
const maps = { playCountMap: {}, lastPlayedMap: {} };
for (const t of tracks) if (random() < 0.2) maps.playCountMap[t.id] = Math.floor(random() * 50);
const collator = library_collator();

const base = {
  searchValue: '',
  searchType: 'all',
  tagState,
  selectedTagIds: new Set(),
  filterUntagged: false,
  selectedDir: ROOT_DIRECTORY,
  sortBy: 'name',
  sortOrder: 'asc',
};

// The pipeline as the view is specified, plus the tree built from its counts and the first page.
function literal(inputs) {
  const { rows, counts } = literal_pipeline(tracks, inputs, maps, collator);
  return { rows: rows.slice(0, 50), tree: build_directory_tree(counts) };
}

// The page's shape: what a change recomputes, given what it keeps.
const fast = {
  first() {
    const index = index_tracks(tracks);
    const order = ascending_order(tracks, 'name', maps, collator);
    const mask = filter_mask(index, base);
    const treeOrder = folder_name_order(index.folderList);
    const tree = build_directory_tree(folder_counts(index, mask), treeOrder);
    const list = filtered_in_order(index, order, false, mask, ROOT_DIRECTORY);
    return { index, order, mask, treeOrder, tree, list, rows: page_slice(list, 1, 50) };
  },
  filter(state, inputs) {
    const mask = filter_mask(state.index, inputs);
    const tree = build_directory_tree(folder_counts(state.index, mask), state.treeOrder);
    const list = filtered_in_order(state.index, state.order, inputs.sortOrder === 'desc', mask, inputs.selectedDir);
    return page_slice(list, 1, 50).length + tree.length;
  },
  sort(state, key) {
    const order = ascending_order(tracks, key, maps, collator);
    return filtered_in_order(state.index, order, false, state.mask, ROOT_DIRECTORY).length;
  },
  flip(state) {
    return page_slice(filtered_in_order(state.index, state.order, true, state.mask, ROOT_DIRECTORY), 1, 50).length;
  },
};

function time(fn) {
  const t0 = performance.now();
  fn();
  return performance.now() - t0;
}

const results = new Map();
const note = (name, side, ms) => {
  const key = `${name}\t${side}`;
  if (!results.has(key)) results.set(key, []);
  results.get(key).push(ms);
};

const keywords = ['l', 'love', '爱', ''];
const sortKeys = ['name', 'artist', 'album', 'size', 'lastModified', 'lastPlayed', 'playCount'];
for (let run = 0; run < RUNS; run += 1) {
  let state;
  note('first pass (index, name order, tree, page)', 'page', time(() => (state = fast.first())));
  note('first pass (index, name order, tree, page)', 'literal', time(() => literal(base)));
  // A fresh copy of the list has no ranked paths, as at start-up.
  const fresh = [...tracks];
  note('first page of a fresh list by name', 'selection', time(() => first_in_order(fresh, 'name', maps, false, null, 50, collator)));
  note('first page of a fresh list by name', 'full order', time(() => page_slice(ascending_order([...tracks], 'name', maps, collator), 1, 50)));
  for (const k of keywords) {
    const inputs = { ...base, searchValue: k };
    note(`keyword ${JSON.stringify(k)}`, 'page', time(() => fast.filter(state, inputs)));
    note(`keyword ${JSON.stringify(k)}`, 'literal', time(() => literal(inputs)));
  }
  for (const key of sortKeys) {
    note(`sort key ${key}`, 'page', time(() => fast.sort(state, key)));
    note(`sort key ${key}`, 'literal', time(() => literal({ ...base, sortBy: key })));
    note(`sort key ${key}`, 'first page by selection', time(() => first_in_order(tracks, key, maps, false, null, 50, collator)));
  }
  note('direction flip', 'page', time(() => fast.flip(state)));
  note('direction flip', 'literal', time(() => literal({ ...base, sortOrder: 'desc' })));
  note('page change (slice)', 'page', time(() => page_slice(state.list, 7, 50)));
  const tagInputs = { ...base, selectedTagIds: new Set(['genre:jazz']) };
  note('tag filter 爵士', 'page', time(() => fast.filter(state, tagInputs)));
  note('tag filter 爵士', 'literal', time(() => literal(tagInputs)));
  note('tree build alone', 'page', time(() => build_directory_tree(folder_counts(state.index, null), state.treeOrder)));
}

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s.at(-1) };
};
const folders = new Set(tracks.map((t) => folder_of_rel_path(t.relPath))).size;
console.log(`pipeline over ${tracks.length} tracks in ${folders} folders, ${RUNS} runs, Node ${process.version}`);
console.log('step\tside\tmedian ms\tmin ms\tmax ms');
for (const [key, list] of results) {
  const { median, min, max } = stats(list);
  console.log(`${key}\t${median.toFixed(2)}\t${min.toFixed(2)}\t${max.toFixed(2)}`);
}
