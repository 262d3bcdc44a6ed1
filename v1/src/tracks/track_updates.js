// How the page's track list follows an edit or a move on disk.

// The scan guard of the dialogs when the page gives none: `unlessScanning(action, run)` runs `run`
// unless a running scan refuses the action, and answers whether it ran.
export const run_always = (_action, run) => {
  run();
  return true;
};

// The folder a track moves into, as the move command takes it: the root, "/" and the folder's path.
export const target_dir = (libraryRoot, path) => `${libraryRoot}/${path}`;

// The move's answer lacks these; the page's own record still knows them.
const KEPT_ON_MOVE = ['fingerprint', 'duration', 'format', 'bitrate'];

// The old record overlaid with the move's answer. It keeps its id as well: the library file keeps
// the id a record was made under, and the tags, the play statistics and the player find the track by
// it. Without an old record the answer is taken as it is.
export function overlay_moved_track(old, answer) {
  if (!old) return answer;
  const moved = { ...old, ...answer, id: old.id };
  for (const key of KEPT_ON_MOVE) {
    if (Object.prototype.hasOwnProperty.call(old, key)) moved[key] = old[key];
    else delete moved[key];
  }
  return moved;
}

// The list without the record of `oldId` and without any other record of the new one's id, the new
// record at the end.
function replace_track(tracks, oldId, record) {
  return [...tracks.filter((t) => t.id !== oldId && t.id !== record.id), record];
}

export function apply_moved_track(tracks, oldId, answer) {
  const old = tracks.find((t) => t.id === oldId);
  return replace_track(tracks, oldId, overlay_moved_track(old, answer));
}

// The editor's answer, under the id the track keeps. The answer carries the id the library file
// keeps for the track, renamed or not (its tags live under it); only a track the library holds no
// record of comes back with the digest of its path, and then a file that was not renamed keeps the
// id the page knows it by.
export function edited_record(old, answer) {
  if (old && old.relPath === answer.relPath) return { ...answer, id: old.id };
  return answer;
}

export const apply_edited_track = (tracks, oldId, record) => replace_track(tracks, oldId, record);

export const without_track = (tracks, id) => tracks.filter((t) => t.id !== id);

export function batch_move_toast(successes, failures) {
  if (failures === 0) return `成功移动 ${successes} 首歌曲到目录`;
  return `移动完成：成功 ${successes} 首，失败 ${failures} 首`;
}

function each_node(nodes, visit) {
  for (const n of nodes ?? []) {
    visit(n);
    each_node(n.children, visit);
  }
}

// What the move panel resets on: the folders and their counts, not the identity of the list.
export function tree_signature(nodes) {
  const parts = [];
  each_node(nodes, (n) => parts.push(`${n.path}\u0000${n.count}`));
  return parts.join('\u0001');
}

export function tree_paths(nodes) {
  const paths = [];
  each_node(nodes, (n) => paths.push(n.path));
  return paths;
}
