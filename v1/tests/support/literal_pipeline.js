// The library view's pipeline exactly as it is described, step by step over the whole track list for
// every change: the reference the page's faster shape is checked and measured against.
import { compare_tracks, folder_of_rel_path, in_directory, passes_tag_filter, track_matches_search } from '../../src/library/list_rules.js';
import { track_tag_ids } from '../../src/tags/tag_state.js';

// Rows (track ids in order) and the directory tree's input (folder and count, sorted).
export function literal_pipeline(tracks, inputs, maps, collator) {
  const kept = tracks.filter(
    (t) =>
      track_matches_search(t, inputs.searchValue, inputs.searchType) &&
      passes_tag_filter(track_tag_ids(inputs.tagState, t.id), [...inputs.selectedTagIds], inputs.filterUntagged),
  );
  const counts = new Map();
  for (const t of kept) {
    if (t.source !== 'scanned') continue;
    const f = folder_of_rel_path(t.relPath);
    counts.set(f, (counts.get(f) ?? 0) + 1);
  }
  const inDir = kept.filter((t) => in_directory(folder_of_rel_path(t.relPath), inputs.selectedDir));
  const positioned = inDir.map((t, i) => [t, i]);
  positioned.sort(([a, ia], [b, ib]) => {
    const c = compare_tracks(a, ia, b, ib, inputs.sortBy, maps, collator);
    return inputs.sortOrder === 'desc' ? -c : c;
  });
  return { rows: positioned.map(([t]) => t.id), counts: [...counts].sort() };
}
