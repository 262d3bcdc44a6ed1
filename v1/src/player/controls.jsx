// Pieces the player bar and the full-screen player share.
import { Repeat, Repeat1, Shuffle, Volume2, VolumeX } from 'lucide-react';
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
