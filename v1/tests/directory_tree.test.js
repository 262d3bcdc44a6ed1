// The directory tree built from folder counts, and the tracks a directory plays.
import { describe, expect, it } from 'vitest';
import {
  build_directory_tree,
  directory_play_counter,
  directory_play_ids,
  directory_play_question,
  folder_name_order,
  move_target_tree,
  next_selection,
  tree_total,
} from '../src/library/directory_tree.js';
import { ROOT_DIRECTORY, ROOT_FILES, folder_selection } from '../src/library/list_rules.js';

const collator = new Intl.Collator('en-US');
const outline = (nodes) => nodes.map((n) => [n.name, n.path, n.count, outline(n.children)]);

describe('build_directory_tree', () => {
  it.each([
    ['root files only', [['', 5]], [['无目录', '', 5, []]]],
    [
      'a/b, a and c',
      [['a/b', 2], ['a', 1], ['c', 3]],
      [
        ['a', 'a', 3, [['b', 'a/b', 2, []]]],
        ['c', 'c', 3, []],
      ],
    ],
    ['a folder without its own tracks', [['x/y/z', 4]], [['x', 'x', 4, [['y', 'x/y', 4, [['z', 'x/y/z', 4, []]]]]]]],
    [
      'root files first, then names in locale order',
      [['b', 1], ['', 2], ['Ä', 1], ['a10', 1], ['a9', 1]],
      [
        ['无目录', '', 2, []],
        ['Ä', 'Ä', 1, []],
        ['a10', 'a10', 1, []],
        ['a9', 'a9', 1, []],
        ['b', 'b', 1, []],
      ],
    ],
    ['empty segments dropped', [['a//b/', 1], ['a/b', 1]], [['a', 'a', 2, [['b', 'a/b', 2, []]]]]],
    ['nothing', [], []],
  ])('%s', (_, pairs, expected) => {
    expect(outline(build_directory_tree(pairs, collator))).toEqual(expected);
  });

  it('builds the same tree with the folders ranked once as with the collator, for any subset of them', () => {
    const folders = ['b', 'Ä', 'a10', 'a9', 'a/x', 'A/y', 'a', '张/专辑 2', '阿/专辑 10', '阿/专辑 9', '', 'a//b/', 'é/e', 'e/é', 'x/y/z'];
    const order = folder_name_order(folders, collator);
    for (const keep of [() => true, (_, i) => i % 2 === 0, (_, i) => i % 3 !== 1, (f) => f.includes('a')]) {
      const pairs = folders.filter(keep).map((f, i) => [f, i + 1]);
      expect(outline(build_directory_tree(pairs, order))).toEqual(outline(build_directory_tree(pairs, collator)));
    }
    // A folder the ranks were not made from still takes its place.
    const pairs = [['new', 1], ['b', 2], ['a', 3]];
    expect(outline(build_directory_tree(pairs, order))).toEqual(outline(build_directory_tree(pairs, collator)));
  });

  it('counts the root as the sum of the top-level nodes', () => {
    expect(tree_total(build_directory_tree([['a/b', 2], ['a', 1], ['c', 3], ['', 4]], collator))).toBe(10);
  });
});

describe('move_target_tree', () => {
  it('offers every folder of the whole library, never the root itself', () => {
    const tracks = ['r.mp3', 'a/b/x.mp3', 'a/b/y.mp3', 'c/z.mp3'].map((relPath) => ({ relPath, source: 'other' }));
    expect(outline(move_target_tree(tracks))).toEqual([
      ['a', 'a', 2, [['b', 'a/b', 2, []]]],
      ['c', 'c', 1, []],
    ]);
    expect(move_target_tree([{ relPath: 'only.mp3' }])).toEqual([]);
  });
});

describe('selecting nodes', () => {
  const a = { name: 'a', path: 'a', children: [] };
  const loose = { name: '无目录', path: '', children: [] };
  it.each([
    [a, ROOT_DIRECTORY, folder_selection('a')],
    [a, folder_selection('a'), ROOT_DIRECTORY],
    [a, folder_selection('b'), folder_selection('a')],
    [loose, ROOT_DIRECTORY, ROOT_FILES],
    [loose, ROOT_FILES, ROOT_DIRECTORY],
  ])('%j from %j', (node, from, to) => expect(next_selection(node, from)).toEqual(to));
});

describe('playing a directory', () => {
  const t = (id, relPath, source = 'scanned') => ({ id, relPath, source });
  const library = [t('1', 'a/x.mp3'), t('2', 'ab/y.mp3'), t('3', 'a/b/z.mp3'), t('4', 'r.mp3'), t('5', 'a/q.mp3', 'other')];
  it.each([
    ['a folder takes all below it from the whole library', { path: 'a' }, ['1', '3', '5']],
    ['"无目录" the root files', { path: '' }, ['4']],
    ['a deep folder', { path: 'a/b' }, ['3']],
  ])('%s', (_, node, ids) => {
    // The filtered tracks do not matter for a folder: a search that hides it still plays all of it.
    expect(directory_play_ids(node, library, [])).toEqual(ids);
  });

  it('the root row plays the scanned tracks the search and tag filters left', () => {
    expect(directory_play_ids(null, library, [library[2], library[4], library[0]])).toEqual(['3', '1']);
  });

  it('counts what each play takes, for every node of the tree and the root row', () => {
    const odd = [...library, t('6', 'a//w.mp3'), t('7', 'ab/c/d/v.mp3'), t('8', 's.mp3', 'other'), t('9', 'a/b/y.mp3', 'other'), t('10', '/lead/x.mp3')];
    const rootTracks = odd.filter((x) => x.id !== '1');
    const count = directory_play_counter(odd, rootTracks);
    const nodes = [];
    const walk = (list) => list.forEach((n) => (nodes.push(n), walk(n.children)));
    walk(build_directory_tree([...new Set(odd.map((x) => x.relPath.replace(/\/[^/]*$/, '').replace(/^[^/]*\.mp3$/, '')))].map((f) => [f, 1]), collator));
    for (const path of ['a/', '/lead', 'x', 'a/b/c']) nodes.push({ path });
    expect(nodes.length).toBeGreaterThan(8);
    for (const node of [null, ...nodes]) expect([node?.path, count(node)]).toEqual([node?.path, directory_play_ids(node, odd, rootTracks).length]);
  });

  it('asks in two paragraphs', () => {
    expect(directory_play_question('根目录', 12)).toBe(
      '确定要用"根目录"目录下的 12 首歌曲替换当前播放列表吗？\n\n注意：替换后播放历史将被清空，无法直接通过"上一首"切换回之前的歌曲。如需查看之前播放的歌曲，可通过音乐列表按"最近播放时间"降序查看。',
    );
  });
});
