import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Play } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { get_duplicate_similarities } from '../../bridge.js';
import { MoreMark } from './MoreMark.jsx';
import {
  asks_similarities,
  code_class,
  code_class_paths,
  display_order,
  duplicate_duration_text,
  duplicate_size_text,
  group_title,
  keep_reason_label,
  quality_badge,
  relation_text,
} from '../../duplicates/duplicate_rules.js';
import { track_tag_count } from '../../tags/tag_transfers.js';

// Whole class names, so that the style sheet holds them.
const BADGE_CLASSES = {
  light: {
    green: 'bg-green-100 text-green-700',
    blue: 'bg-blue-100 text-blue-700',
    blue256: 'bg-blue-100 text-blue-700',
    yellow: 'bg-yellow-100 text-yellow-700',
    orange: 'bg-orange-100 text-orange-700',
    gray: 'bg-gray-100 text-gray-600',
  },
  dark: {
    green: 'bg-green-500/30 text-green-400',
    blue: 'bg-blue-500/30 text-blue-400',
    blue256: 'bg-blue-400/30 text-blue-300',
    yellow: 'bg-yellow-500/30 text-yellow-400',
    orange: 'bg-orange-500/30 text-orange-400',
    gray: 'bg-gray-500/30 text-gray-400',
  },
};

export function QualityBadge({ track }) {
  const { theme } = useTheme();
  const { label, tone } = quality_badge(track);
  const classes = BADGE_CLASSES[theme === 'dark' ? 'dark' : 'light'][tone];
  return <span className={cn('shrink-0 rounded px-1.5 py-0.5 text-[11px] font-medium', classes)}>{label}</span>;
}

// A check box whose tooltip and name say what a click does.
function Check({ label, checked, onChange, className }) {
  const { config } = useTheme();
  return (
    <input
      type="checkbox"
      className={cn('h-4 w-4 shrink-0', className)}
      style={{ accentColor: config.accent }}
      title={label}
      aria-label={label}
      checked={checked}
      onClick={(e) => e.stopPropagation()}
      onChange={onChange}
    />
  );
}

// A row renders again only when what it shows changes: its track, its selection, its tags, or the
// similarities asked for its code class.
const TrackLine = memo(function TrackLine({ group, track, position, first, selected, tagCount, codesRow, onToggleSelect, onPlay }) {
  const { theme, config } = useTheme();
  const reason = relation_text(group, position, codesRow);
  const tint = selected
    ? theme === 'dark'
      ? 'bg-red-500/15'
      : 'bg-red-50'
    : first
      ? theme === 'dark'
        ? 'bg-green-500/10'
        : 'bg-green-50'
      : '';
  return (
    // The reason runs under the figures too: a narrow window still shows a summed-up reason whole.
    <div
      data-path={track.absPath}
      className={cn('grid grid-cols-[auto_minmax(0,1fr)_auto] items-start gap-x-3 px-4 py-2 short:py-1.5', tint)}
    >
      <Check
        className="mt-1"
        label={selected ? '取消选择' : '选择删除'}
        checked={selected}
        onChange={() => onToggleSelect(track.absPath)}
      />
      <div className="min-w-0">
        <div className="break-all text-sm font-medium">
          {track.name}
          {first ? (
            <span className="ml-1 text-xs font-normal text-green-600">
              [推荐保留：{keep_reason_label(track, group.tracks)}]
            </span>
          ) : null}
        </div>
        <div className={cn('break-all text-xs', config.textMuted)}>{track.relPath}</div>
      </div>
      <div className={cn('flex shrink-0 flex-wrap items-center justify-end gap-2 text-xs tabular-nums', config.textSecondary)}>
        <span>{duplicate_duration_text(track.duration)}</span>
        <QualityBadge track={track} />
        <span>{duplicate_size_text(track.size)}</span>
        {tagCount > 0 ? <span title={`${tagCount} 个标签`}>{tagCount} 标签</span> : null}
        <button
          type="button"
          title="播放"
          aria-label="播放"
          className={cn('rounded-full p-1.5', config.hoverBg)}
          onClick={() => onPlay(track)}
        >
          <Play size={14} aria-hidden="true" />
        </button>
      </div>
      {/* A long list of names ends in an ellipsis, whole in its title. */}
      <div className={cn('col-span-2 col-start-2 truncate text-xs', config.textSecondary)} title={reason}>
        重复理由：{reason}
      </div>
    </div>
  );
});

// Rows go on screen a stretch at a time, the next ones as the card's end comes into reach: a group of
// thousands of copies is drawn in small steps, never in one long task.
export const ROW_STRETCH = 8;
export const MORE_ROWS = 40;

const NO_ROWS = new Map();

// The similarities of the code classes of the rows on screen, for a group whose table stayed with
// the native side: asked for once per class, as the rows come; a changed group asks anew.
function useCodeRows(group, rows, shown) {
  const [held, setHeld] = useState({ group: null, rows: NO_ROWS });
  const asked = useRef({ group: null, classes: new Set() });
  const paths = useMemo(() => (asks_similarities(group) ? code_class_paths(group) : []), [group]);
  useEffect(() => {
    if (!asks_similarities(group)) return;
    if (asked.current.group !== group) asked.current = { group, classes: new Set() };
    const wanted = [];
    for (const { position } of rows.slice(0, shown)) {
      const c = code_class(group, position);
      if (c === null || asked.current.classes.has(c)) continue;
      asked.current.classes.add(c);
      wanted.push(c);
    }
    if (wanted.length === 0) return;
    // Asked in a task of its own, after the rows are drawn: a tab of many cards sends one request a
    // card, and a click that shows them should not wait for them all to go out.
    setTimeout(() => {
      get_duplicate_similarities(
        paths,
        wanted.map((c) => paths[c]),
      ).then(
        (answer) =>
          setHeld((h) => {
            const next = new Map(h.group === group ? h.rows : NO_ROWS);
            wanted.forEach((c, k) => {
              if (Array.isArray(answer?.[k])) next.set(c, answer[k]);
            });
            return { group, rows: next };
          }),
        (e) => console.error('get_duplicate_similarities failed', e),
      );
    }, 0);
  }, [group, rows, shown, paths]);
  return held.group === group ? held.rows : NO_ROWS;
}

function GroupCard({ group, selectedPaths, onToggleSelect, onSelectGroup, onPlay, onIgnore, canIgnore, tagState, scroller }) {
  const { config } = useTheme();
  const [open, setOpen] = useState(true);
  const [shown, setShown] = useState(ROW_STRETCH);
  const more = useCallback((n) => setShown((v) => v + n), []);
  const chosen = useMemo(() => new Set(selectedPaths), [selectedPaths]);
  const rows = useMemo(() => display_order(group), [group]);
  const codeRows = useCodeRows(group, rows, open ? shown : 0);
  const all = rows.length > 0 && rows.every((r) => chosen.has(r.track.absPath));
  return (
    <section
      data-group-id={group.groupId}
      className={cn('overflow-hidden rounded-xl border', config.border, config.cardBg)}
    >
      <div className={cn('flex cursor-pointer items-center gap-3 px-4 py-2 short:py-1.5', config.hoverBg)} onClick={() => setOpen((v) => !v)}>
        <Check
          label={all ? '取消全选' : '全选'}
          checked={all}
          onChange={() => onSelectGroup(group.tracks.map((t) => t.absPath), !all)}
        />
        <span className={cn('shrink-0 text-xs', config.textMuted)}>{group.tracks.length} 个文件</span>
        <span className="min-w-0 flex-1 truncate text-sm font-medium">{group_title(group)}</span>
        <button
          type="button"
          aria-label={open ? '收起' : '展开'}
          aria-expanded={open}
          className={cn('shrink-0 rounded p-1 text-xs', config.textMuted)}
          onClick={(e) => {
            e.stopPropagation();
            setOpen((v) => !v);
          }}
        >
          <span className={cn('inline-block transition-transform', open ? 'rotate-0' : '-rotate-90')}>▼</span>
        </button>
      </div>
      {open ? (
        <div className={cn('divide-y border-t', config.border, config.divideColor)}>
          {rows.slice(0, shown).map(({ track, position }, i) => (
            <TrackLine
              key={`${position}:${track.absPath}`}
              group={group}
              track={track}
              position={position}
              first={i === 0}
              selected={chosen.has(track.absPath)}
              tagCount={track_tag_count(tagState, track.id)}
              codesRow={codeRows.get(code_class(group, position))}
              onToggleSelect={onToggleSelect}
              onPlay={onPlay}
            />
          ))}
        </div>
      ) : null}
      {open && shown < rows.length ? (
        <MoreMark shown={shown} step={MORE_ROWS} onMore={more} scroller={scroller} margin={400} testId="duplicate-more-rows" />
      ) : null}
      {canIgnore ? (
        <div className={cn('flex justify-end border-t px-4 py-2', config.border)}>
          <button
            type="button"
            className={cn('rounded-md px-3 py-1 text-xs', config.buttonSecondaryBg, config.buttonSecondaryHover, config.buttonSecondaryText)}
            onClick={() => onIgnore(group)}
          >
            忽略此重复
          </button>
        </div>
      ) : null}
    </section>
  );
}

const same_paths = (a, b) => a.length === b.length && a.every((p, i) => p === b[i]);

// A card renders again only when its own group, its own selected paths or the tags change: a
// toggle elsewhere, a progress event or the mini player's time leave it alone; within it, only the
// rows whose own state changed render.
export const DuplicateGroupCard = memo(
  GroupCard,
  (prev, next) =>
    prev.group === next.group &&
    same_paths(prev.selectedPaths, next.selectedPaths) &&
    prev.onToggleSelect === next.onToggleSelect &&
    prev.onSelectGroup === next.onSelectGroup &&
    prev.onPlay === next.onPlay &&
    prev.onIgnore === next.onIgnore &&
    prev.canIgnore === next.canIgnore &&
    prev.tagState === next.tagState &&
    prev.scroller === next.scroller,
);
