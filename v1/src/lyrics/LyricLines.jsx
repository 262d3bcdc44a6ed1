import { memo, useCallback, useEffect, useRef } from 'react';
import { usePlaybackPosition } from '../player/position_store.js';
import { cn } from '../lib/cn.js';
import { active_lyric_index } from './lrc.js';

// The line that belongs to the playing position; renders only when that line changes.
export function useActiveLyricIndex(position, lines) {
  return usePlaybackPosition(position, (v) => active_lyric_index(lines, v.currentTime));
}

// Scrolls a line to the vertical centre of its list (the list is the lines' offset parent).
export function center_line(list, el, smooth) {
  if (!list || !el) return;
  const top = Math.max(0, el.offsetTop - (list.clientHeight - el.offsetHeight) / 2);
  if (typeof list.scrollTo === 'function') list.scrollTo({ top, behavior: smooth ? 'smooth' : 'auto' });
  else list.scrollTop = top;
}

// One timer that a component restarts and that dies with it.
export function useRestartableTimer() {
  const timer = useRef(null);
  const stop = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const restart = useCallback(
    (ms, fn) => {
      stop();
      timer.current = setTimeout(() => {
        timer.current = null;
        fn();
      }, ms);
    },
    [stop],
  );
  useEffect(() => stop, [stop]);
  return { restart, stop };
}

// Each line is its own memoised row, so a change of the active line renders two rows, not all.
const LyricRow = memo(function LyricRow({ index, text, active, register, action, onLeave }) {
  return (
    <div
      ref={(el) => register(index, el)}
      data-lyric-line=""
      aria-current={active ? 'true' : undefined}
      onMouseLeave={onLeave ? () => onLeave(index) : undefined}
      className="group relative mx-auto flex w-full max-w-[42rem] items-center justify-center px-10 py-2 short:py-1"
    >
      <span
        className={cn(
          'text-center text-lg transition-all duration-300',
          active ? 'scale-110 font-medium text-white' : 'text-white/40',
        )}
      >
        {text || '·'}
      </span>
      {action ? action(index) : null}
    </div>
  );
});

export function LyricLineList({ lines, activeIndex, listRef, lineEls, onScroll, action, onLeave, className }) {
  const register = useCallback(
    (index, el) => {
      lineEls.current[index] = el;
    },
    [lineEls],
  );
  return (
    <div ref={listRef} data-testid="lyric-lines" onScroll={onScroll} className={cn('relative min-h-0 flex-1 overflow-y-auto', className)}>
      {/* Room above the first and below the last line, so that every line can reach the centre. */}
      <div aria-hidden="true" className="h-1/2" />
      {lines.map((line, i) => (
        <LyricRow
          // Lines are replaced whole, never edited: the position is a stable key.
          key={i}
          index={i}
          text={line.text}
          active={i === activeIndex}
          register={register}
          action={action}
          onLeave={onLeave}
        />
      ))}
      <div aria-hidden="true" className="h-1/2" />
    </div>
  );
}
