import { memo } from 'react';
import { Info, Plus } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { IconButton, TagChip } from '../ui/index.js';
import { KeywordHighlight } from './KeywordHighlight.jsx';
import { resolve_tag_color } from '../../tags/tag_state.js';
import { format_file_size, format_last_played, strip_extension } from '../../library/track_text.js';
import { search_keyword } from '../../library/list_rules.js';
import { track_display_title } from '../../player/track_display.js';
import { cn } from '../../lib/cn.js';

// Icons made once: an element React saw before is not rendered again.
const PLUS_ICON = <Plus size={12} />;
const INFO_ICON = <Info size={14} />;

const prevent_word_selection = (e) => {
  if (e.detail > 1) e.preventDefault();
};

const marks = (mode, ...modes) => mode === 'all' || modes.includes(mode);

function MainLine({ track, keyword, mode }) {
  if (keyword && marks(mode, 'title') && track.title) return <KeywordHighlight text={track.title} keyword={keyword} />;
  if (keyword && marks(mode, 'fileName')) return <KeywordHighlight text={strip_extension(track.name)} keyword={keyword} />;
  return <>{track_display_title(track)}</>;
}

function SecondLine({ track, keyword, mode }) {
  if (!track.artist && !track.album) return <>{track.relPath}</>;
  return (
    <>
      {track.artist ? <KeywordHighlight text={track.artist} keyword={marks(mode, 'artist') ? keyword : ''} /> : null}
      {track.artist && track.album ? ' · ' : null}
      {track.album ? <KeywordHighlight text={track.album} keyword={marks(mode, 'album') ? keyword : ''} /> : null}
    </>
  );
}

// One row of the list. Operations that are not given leave their control out.
export const TrackRow = memo(function TrackRow({
  track,
  position,
  selected,
  current,
  tagIds,
  tagMap,
  playCount,
  lastPlayed,
  searchValue,
  searchType,
  onToggleSelected,
  onOpenTagPicker,
  onOpenInfo,
  onPlay,
  onContextMenu,
}) {
  const { config } = useTheme();
  const keyword = search_keyword(searchValue) ? searchValue : '';
  const background = current
    ? config.trackActiveBg
    : selected
      ? config.trackSelectedBg
      : position % 2 === 0
        ? config.trackEvenBg
        : config.zebraBg;
  const lastText = format_last_played(lastPlayed);
  const label = track_display_title(track);
  return (
    <div
      data-track-id={track.id}
      // Rows scrolled out of sight are neither laid out nor painted: a new page or order then costs the
      // browser the dozen rows in view, not all of the page's.
      className={cn(
        'flex items-start gap-3 border-b px-4 py-2 [contain-intrinsic-size:auto_77px] [content-visibility:auto] short:py-1 @max-xl:px-3',
        config.borderLight,
        background,
        config.trackHoverBg,
      )}
      // The second press of a double click plays; it selects no word of the row's text.
      onMouseDown={onPlay ? prevent_word_selection : undefined}
      onDoubleClick={onPlay ? () => onPlay(track.id) : undefined}
      onContextMenu={onContextMenu ? (e) => onContextMenu(e, track) : undefined}
    >
      <input
        type="checkbox"
        className="mt-1 h-4 w-4 shrink-0 cursor-pointer"
        style={{ accentColor: config.accent }}
        aria-label={`选择 ${label}`}
        checked={selected}
        onChange={() => onToggleSelected(track.id)}
      />
      <div className="min-w-0 flex-1">
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm font-medium">
              <MainLine track={track} keyword={keyword} mode={searchType} />
            </div>
            <div className={cn('truncate text-xs', config.textSecondary)}>
              <SecondLine track={track} keyword={keyword} mode={searchType} />
            </div>
          </div>
          <div className={cn('flex shrink-0 items-center gap-2 text-xs', config.textMuted)}>
            <div className="text-right">
              <div className="flex items-center justify-end gap-2">
                {track.acoustId ? (
                  <span title={`声纹ID: ${String(track.acoustId).slice(0, 8)}...`} style={{ color: config.accent }}>
                    ✓
                  </span>
                ) : (
                  <span title="未计算声纹">✗</span>
                )}
                <span>{format_file_size(track.size)}</span>
              </div>
              {playCount || lastText ? (
                <div>
                  {playCount ? `播放${playCount}次` : null}
                  {playCount && lastText ? ' · ' : null}
                  {lastText}
                </div>
              ) : null}
            </div>
            {onOpenInfo ? (
              <IconButton
                label="查看与编辑元数据"
                title={track.absPath || track.relPath}
                className="p-1"
                onClick={() => onOpenInfo(track.id)}
              >
                {INFO_ICON}
              </IconButton>
            ) : null}
          </div>
        </div>
        <div className="mt-1 flex flex-wrap items-center gap-1">
          <button
            type="button"
            aria-label="添加或编辑标签"
            title="添加或编辑标签"
            className={cn('inline-flex h-5 w-5 items-center justify-center rounded-full border', config.border, config.hoverBg)}
            onClick={(e) => onOpenTagPicker(track.id, e.currentTarget)}
          >
            {PLUS_ICON}
          </button>
          {tagIds.map((id) => {
            const entry = tagMap.get(id);
            if (!entry) return null;
            return (
              <TagChip
                key={id}
                tabIndex={-1}
                className="px-2 py-0.5 text-[11px]"
                color={resolve_tag_color(entry.tag.color, entry.group.color)}
              >
                {entry.tag.name}
              </TagChip>
            );
          })}
        </div>
      </div>
    </div>
  );
});
