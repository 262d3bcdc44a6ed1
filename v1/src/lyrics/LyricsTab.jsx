import { useCallback, useEffect, useRef, useState } from 'react';
import { Play, Search } from 'lucide-react';
import { LyricLineList, center_line, useActiveLyricIndex, useRestartableTimer } from './LyricLines.jsx';

// Scroll events this soon after an automatic scroll are that scroll's own.
export const AUTO_SCROLL_MS = 800;
// How long the list stays where the user scrolled it.
export const USER_SCROLL_PAUSE_MS = 3000;

// The playing track's lyrics in time: the active line kept in the centre unless the user is scrolling,
// and "从这里播放" on the line under the pointer.
export function LyricsTab({ status, lines, position, hasTrack, canSearch, onSeek, onResume, onOpenSearch }) {
  const activeIndex = useActiveLyricIndex(position, lines);
  const listRef = useRef(null);
  const lineEls = useRef([]);
  const userScrolling = useRef(false);
  const automatic = useRef(false);
  const autoTimer = useRestartableTimer();
  const userTimer = useRestartableTimer();
  const active = useRef(activeIndex);
  active.current = activeIndex;
  // The line whose button was just pressed: hidden until the pointer leaves it.
  const [spentButton, setSpentButton] = useState(null);

  const scroll_to = useCallback(
    (index) => {
      center_line(listRef.current, lineEls.current[index], true);
      automatic.current = true;
      autoTimer.restart(AUTO_SCROLL_MS, () => {
        automatic.current = false;
      });
    },
    [autoTimer],
  );

  useEffect(() => {
    if (activeIndex >= 0 && !userScrolling.current) scroll_to(activeIndex);
  }, [activeIndex, lines, scroll_to]);

  const on_scroll = () => {
    if (automatic.current) return;
    userScrolling.current = true;
    userTimer.restart(USER_SCROLL_PAUSE_MS, () => {
      userScrolling.current = false;
      if (active.current >= 0) scroll_to(active.current);
    });
  };

  const latest = useRef({});
  latest.current = { lines, onSeek, onResume };
  const play_from = useCallback(
    (index, button) => {
      const { lines: current, onSeek: seek, onResume: resume } = latest.current;
      seek(current[index].time);
      resume();
      userTimer.stop();
      userScrolling.current = false;
      scroll_to(index);
      button.blur();
      setSpentButton(index);
    },
    [scroll_to, userTimer],
  );

  const action = useCallback(
    (index) =>
      index === spentButton ? null : (
        <button
          type="button"
          title="从这里播放"
          aria-label="从这里播放"
          onClick={(e) => play_from(index, e.currentTarget)}
          className="absolute right-2 rounded-full p-1.5 text-white/70 opacity-0 transition-opacity hover:bg-white/10 hover:text-white focus:opacity-100 group-hover:opacity-100"
        >
          <Play size={14} aria-hidden="true" />
        </button>
      ),
    [spentButton, play_from],
  );
  const on_leave = useCallback((index) => setSpentButton((s) => (s === index ? null : s)), []);

  if (status === 'loading') {
    return <div className="flex flex-1 items-center justify-center text-white/60">正在加载歌词...</div>;
  }
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {lines.length > 0 ? (
        <LyricLineList
          lines={lines}
          activeIndex={activeIndex}
          listRef={listRef}
          lineEls={lineEls}
          onScroll={on_scroll}
          action={action}
          onLeave={on_leave}
        />
      ) : (
        <div className="flex flex-1 items-center justify-center text-white/60">暂无歌词</div>
      )}
      {hasTrack && canSearch ? (
        <div className="flex justify-center py-3 short:py-1.5">
          <button
            type="button"
            onClick={onOpenSearch}
            className="inline-flex items-center gap-2 rounded-full bg-white/10 px-4 py-2 text-sm short:py-1.5 text-white/80 transition-colors hover:bg-white/20 hover:text-white"
          >
            <Search size={14} aria-hidden="true" />
            搜索网络歌词
          </button>
        </div>
      ) : null}
    </div>
  );
}
