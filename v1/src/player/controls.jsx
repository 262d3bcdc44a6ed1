// Pieces the player bar and the full-screen player share.
import { Pause, Play, Repeat, Repeat1, Shuffle, SkipBack, SkipForward, Volume2, VolumeX } from 'lucide-react';
import { PLAY_MODE_TITLES } from './playback.js';
import { format_play_position } from './track_display.js';

const MODE_ICONS = { list: Repeat, random: Shuffle, single: Repeat1 };

export function PlayModeButton({ mode, onClick, className, size = 18 }) {
  const Icon = MODE_ICONS[mode] ?? Repeat;
  const title = PLAY_MODE_TITLES[mode] ?? PLAY_MODE_TITLES.list;
  return (
    <button type="button" title={title} aria-label={title} className={className} onClick={onClick}>
      <Icon size={size} aria-hidden="true" />
    </button>
  );
}

// Previous (step -1) or next (step 1).
export function SkipButton({ step, disabled, onClick, className, size = 18 }) {
  const Icon = step < 0 ? SkipBack : SkipForward;
  const title = step < 0 ? '上一首' : '下一首';
  return (
    <button type="button" title={title} aria-label={title} disabled={disabled} onClick={onClick} className={className}>
      <Icon size={size} aria-hidden="true" />
    </button>
  );
}

export function PlayPauseButton({ playing, disabled, onClick, className, size = 18 }) {
  const title = playing ? '暂停' : '播放';
  const Icon = playing ? Pause : Play;
  return (
    <button type="button" title={title} aria-label={title} disabled={disabled} onClick={onClick} className={className}>
      <Icon size={size} aria-hidden="true" />
    </button>
  );
}

// Mode, previous, play or pause, next: the same four in the bar and in the full-screen player.
export function TransportButtons({ player, neighboursDisabled, buttonClassName, playClassName, size = 18, playSize = 18 }) {
  const hasTrack = player.currentTrack != null;
  return (
    <>
      <PlayModeButton mode={player.playMode} onClick={player.cycle_play_mode} className={buttonClassName} size={size} />
      <SkipButton step={-1} size={size} disabled={neighboursDisabled} onClick={player.play_previous_track} className={buttonClassName} />
      <PlayPauseButton
        playing={player.isPlaying}
        size={playSize}
        disabled={!hasTrack}
        onClick={player.toggle_playback}
        className={playClassName}
      />
      <SkipButton step={1} size={size} disabled={neighboursDisabled} onClick={player.play_next_track} className={buttonClassName} />
    </>
  );
}

export function MuteButton({ muted, onClick, className, size = 18 }) {
  const Icon = muted ? VolumeX : Volume2;
  const label = muted ? '取消静音' : '静音';
  return (
    <button type="button" title={label} aria-label={label} className={className} onClick={onClick}>
      <Icon size={size} aria-hidden="true" />
    </button>
  );
}

export function played_fraction({ currentTime, duration }) {
  return duration > 0 ? Math.min(1, Math.max(0, currentTime / duration)) : 0;
}

export const position_label = ({ currentTime, duration }) =>
  `${format_play_position(currentTime)} / ${format_play_position(duration)}`;

// An invisible range input over a drawn progress bar: moving it seeks.
export function SeekRange({ position, hasTrack, onSeek, title, className }) {
  const { currentTime, duration } = position;
  return (
    <input
      type="range"
      min={0}
      max={duration > 0 ? duration : 1}
      step={0.1}
      value={Math.min(currentTime, duration > 0 ? duration : 1)}
      title={title}
      aria-label={title}
      disabled={!hasTrack || !(duration > 0)}
      onChange={(e) => onSeek(Number(e.target.value))}
      className={className}
    />
  );
}
