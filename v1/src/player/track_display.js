// How the player names a track and shows times and sizes, and where its audio comes from.

import { strip_extension } from '../library/track_text.js';

export function track_display_title(track) {
  const title = typeof track?.title === 'string' ? track.title.trim() : '';
  return title || strip_extension(track?.name);
}

export function track_display_subtitle(track) {
  if (!track) return '';
  if (track.artist || track.album) return `${track.artist || '未知艺术家'} · ${track.album || '未知专辑'}`;
  return track.relPath ?? '';
}

// 187.9 s reads 3:07; anything that is no time reads 0:00.
export function format_play_position(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The upper-cased text after the file name's last dot.
export function file_format_label(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  const ext = dot >= 0 ? text.slice(dot + 1).toUpperCase() : '';
  return ext || '-';
}

const PLAY_TIME_FORMAT = {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
};

export function format_play_time(ms) {
  if (!ms) return '从未播放';
  return new Date(ms).toLocaleString('zh-CN', PLAY_TIME_FORMAT);
}

// How long ago a time was, in the largest whole unit that fits.
export function format_relative_time(ms, now = Date.now()) {
  const seconds = Math.floor((now - ms) / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  const weeks = Math.floor(days / 7);
  const months = Math.floor(days / 30);
  if (seconds < 60) return '刚刚';
  if (minutes < 60) return `${minutes}分钟前`;
  if (hours < 24) return `${hours}小时前`;
  if (days === 1) return '昨天';
  if (days < 7) return `${days}天前`;
  if (weeks < 4) return `${weeks}周前`;
  // 28 and 29 days are four weeks but no whole month, 360 to 364 days no whole year: never "0".
  if (months < 12) return `${Math.max(1, months)}个月前`;
  return `${Math.max(1, Math.floor(days / 365))}年前`;
}

// The full-screen backdrop of a track without a cover: two hues drawn from the file name's length.
export function track_gradient(track) {
  if (!track) return 'linear-gradient(135deg, #1a1a2e 0%, #0f0f1a 100%)';
  const length = String(track.name ?? '').length;
  return `linear-gradient(135deg, hsl(${(length * 30) % 360}, 60%, 20%) 0%, hsl(${(length * 50) % 360}, 50%, 10%) 100%)`;
}

// A library file as the media server (or, while it has no address, the music scheme) serves it.
export function media_file_url(absPath, mediaBaseUrl) {
  const encoded = encodeURIComponent(absPath);
  if (!mediaBaseUrl) return `music://localhost/?path=${encoded}`;
  const base = mediaBaseUrl.endsWith('/') ? mediaBaseUrl : `${mediaBaseUrl}/`;
  return `${base}music?path=${encoded}`;
}

export function media_url_for_track(track, mediaBaseUrl) {
  if (!track || typeof track.absPath !== 'string' || !track.absPath) return null;
  return media_file_url(track.absPath, mediaBaseUrl);
}
