// The pipeline memoised on its inputs: a page change recomputes only the slice; a sort, folder or
// play-statistics change only the walk of the order; the search and tag filter only their mask.
import { useEffect, useMemo } from 'react';
import { ascending_order, clamp_page, prepare_path_ranks, filter_mask, filtered_in_order, folder_counts, index_tracks, page_count, page_slice } from './pipeline.js';
import { build_directory_tree, folder_name_order } from './directory_tree.js';

const PLAY_KEYS = new Set(['lastPlayed', 'playCount']);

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
  // The first order breaks its ties without ranking every path; the ranks that the next sort keys
  // use are made once the page is idle.
  useEffect(() => {
    if (scannedTracks.length === 0) return undefined;
    const later = window.requestIdleCallback ?? ((run) => setTimeout(run, 50));
    const cancel = window.cancelIdleCallback ?? clearTimeout;
    const handle = later(() => prepare_path_ranks(scannedTracks));
    return () => cancel(handle);
  }, [scannedTracks]);
  // The tag state matters only while a tag filter is on.
  const tagged = filterUntagged || selectedTagIds.size > 0;
  const tagInput = tagged ? tagState : null;
  const mask = useMemo(
    () => filter_mask(index, { searchValue, searchType, tagState: tagInput, selectedTagIds, filterUntagged }),
    [index, searchValue, searchType, tagInput, selectedTagIds, filterUntagged],
  );
  const treeOrder = useMemo(() => folder_name_order(index.folderList), [index]);
  const dirTree = useMemo(() => build_directory_tree(folder_counts(index, mask), treeOrder), [index, treeOrder, mask]);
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
  const rootTracks = useMemo(
    () => (mask ? index.tracks.filter((_, i) => mask[i]) : index.tracks),
    [index, mask],
  );
  const page = clamp_page(currentPage, filteredTracks.length, pageSize);
  const paginatedTracks = useMemo(() => page_slice(filteredTracks, page, pageSize), [filteredTracks, page, pageSize]);
  return {
    dirTree,
    rootTracks,
    filteredTracks,
    paginatedTracks,
    page,
    totalPages: page_count(filteredTracks.length, pageSize),
  };
}
