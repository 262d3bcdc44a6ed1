// The pipeline memoised on its inputs: a page change recomputes only the slice; a sort, folder or
// play-statistics change only the walk of the order; the search and tag filter only their mask.
import { useDeferredValue, useEffect, useMemo } from 'react';
import {
  ascending_order,
  clamp_page,
  filter_mask,
  filtered_in_order,
  folder_counts,
  index_tracks,
  page_count,
  page_slice,
  prepare_index,
  prepare_path_ranks,
} from './pipeline.js';
import { build_directory_tree, folder_name_order } from './directory_tree.js';

const PLAY_KEYS = new Set(['lastPlayed', 'playCount']);

// The tracks a mask keeps (all of them without one).
const masked = ({ index, mask }) => (mask ? index.tracks.filter((_, i) => mask[i]) : index.tracks);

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
  // search texts nor the folders: all of these are made once the page is idle.
  useEffect(() => {
    if (index.tracks.length === 0) return undefined;
    const later = window.requestIdleCallback ?? ((run) => setTimeout(run, 50));
    const cancel = window.cancelIdleCallback ?? clearTimeout;
    const handle = later(() => {
      prepare_index(index);
      prepare_path_ranks(index.tracks);
    });
    return () => cancel(handle);
  }, [index]);
  // The tag state matters only while a tag filter is on.
  const tagged = filterUntagged || selectedTagIds.size > 0;
  const tagInput = tagged ? tagState : null;
  const mask = useMemo(
    () => filter_mask(index, { searchValue, searchType, tagState: tagInput, selectedTagIds, filterUntagged }),
    [index, searchValue, searchType, tagInput, selectedTagIds, filterUntagged],
  );
  const playMap = sortBy === 'playCount' ? playCountMap : sortBy === 'lastPlayed' ? lastPlayedMap : null;
  const order = useMemo(
    () => ascending_order(index.tracks, sortBy, PLAY_KEYS.has(sortBy) ? { playCountMap, lastPlayedMap } : null),
    // Only the map the key reads.
    [index, sortBy, playMap],
  );
  const filteredTracks = useMemo(
    () => filtered_in_order(index, order, sortOrder === 'desc', mask, selectedDir),
    [index, order, sortOrder, mask, selectedDir],
  );
  // The tracks the root row counts and plays: after the search and tag filters.
  const filter = useMemo(() => ({ index, mask }), [index, mask]);
  const rootTracks = useMemo(() => masked(filter), [filter]);

  // The sidebar follows the rows: its tree and counts are built and drawn in a render of their own
  // once the rows are on screen, all from one track list and mask, so they always agree with each
  // other and, a moment later, with the list.
  const treeFilter = useDeferredValue(filter);
  const treeOrder = useMemo(() => folder_name_order(treeFilter.index.folderList), [treeFilter.index]);
  const dirTree = useMemo(
    () => build_directory_tree(folder_counts(treeFilter.index, treeFilter.mask), treeOrder),
    [treeFilter, treeOrder],
  );
  const treeRootTracks = useMemo(() => (treeFilter === filter ? rootTracks : masked(treeFilter)), [treeFilter, filter, rootTracks]);

  const page = clamp_page(currentPage, filteredTracks.length, pageSize);
  const paginatedTracks = useMemo(() => page_slice(filteredTracks, page, pageSize), [filteredTracks, page, pageSize]);
  return {
    dirTree,
    rootTracks,
    // What the sidebar counts: the track list and the filtered tracks its tree was built from.
    treeTracks: treeFilter.index.tracks,
    treeRootTracks,
    filteredTracks,
    paginatedTracks,
    page,
    totalPages: page_count(filteredTracks.length, pageSize),
  };
}
