// @vitest-environment jsdom
// The pipeline as the page runs it: a new order's first page comes before the order itself, and what
// follows once the order is made is the same page; the filtered list's members and count never wait.
import { describe, expect, it } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { ascending_order, filter_mask, filtered_in_order, index_tracks } from '../src/library/pipeline.js';
import { folder_selection, library_collator } from '../src/library/list_rules.js';
import { useLibraryPipeline } from '../src/library/useLibraryPipeline.js';
import { INITIAL_LIST_VIEW } from '../src/library/list_view.js';

const WORDS = ['爱', 'Love', 'love', '夜', 'Track 10', 'track 2', 'Éclair', 'eclair', '海', 'Sea'];
const library = Array.from({ length: 600 }, (_, i) => {
  const folder = ['a', 'a/b', '歌手/专辑', ''][i % 4];
  const name = `${WORDS[(i * 7) % WORDS.length]} ${i % 9}.mp3`;
  const t = { id: `t${i}`, name, relPath: folder ? `${folder}/${name}` : name, size: i % 13, lastModified: i % 5, source: 'scanned' };
  if (i % 3) t.title = WORDS[(i * 3) % WORDS.length];
  if (i % 2) t.artist = WORDS[(i * 5) % WORDS.length];
  return t;
});

// The list as it opens, 20 rows a page.
const { page: _, ...opening } = INITIAL_LIST_VIEW;
const base = {
  ...opening,
  tagState: { version: 1, tagGroups: [], assignments: {} },
  currentPage: 1,
  pageSize: 20,
  playCountMap: { t5: 3, t9: 1 },
  lastPlayedMap: {},
};

// The list as a full sort gives it.
function expected(tracks, inputs) {
  const index = index_tracks(tracks);
  const maps = { playCountMap: inputs.playCountMap, lastPlayedMap: inputs.lastPlayedMap };
  const order = ascending_order([...tracks], inputs.sortBy, maps, library_collator());
  return filtered_in_order(index, order, inputs.sortOrder === 'desc', filter_mask(index, inputs), inputs.selectedDir).map((t) => t.id);
}
const ids = (list) => list.map((t) => t.id);

describe('a new order, first page first', () => {
  it.each([
    ['the first load', {}],
    ['a sort key', { sortBy: 'artist' }],
    ['a descending key on its third page', { sortBy: 'size', sortOrder: 'desc', currentPage: 3 }],
    ['a search in a folder', { sortBy: 'lastModified', searchValue: 'love', selectedDir: folder_selection('a') }],
    ['the play counts', { sortBy: 'playCount', sortOrder: 'desc' }],
    ['a page far into the list, which takes the whole order at once', { sortBy: 'album', currentPage: 10 }],
  ])('shows the same rows before and after the order is made: %s', async (_, change) => {
    const tracks = structuredClone(library);
    const inputs = { ...base, ...change, scannedTracks: tracks };
    const want = expected(tracks, inputs);
    const { result } = renderHook((props) => useLibraryPipeline(props), { initialProps: inputs });
    const start = (inputs.currentPage - 1) * inputs.pageSize;
    const page = want.slice(start, start + inputs.pageSize);
    expect(ids(result.current.paginatedTracks)).toEqual(page);
    expect(ids(result.current.filteredTracks).sort()).toEqual([...want].sort());
    expect(result.current.totalPages).toBe(Math.ceil(want.length / inputs.pageSize));
    // The order, asked for before it is made (locating a track), is the full one.
    expect(ids(result.current.list_in_order())).toEqual(want);
    await waitFor(() => expect(ids(result.current.filteredTracks)).toEqual(want));
    expect(ids(result.current.paginatedTracks)).toEqual(page);
  });

  it.each([
    ['the whole list', {}],
    ['a search in a folder', { searchValue: 'love', selectedDir: folder_selection('a') }],
  ])('flips a made order both ways with the full sort\'s rows: %s', async (_, change) => {
    const tracks = structuredClone(library);
    const inputs = { ...base, ...change, scannedTracks: tracks, sortBy: 'artist' };
    const { result, rerender } = renderHook((props) => useLibraryPipeline(props), { initialProps: inputs });
    await waitFor(() => expect(ids(result.current.filteredTracks)).toEqual(expected(tracks, inputs)));
    for (const sortOrder of ['desc', 'asc', 'desc']) {
      const next = { ...inputs, sortOrder, currentPage: 2 };
      act(() => rerender(next));
      const want = expected(tracks, next);
      expect(ids(result.current.filteredTracks)).toEqual(want);
      expect(ids(result.current.paginatedTracks)).toEqual(want.slice(20, 40));
    }
  });

  it('follows a change made while the previous order was still being made', async () => {
    const tracks = structuredClone(library);
    const { result, rerender } = renderHook((props) => useLibraryPipeline(props), { initialProps: { ...base, scannedTracks: tracks } });
    const next = { ...base, scannedTracks: tracks, sortBy: 'album', sortOrder: 'desc' };
    act(() => rerender(next));
    const want = expected(tracks, next);
    expect(ids(result.current.paginatedTracks)).toEqual(want.slice(0, 20));
    await waitFor(() => expect(ids(result.current.filteredTracks)).toEqual(want));
  });
});
