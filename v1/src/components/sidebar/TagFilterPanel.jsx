import { memo, useMemo } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { TagChip } from '../ui/index.js';
import { groups_in_order, resolve_tag_color, track_tag_ids } from '../../tags/tag_state.js';
import { cn } from '../../lib/cn.js';
import { LOADING_COUNT } from './DirectoryTree.jsx';

const UNTAGGED_COLOR = '#94a3b8';

// Per tag id the number of tracks of the whole library that carry it, and the untagged count.
export function tag_counts(tagState, tracks) {
  const counts = new Map();
  let untagged = 0;
  for (const t of tracks) {
    const ids = track_tag_ids(tagState, t.id);
    if (ids.length === 0) untagged += 1;
    // A track counts once per tag, even when its list names a tag twice.
    else if (ids.length === 1) counts.set(ids[0], (counts.get(ids[0]) ?? 0) + 1);
    else for (const id of new Set(ids)) counts.set(id, (counts.get(id) ?? 0) + 1);
  }
  return { counts, untagged };
}

function GroupHeading({ color, children }) {
  const { config } = useTheme();
  return (
    <div className={cn('mb-1 flex items-center gap-1.5 text-xs', config.textSecondary)}>
      <span className="inline-block h-2 w-2 rounded-full" style={{ backgroundColor: color }} />
      {children}
    </div>
  );
}

// With `countsLoading` (the library on its way) every count shows as loading; with `groupsLoading`
// (its tag file not read yet) the groups do too, rather than the ones held before standing in.
// Memoised: a page, sort or selection change of the list leaves it as it is.
export const TagFilterPanel = memo(function TagFilterPanel({
  tagState,
  scannedTracks,
  countsLoading = false,
  groupsLoading = false,
  selectedTagIds,
  filterUntagged,
  onToggleTag,
  onToggleUntagged,
}) {
  const { config } = useTheme();
  const { counts, untagged } = useMemo(() => tag_counts(tagState, scannedTracks), [tagState, scannedTracks]);
  const shown = (n) => (countsLoading || groupsLoading ? LOADING_COUNT : n);
  const groups = groupsLoading ? [] : groups_in_order(tagState);
  return (
    <div className="space-y-3" data-testid="tag-filter" aria-busy={countsLoading || groupsLoading || undefined}>
      <div>
        <GroupHeading color={UNTAGGED_COLOR}>其他</GroupHeading>
        <div className="flex flex-wrap gap-1.5">
          <TagChip color={UNTAGGED_COLOR} active={filterUntagged} aria-pressed={filterUntagged} onClick={onToggleUntagged}>
            {`无标签(${shown(untagged)})`}
          </TagChip>
        </div>
      </div>
      {groupsLoading ? (
        <div className={cn('text-xs', config.textMuted)} data-testid="tags-loading">
          正在读取标签…
        </div>
      ) : groups.length === 0 ? (
        <div className={cn('text-xs', config.textMuted)}>暂无标签组</div>
      ) : null}
      {groups.map((g) => (
        <div key={g.id}>
          <GroupHeading color={resolve_tag_color(null, g.color)}>{g.name}</GroupHeading>
          <div className="flex flex-wrap gap-1.5">
            {(g.tags ?? []).map((t) => {
              const active = selectedTagIds.has(t.id);
              return (
                <TagChip
                  key={t.id}
                  color={resolve_tag_color(t.color, g.color)}
                  active={active}
                  aria-pressed={active}
                  onClick={() => onToggleTag(t.id)}
                >
                  {`${t.name}(${shown(counts.get(t.id) ?? 0)})`}
                </TagChip>
              );
            })}
          </div>
        </div>
      ))}
    </div>
  );
});
