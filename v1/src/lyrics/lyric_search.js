// Lyrics from the web: asking the native search, ranking its answers, turning one into a candidate
// for the preview, and saving the adopted one beside the audio file.
import { search_lyrics, write_text_file } from '../bridge.js';
import { LYRIC_SERVICE_HOST } from '../config.js';
import { failure_text } from '../lib/failure_message.js';
import { lyric_path_for_audio, timed_lyric_lines } from './lrc.js';

export const LYRIC_DURATION_TOLERANCE = 10;
export const MAX_PICKED_LYRICS = 5;

export function within_duration(result, duration, tolerance = LYRIC_DURATION_TOLERANCE) {
  return Math.abs(Number(result?.duration) - duration) <= tolerance;
}

// The native side filters by the same window; the page's filter keeps its order.
export async function search_web_lyrics(trackName, artistName, duration, tolerance = LYRIC_DURATION_TOLERANCE) {
  let answer;
  try {
    answer = await search_lyrics(trackName, artistName, duration);
  } catch (e) {
    console.error('search_lyrics failed', e);
    throw new Error(`歌词搜索失败: ${failure_text(e)}`);
  }
  const results = Array.isArray(answer) ? answer : [];
  if (typeof duration === 'number' && duration > 0) return results.filter((r) => within_duration(r, duration, tolerance));
  return results;
}

const lower = (text) => String(text ?? '').toLowerCase();

function closeness(found, query, equal, contains, contained) {
  if (found === query) return equal;
  if (found.includes(query)) return contains;
  if (query.includes(found)) return contained;
  return 0;
}

export function score_lyric_result(result, nameQuery, artistQuery) {
  let score = closeness(lower(result.name), lower(nameQuery), 100, 50, 30);
  if (artistQuery) score += closeness(lower(result.artistName), lower(artistQuery), 50, 25, 15);
  if (result.syncedLyrics) score += 20;
  else if (result.plainLyrics) score += 10;
  return score;
}

// Best first; equal scores keep the answer's order (closest duration first).
export function sort_lyric_results_by_score(results, nameQuery, artistQuery) {
  return results
    .map((result, index) => ({ result, index, score: score_lyric_result(result, nameQuery, artistQuery) }))
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .map((x) => x.result);
}

export function lyric_text_of_result(result) {
  return result.syncedLyrics || result.plainLyrics || '';
}

export function lyric_candidate_from_result(result) {
  const rawText = lyric_text_of_result(result);
  return {
    id: `lrclib-${result.id}`,
    lines: timed_lyric_lines(rawText, { keepEmpty: true }),
    rawText,
    source: `${result.artistName} - ${result.name} (${LYRIC_SERVICE_HOST})`,
    trackName: result.name,
    artistName: result.artistName,
    albumName: result.albumName,
    duration: result.duration,
    hasSynced: Boolean(result.syncedLyrics),
  };
}

export function save_lyric_file(audioPath, text) {
  return write_text_file(lyric_path_for_audio(audioPath), text);
}
