// Tag lists that follow a track whose id changed or whose file went away. Each answers a new state.
import { track_tag_ids } from './tag_state.js';

export const track_tag_count = (state, id) => track_tag_ids(state, id).length;

// The kept list first, then each id of the other list it does not hold yet.
function union(kept, other) {
  const merged = [...new Set(kept)];
  for (const tag of other) if (!merged.includes(tag)) merged.push(tag);
  return merged;
}

// A renamed file's tags go with its new id; an empty list moves nothing.
export function move_track_tags(state, oldId, newId) {
  const moving = track_tag_ids(state, oldId);
  if (oldId === newId || moving.length === 0) return state;
  const assignments = { ...state.assignments, [newId]: union(track_tag_ids(state, newId), moving) };
  delete assignments[oldId];
  return { ...state, assignments };
}

export function drop_track_tags(state, id) {
  if (!Object.prototype.hasOwnProperty.call(state?.assignments ?? {}, id)) return state;
  const assignments = { ...state.assignments };
  delete assignments[id];
  return { ...state, assignments };
}

// The deletion's tag merge done on the page's own copy, for when the library's merged file cannot be
// read back: each removed path (its id taken from the groups' tracks) hands its tags to the kept id.
export function merge_deleted_tags(state, mergeTagsFor, groups) {
  const idOf = new Map();
  for (const g of groups ?? []) {
    for (const t of g.tracks ?? []) if (!idOf.has(t.absPath)) idOf.set(t.absPath, t.id);
  }
  const assignments = { ...(state?.assignments ?? {}) };
  for (const [path, keptId] of Object.entries(mergeTagsFor ?? {})) {
    if (!idOf.has(path)) continue;
    const removedId = idOf.get(path);
    const merged = union(track_tag_ids({ assignments }, keptId), track_tag_ids({ assignments }, removedId));
    if (merged.length > 0) assignments[keptId] = merged;
    else delete assignments[keptId];
    if (removedId !== keptId) delete assignments[removedId];
  }
  return { ...state, assignments };
}
