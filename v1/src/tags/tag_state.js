// The tag state as the page holds it (the native side stores it whole, per library).

export const TAG_STATE_STORAGE_KEY = 'zqv.state.v1';

const group = (id, name, order, tags) => ({
  id,
  name,
  order,
  color: 'slate',
  tags: tags.map(([tagId, tagName]) => ({ id: tagId, groupId: id, name: tagName })),
});

// A fresh copy each time: callers own what they get.
export function default_tag_state() {
  return {
    version: 1,
    tagGroups: [
      group('group:mood', '情绪', 1, [
        ['mood:happy', '开心'],
        ['mood:sad', '悲伤'],
        ['mood:calm', '平静'],
        ['mood:energetic', '热血'],
      ]),
      group('group:scene', '场景', 2, [
        ['scene:work', '工作'],
        ['scene:workout', '运动'],
        ['scene:sleep', '睡前'],
        ['scene:commute', '通勤'],
      ]),
      group('group:genre', '风格', 3, [
        ['genre:jazz', '爵士'],
        ['genre:pop', '流行'],
        ['genre:rock', '摇滚'],
        ['genre:classical', '古典'],
        ['genre:electronic', '电子'],
      ]),
    ],
    assignments: {},
  };
}

// The copy in local storage, taken as it is once it has the outline of a state; else the defaults.
// Falsy members are rejected, empty lists and objects are not.
export function read_stored_tag_state(storage) {
  let parsed;
  try {
    const text = storage ? storage.getItem(TAG_STATE_STORAGE_KEY) : null;
    if (text == null) return default_tag_state();
    parsed = JSON.parse(text);
  } catch {
    return default_tag_state();
  }
  if (!parsed || typeof parsed !== 'object') return default_tag_state();
  if (parsed.version !== 1 || !parsed.tagGroups || !parsed.assignments) return default_tag_state();
  return parsed;
}

export function write_stored_tag_state(storage, state) {
  try {
    storage?.setItem(TAG_STATE_STORAGE_KEY, JSON.stringify(state));
  } catch (e) {
    console.error(e);
  }
}

// Every list keeps only the ids that `keep` accepts; lists left empty are dropped.
function filter_assignments(state, keep) {
  const assignments = {};
  for (const [track, ids] of Object.entries(state.assignments ?? {})) {
    const kept = (Array.isArray(ids) ? ids : []).filter(keep);
    if (kept.length > 0) assignments[track] = kept;
  }
  return { ...state, assignments };
}

// Every track keeps only the ids of tags that some group holds; lists left empty are dropped.
export function prune_unknown_tag_assignments(state) {
  const known = new Set(all_tags(state).map((t) => t.id));
  return filter_assignments(state, (id) => known.has(id));
}

export function remove_tag_from_assignments(state, tagId) {
  return filter_assignments(state, (id) => id !== tagId);
}

// ---- reading ----

export const compare_group_order = (a, b) => a.order - b.order;

// Groups in the order they are shown; the sort is stable, so equal orders keep their list order.
export const groups_in_order = (state) => [...(state?.tagGroups ?? [])].sort(compare_group_order);

// The groups in order, each with the tags whose lower-cased names hold the trimmed, lower-cased
// search text; groups left without tags are dropped.
export function groups_matching(state, search) {
  const needle = String(search ?? '').trim().toLowerCase();
  return groups_in_order(state)
    .map((g) => ({ group: g, tags: (g.tags ?? []).filter((t) => String(t.name).toLowerCase().includes(needle)) }))
    .filter((g) => g.tags.length > 0);
}

export function all_tags(state) {
  const tags = [];
  for (const g of state?.tagGroups ?? []) for (const t of g.tags ?? []) tags.push(t);
  return tags;
}

// Tag id to {tag, group}.
export function build_tag_map(state) {
  const map = new Map();
  for (const group of state?.tagGroups ?? []) for (const tag of group.tags ?? []) map.set(tag.id, { tag, group });
  return map;
}

const NO_TAGS = Object.freeze([]);

export function track_tag_ids(state, trackId) {
  const ids = state?.assignments?.[trackId];
  return Array.isArray(ids) ? ids : NO_TAGS;
}

// In the order of the groups and of the tags in each group, not in the track's list order.
export function tags_of_track(state, trackId) {
  if (!state) return [];
  const ids = new Set(track_tag_ids(state, trackId));
  const found = [];
  for (const group of state.tagGroups ?? []) {
    for (const tag of group.tags ?? []) if (ids.has(tag.id)) found.push({ tag, group });
  }
  return found;
}

// ---- assignments ----

export function set_track_tags(state, trackId, ids) {
  return { ...state, assignments: { ...state.assignments, [trackId]: [...new Set(ids)] } };
}

// Removes the tag from every given track when all of them carry it, else adds it where it is missing.
export function toggle_tag_for_tracks(state, trackIds, tagId) {
  const everyHas = trackIds.length > 0 && trackIds.every((id) => track_tag_ids(state, id).includes(tagId));
  let next = state;
  for (const id of trackIds) {
    const current = track_tag_ids(next, id);
    if (everyHas) next = set_track_tags(next, id, current.filter((t) => t !== tagId));
    else if (!current.includes(tagId)) next = set_track_tags(next, id, [...current, tagId]);
  }
  return next;
}

export function set_tags_for_tracks(state, trackIds, ids) {
  let next = state;
  for (const id of trackIds) next = set_track_tags(next, id, ids);
  return next;
}

// ---- colours ----

export const PALETTE = [
  ['rose', '#f43f5e'],
  ['red', '#ef4444'],
  ['orange', '#f97316'],
  ['amber', '#f59e0b'],
  ['yellow', '#eab308'],
  ['lime', '#84cc16'],
  ['green', '#22c55e'],
  ['emerald', '#10b981'],
  ['teal', '#14b8a6'],
  ['cyan', '#06b6d4'],
  ['sky', '#0ea5e9'],
  ['blue', '#3b82f6'],
  ['indigo', '#6366f1'],
  ['violet', '#8b5cf6'],
  ['purple', '#a855f7'],
  ['fuchsia', '#d946ef'],
  ['pink', '#ec4899'],
  ['slate', '#64748b'],
  ['gray', '#6b7280'],
  ['zinc', '#71717a'],
  ['neutral', '#737373'],
  ['stone', '#78716c'],
].map(([name, activeBg]) => Object.freeze({ name, activeBg }));

const PALETTE_BY_NAME = new Map(PALETTE.map((c) => [c.name, c.activeBg]));
const SLATE = PALETTE_BY_NAME.get('slate');

export function palette_active_color(name) {
  return PALETTE_BY_NAME.get(String(name ?? '').toLowerCase()) ?? SLATE;
}

// The colour a tag is drawn in, as #rrggbb (or whatever "#" text the state holds).
export function resolve_tag_color(tagColor, groupColor) {
  const color = tagColor || groupColor || 'slate';
  return typeof color === 'string' && color.startsWith('#') ? color : palette_active_color(color);
}

// ---- ids ----

const random_uuid = () => crypto.randomUUID();

export const new_group_id = (uuid = random_uuid) => `group:${uuid()}`;
export const new_tag_id = (groupId, uuid = random_uuid) => `${groupId}:tag:${uuid()}`;

// ---- groups and tags ----

function map_groups(state, fn) {
  return { ...state, tagGroups: (state.tagGroups ?? []).map(fn) };
}

function map_tag(state, tagId, fn) {
  return map_groups(state, (g) =>
    (g.tags ?? []).some((t) => t.id === tagId) ? { ...g, tags: g.tags.map((t) => (t.id === tagId ? fn(t) : t)) } : g,
  );
}

// A blank name changes nothing; the result then is the very state given.
export function add_group(state, name, uuid) {
  const trimmed = String(name ?? '').trim();
  if (!trimmed) return { state, groupId: null };
  const groups = state.tagGroups ?? [];
  const order = groups.length > 0 ? Math.max(...groups.map((g) => g.order)) + 1 : 1;
  const group = { id: new_group_id(uuid), name: trimmed, order, color: 'slate', tags: [] };
  return { state: { ...state, tagGroups: [...groups, group] }, groupId: group.id };
}

// A new tag takes its group's current colour as its own.
export function add_tag(state, groupId, name, uuid) {
  const trimmed = String(name ?? '').trim();
  const group = (state.tagGroups ?? []).find((g) => g.id === groupId);
  if (!trimmed || !group) return state;
  const tag = { id: new_tag_id(groupId, uuid), groupId, name: trimmed, color: group.color };
  return map_groups(state, (g) => (g.id === groupId ? { ...g, tags: [...(g.tags ?? []), tag] } : g));
}

// A name that is blank once trimmed keeps the old one.
export function rename_group(state, groupId, name) {
  const trimmed = String(name ?? '').trim();
  if (!trimmed) return state;
  return map_groups(state, (g) => (g.id === groupId ? { ...g, name: trimmed } : g));
}

export function rename_tag(state, tagId, name) {
  const trimmed = String(name ?? '').trim();
  if (!trimmed) return state;
  return map_tag(state, tagId, (t) => ({ ...t, name: trimmed }));
}

export function set_group_color(state, groupId, color) {
  return map_groups(state, (g) => (g.id === groupId ? { ...g, color: color || 'slate' } : g));
}

// No colour: the tag is drawn in its group's colour again.
export function set_tag_color(state, tagId, color) {
  return map_tag(state, tagId, (t) => {
    if (color) return { ...t, color };
    const { color: _dropped, ...rest } = t;
    return rest;
  });
}

export function delete_tag(state, tagId) {
  const without = map_groups(state, (g) => ({ ...g, tags: (g.tags ?? []).filter((t) => t.id !== tagId) }));
  return remove_tag_from_assignments(without, tagId);
}

export function delete_group(state, groupId) {
  const group = (state.tagGroups ?? []).find((g) => g.id === groupId);
  if (!group) return state;
  let next = { ...state, tagGroups: state.tagGroups.filter((g) => g.id !== groupId) };
  for (const t of group.tags ?? []) next = remove_tag_from_assignments(next, t.id);
  return next;
}

// Removes the item at `from` and inserts it at `to` (an index taken before the removal).
function moved(list, from, to) {
  const next = [...list];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

// The dragged group takes the target's place among the groups as they are shown; then every order is
// renumbered from 1. The stored list follows the shown one, so that both agree from here on.
export function move_group(state, draggedId, targetId) {
  const shown = groups_in_order(state);
  const from = shown.findIndex((g) => g.id === draggedId);
  const to = shown.findIndex((g) => g.id === targetId);
  if (from < 0 || to < 0 || from === to) return state;
  return { ...state, tagGroups: moved(shown, from, to).map((g, i) => ({ ...g, order: i + 1 })) };
}

function locate_tag(state, tagId) {
  const groups = state.tagGroups ?? [];
  for (let gi = 0; gi < groups.length; gi += 1) {
    const ti = (groups[gi].tags ?? []).findIndex((t) => t.id === tagId);
    if (ti >= 0) return { gi, ti };
  }
  return null;
}

// The dragged tag takes the target tag's place, in its own group or in the target's; its id, name and
// colour stay, so no assignment changes.
export function move_tag(state, draggedId, targetId) {
  const from = locate_tag(state, draggedId);
  const to = locate_tag(state, targetId);
  if (!from || !to || draggedId === targetId) return state;
  const groups = [...state.tagGroups];
  if (from.gi === to.gi) {
    const g = groups[from.gi];
    groups[from.gi] = { ...g, tags: moved(g.tags, from.ti, to.ti) };
  } else {
    const source = groups[from.gi];
    const target = groups[to.gi];
    const tag = { ...source.tags[from.ti], groupId: target.id };
    groups[from.gi] = { ...source, tags: source.tags.filter((_, i) => i !== from.ti) };
    const tags = [...target.tags];
    tags.splice(to.ti, 0, tag);
    groups[to.gi] = { ...target, tags };
  }
  return { ...state, tagGroups: groups };
}
