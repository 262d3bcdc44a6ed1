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

// Every track keeps only the ids of tags that some group holds; lists left empty are dropped.
export function prune_unknown_tag_assignments(state) {
  const known = new Set();
  for (const g of state.tagGroups ?? []) for (const t of g.tags ?? []) known.add(t.id);
  const assignments = {};
  for (const [track, ids] of Object.entries(state.assignments ?? {})) {
    const kept = (Array.isArray(ids) ? ids : []).filter((id) => known.has(id));
    if (kept.length > 0) assignments[track] = kept;
  }
  return { ...state, assignments };
}
