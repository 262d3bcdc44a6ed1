import { ListMusic, Music } from 'lucide-react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { cn } from '../lib/cn.js';
import { usePlaybackPosition } from './position_store.js';
import { MuteButton, SeekRange, TransportButtons, played_fraction, position_label } from './controls.jsx';
import { track_display_subtitle, track_display_title } from './track_display.js';
import './player.css';

// The strip along the top of the bar. It alone follows the position, so the rest of the bar and the
// page do not render for every time update.
function ProgressStrip({ player }) {
  const { config } = useTheme();
  const position = usePlaybackPosition(player.position);
  const fraction = played_fraction(position);
  return (
    <div className={cn('group relative h-1 w-full', config.playerProgressBg)}>
      <div className={cn('absolute inset-y-0 left-0', config.playerProgressFill)} style={{ width: `${fraction * 100}%` }} />
      <div
        aria-hidden="true"
        className="pointer-events-none absolute top-1/2 hidden h-2.5 w-2.5 -translate-x-1/2 -translate-y-1/2 rounded-full shadow group-hover:block"
        style={{ left: `${fraction * 100}%`, backgroundColor: config.accent }}
      />
      <div
        aria-hidden="true"
        className="pointer-events-none absolute left-1/2 top-2 hidden -translate-x-1/2 rounded bg-slate-800/90 px-1.5 py-0.5 text-[10px] tabular-nums text-white group-hover:block"
      >
        {position_label(position)}
      </div>
      {/* The slider's own thumb is larger than the strip: cut to the strip, it takes no presses
          meant for the page above the bar. */}
      <div className="absolute inset-0 overflow-hidden">
        <SeekRange
          position={position}
          hasTrack={player.currentTrack != null}
          onSeek={player.seek_playback}
          title="播放进度"
          className="absolute inset-0 h-full w-full cursor-pointer opacity-0 disabled:cursor-default"
        />
      </div>
    </div>
  );
}

export function PlayerBar({ player, show_toast }) {
  const { config } = useTheme();
  const track = player.currentTrack;
  const hasTrack = track != null;
  const queueEmpty = player.playlist.length === 0;
  const shown = player.isMuted ? 0 : player.volume;
  const button = cn(
    'inline-flex h-9 w-9 items-center justify-center rounded-full transition-colors',
    config.playerButton,
    config.playerButtonHover,
    'disabled:pointer-events-none disabled:opacity-40',
  );

  const open_queue = () => {
    if (queueEmpty) show_toast?.('播放列表为空', 2000);
    else player.open_full_screen('list');
  };

  return (
    <footer className={cn('shrink-0 border-t', config.cardBg, config.border)} data-testid="player-bar">
      <audio ref={player.attach_audio} preload="auto" hidden />
      <ProgressStrip player={player} />
      <div className="flex h-16 items-center gap-2 px-3">
        <div className="flex w-1/4 min-w-0 items-center">
          <button
            type="button"
            disabled={!hasTrack}
            onClick={() => player.open_full_screen('lyric')}
            className={cn('flex min-w-0 items-center gap-3 rounded-lg p-1 text-left', config.hoverBg)}
          >
            <span
              className={cn(
                'flex h-9 w-9 shrink-0 items-center justify-center overflow-hidden rounded-full',
                config.playerProgressBg,
                config.playerButton,
                player.isPlaying && 'cover-spin',
              )}
            >
              {player.coverUrl ? (
                <img src={player.coverUrl} alt="专辑封面" className="h-full w-full object-cover" />
              ) : (
                <Music size={16} aria-hidden="true" />
              )}
            </span>
            <span className="min-w-0">
              <span className={cn('block truncate text-sm font-medium', config.text)}>
                {hasTrack ? track_display_title(track) : '未选择播放'}
              </span>
              <span className={cn('block truncate text-xs', config.textMuted)}>
                {hasTrack ? track_display_subtitle(track) : '双击歌曲开始播放'}
              </span>
            </span>
          </button>
        </div>

        <div className="flex flex-1 items-center justify-center gap-2">
          <TransportButtons
            player={player}
            neighboursDisabled={!hasTrack || queueEmpty}
            buttonClassName={button}
            playClassName={cn(
              'inline-flex h-10 w-10 items-center justify-center rounded-full shadow-sm transition-opacity',
              config.buttonPrimaryBg,
              config.buttonPrimaryText,
              'disabled:pointer-events-none disabled:opacity-40',
            )}
          />
          <button type="button" title="播放队列" aria-label="播放队列" className={button} onClick={open_queue}>
            <ListMusic size={18} aria-hidden="true" />
          </button>
        </div>

        <div className="flex w-1/4 items-center justify-end gap-2">
          <MuteButton muted={player.isMuted} onClick={player.toggle_mute} className={button} />
          <input
            type="range"
            min={0}
            max={1}
            step={0.01}
            value={shown}
            title="音量"
            aria-label="音量"
            onChange={(e) => player.set_volume(Number(e.target.value))}
            className="volume-range w-20"
            style={{
              color: config.volumeSlider,
              background: `linear-gradient(to right, ${config.volumeSlider} 0%, ${config.volumeSlider} ${shown * 100}%, ${config.playerProgressBgColor} ${shown * 100}%, ${config.playerProgressBgColor} 100%)`,
            }}
          />
        </div>
      </div>
    </footer>
  );
}
