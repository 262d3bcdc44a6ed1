// The pipeline memoised on its inputs: a page change recomputes only the slice; a sort, folder or
// play-statistics change only the walk of the order; the search and tag filter only their mask.
// A sort key's first order is not waited for: its first page comes from a selection of the tracks
// it shows, and the whole order follows once that page is painted.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  ascending_order,
  filter_mask,
  filtered_in_list_order,
  filtered_in_order,
  first_in_order,
  folder_counts,
  index_tracks,
  kept_by,
  prepare_in_pieces,
} from './pipeline.js';
import { clamp_page, page_count, page_slice } from './list_rules.js';
import { build_directory_tree, folder_name_order } from './directory_tree.js';
import { after_paint } from '../lib/after_paint.js';

const PLAY_KEYS = new Set(['lastPlayed', 'playCount']);

// The tracks a mask keeps (all of them without one), made once per track list and mask and only when
// asked for: the root row's count is drawn after the rows, and its play is a click away.
const maskedCache = new WeakMap();
function masked(filter) {
  let tracks = maskedCache.get(filter);
  if (!tracks) {
    const { index, mask } = filter;
    tracks = mask ? index.tracks.filter((_, i) => mask[i]) : index.tracks;
    maskedCache.set(filter, tracks);
  }
  return tracks;
}

// Orders made so far: per track list and key, and for the play keys per statistics map too (the
// input object stands for all three).
const listOrders = new WeakMap();
const playOrders = new WeakMap();
function known_order(input) {
  if (input.maps) return playOrders.get(input) ?? null;
  return listOrders.get(input.index)?.get(input.sortBy) ?? null;
}
function make_order(input) {
  let order = known_order(input);
  if (order) return order;
  order = ascending_order(input.index.tracks, input.sortBy, input.maps);
  if (input.maps) {
    playOrders.set(input, order);
  } else {
    let byKey = listOrders.get(input.index);
    if (!byKey) listOrders.set(input.index, (byKey = new Map()));
    byKey.set(input.sortBy, order);
  }
  return order;
}

// How long the idle work may run before it gives the page its turn, and how long the first turn waits
// after a new track list (its rows and tree come first).
const TURN_MS = 8;
const FIRST_DELAY_MS = 50;

// Runs a generator's pieces in short turns on timers, each until its time is up, until it is done: an
// idle callback's deadline can leave a turn a single small piece and stretch the work over seconds.
// Answers the cancellation.
function run_in_pieces(pieces) {
  let timer = null;
  const turn = () => {
    const end = performance.now() + TURN_MS;
    do {
      if (pieces.next().done) {
        timer = null;
        return;
      }
    } while (performance.now() < end);
    timer = setTimeout(turn, 0);
  };
  timer = setTimeout(turn, FIRST_DELAY_MS);
  return () => clearTimeout(timer);
}

export function useLibraryPipeline({
  scannedTracks,
  tagState,
  searchValue,
  searchType,
  selectedTagIds,
  filterUntagged,
  selectedDir,
  sortBy,
  sortOrder,
  currentPage,
  pageSize,
  playCountMap,
  lastPlayedMap,
}) {
  const index = useMemo(() => index_tracks(scannedTracks), [scannedTracks]);
  // The first order breaks its ties without ranking every path, and the first page needs neither the
  // search texts nor the folders: all of these are made once the page is idle, a few milliseconds at
  // a time, so that a click or a key never waits for more than one short turn of it.
  useEffect(() => {
    if (index.tracks.length === 0) return undefined;
    return run_in_pieces(prepare_in_pieces(index));
  }, [index]);
  // The tag state matters only while a tag filter is on.
  const tagged = filterUntagged || selectedTagIds.size > 0;
  const tagInput = tagged ? tagState : null;
  const mask = useMemo(
    () => filter_mask(index, { searchValue, searchType, tagState: tagInput, selectedTagIds, filterUntagged }),
    [index, searchValue, searchType, tagInput, selectedTagIds, filterUntagged],
  );
  const playMap = sortBy === 'playCount' ? playCountMap : sortBy === 'lastPlayed' ? lastPlayedMap : null;
  const orderInput = useMemo(
    () => ({ index, sortBy, maps: PLAY_KEYS.has(sortBy) ? { playCountMap, lastPlayedMap } : null }),
    // Only the map the key reads.
    [index, sortBy, playMap],
  );
  const [, setOrdersMade] = useState(0);
  const order = known_order(orderInput);
  useEffect(() => {
    if (order) return undefined;
    // Made during the render (a page far into the list), or to be made once the page is painted.
    if (known_order(orderInput)) {
      setOrdersMade((n) => n + 1);
      return undefined;
    }
    return after_paint(() => {
      make_order(orderInput);
      setOrdersMade((n) => n + 1);
    });
  }, [orderInput, order]);

  const descending = sortOrder === 'desc';
  const keep = useMemo(() => kept_by(index, mask, selectedDir), [index, mask, selectedDir]);
  // The filtered list ascending; descending is the same list backwards, so a flip reverses it rather
  // than walking the whole order again. Until the order is made, the same tracks in the list's order:
  // what is counted and selected.
  const ascendingTracks = useMemo(
    () => (order ? filtered_in_order(index, order, false, mask, selectedDir) : null),
    [index, order, mask, selectedDir],
  );
  const filteredTracks = useMemo(() => {
    if (!ascendingTracks) return filtered_in_list_order(index, keep);
    return descending ? ascendingTracks.slice().reverse() : ascendingTracks;
  }, [ascendingTracks, descending, index, keep]);
  const page = clamp_page(currentPage, filteredTracks.length, pageSize);
  const paginatedTracks = useMemo(() => {
    if (order) return page_slice(filteredTracks, page, pageSize);
    const first = first_in_order(index.tracks, sortBy, orderInput.maps, descending, keep, page * pageSize);
    if (first) return first.slice((page - 1) * pageSize).map((i) => index.tracks[i]);
    return page_slice(filtered_in_order(index, make_order(orderInput), descending, mask, selectedDir), page, pageSize);
  }, [order, filteredTracks, page, pageSize, index, sortBy, orderInput, descending, keep, mask, selectedDir]);
  // The filtered list in its order, made now if it is not yet (locating a track needs its place).
  const list_in_order = useCallback(
    () => (order ? filteredTracks : filtered_in_order(index, make_order(orderInput), descending, mask, selectedDir)),
    [order, filteredTracks, index, orderInput, descending, mask, selectedDir],
  );

  // The tracks the root row counts and plays: after the search and tag filters.
  const filter = useMemo(() => ({ index, mask }), [index, mask]);
  const root_tracks = useCallback(() => masked(filter), [filter]);

  // The sidebar follows the rows: its tree and counts are built and drawn in a render of their own
  // once the rows have been painted, all from one track list and mask, so they always agree with each
  // other and, a frame later, with the list.
  const [treeFilter, setTreeFilter] = useState(filter);
  useEffect(() => {
    if (treeFilter === filter) return undefined;
    return after_paint(() => setTreeFilter(filter));
  }, [filter, treeFilter]);
  const treeOrder = useMemo(() => folder_name_order(treeFilter.index.folderList), [treeFilter.index]);
  const dirTree = useMemo(
    () => build_directory_tree(folder_counts(treeFilter.index, treeFilter.mask), treeOrder),
    [treeFilter, treeOrder],
  );
  const treeRootTracks = useMemo(() => masked(treeFilter), [treeFilter]);

  return {
    dirTree,
    root_tracks,
    // What the sidebar counts: the track list and the filtered tracks its tree was built from.
    treeTracks: treeFilter.index.tracks,
    treeRootTracks,
    filteredTracks,
    list_in_order,
    paginatedTracks,
    page,
    totalPages: page_count(filteredTracks.length, pageSize),
  };
}
