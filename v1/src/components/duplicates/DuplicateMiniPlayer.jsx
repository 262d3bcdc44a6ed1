import { useEffect, useRef, useState } from 'react';
import { Pause, Play } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { format_play_position, track_display_title } from '../../player/track_display.js';
import { mini_player_source } from '../../duplicates/duplicate_rules.js';

// A refused start (no source, an unreadable file) is no error here.
function start(el) {
  try {
    const p = el.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch {
    // Same as a refused start.
  }
}

const clamp01 = (x) => Math.min(1, Math.max(0, x));

// The review window's own player. Its position lives here, so its time updates render nothing else.
export function DuplicateMiniPlayer({ track, mediaBaseUrl, onPauseMainPlayer }) {
  const { config } = useTheme();
  const audio = useRef(null);
  const strip = useRef(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [length, setLength] = useState(0);
  const [hover, setHover] = useState(false);
  const dragging = useRef(false);
  const pause_main = useRef(onPauseMainPlayer);
  pause_main.current = onPauseMainPlayer;

  const source = mini_player_source(track, mediaBaseUrl);
  const path = track?.absPath ?? null;

  useEffect(() => {
    const el = audio.current;
    setPlaying(false);
    setPosition(0);
    setLength(0);
    if (!el || path == null) return;
    pause_main.current?.();
    start(el);
    setPlaying(true);
    // A new file only; a new record of the same file plays on.
  }, [path]);

  // Gone with the window or its card: the file stops with it.
  useEffect(() => {
    const el = audio.current;
    return () => el?.pause();
  }, []);

  const toggle = () => {
    const el = audio.current;
    if (!el || !track) return;
    if (playing) {
      el.pause();
      setPlaying(false);
    } else {
      pause_main.current?.();
      start(el);
      setPlaying(true);
    }
  };

  const seek_to = (clientX) => {
    const el = audio.current;
    const box = strip.current?.getBoundingClientRect();
    if (!el || !box || !(box.width > 0)) return;
    const target = clamp01((clientX - box.left) / box.width) * length;
    if (!Number.isFinite(target)) return;
    el.currentTime = target;
    setPosition(target);
  };

  const start_drag = (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    dragging.current = true;
    seek_to(e.clientX);
    const move = (ev) => seek_to(ev.clientX);
    const up = () => {
      dragging.current = false;
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  };

  const fraction = length > 0 ? clamp01(position / length) : 0;
  const label = track ? `${track_display_title(track)} · ${format_play_position(position)} / ${format_play_position(length)}` : '';

  return (
    <div data-testid="duplicate-mini-player" className={cn('flex shrink-0 items-center gap-3 border-t px-5 py-2 short:py-1', config.border)}>
      {/* Without a source the element has no src attribute at all. */}
      <audio
        ref={audio}
        src={source ?? undefined}
        preload="auto"
        onTimeUpdate={(e) => {
          if (!dragging.current) setPosition(e.currentTarget.currentTime);
        }}
        onLoadedMetadata={(e) => setLength(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
        onDurationChange={(e) => setLength(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
        onEnded={() => {
          setPlaying(false);
          setPosition(0);
        }}
      />
      <button
        type="button"
        title={playing ? '暂停' : '播放'}
        aria-label={playing ? '暂停' : '播放'}
        disabled={!track}
        className={cn(
          'inline-flex h-9 w-9 shrink-0 items-center justify-center rounded-full disabled:opacity-50 short:h-8 short:w-8',
          config.buttonPrimaryBg,
          config.buttonPrimaryText,
        )}
        onClick={toggle}
      >
        {playing ? <Pause size={16} aria-hidden="true" /> : <Play size={16} aria-hidden="true" />}
      </button>
      <div className="min-w-0 flex-1">
        <div className="relative py-1" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
          <div
            id="mini-progress-bar"
            ref={strip}
            className={cn('h-1.5 w-full cursor-pointer overflow-hidden rounded-full', config.playerProgressBg)}
            onMouseDown={start_drag}
          >
            <div className={cn('h-full rounded-full', config.playerProgressFill)} style={{ width: `${fraction * 100}%` }} />
          </div>
          {hover && track ? (
            <div
              role="tooltip"
              className="pointer-events-none absolute bottom-3 left-1/2 -translate-x-1/2 whitespace-nowrap rounded bg-slate-800 px-2 py-0.5 text-xs text-white"
            >
              {label}
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
