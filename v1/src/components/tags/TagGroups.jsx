import { useMemo, useState } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { groups_matching, toggle_tag_for_tracks, track_tag_ids } from '../../tags/tag_state.js';
import { cn } from '../../lib/cn.js';

// Groups (as `groups_matching` gives them) under their names, each tag drawn by `renderTag(tag,
// group)`; "没有匹配的标签" when none is left.
export function TagGroups({ groups, renderTag, mutedClassName, headingClassName }) {
  const { config } = useTheme();
  if (groups.length === 0) return <div className={cn('py-2 text-sm', mutedClassName ?? config.textMuted)}>没有匹配的标签</div>;
  return groups.map(({ group, tags }) => (
    <div key={group.id}>
      <div className={cn('mb-1 text-xs', headingClassName ?? config.textSecondary)}>{group.name}</div>
      <div className="flex flex-wrap gap-1.5">{tags.map((tag) => renderTag(tag, group))}</div>
    </div>
  ));
}

// The look of a tag picker on the full-screen player's own dark surface, whatever the theme.
const ON_DARK = {
  input: 'border-white/20 bg-white/10 text-white placeholder:text-white/40 focus:border-white/50',
  heading: 'text-white/50',
  muted: 'text-white/40',
  tag: 'border-white/20 text-white/80 hover:bg-white/10',
};

// A search box over the groups, which scroll below it: the pop-ups that pick tags by name.
export function TagSearchPanel({ inputRef, autoFocus, search, onSearch, groups, renderTag, onDark = false }) {
  const { config } = useTheme();
  return (
    <>
      <input
        ref={inputRef}
        autoFocus={autoFocus}
        className={cn(
          'mb-2 h-9 w-full rounded-lg border px-3 text-sm outline-none',
          onDark ? ON_DARK.input : cn(config.inputBg, config.inputBorder, config.text),
        )}
        placeholder="搜索标签..."
        value={search}
        onChange={(e) => onSearch(e.target.value)}
      />
      <div className="min-h-0 flex-1 space-y-2 overflow-y-auto">
        <TagGroups
          groups={groups}
          renderTag={renderTag}
          mutedClassName={onDark ? ON_DARK.muted : undefined}
          headingClassName={onDark ? ON_DARK.heading : undefined}
        />
      </div>
    </>
  );
}

// One track's tags as toggles under a search box, each change applied at once: the playing track's
// pop-up and its details card (`onDark`). The search starts empty with every mounting.
export function TrackTagSearch({ trackId, tagState, setTagState, autoFocus, onDark = false }) {
  const { config } = useTheme();
  const [search, setSearch] = useState('');
  const groups = useMemo(() => groups_matching(tagState, search), [tagState, search]);
  const carried = track_tag_ids(tagState, trackId);
  return (
    <TagSearchPanel
      autoFocus={autoFocus}
      onDark={onDark}
      search={search}
      onSearch={setSearch}
      groups={groups}
      renderTag={(t) => {
        const on = carried.includes(t.id);
        return (
          <button
            key={t.id}
            type="button"
            aria-pressed={on}
            className={cn('rounded-full border px-2 py-0.5 text-xs', onDark ? ON_DARK.tag : cn(config.border, config.hoverBg))}
            onClick={() => setTagState((s) => toggle_tag_for_tracks(s, [trackId], t.id))}
          >
            {on ? `✓ ${t.name}` : t.name}
          </button>
        );
      }}
    />
  );
}
