// The library view's pipeline as pure functions, and the fast shape (index, one order per key,
// filtered walks) against a literal chain of filter and sort over seeded random libraries.
import { describe, expect, it } from 'vitest';
import {
  ascending_order,
  filter_mask,
  filtered_in_list_order,
  filtered_in_order,
  first_in_order,
  folder_counts,
  index_tracks,
  kept_by,
  prepare_in_pieces,
  text_ranks,
  text_ranks_in_pieces,
} from '../src/library/pipeline.js';
import {
  ROOT_DIRECTORY,
  ROOT_FILES,
  choose_collator_locale,
  compare_tracks,
  clamp_page,
  folder_of_rel_path,
  folder_selection,
  in_directory,
  page_buttons,
  page_count,
  page_of_track,
  page_slice,
  passes_tag_filter,
  track_matches_search,
} from '../src/library/list_rules.js';
import { literal_pipeline } from './support/literal_pipeline.js';

const collator = new Intl.Collator('en-US', { sensitivity: 'base', numeric: true });
const track = (fields) => ({ id: fields.relPath, name: fields.relPath?.split('/').pop(), source: 'scanned', ...fields });

describe('search', () => {
  const lovers = track({ relPath: 'a/x.mp3', title: 'Lovers', artist: 'Band' });
  const glove = track({ relPath: 'b/y.flac', title: 'GLOVE' });
  const other = track({ relPath: 'c/Love Song.mp3', title: 'Other', album: 'Hate' });
  const bare = track({ relPath: 'd.mp3' });
  it.each([
    [' love ', 'title', [lovers, glove]],
    ['love', 'all', [lovers, glove, other]],
    ['love', 'fileName', [other]],
    ['band', 'artist', [lovers]],
    ['hate', 'album', [other]],
    // Fields are joined by one blank in "all", a missing artist leaving two: a keyword may span fields.
    ['other  hate', 'all', [other]],
    ['other hate', 'all', []],
    ['   ', 'title', [lovers, glove, other, bare]],
    ['', 'album', [lovers, glove, other, bare]],
    // A missing field is empty text, never "undefined".
    ['undefined', 'all', []],
    ['d.mp3', 'all', [bare]],
  ])('%j in mode %s', (keyword, mode, expected) => {
    expect([lovers, glove, other, bare].filter((t) => track_matches_search(t, keyword, mode))).toEqual(expected);
  });
});

describe('tag filter and folders', () => {
  it.each([
    [['a', 'b'], [], false, true],
    [['a', 'b'], ['a'], false, true],
    [['a', 'b'], ['a', 'c'], false, false],
    [[], ['a'], false, false],
    [[], [], true, true],
    [['a'], [], true, false],
    // The untagged switch wins over any selected tag.
    [[], ['a'], true, true],
  ])('tags %j, selected %j, untagged %s', (ids, selected, untagged, kept) => {
    expect(passes_tag_filter(ids, selected, untagged)).toBe(kept);
  });

  it.each([
    ['a/b/c.mp3', 'a/b'],
    ['c.mp3', ''],
    ['/c.mp3', ''],
    ['a//c.mp3', 'a/'],
    [undefined, ''],
  ])('folder of %j is %j', (rel, folder) => expect(folder_of_rel_path(rel)).toBe(folder));

  it.each([
    ['a', folder_selection('a'), true],
    ['a/b', folder_selection('a'), true],
    ['ab', folder_selection('a'), false],
    ['ab/x', folder_selection('a'), false],
    ['', folder_selection('a'), false],
    ['', ROOT_FILES, true],
    ['a', ROOT_FILES, false],
    ['anything', ROOT_DIRECTORY, true],
  ])('folder %j in %j: %s', (folder, selection, kept) => expect(in_directory(folder, selection)).toBe(kept));
});

describe('sort', () => {
  const sorted = (tracks, key, maps, descending = false) =>
    filtered_in_order(index_tracks(tracks), ascending_order(tracks, key, maps, collator), descending, null, null).map(
      (t) => t.relPath,
    );

  it('orders digit runs as numbers and ignores case', () => {
    const tracks = [track({ relPath: '1', title: 'Track 10' }), track({ relPath: '2', title: 'track 2' }), track({ relPath: '3', title: 'Ä' }), track({ relPath: '4', title: 'b' })];
    expect(sorted(tracks, 'name')).toEqual(['3', '4', '2', '1']);
  });

  it('breaks ties by relPath, then by list position, and reverses all of it when descending', () => {
    const tracks = [
      track({ relPath: 'b.mp3', title: 'Same' }),
      track({ relPath: 'a.mp3', title: 'same' }),
      track({ relPath: 'c.mp3', name: 'x', title: 'SAME' }),
    ];
    // Two records with one relPath (a stale cache) still come in list order.
    tracks.push({ ...tracks[0], id: 'dup' });
    expect(sorted(tracks, 'name')).toEqual(['a.mp3', 'b.mp3', 'b.mp3', 'c.mp3']);
    const idsAsc = filtered_in_order(index_tracks(tracks), ascending_order(tracks, 'name', null, collator), false, null, null).map((t) => t.id);
    expect(idsAsc.slice(1, 3)).toEqual(['b.mp3', 'dup']);
    const idsDesc = filtered_in_order(index_tracks(tracks), ascending_order(tracks, 'name', null, collator), true, null, null).map((t) => t.id);
    expect(idsDesc).toEqual([...idsAsc].reverse());
  });

  it('takes the file name when the title is empty, and no plays as 0', () => {
    const tracks = [track({ relPath: 'm.mp3', title: '' }), track({ relPath: 'k.mp3', title: 'z' }), track({ relPath: 'n.mp3' })];
    expect(sorted(tracks, 'name')).toEqual(['m.mp3', 'n.mp3', 'k.mp3']);
    const maps = { playCountMap: { 'k.mp3': 2, 'n.mp3': -1 }, lastPlayedMap: { 'm.mp3': 5 } };
    expect(sorted(tracks, 'playCount', maps)).toEqual(['n.mp3', 'm.mp3', 'k.mp3']);
    expect(sorted(tracks, 'lastPlayed', maps)).toEqual(['k.mp3', 'n.mp3', 'm.mp3']);
  });

  it('compares numeric keys as numbers', () => {
    const tracks = [track({ relPath: 'a', size: 100 }), track({ relPath: 'b', size: 9 }), track({ relPath: 'c', size: 1000 })];
    expect(sorted(tracks, 'size')).toEqual(['b', 'a', 'c']);
  });
});

describe('collator locale', () => {
  it.each([
    ['en-US', 'en-US', undefined],
    ['en-US-u-va-posix', 'C', 'zh-CN'],
    ['en-US-u-va-posix', 'en-US', 'zh-CN'],
    ['en-US-u-co-phonebk-va-posix', 'en', 'zh-CN'],
    ['en-US', 'C', 'zh-CN'],
    ['en-US', 'POSIX', 'zh-CN'],
    ['en-US', 'c.UTF-8', 'zh-CN'],
    ['zh-CN', 'zh-CN', undefined],
    // Only a whole "va-posix" subtag counts.
    ['en-US-u-va-posixx', 'Ca', undefined],
  ])('default %s with language %s gives %s', (resolved, language, chosen) => {
    expect(choose_collator_locale(resolved, language)).toBe(chosen);
  });

  it('sorts Han names by pinyin in the fallback locale', () => {
    const zh = new Intl.Collator('zh-CN', { sensitivity: 'base', numeric: true });
    expect(['张', '王', '李', '阿'].sort(zh.compare)).toEqual(['阿', '李', '王', '张']);
  });
});

describe('pages', () => {
  it.each([
    [5, 10, [1, '...', 3, 4, 5, 6, 7, '...', 10]],
    [4, 10, [1, 2, 3, 4, 5, 6, '...', 10]],
    [7, 10, [1, '...', 5, 6, 7, 8, 9, 10]],
    [1, 10, [1, 2, 3, '...', 10]],
    [10, 10, [1, '...', 8, 9, 10]],
    [3, 7, [1, 2, 3, 4, 5, 6, 7]],
    [1, 1, [1]],
    [1, 0, []],
  ])('page %d of %d', (current, pages, buttons) => expect(page_buttons(current, pages)).toEqual(buttons));

  it.each([
    // 120 tracks from size 50 on page 3 to size 100: page 1 of 2 (the view resets, the clamp keeps it in range).
    [3, 120, 100, 2, 2],
    [3, 120, 50, 3, 3],
    // The list shrank under the page.
    [5, 30, 20, 2, 2],
    [4, 0, 50, 0, 1],
    [0, 10, 20, 1, 1],
  ])('page %d with %d tracks by %d: %d pages, shown page %d', (page, total, size, pages, shown) => {
    expect(page_count(total, size)).toBe(pages);
    expect(clamp_page(page, total, size)).toBe(shown);
  });

  it('slices the page and finds the page of a track', () => {
    const list = Array.from({ length: 45 }, (_, i) => ({ id: `t${i}` }));
    expect(page_slice(list, 3, 20).map((t) => t.id)).toEqual(['t40', 't41', 't42', 't43', 't44']);
    expect(page_of_track(list, 't20', 20)).toBe(2);
    expect(page_of_track(list, 't19', 20)).toBe(1);
    expect(page_of_track(list, 'gone', 20)).toBeNull();
    expect(page_of_track(list, null, 20)).toBeNull();
  });
});

// ---- the fast shape against the literal pipeline ----

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const WORDS = ['love', 'Lovers', 'GLOVE', '爱', '夜', 'track 2', 'Track 10', 'ä', 'b', 'İstanbul', 'rain', ''];
function random_library(random, n) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  const folders = ['', 'a', 'ab', 'a/b', 'a/b/c', '歌手/专辑', 'x/y'];
  const tracks = [];
  for (let i = 0; i < n; i += 1) {
    const folder = pick(folders);
    const name = `${pick(WORDS)}${i % 3}.mp3`;
    const t = {
      id: `id${i}`,
      name,
      relPath: folder ? `${folder}/${name}` : name,
      size: Math.floor(random() * 5),
      lastModified: Math.floor(random() * 3),
      source: random() < 0.9 ? 'scanned' : 'other',
    };
    if (random() < 0.7) t.title = pick(WORDS);
    if (random() < 0.5) t.artist = pick(WORDS);
    if (random() < 0.4) t.album = pick(WORDS);
    tracks.push(t);
  }
  // A duplicate relPath, as a stale cache can hold.
  tracks.push({ ...tracks[0], id: 'dup' });
  return tracks;
}

describe('the fast pipeline', () => {
  it('orders every key as the comparison does, whether the ties are broken by ranks or by comparing paths', () => {
    const random = rng(77);
    const keys = ['name', 'artist', 'album', 'size', 'lastModified', 'lastPlayed', 'playCount'];
    const maps = { playCountMap: { id1: 3, id2: 1, id5: 3 }, lastPlayedMap: { id3: 9 } };
    for (let round = 0; round < 6; round += 1) {
      const tracks = random_library(random, 40 + Math.floor(random() * 200));
      for (const key of keys) {
        const expected = tracks.map((_, i) => i).sort((i, j) => compare_tracks(tracks[i], i, tracks[j], j, key, maps, collator));
        // A fresh list has no ranks yet: a key with few ties compares paths, one with many ranks them.
        expect(ascending_order([...tracks], key, maps, collator), key).toEqual(expected);
        // Once the list's paths are ranked, every key uses the ranks.
        ascending_order(tracks, 'lastPlayed', maps, collator);
        expect(ascending_order(tracks, key, maps, collator), key).toEqual(expected);
      }
    }
  });

  it('gives the literal rows and tree counts over random libraries and inputs', () => {
    const random = rng(20240613);
    const pick = (list) => list[Math.floor(random() * list.length)];
    for (let round = 0; round < 30; round += 1) {
      const tracks = random_library(random, 60 + Math.floor(random() * 60));
      const tagState = { version: 1, tagGroups: [], assignments: {} };
      for (const t of tracks) {
        if (random() < 0.3) tagState.assignments[t.id] = ['x', 'y', 'z'].filter(() => random() < 0.5);
      }
      const maps = { playCountMap: { id1: 3, id2: 1 }, lastPlayedMap: { id3: 9 } };
      const index = index_tracks(tracks);
      for (let k = 0; k < 10; k += 1) {
        const inputs = {
          searchValue: pick(['', ' ', 'love', ' LOVE ', '爱', 'l', 'track', '2', 'i̇']),
          searchType: pick(['all', 'fileName', 'title', 'artist', 'album']),
          tagState,
          selectedTagIds: new Set(['x', 'y'].filter(() => random() < 0.3)),
          filterUntagged: random() < 0.15,
          selectedDir: pick([ROOT_DIRECTORY, ROOT_FILES, folder_selection('a'), folder_selection('a/b'), folder_selection('歌手')]),
          sortBy: pick(['name', 'artist', 'album', 'size', 'lastModified', 'lastPlayed', 'playCount']),
          sortOrder: pick(['asc', 'desc']),
        };
        const mask = filter_mask(index, inputs);
        const order = ascending_order(tracks, inputs.sortBy, maps, collator);
        const rows = filtered_in_order(index, order, inputs.sortOrder === 'desc', mask, inputs.selectedDir).map((t) => t.id);
        const expected = literal_pipeline(tracks, inputs, maps, collator);
        expect(rows, JSON.stringify(inputs, (key, v) => (v instanceof Set ? [...v] : key === 'tagState' ? undefined : v))).toEqual(expected.rows);
        expect(folder_counts(index, mask).sort()).toEqual(expected.counts);
        // A first page by selection is the full order's first page.
        const keep = kept_by(index, mask, inputs.selectedDir);
        expect(filtered_in_list_order(index, keep).map((t) => t.id).sort()).toEqual([...expected.rows].sort());
        for (const count of [1, 3, 7]) {
          const first = first_in_order(tracks, inputs.sortBy, maps, inputs.sortOrder === 'desc', keep, count, collator);
          expect(first.map((i) => tracks[i].id)).toEqual(expected.rows.slice(0, count));
        }
      }
    }
  });
});

describe('the idle work in pieces', () => {
  const zh = new Intl.Collator('zh-CN', { sensitivity: 'base', numeric: true });
  // Texts the collator holds equal (case, accents, digit runs), repeats, Han and Latin.
  const WORDS = ['爱', 'Love', 'love', 'LÖVE', 'Track 10', 'track 010', 'track 2', 'Éclair', 'eclair', '海', 'Sea', '', 'a/b', 'a-b'];
  // Every other text is distinct, so that the larger lists are sorted in several runs and merged.
  const texts = (n) => Array.from({ length: n }, (_, i) => `${WORDS[(i * 7) % WORDS.length]}${i % 2 ? '' : ` ${i}`}`);

  // Below one run, across run and merge boundaries, and an odd last run.
  it.each([0, 1, 5, 256, 600, 1500, 3000])('ranks %i texts as one sort does', (n) => {
    const list = texts(n);
    const pieces = text_ranks_in_pieces(list, zh);
    let step;
    let yields = 0;
    while (!(step = pieces.next()).done) yields += 1;
    expect([...step.value]).toEqual([...text_ranks(list, zh)]);
    if (n > 600) expect(yields).toBeGreaterThan(2);
  });

  it('gives the same texts, orders and masks whether it stopped part way, finished, or never ran', () => {
    const random = rng(5);
    const library = random_library(random, 2400);
    const maps = { playCountMap: {}, lastPlayedMap: {} };
    const inputs = { searchValue: 'love', searchType: 'all', tagState: null, selectedTagIds: new Set(), filterUntagged: false };
    const untouched = index_tracks([...library]);
    const want = {
      mask: [...filter_mask(untouched, inputs)],
      order: ascending_order([...library], 'artist', maps, zh),
    };
    for (const steps of [1, 3, 8, 40, Infinity]) {
      const tracks = [...library];
      const index = index_tracks(tracks);
      const pieces = prepare_in_pieces(index, zh);
      for (let k = 0; k < steps && !pieces.next().done; k += 1);
      expect([...filter_mask(index, inputs)], `after ${steps} pieces`).toEqual(want.mask);
      expect(ascending_order(tracks, 'artist', maps, zh), `after ${steps} pieces`).toEqual(want.order);
      // What is left runs to its end without changing either.
      while (!pieces.next().done);
      expect([...filter_mask(index, inputs)]).toEqual(want.mask);
      expect(ascending_order(tracks, 'artist', maps, zh)).toEqual(want.order);
    }
  });
});

describe('a first page by selection', () => {
  const zh = new Intl.Collator('zh-CN', { sensitivity: 'base', numeric: true });
  const t = (relPath, fields = {}) => track({ relPath, ...fields });
  // Ties on the key (broken by the path, then by the position), Han and Latin texts mixed, digits
  // compared as numbers, case and accents equal, numbers and missing fields.
  const LIBRARY = [
    t('b/爱.mp3', { title: '爱', artist: 'Zed', size: 5 }),
    t('a/爱.mp3', { title: '爱', artist: 'zed', size: 5 }),
    t('a/track 10.mp3', { title: 'Track 10', artist: '张三', size: 1 }),
    t('a/track 2.mp3', { title: 'track 2', artist: '阿杜', size: 9 }),
    t('夜.flac', { title: '夜', size: 5 }),
    t('x/Éclair.mp3', { title: 'éclair', artist: 'Zed', size: 2 }),
    t('x/eclair.mp3', { title: 'Eclair', artist: 'Zed', size: 2 }),
    t('x/eclair.mp3', { title: 'Eclair', artist: 'Zed', size: 2 }),
    t('歌手/专辑/海.mp3', { artist: '王菲', album: '专辑', size: 7 }),
    t('歌手/专辑/Sea.mp3', { title: 'Sea', artist: 'Faye', album: '专辑', size: 7 }),
    t('no title.ogg'),
    t('lovers.mp3', { title: 'Lovers', artist: 'ZED', size: 3 }),
    ...Array.from({ length: 36 }, (_, i) => t(`fill/${i % 4}.mp3`, { title: `曲${i % 5}`, artist: i % 2 ? 'Ann' : '安', size: i % 3 })),
  ];
  const maps = { playCountMap: { [LIBRARY[3].id]: 2, [LIBRARY[5].id]: 2 }, lastPlayedMap: { [LIBRARY[0].id]: 7 } };
  const index = index_tracks(LIBRARY);
  const folder = folder_selection('x');
  const search = filter_mask(index, { searchValue: 'e', searchType: 'all' });
  it.each([
    ['name', false, null, null],
    ['name', true, null, null],
    ['artist', false, null, null],
    ['artist', true, search, null],
    ['album', false, null, null],
    ['size', true, null, null],
    ['size', false, null, folder],
    ['playCount', true, null, null],
    ['lastPlayed', false, search, null],
    ['name', false, search, ROOT_FILES],
  ])('by %s (descending: %s) gives the full order\'s first tracks', (key, descending, mask, selection) => {
    for (const collatorOfRun of [collator, zh]) {
      const order = ascending_order([...LIBRARY], key, maps, collatorOfRun);
      const full = filtered_in_order(index, order, descending, mask, selection);
      const keep = kept_by(index, mask, selection);
      for (const count of [1, 2, 5]) {
        const first = first_in_order(LIBRARY, key, maps, descending, keep, count, collatorOfRun);
        expect(first.map((i) => LIBRARY[i])).toEqual(full.slice(0, count));
      }
    }
  });

  // Past the sample of distinct texts: titles mostly distinct (compared directly) and artists few
  // (ranked), each with repeats and ties on the key.
  it.each(['name', 'artist'])('over a large library, by %s, gives the full order\'s first tracks', (key) => {
    const words = ['爱', 'Love', 'love', 'LÖVE', 'Track 10', 'track 010', 'track 2', '海', 'Sea', ''];
    const large = Array.from({ length: 3000 }, (_, i) =>
      t(`d${i % 7}/${i}.mp3`, {
        title: i % 9 === 0 ? words[i % words.length] : `${words[i % words.length]} ${i}`,
        artist: words[i % 4],
      }),
    );
    const largeIndex = index_tracks(large);
    for (const descending of [false, true]) {
      const full = filtered_in_order(largeIndex, ascending_order([...large], key, null, zh), descending, null, null);
      const first = first_in_order(large, key, null, descending, null, 60, zh);
      expect(first.map((i) => large[i])).toEqual(full.slice(0, 60));
    }
  });

  it('leaves a page far into the list to the full order', () => {
    expect(first_in_order(LIBRARY, 'name', null, false, null, LIBRARY.length / 2, collator)).toBeNull();
  });
});
