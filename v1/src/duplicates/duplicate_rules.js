// The duplicate review window's rules: texts, quality, order, selection, the tag merge map and how
// a result shrinks after a deletion. Positions are positions in a group's `tracks`.
import { format_play_position, media_file_url } from '../player/track_display.js';
import { duplicate_group_id } from './group_id.js';

export const TABS = ['certain', 'possible', 'ignored'];

export const REASON_LABELS = Object.freeze({
  fileHash: '文件指纹相同',
  acoustId: '声纹ID相同',
  metadata: '歌曲信息相同',
  fileName: '文件名相同',
  fingerprintSimilar: '声纹相似',
});

export const reason_label = (reason) => REASON_LABELS[reason] ?? String(reason ?? '');

export const PHASE_LABELS = Object.freeze({
  scanning: '扫描重复文件',
  calculating: '计算声纹相似度',
  complete: '检测完成',
});

export function progress_percent(progress) {
  const total = Number(progress?.total) || 0;
  if (total <= 0) return 0;
  return Math.round(((Number(progress.current) || 0) / total) * 100);
}

const percent = (similarity) => Math.round(similarity * 100);
const shows_similarity = (similarity) => typeof similarity === 'number' && similarity > 0;

// " · 声纹相似度92%" for a similarity above 0, else nothing.
function similarity_part(similarity) {
  if (!shows_similarity(similarity)) return '';
  return ` · 声纹相似度${percent(similarity)}%`;
}

// Up to this many relations a row lists each of them; beyond, it sums them up by reason.
export const LISTED_RELATIONS = 31;

const CLASS_TESTS = ['fileHash', 'acoustId', 'metadata', 'fileName'];
const SIMILAR_ABOVE = 0.9;

const class_at = (list, position) => (Array.isArray(list) ? list[position] ?? null : null);

// Whether the group's code-class similarities stayed with the native side: its rows are then asked
// for as they are shown (`codes_row` below).
export function asks_similarities(group) {
  const c = group?.relationClasses;
  return Boolean(c) && !Array.isArray(c.codeSimilarity);
}

// The code class of a member, or null when it has no codes.
export const code_class = (group, position) => class_at(group?.relationClasses?.codes, position);

// The similarity of two members of a group: null when either has no codes, 1 within a code class,
// else from the group's table, or from `codes_row` (the similarities of p's code class to every code
// class, as asked for); undefined while that is not known.
export function pair_similarity(group, p, q, codes_row) {
  const c = group.relationClasses;
  const a = class_at(c.codes, p);
  const b = class_at(c.codes, q);
  if (a === null || b === null) return null;
  if (a === b) return 1;
  if (Array.isArray(c.codeSimilarity)) {
    const lo = Math.min(a, b);
    const hi = Math.max(a, b);
    return c.codeSimilarity[lo]?.[hi - lo - 1] ?? null;
  }
  if (!Array.isArray(codes_row)) return undefined;
  return codes_row[b] ?? null;
}

const REASONS = [...CLASS_TESTS, 'fingerprintSimilar'];
const NONE = -1;

// A group's classes as integer arrays (NONE for null), made once per classes object: a row of a
// group of thousands is then read in one tight pass.
const packed_classes = new WeakMap();
function packed(c) {
  let p = packed_classes.get(c);
  if (p === undefined) {
    const n = c.codes.length;
    const pack = (list) => {
      const out = new Int32Array(n).fill(NONE);
      if (Array.isArray(list)) for (let i = 0; i < n; i += 1) if (Number.isInteger(list[i])) out[i] = list[i];
      return out;
    };
    p = { tests: CLASS_TESTS.map((test) => pack(c[test])), codes: pack(c.codes) };
    packed_classes.set(c, p);
  }
  return p;
}

// Calls visit(q, reason, similarity) for each other member the member at `position` relates to, by
// ascending q, `reason` an index into REASONS: the first test whose class both share, else
// fingerprints more than 0.9 similar.
// Answers false, having stopped, when a similarity it needs is not known yet.
function for_each_relation(group, position, codes_row, visit) {
  const c = group?.relationClasses;
  if (!c || !Array.isArray(c.codes)) return true;
  const { tests, codes } = packed(c);
  const [hash, id, meta, stem] = tests;
  const h = hash[position];
  const i = id[position];
  const m = meta[position];
  const s = stem[position];
  const a = codes[position];
  const table = Array.isArray(c.codeSimilarity) ? c.codeSimilarity : null;
  const row = Array.isArray(codes_row) ? codes_row : null;
  if (a !== NONE && !table && !row) {
    // Unknown unless every other member is without codes or in this one's class.
    for (let q = 0; q < codes.length; q += 1) if (codes[q] !== NONE && codes[q] !== a) return false;
  }
  for (let q = 0; q < codes.length; q += 1) {
    if (q === position) continue;
    const b = codes[q];
    let similarity = null;
    if (a !== NONE && b !== NONE) {
      if (a === b) similarity = 1;
      else if (table) similarity = table[a < b ? a : b]?.[(a < b ? b - a : a - b) - 1] ?? null;
      else similarity = row[b] ?? null;
    }
    let reason;
    if (h !== NONE && h === hash[q]) reason = 0;
    else if (i !== NONE && i === id[q]) reason = 1;
    else if (m !== NONE && m === meta[q]) reason = 2;
    else if (s !== NONE && s === stem[q]) reason = 3;
    else if (similarity !== null && similarity > SIMILAR_ABOVE) reason = 4;
    else continue;
    visit(q, reason, similarity);
  }
  return true;
}

// The relations of one member to the others, by ascending position; null while a similarity it
// needs is not known yet.
export function row_relations(group, position, codes_row) {
  const out = [];
  const known = for_each_relation(group, position, codes_row, (otherFileIndex, reason, similarity) =>
    out.push({ otherFileIndex, reason: REASONS[reason], similarity }),
  );
  return known ? out : null;
}

const other_name = (group, index) => {
  const other = group.tracks?.[index];
  return other?.name ? other.name : `文件${index + 1}`;
};

const listed_text = (group, q, reason, similarity) => `与"${other_name(group, q)}": ${reason_label(reason)}${similarity_part(similarity)}`;

// Why a member is in its group: each of its relations; beyond LISTED_RELATIONS, one line per reason
// and whether a similarity shows: the first other file, how many there are and the range of their
// similarities. The group's own reason when it has none, or while a similarity is still being
// asked for.
export function relation_text(group, position, codes_row) {
  const listed = [];
  // One per reason and whether a similarity shows, in the order they first come.
  const buckets = [];
  const bucket_of = new Array(REASONS.length * 2).fill(null);
  let count = 0;
  const known = for_each_relation(group, position, codes_row, (q, reason, similarity) => {
    count += 1;
    if (listed.length <= LISTED_RELATIONS) listed.push([q, REASONS[reason], similarity]);
    const shows = shows_similarity(similarity);
    const key = reason * 2 + (shows ? 1 : 0);
    let b = bucket_of[key];
    if (b === null) {
      b = { first: q, reason: REASONS[reason], count: 0, low: Infinity, high: -Infinity };
      bucket_of[key] = b;
      buckets.push(b);
    }
    b.count += 1;
    if (shows) {
      const p = percent(similarity);
      if (p < b.low) b.low = p;
      if (p > b.high) b.high = p;
    }
  });
  if (!known || count === 0) return reason_label(group?.reason) + similarity_part(group?.similarity);
  if (count <= LISTED_RELATIONS) return listed.map(([q, reason, similarity]) => listed_text(group, q, reason, similarity)).join('；');
  return buckets
    .map((b) => {
      const who = b.count === 1 ? `与"${other_name(group, b.first)}"` : `与"${other_name(group, b.first)}"等 ${b.count} 个文件`;
      const range = b.low === Infinity ? '' : b.low === b.high ? ` · 声纹相似度${b.low}%` : ` · 声纹相似度${b.low}%~${b.high}%`;
      return `${who}: ${reason_label(b.reason)}${range}`;
    })
    .join('；');
}

// One path per code class (the first member of it still in the group; '' for a class none is left
// in), the columns of what get_duplicate_similarities answers.
export function code_class_paths(group) {
  const c = group?.relationClasses;
  if (!c || !Array.isArray(c.codes)) return [];
  const paths = [];
  c.codes.forEach((cls, position) => {
    if (cls === null || cls === undefined) return;
    while (paths.length <= cls) paths.push('');
    if (paths[cls] === '') paths[cls] = group.tracks?.[position]?.absPath ?? '';
  });
  return paths;
}

const LOSSLESS = new Set(['flac', 'wav', 'aiff']);
const BITRATE_FORMATS = new Set(['mp3', 'm4a', 'aac']);

function bitrate_score(bitrate) {
  if (bitrate >= 320) return 90;
  if (bitrate >= 256) return 80;
  if (bitrate >= 192) return 70;
  if (bitrate >= 128) return 60;
  return 50;
}

const lower_format = (track) => String(track?.format ?? '').toLowerCase();

// The score this window explains its choices with.
export function display_quality_score(track) {
  if (LOSSLESS.has(lower_format(track))) return 100;
  return bitrate_score(Number(track?.bitrate) || 0);
}

// The score that chose a group's kept copy on the native side: formats compared exactly, bitrate
// steps only for the lossy formats that carry one.
export function track_quality_score(track) {
  const f = track?.format;
  if (f === 'wav' || f === 'flac' || f === 'aiff') return 100;
  if (f === 'ogg' || f === 'opus') return 85;
  if (BITRATE_FORMATS.has(f)) return typeof track.bitrate === 'number' ? bitrate_score(track.bitrate) : 50;
  return 40;
}

const present = (text) => typeof text === 'string' && text.length > 0;
const completeness = (t) => (present(t.title) ? 10 : 0) + (present(t.artist) ? 10 : 0) + (present(t.album) ? 5 : 0);

// The copy to keep: the best score, then the larger file, then the more complete tags; a later copy
// wins a tie in all three.
export function best_quality_index(tracks) {
  if (!tracks || tracks.length < 2) return 0;
  let best = 0;
  for (let k = 1; k < tracks.length; k += 1) {
    const sk = track_quality_score(tracks[k]);
    const sb = track_quality_score(tracks[best]);
    if (sk !== sb) {
      if (sk > sb) best = k;
      continue;
    }
    const zk = Number(tracks[k].size) || 0;
    const zb = Number(tracks[best].size) || 0;
    if (zk !== zb) {
      if (zk > zb) best = k;
      continue;
    }
    if (completeness(tracks[k]) >= completeness(tracks[best])) best = k;
  }
  return best;
}

export function keep_reason_label(track, tracks) {
  const others = (tracks ?? []).filter((t) => t.absPath !== track.absPath);
  if (others.length === 0) return '默认保留';
  const score = display_quality_score(track);
  if (others.every((t) => display_quality_score(t) < score)) {
    const f = lower_format(track);
    const bitrate = Number(track.bitrate) || 0;
    if (LOSSLESS.has(f)) return '无损音质';
    if (BITRATE_FORMATS.has(f) && bitrate >= 320) return '320kbps高音质';
    if (BITRATE_FORMATS.has(f) && bitrate >= 256) return '256kbps音质';
    if (BITRATE_FORMATS.has(f) && bitrate >= 192) return '192kbps音质';
    if (f === 'ogg' || f === 'opus') return '高效编码音质';
    return '音质更好';
  }
  const size = Number(track.size) || 0;
  if (others.every((t) => (Number(t.size) || 0) < size)) return '文件较大';
  return '音质、大小、元数据无优势，随机保留';
}

// The badge's label and colour by the display score.
export function quality_badge(track) {
  return {
    100: { label: '无损', tone: 'green' },
    90: { label: '320k', tone: 'blue' },
    80: { label: '256k', tone: 'blue256' },
    70: { label: '192k', tone: 'yellow' },
    60: { label: '128k', tone: 'orange' },
    50: { label: '低音质', tone: 'gray' },
  }[display_quality_score(track)];
}

const in_range = (group, index) => Number.isInteger(index) && index >= 0 && index < (group.tracks?.length ?? 0);

// The kept copy first, the others in their order; each with its position in the group.
export function display_order(group) {
  const rows = (group.tracks ?? []).map((track, position) => ({ track, position }));
  const best = group.bestQualityIndex;
  if (!in_range(group, best) || best === 0) return rows;
  return [rows[best], ...rows.filter((r) => r.position !== best)];
}

export function group_title(group) {
  const pick = (t) => (t ? t.title || t.name || '' : '');
  const best = in_range(group, group.bestQualityIndex) ? group.tracks[group.bestQualityIndex] : null;
  return pick(best) || pick(display_order(group)[0]?.track);
}

export function duplicate_duration_text(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '--:--';
  return format_play_position(seconds);
}

const MB = 1024 * 1024;

export function duplicate_size_text(bytes) {
  const n = Number(bytes) || 0;
  return n > MB ? `${(n / MB).toFixed(1)} MB` : `${(n / 1024).toFixed(1)} KB`;
}

// The mini player plays from the media server only.
export function mini_player_source(track, mediaBaseUrl) {
  if (!track?.absPath || !mediaBaseUrl) return null;
  return media_file_url(track.absPath, mediaBaseUrl);
}

export function tab_groups(result, tab) {
  if (!result) return [];
  if (tab === 'certain') return result.certainGroups ?? [];
  if (tab === 'possible') return result.possibleGroups ?? [];
  return [];
}

// The tab's selected paths, group by group and track by track.
export function selected_paths_of(groups, selection) {
  const paths = [];
  for (const g of groups) for (const t of g.tracks ?? []) if (selection.has(t.absPath)) paths.push(t.absPath);
  return paths;
}

export function saved_space(groups, selection) {
  let bytes = 0;
  for (const g of groups) for (const t of g.tracks ?? []) if (selection.has(t.absPath)) bytes += Number(t.size) || 0;
  return bytes;
}

// Every copy but the kept one, added to the selection; groups whose kept index names no copy are
// passed over.
export function select_recommended(groups, selection) {
  const next = new Set(selection);
  for (const g of groups) {
    if (!in_range(g, g.bestQualityIndex)) continue;
    g.tracks.forEach((t, i) => {
      if (i !== g.bestQualityIndex) next.add(t.absPath);
    });
  }
  return next;
}

export function unselect_groups(groups, selection) {
  const next = new Set(selection);
  for (const g of groups) for (const t of g.tracks ?? []) next.delete(t.absPath);
  return next;
}

// The copy a group's selected copies hand their tags to: the recommended one while it stays, else
// the best of those that stay; none when every copy goes.
export function merge_target(group, selection) {
  if (!in_range(group, group.bestQualityIndex)) return null;
  const best = group.tracks[group.bestQualityIndex];
  if (!selection.has(best.absPath)) return best;
  const staying = group.tracks.filter((t) => !selection.has(t.absPath));
  return staying.length > 0 ? staying[best_quality_index(staying)] : null;
}

// Removed path to the kept copy's id, for the deletion's tag merge.
export function merge_map(groups, selection) {
  const map = {};
  for (const g of groups) {
    const kept = merge_target(g, selection);
    if (!kept?.absPath) continue;
    for (const t of g.tracks) {
      if (t.absPath !== kept.absPath && selection.has(t.absPath)) map[t.absPath] = kept.id;
    }
  }
  return map;
}

// A group without the removed copies: the kept index follows the kept copy (or is chosen anew among
// the rest when it went), the relation classes keep the copies left, and the id is that of the
// copies left, as the next check would give it.
function shrink_group(group, removed) {
  const newIndex = new Map();
  const tracks = [];
  group.tracks.forEach((t, i) => {
    if (!removed.has(t.absPath)) {
      newIndex.set(i, tracks.length);
      tracks.push(t);
    }
  });
  if (tracks.length === group.tracks.length) return group;
  const keptPath = in_range(group, group.bestQualityIndex) ? group.tracks[group.bestQualityIndex].absPath : null;
  const kept = keptPath != null && !removed.has(keptPath) ? newIndex.get(group.bestQualityIndex) : null;
  const next = {
    ...group,
    groupId: duplicate_group_id(tracks.map((t) => t.absPath ?? '')),
    tracks,
    bestQualityIndex: kept ?? best_quality_index(tracks),
  };
  if (group.relationClasses && typeof group.relationClasses === 'object') {
    // The classes keep their numbers: the code-class table stays as it is.
    const kept = (list) => (Array.isArray(list) ? list.filter((_, i) => newIndex.has(i)) : list);
    const c = group.relationClasses;
    next.relationClasses = { ...c, codes: kept(c.codes) };
    for (const test of CLASS_TESTS) next.relationClasses[test] = kept(c[test]);
  }
  return next;
}

export function shrink_result(result, removedPaths) {
  if (!result) return result;
  const removed = new Set(removedPaths);
  const shrink = (groups) =>
    (groups ?? []).map((g) => shrink_group(g, removed)).filter((g) => g.tracks.length > 1);
  return { ...result, certainGroups: shrink(result.certainGroups), possibleGroups: shrink(result.possibleGroups) };
}

export function without_group(result, groupId) {
  if (!result) return result;
  const keep = (groups) => (groups ?? []).filter((g) => g.groupId !== groupId);
  return { ...result, certainGroups: keep(result.certainGroups), possibleGroups: keep(result.possibleGroups) };
}
