import { useCallback, useEffect, useRef } from 'react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { cn } from '../lib/cn.js';
import { ActionButton } from '../components/ui/index.js';
import { LyricLineList, center_line, useActiveLyricIndex, useRestartableTimer } from './LyricLines.jsx';

// Any scroll of the preview list, its own included, holds the automatic scrolling this long.
export const PREVIEW_SCROLL_PAUSE_MS = 2000;

// The options of the preview: the track's own lyrics first (when it has any), then the picks.
export function preview_options(localLines, candidates, track, duration) {
  const options = [];
  if (localLines.length > 0) {
    options.push({
      index: -1,
      label: '原歌词',
      candidate: {
        id: 'original',
        lines: localLines,
        rawText: '',
        source: '本地歌词文件',
        trackName: track?.title ?? '',
        artistName: track?.artist ?? '',
        albumName: track?.album ?? '',
        duration,
        hasSynced: true,
      },
    });
  }
  candidates.forEach((candidate, i) => options.push({ index: i, label: `结果 ${i + 1}`, candidate }));
  return options;
}

function PreviewLines({ lines, position, isPlaying, chosen }) {
  const activeIndex = useActiveLyricIndex(position, lines);
  const listRef = useRef(null);
  const lineEls = useRef([]);
  const held = useRef(false);
  const hold = useRestartableTimer();
  const latest = useRef({});
  latest.current = { activeIndex, isPlaying };

  const scroll_active = useCallback(() => {
    const { activeIndex: index, isPlaying: playing } = latest.current;
    if (index >= 0) center_line(listRef.current, lineEls.current[index], playing);
  }, []);

  useEffect(() => {
    if (!held.current) scroll_active();
  }, [activeIndex, chosen, isPlaying, scroll_active]);

  const on_scroll = () => {
    held.current = true;
    hold.restart(PREVIEW_SCROLL_PAUSE_MS, () => {
      held.current = false;
      scroll_active();
    });
  };

  if (lines.length === 0) return <div className="flex flex-1 items-center justify-center text-white/60">暂无歌词内容</div>;
  return (
    <LyricLineList lines={lines} activeIndex={activeIndex} listRef={listRef} lineEls={lineEls} onScroll={on_scroll} />
  );
}

// Picked lyrics beside the repeating track, to compare and adopt one.
export function LyricPreviewPane({ options, chosenIndex, onChoose, position, isPlaying, onCancel, onAdopt }) {
  const { config } = useTheme();
  const chosen = options.find((o) => o.index === chosenIndex) ?? null;
  const c = chosen?.candidate;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex flex-wrap gap-2 pb-3" role="radiogroup" aria-label="歌词选项">
        {options.map((o) => (
          <button
            key={o.index}
            type="button"
            role="radio"
            aria-checked={o.index === chosenIndex}
            onClick={() => onChoose(o.index)}
            className={cn(
              'inline-flex items-center gap-1 rounded-full px-3 py-1 text-xs transition-colors',
              o.index === chosenIndex ? 'bg-white text-slate-900' : 'bg-white/10 text-white/70 hover:bg-white/20',
            )}
          >
            {o.label}
            {o.candidate.hasSynced ? <span className="rounded bg-emerald-500/80 px-1 text-[10px] text-white">同步</span> : null}
          </button>
        ))}
      </div>
      {c ? (
        <>
          <div className="truncate pb-2 text-xs text-white/60">
            {c.source}
            {chosen.index >= 0 ? <span style={{ color: config.accent }}>{` (${c.artistName} - ${c.trackName})`}</span> : null}
          </div>
          <PreviewLines key={chosen.index} lines={c.lines} position={position} isPlaying={isPlaying} chosen={chosen.index} />
        </>
      ) : (
        <div className="flex flex-1 items-center justify-center text-white/60">没有可预览的歌词</div>
      )}
      <div className="flex items-center justify-between gap-2 border-t border-white/10 pt-3 text-xs text-white/60">
        <span>歌词预览模式 - 正在播放单曲循环</span>
        <span>
          {chosenIndex < 0 ? '原歌词' : `搜索结果 ${chosenIndex + 1}`} / {options.length} 个选项
        </span>
      </div>
      <div className="flex justify-end gap-2 pt-3">
        <button type="button" onClick={onCancel} className="h-9 rounded-lg bg-white/10 px-4 text-sm text-white hover:bg-white/20">
          返回
        </button>
        <ActionButton variant="primary" size="sm" onClick={onAdopt}>
          采纳
        </ActionButton>
      </div>
    </div>
  );
}
