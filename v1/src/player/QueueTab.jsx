import { X } from 'lucide-react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { cn } from '../lib/cn.js';
import { track_display_subtitle, track_display_title } from './track_display.js';

// The queue's ids as library tracks; ids that name no track of the list are left out.
export function queued_tracks(playlist, tracksById) {
  const out = [];
  for (const id of playlist) {
    const t = tracksById.get(id);
    if (t) out.push(t);
  }
  return out;
}

function LevelBars({ color }) {
  return (
    <span aria-hidden="true" className="flex h-4 w-4 items-end justify-center gap-0.5">
      <span className="level-bar-a w-[3px] rounded-sm" style={{ backgroundColor: color }} />
      <span className="level-bar-b w-[3px] rounded-sm" style={{ backgroundColor: color }} />
      <span className="level-bar-c w-[3px] rounded-sm" style={{ backgroundColor: color }} />
    </span>
  );
}

export function QueueTab({ tracks, currentId, isPlaying, onPlay, onRemove, onClear }) {
  const { config } = useTheme();
  const clear = () => {
    if (window.confirm('确定要清空播放列表吗？')) onClear();
  };
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center justify-between pb-2 text-sm text-white/60">
        <span>共 {tracks.length} 首</span>
        {tracks.length > 0 ? (
          <button type="button" onClick={clear} className="rounded px-2 py-1 text-xs hover:bg-white/10 hover:text-white">
            清空列表
          </button>
        ) : null}
      </div>
      <ul className="min-h-0 flex-1 overflow-y-auto" aria-label="播放列表">
        {tracks.map((t, i) => {
          const current = t.id === currentId;
          return (
            <li
              key={t.id}
              data-track-id={t.id}
              aria-current={current ? 'true' : undefined}
              className={cn('group flex items-center rounded-lg', current ? 'bg-white/10' : 'hover:bg-white/5')}
            >
              <button
                type="button"
                onClick={() => onPlay(t.id)}
                className="flex min-w-0 flex-1 items-center gap-3 px-3 py-2 text-left"
              >
                <span className="flex w-6 shrink-0 justify-center text-xs tabular-nums text-white/40">
                  {current && isPlaying ? <LevelBars color={config.accent} /> : i + 1}
                </span>
                <span className="min-w-0">
                  <span className={cn('block truncate text-sm', !current && 'text-white/90')} style={current ? { color: config.accent } : undefined}>
                    {track_display_title(t)}
                  </span>
                  <span className="block truncate text-xs text-white/40">{track_display_subtitle(t)}</span>
                </span>
              </button>
              <button
                type="button"
                title="从列表中移除"
                aria-label="从列表中移除"
                onClick={() => onRemove(t.id)}
                className="mr-2 rounded-full p-1.5 text-white/50 opacity-0 transition-opacity hover:bg-white/10 hover:text-white focus:opacity-100 group-hover:opacity-100"
              >
                <X size={14} aria-hidden="true" />
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
