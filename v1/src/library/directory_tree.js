// The sidebar's directory tree: built from folder counts, and the tracks a folder plays.
import { ROOT_DIRECTORY, ROOT_FILES, folder_of_rel_path, folder_selection, in_folder, plain_collator } from './list_rules.js';
import { text_ranks } from './pipeline.js';

export const NO_FOLDER_NAME = '无目录';
export const ROOT_ROW_KEY = '__root__';
export const ROOT_ROW_NAME = '根目录';

// Pairs [folder, count] to nodes {name, path, count, children}; the root-level files form the node
// "无目录" with path "", listed first. `collator` is anything with the collator's `compare`.
export function build_directory_tree(pairs, collator = plain_collator()) {
  const top = { children: new Map() };
  let loose = null;
  for (const [folder, count] of pairs) {
    if (folder === '') {
      loose ??= { name: NO_FOLDER_NAME, path: '', count: 0, children: new Map() };
      loose.count += count;
      continue;
    }
    let parent = top;
    const segments = [];
    for (const segment of folder.split('/')) {
      if (segment === '') continue;
      segments.push(segment);
      let node = parent.children.get(segment);
      if (!node) {
        node = { name: segment, path: segments.join('/'), count: 0, children: new Map() };
        parent.children.set(segment, node);
      }
      parent = node;
    }
    if (parent !== top) parent.count += count;
  }
  const finish = (map, withLoose) => {
    const nodes = [...map.values()].map((n) => {
      const children = finish(n.children, null);
      const count = n.count + children.reduce((sum, c) => sum + c.count, 0);
      return { name: n.name, path: n.path, count, children };
    });
    nodes.sort((a, b) => {
      if (a.name === NO_FOLDER_NAME || b.name === NO_FOLDER_NAME) {
        return (b.name === NO_FOLDER_NAME) - (a.name === NO_FOLDER_NAME);
      }
      return collator.compare(a.name, b.name);
    });
    if (withLoose) nodes.unshift({ name: withLoose.name, path: '', count: withLoose.count, children: [] });
    return nodes;
  };
  return finish(top.children, loose);
}

// The collator's order of every folder name in `folders`, as a comparison of ranks: the tree is built
// again on every search, and comparing integers spares it the collator. A name it was not given is
// left to the collator.
export function folder_name_order(folders, collator = plain_collator()) {
  const names = [...new Set(folders.flatMap((f) => f.split('/')))];
  const ranks = text_ranks(names, collator);
  const rankOf = new Map(names.map((name, i) => [name, ranks[i]]));
  return {
    compare(a, b) {
      const ra = rankOf.get(a);
      const rb = rankOf.get(b);
      return ra === undefined || rb === undefined ? collator.compare(a, b) : ra - rb;
    },
  };
}

export const tree_total = (nodes) => nodes.reduce((sum, n) => sum + n.count, 0);

// The selection a node's row makes; the node that is already selected returns it to the root.
export function node_selection(node) {
  return node.path === '' ? ROOT_FILES : folder_selection(node.path);
}

export function is_node_selected(node, selected) {
  if (node.path === '') return selected?.kind === 'rootFiles';
  return selected?.kind === 'folder' && selected.path === node.path;
}

export function next_selection(node, selected) {
  return is_node_selected(node, selected) ? ROOT_DIRECTORY : node_selection(node);
}

// The ids a node's play replaces the queue with, in library order: a folder (or "无目录") plays every
// track of the whole library that lies in it; the root row plays what its count counts, the scanned
// tracks after the search and tag filters.
export function directory_play_ids(node, scannedTracks, rootTracks) {
  if (node == null) return rootTracks.filter((t) => t.source === 'scanned').map((t) => t.id);
  const keep =
    node.path === ''
      ? (folder) => folder === ''
      : (folder) => in_folder(folder, node.path);
  return scannedTracks.filter((t) => keep(folder_of_rel_path(t.relPath))).map((t) => t.id);
}

// Per folder the number of tracks of the whole library in it and below it (cut at each "/", as
// `in_folder` does), once per track list; "" holds the root files alone.
const playCountCache = new WeakMap();
function folder_play_counts(scannedTracks) {
  let below = playCountCache.get(scannedTracks);
  if (below) return below;
  const direct = new Map();
  for (const t of scannedTracks) {
    const folder = folder_of_rel_path(t.relPath);
    direct.set(folder, (direct.get(folder) ?? 0) + 1);
  }
  below = new Map([['', direct.get('') ?? 0]]);
  for (const [folder, n] of direct) {
    if (folder === '') continue;
    for (let at = folder.indexOf('/'); at >= 0; at = folder.indexOf('/', at + 1)) {
      if (at === 0) continue;
      const path = folder.slice(0, at);
      below.set(path, (below.get(path) ?? 0) + n);
    }
    below.set(folder, (below.get(folder) ?? 0) + n);
  }
  playCountCache.set(scannedTracks, below);
  return below;
}

// How many tracks each node's play takes: `count(node)` is
// `directory_play_ids(node, scannedTracks, rootTracks).length`. The tree asks for every row it draws;
// walking the whole library per row would cost rows x tracks.
export function directory_play_counter(scannedTracks, rootTracks) {
  const below = folder_play_counts(scannedTracks);
  let root = null;
  return (node) => {
    if (node == null) {
      root ??= rootTracks.reduce((n, t) => n + (t.source === 'scanned'), 0);
      return root;
    }
    return below.get(node.path) ?? 0;
  };
}

export function directory_play_question(name, count) {
  return (
    `确定要用"${name}"目录下的 ${count} 首歌曲替换当前播放列表吗？\n\n` +
    '注意：替换后播放历史将被清空，无法直接通过"上一首"切换回之前的歌曲。如需查看之前播放的歌曲，可通过音乐列表按"最近播放时间"降序查看。'
  );
}

// The folders a track can be moved into: every folder of the whole library that holds a track, with
// the folders above it, counted by its tracks. The root-level files give no node, so the library
// root itself is never offered.
export function move_target_tree(tracks) {
  const counts = new Map();
  for (const t of tracks ?? []) {
    const folder = folder_of_rel_path(t.relPath);
    if (folder !== '') counts.set(folder, (counts.get(folder) ?? 0) + 1);
  }
  return build_directory_tree([...counts]);
}
