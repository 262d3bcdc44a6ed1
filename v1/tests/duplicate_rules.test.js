import { describe, expect, it } from 'vitest';
import {
  best_quality_index,
  display_order,
  display_quality_score,
  duplicate_duration_text,
  duplicate_size_text,
  group_title,
  keep_reason_label,
  merge_map,
  mini_player_source,
  progress_percent,
  quality_badge,
  asks_similarities,
  code_class_paths,
  pair_similarity,
  relation_text,
  row_relations,
  select_recommended,
  shrink_result,
  track_quality_score,
  unselect_groups,
} from '../src/duplicates/duplicate_rules.js';
import { duplicate_group_id, sha256 } from '../src/duplicates/group_id.js';
import { failure_message } from '../src/lib/failure_message.js';

const t = (name, extra = {}) => ({ id: `id-${name}`, name, absPath: `/m/${name}`, relPath: name, size: 100, ...extra });

// Relation classes of n members: none shared unless given.
const classes = (n, given = {}) => ({
  fileHash: Array(n).fill(null),
  acoustId: Array(n).fill(null),
  metadata: Array(n).fill(null),
  fileName: Array(n).fill(null),
  codes: Array(n).fill(null),
  codeSimilarity: [],
  ...given,
});

describe('relation text', () => {
  const a = t('a.mp3');
  const b = t('b.flac');
  const group = (relationClasses, extra = {}) => ({ reason: 'fileName', tracks: [a, b], relationClasses, ...extra });

  it.each([
    ['a similarity above 0, rounded', group(classes(2, { codes: [0, 1], codeSimilarity: [[0.9234], []] })), 0, '与"b.flac": 声纹相似 · 声纹相似度92%'],
    ['a null similarity', group(classes(2, { fileHash: [0, 0] })), 0, '与"b.flac": 文件指纹相同'],
    ['a zero similarity', group(classes(2, { acoustId: [0, 0], codes: [0, 1], codeSimilarity: [[0], []] })), 0, '与"b.flac": 声纹ID相同'],
    ['one code class: 100%', group(classes(2, { fileHash: [0, 0], codes: [0, 0], codeSimilarity: [[]] })), 1, '与"a.mp3": 文件指纹相同 · 声纹相似度100%'],
    [
      'several relations',
      group(classes(3, { metadata: [0, 0, null], fileName: [null, 0, 0], codes: [null, 0, 1], codeSimilarity: [[0.5], []] })),
      1,
      '与"a.mp3": 歌曲信息相同；与"文件3": 文件名相同 · 声纹相似度50%',
    ],
    [
      'the first shared test gives the reason: hash, acoustic id, metadata, file name, then codes',
      group(classes(6, { fileHash: [0, 0, null, null, null, null], acoustId: [0, 0, 0, null, null, null], metadata: [0, 0, 0, 0, null, null], fileName: [0, 0, 0, 0, 0, null], codes: [0, 0, 0, 0, 0, 1], codeSimilarity: [[0.95], []] }), { tracks: ['p', 'h', 'i', 'm', 'n', 's'].map((x) => t(x)) }),
      0,
      '与"h": 文件指纹相同 · 声纹相似度100%；与"i": 声纹ID相同 · 声纹相似度100%；与"m": 歌曲信息相同 · 声纹相似度100%；与"n": 文件名相同 · 声纹相似度100%；与"s": 声纹相似 · 声纹相似度95%',
    ],
    ['exactly 0.9 is no relation', group(classes(2, { codes: [0, 1], codeSimilarity: [[0.9], []] }), { reason: 'fingerprintSimilar', similarity: 0.95 }), 0, '声纹相似 · 声纹相似度95%'],
    ['an other file without a name', { reason: 'fileName', tracks: [a, { absPath: '/m/x' }], relationClasses: classes(2, { fileName: [0, 0] }) }, 0, '与"文件2": 文件名相同'],
    ['a group reason without a label', group(undefined, { reason: 'newReason' }), 0, 'newReason'],
    ['no relations at all: the group reason', group(undefined), 0, '文件名相同'],
    ['no class shared', group(classes(2)), 1, '文件名相同'],
    ['none for this position', group(classes(3, { fileHash: [null, 0, 0] })), 0, '文件名相同'],
    ['none: the group reason and its similarity', group(classes(2), { reason: 'fingerprintSimilar', similarity: 0.951 }), 0, '声纹相似 · 声纹相似度95%'],
  ])('%s', (_case, g, position, text) => {
    expect(relation_text(g, position)).toBe(text);
  });

  const many = (n, given, extra = {}) => ({ reason: 'fileHash', tracks: Array.from({ length: n }, (_, i) => t(`c${i}.mp3`)), relationClasses: classes(n, given), ...extra });

  it.each([
    ['31 relations are each listed', many(32, { fileHash: Array(32).fill(0) }), 31],
    ['32 are summed up', many(33, { fileHash: Array(33).fill(0) }), 1],
  ])('%s', (_case, g, parts) => {
    expect(relation_text(g, 0).split('；')).toHaveLength(parts);
  });

  // Forty members: c0 to c9 byte copies (one code class), all of one name; c10 to c29 without
  // codes, c30 to c39 in code classes of their own.
  const mixed = () => {
    const table = Array.from({ length: 11 }, (_, c) => Array.from({ length: 10 - c }, (__, k) => 0.4 + 0.02 * (c + k)));
    return many(40, {
      fileHash: Array.from({ length: 40 }, (_, i) => (i < 10 ? 0 : null)),
      fileName: Array(40).fill(0),
      codes: Array.from({ length: 40 }, (_, i) => (i < 10 ? 0 : i < 30 ? null : i - 29)),
      codeSimilarity: table,
    });
  };

  it.each([
    ['thousands of copies: one line', many(4000, { fileHash: Array(4000).fill(0), codes: Array(4000).fill(0), codeSimilarity: [[]] }), 7, '与"c0.mp3"等 3999 个文件: 文件指纹相同 · 声纹相似度100%'],
    [
      'by reason, then with or without a similarity, each with its range',
      mixed(),
      0,
      '与"c1.mp3"等 9 个文件: 文件指纹相同 · 声纹相似度100%；与"c10.mp3"等 20 个文件: 文件名相同；与"c30.mp3"等 10 个文件: 文件名相同 · 声纹相似度40%~58%',
    ],
    ['a member without codes', mixed(), 12, '与"c0.mp3"等 39 个文件: 文件名相同'],
  ])('summed up: %s', (_case, g, position, text) => {
    expect(relation_text(g, position)).toBe(text);
  });

  it("shows the group's reason while its similarities are asked for, then each", () => {
    const g = many(40, { fileName: Array(40).fill(0), codes: Array.from({ length: 40 }, (_, i) => i), codeSimilarity: null }, { reason: 'fileName' });
    expect(asks_similarities(g)).toBe(true);
    expect(relation_text(g, 3)).toBe('文件名相同');
    const row = Array.from({ length: 40 }, (_, c) => (c === 3 ? 1 : c === 7 ? 0.93 : 0.5));
    expect(pair_similarity(g, 3, 7, row)).toBe(0.93);
    expect(relation_text(g, 3, row)).toBe('与"c0.mp3"等 39 个文件: 文件名相同 · 声纹相似度50%~93%');
    expect(asks_similarities(many(2, {}))).toBe(false);
    expect(asks_similarities({ tracks: [] })).toBe(false);
  });

  it('names one path per code class, the first member still in it', () => {
    const g = many(5, { codes: [null, 1, 0, 1, 3] });
    expect(code_class_paths(g)).toEqual(['/m/c2.mp3', '/m/c1.mp3', '', '/m/c4.mp3']);
    expect(code_class_paths(shrink_result({ certainGroups: [g], possibleGroups: [] }, ['/m/c1.mp3']).certainGroups[0])).toEqual(['/m/c2.mp3', '/m/c3.mp3', '', '/m/c4.mp3']);
    expect(code_class_paths({ tracks: [] })).toEqual([]);
  });
});

describe('quality', () => {
  it.each([
    // format, bitrate, the window's score, the score that chose the kept copy
    ['flac', undefined, 100, 100],
    ['FLAC', undefined, 100, 40],
    ['aiff', undefined, 100, 100],
    ['mp3', undefined, 50, 50],
    ['mp3', 320, 90, 90],
    ['mp3', 319, 80, 80],
    ['aac', 127, 50, 50],
    ['aac', 128, 60, 60],
    ['ogg', 96, 50, 85],
    ['opus', undefined, 50, 85],
    [undefined, 320, 90, 40],
  ])('%s at %s kbps: %i on screen, %i for the choice', (format, bitrate, shown, chosen) => {
    const track = t('x', { format, bitrate });
    expect(display_quality_score(track)).toBe(shown);
    expect(track_quality_score(track)).toBe(chosen);
  });

  it.each([
    ['two wholly equal copies: the later', [t('a', { format: 'wav' }), t('b', { format: 'wav' })], 1],
    ['a flac beats a larger mp3', [t('a', { format: 'mp3', bitrate: 320, size: 9000 }), t('b', { format: 'flac' })], 1],
    ['the larger of equal scores', [t('a', { format: 'wav', size: 200 }), t('b', { format: 'wav', size: 100 })], 0],
    ['more complete tags, first', [t('a', { format: 'wav', title: 'T', artist: 'A', album: 'B' }), t('b', { format: 'wav', title: 'T', artist: 'A' })], 0],
    ['more complete tags, second', [t('a', { format: 'wav', title: 'T', artist: 'A' }), t('b', { format: 'wav', title: 'T', artist: 'A', album: 'B' })], 1],
    ['one track', [t('a')], 0],
  ])('best_quality_index: %s', (_case, tracks, index) => {
    expect(best_quality_index(tracks)).toBe(index);
  });

  const lossless = t('song.flac', { format: 'flac', size: 300 });
  const high = t('song.mp3', { format: 'mp3', bitrate: 320, size: 500 });
  const low = t('song 2.mp3', { format: 'mp3', bitrate: 128, size: 200 });
  it.each([
    ['the lossless copy of three', lossless, [lossless, high, low], '无损音质'],
    ['an upper-case FLAC', t('A.FLAC', { format: 'FLAC' }), [t('A.FLAC', { format: 'FLAC' }), high], '无损音质'],
    ['a 320k mp3 over a 128k one', high, [high, low], '320kbps高音质'],
    ['an ogg over a 128k mp3', t('a.ogg', { format: 'ogg', bitrate: 256 }), [t('a.ogg', { format: 'ogg', bitrate: 256 }), low], '高效编码音质'],
    ['a 128k mp3 over a 64k one', low, [low, t('b.mp3', { format: 'mp3', bitrate: 64 })], '音质更好'],
    ['a larger copy of equal quality', high, [high, t('b.mp3', { format: 'mp3', bitrate: 320, size: 10 })], '文件较大'],
    ['two mp3 files without bitrates of equal size', t('a.mp3', { format: 'mp3' }), [t('a.mp3', { format: 'mp3' }), t('b.mp3', { format: 'mp3' })], '音质、大小、元数据无优势，随机保留'],
    ['no other copy', high, [high], '默认保留'],
  ])('keep label: %s', (_case, track, tracks, label) => {
    expect(keep_reason_label(track, tracks)).toBe(label);
  });

  it('badge labels follow the window score', () => {
    const labels = [['FLAC'], ['mp3', 320], ['mp3', 256], ['mp3', 192], ['mp3', 128], ['mp3', 127], ['ogg']].map(
      ([format, bitrate]) => quality_badge(t('x', { format, bitrate })).label,
    );
    expect(labels).toEqual(['无损', '320k', '256k', '192k', '128k', '低音质', '低音质']);
  });
});

describe('display', () => {
  const tracks = [t('a', { title: 'A' }), t('b'), t('c', { title: 'C' })];
  it.each([
    [2, ['c', 'a', 'b'], 'C'],
    [0, ['a', 'b', 'c'], 'A'],
    [1, ['b', 'a', 'c'], 'b'],
    [3, ['a', 'b', 'c'], 'A'],
    [-1, ['a', 'b', 'c'], 'A'],
    [undefined, ['a', 'b', 'c'], 'A'],
  ])('kept index %s puts the kept copy first, keeping each copy\'s own position', (best, names, title) => {
    const group = { tracks, bestQualityIndex: best };
    const rows = display_order(group);
    expect(rows.map((r) => r.track.name)).toEqual(names);
    expect(rows.map((r) => tracks[r.position].name)).toEqual(names);
    expect(group_title(group)).toBe(title);
  });

  it.each([
    [1048576, '1024.0 KB'],
    [1048577, '1.0 MB'],
    [1536, '1.5 KB'],
    [0, '0.0 KB'],
    [5 * 1048576 + 524288, '5.5 MB'],
  ])('size %i reads %s', (bytes, text) => expect(duplicate_size_text(bytes)).toBe(text));

  it.each([
    [undefined, '--:--'],
    [null, '--:--'],
    [0, '--:--'],
    [NaN, '--:--'],
    [Infinity, '--:--'],
    [187.9, '3:07'],
    [5, '0:05'],
  ])('duration %s reads %s', (seconds, text) => expect(duplicate_duration_text(seconds)).toBe(text));

  it('progress percentage and the mini player source', () => {
    expect([
      progress_percent({ current: 1, total: 3 }),
      progress_percent({ current: 5, total: 0 }),
      progress_percent(null),
    ]).toEqual([33, 0, 0]);
    const track = t('a b#?.mp3');
    expect(mini_player_source(track, 'http://127.0.0.1:9/tok')).toBe('http://127.0.0.1:9/tok/music?path=%2Fm%2Fa%20b%23%3F.mp3');
    expect(mini_player_source(track, 'http://127.0.0.1:9/tok/')).toBe('http://127.0.0.1:9/tok/music?path=%2Fm%2Fa%20b%23%3F.mp3');
    expect(mini_player_source(track, '')).toBeNull();
    expect(mini_player_source(null, 'http://x/')).toBeNull();
  });
});

describe('selection', () => {
  const g1 = { groupId: 'g1', tracks: [t('a1'), t('a2'), t('a3')], bestQualityIndex: 1 };
  const g2 = { groupId: 'g2', tracks: [t('b1'), t('b2')], bestQualityIndex: 7 };
  const p1 = { groupId: 'p1', tracks: [t('c1'), t('c2')], bestQualityIndex: 0 };

  it('recommends in one tab, keeps the other tab\'s choices, and never shrinks the selection', () => {
    const before = new Set(['/m/c1', '/m/a2']);
    const next = select_recommended([g1, g2], before);
    // a2 is the kept copy but the user chose it: it stays; g2 names no kept copy and is passed over.
    expect([...next].sort()).toEqual(['/m/a1', '/m/a2', '/m/a3', '/m/c1']);
    expect([...before].sort()).toEqual(['/m/a2', '/m/c1']);
    expect([...unselect_groups([g1, g2], next)]).toEqual(['/m/c1']);
    expect([...select_recommended([p1], next)].sort()).toEqual(['/m/a1', '/m/a2', '/m/a3', '/m/c1', '/m/c2']);
  });

  it.each([
    ['the others go to the kept copy', g1, ['/m/a1', '/m/a3'], { '/m/a1': 'id-a2', '/m/a3': 'id-a2' }],
    // The kept copy goes too: the copy that stays takes the tags, by the same quality rule.
    [
      'the kept copy selected as well',
      { tracks: [t('x1', { format: 'mp3', size: 10 }), t('x2', { format: 'flac' }), t('x3', { format: 'mp3', size: 50 })], bestQualityIndex: 1 },
      ['/m/x1', '/m/x2'],
      { '/m/x1': 'id-x3', '/m/x2': 'id-x3' },
    ],
    ['every copy selected', g1, ['/m/a1', '/m/a2', '/m/a3'], {}],
    ['a kept index outside the group', g2, ['/m/b1'], {}],
    ['nothing selected', g1, [], {}],
  ])('merge map: %s', (_case, group, selected, map) => {
    expect(merge_map([group], new Set(selected))).toEqual(map);
  });
});

describe('shrinking a result', () => {
  const rel = (otherFileIndex, reason = 'fileName', similarity = null) => ({ otherFileIndex, reason, similarity });
  const group = {
    groupId: 'g',
    reason: 'fileName',
    tracks: [t('a', { format: 'mp3' }), t('b', { format: 'flac' }), t('c', { format: 'mp3', size: 900 }), t('d', { format: 'wav' })],
    bestQualityIndex: 3,
    relationClasses: classes(4, { metadata: [0, null, 0, null], fileName: [0, 0, 0, 0], codes: [0, 1, null, 2], codeSimilarity: [[0.3, 0.4], [0.5], []] }),
  };
  const untouched = { groupId: 'u', tracks: [t('u1'), t('u2')], bestQualityIndex: 0 };

  it('renumbers positions and follows the kept copy', () => {
    const result = shrink_result({ certainGroups: [untouched], possibleGroups: [group] }, ['/m/b']);
    expect(result.certainGroups[0]).toBe(untouched);
    const g = result.possibleGroups[0];
    expect(g.tracks.map((x) => x.name)).toEqual(['a', 'c', 'd']);
    expect(g.bestQualityIndex).toBe(2);
    // The classes keep their numbers, so the code-class table still holds.
    expect(g.relationClasses).toEqual(classes(3, { metadata: [0, 0, null], fileName: [0, 0, 0], codes: [0, null, 2], codeSimilarity: [[0.3, 0.4], [0.5], []] }));
    expect(row_relations(g, 0)).toEqual([rel(1, 'metadata'), rel(2, 'fileName', 0.4)]);
    expect(row_relations(g, 2)).toEqual([rel(0, 'fileName', 0.4), rel(1)]);
    expect(relation_text(g, 1)).toBe('与"a": 歌曲信息相同；与"d": 文件名相同');
    // The id of the copies left, as the next check forms it, so that ignoring the group holds.
    expect(g.groupId).toBe('4f247f60e5466e96');
  });

  it('chooses the kept copy anew when it went, and drops groups of one', () => {
    const result = shrink_result({ certainGroups: [untouched], possibleGroups: [group] }, ['/m/d', '/m/u2']);
    expect(result.certainGroups).toEqual([]);
    const g = result.possibleGroups[0];
    expect(g.tracks.map((x) => x.name)).toEqual(['a', 'b', 'c']);
    expect(g.bestQualityIndex).toBe(1);
    expect([0, 1, 2].map((p) => row_relations(g, p).length)).toEqual([2, 2, 2]);
    expect(row_relations(g, 2)).toEqual([rel(0, 'metadata'), rel(1)]);
  });

  it('leaves a group without relations without them', () => {
    const plain = { ...untouched, tracks: [t('u1'), t('u2'), t('u3')] };
    const g = shrink_result({ certainGroups: [plain], possibleGroups: [] }, ['/m/u1']).certainGroups[0];
    expect(g.relationClasses).toBeUndefined();
    expect(g.bestQualityIndex).toBe(1);
  });
});

describe('group id', () => {
  // Ids the native check gives: paths ordered by their UTF-8 bytes (U+FF61 before U+1F600, unlike
  // UTF-16 order), joined with "|"; a long join spans several hash blocks.
  it.each([
    [['a', 'b'], '0eab8a0a3380abf4'],
    [['b', 'a'], '0eab8a0a3380abf4'],
    [['c', 'a', 'b'], 'a52dd81bfd5e4e66'],
    [['\u{1F600}', '\uFF61'], 'a3b0acb1a5415ff8'],
    [['/音乐/a.mp3', `/音乐/${'长'.repeat(40)}.flac`], '5582ff2452af4138'],
  ])('%j', (paths, id) => {
    expect(duplicate_group_id(paths)).toBe(id);
  });

  it('hashes like SHA-256 at every length around the block edges', async () => {
    const { createHash } = await import('node:crypto');
    for (let n = 0; n <= 130; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 0xff);
      const hex = Array.from(sha256(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
      expect(hex).toBe(createHash('sha256').update(bytes).digest('hex'));
    }
  });
});

describe('failure messages', () => {
  it.each([
    ['edit', 'rename failed: taken (os error 17)', 'rename failed: taken (os error 17)'],
    ['edit', new Error('boom'), 'boom'],
    ['edit', { code: 1 }, '更新失败'],
    ['delete', 'failed to move to trash: x', '删除失败'],
    ['delete', new Error('gone'), 'gone'],
    ['move', 'move file failed: x', '移动文件失败'],
    ['check', 'library root not set', '检测失败'],
    ['check', new Error('not in host'), 'not in host'],
    ['batchDelete', '部分文件删除失败:\n/m/a: 文件不存在', '部分文件删除失败:\n/m/a: 文件不存在'],
    ['batchDelete', undefined, '删除失败'],
  ])('%s with %j shows %j', (caller, failure, text) => {
    expect(failure_message(caller, failure)).toBe(text);
  });
});
