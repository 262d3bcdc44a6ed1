import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';

// Groups (as `groups_matching` gives them) under their names, each tag drawn by `renderTag(tag,
// group)`; "没有匹配的标签" when none is left.
export function TagGroups({ groups, renderTag }) {
  const { config } = useTheme();
  if (groups.length === 0) return <div className={cn('py-2 text-sm', config.textMuted)}>没有匹配的标签</div>;
  return groups.map(({ group, tags }) => (
    <div key={group.id}>
      <div className={cn('mb-1 text-xs', config.textSecondary)}>{group.name}</div>
      <div className="flex flex-wrap gap-1.5">{tags.map((tag) => renderTag(tag, group))}</div>
    </div>
  ));
}

// A search box over the groups, which scroll below it: the pop-ups that pick tags by name.
export function TagSearchPanel({ inputRef, search, onSearch, groups, renderTag }) {
  const { config } = useTheme();
  return (
    <>
      <input
        ref={inputRef}
        className={cn('mb-2 h-9 w-full rounded-lg border px-3 text-sm outline-none', config.inputBg, config.inputBorder, config.text)}
        placeholder="搜索标签..."
        value={search}
        onChange={(e) => onSearch(e.target.value)}
      />
      <div className="min-h-0 flex-1 space-y-2 overflow-y-auto">
        <TagGroups groups={groups} renderTag={renderTag} />
      </div>
    </>
  );
}
