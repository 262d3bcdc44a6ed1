// The pure operations on the tag state: reading, assignments, colours, ids, and the tag manager's edits.
import { describe, expect, it } from 'vitest';
import {
  add_group,
  add_tag,
  build_tag_map,
  default_tag_state,
  delete_group,
  delete_tag,
  groups_matching,
  move_group,
  move_tag,
  new_group_id,
  new_tag_id,
  remove_tag_from_assignments,
  rename_group,
  rename_tag,
  resolve_tag_color,
  set_group_color,
  set_tag_color,
  set_tags_for_tracks,
  set_track_tags,
  tags_of_track,
  toggle_tag_for_tracks,
  track_tag_ids,
} from '../src/tags/tag_state.js';

const uuid = () => '00000000-0000-4000-8000-000000000000';
const frozen = (s) => structuredClone(s);

describe('reading', () => {
  it('lists a track\'s tags in group and tag order, not list order', () => {
    const s = set_track_tags(default_tag_state(), 't', ['genre:rock', 'mood:sad', 'nowhere', 'mood:happy']);
    expect(tags_of_track(s, 't').map(({ tag }) => tag.id)).toEqual(['mood:happy', 'mood:sad', 'genre:rock']);
    expect(tags_of_track(null, 't')).toEqual([]);
    expect(track_tag_ids(s, 'other')).toEqual([]);
    expect(build_tag_map(s).get('scene:work').group.id).toBe('group:scene');
  });

  it('filters groups by tag name and drops the groups left empty', () => {
    expect(groups_matching(default_tag_state(), ' 通 ').map(({ group, tags }) => [group.id, tags.map((t) => t.id)])).toEqual([
      ['group:scene', ['scene:commute']],
    ]);
    expect(groups_matching(default_tag_state(), 'zz')).toEqual([]);
  });
});

describe('assignments', () => {
  it('sets a list without repeats and keeps an empty list', () => {
    const s = default_tag_state();
    const before = frozen(s);
    const next = set_track_tags(s, 't', ['a', 'b', 'a']);
    expect(next.assignments.t).toEqual(['a', 'b']);
    expect(set_track_tags(next, 't', []).assignments).toEqual({ t: [] });
    expect(s).toEqual(before);
  });

  it('toggles for a batch: adds where missing, then removes from all', () => {
    let s = { ...default_tag_state(), assignments: { a: ['x'], b: ['y', 'x'], c: ['y'] } };
    s = toggle_tag_for_tracks(s, ['a', 'b', 'c'], 'x');
    expect(s.assignments).toEqual({ a: ['x'], b: ['y', 'x'], c: ['y', 'x'] });
    s = toggle_tag_for_tracks(s, ['a', 'b', 'c'], 'x');
    expect(s.assignments).toEqual({ a: [], b: ['y'], c: ['y'] });
    expect(toggle_tag_for_tracks(s, ['new'], 'x').assignments.new).toEqual(['x']);
  });

  it('clears a batch to empty lists, and removing a tag drops lists left empty', () => {
    const s = set_tags_for_tracks({ ...default_tag_state(), assignments: { a: ['x'], z: ['x', 'q'] } }, ['a', 'b'], []);
    expect(s.assignments).toEqual({ a: [], b: [], z: ['x', 'q'] });
    expect(remove_tag_from_assignments(s, 'x').assignments).toEqual({ z: ['q'] });
  });
});

describe('colours', () => {
  it.each([
    ['#ff0000', 'slate', '#ff0000'],
    ['Teal', 'slate', '#14b8a6'],
    ['brown', 'rose', '#64748b'],
    [undefined, 'violet', '#8b5cf6'],
    ['', '#123456', '#123456'],
    [null, null, '#64748b'],
    [null, 'STONE', '#78716c'],
  ])('tag %j in group %j', (tag, group, color) => expect(resolve_tag_color(tag, group)).toBe(color));
});

describe('ids', () => {
  it('are made from the injected UUID source', () => {
    expect(new_group_id(uuid)).toBe('group:00000000-0000-4000-8000-000000000000');
    expect(new_tag_id('group:mood', uuid)).toBe('group:mood:tag:00000000-0000-4000-8000-000000000000');
    expect(new_group_id()).toMatch(/^group:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  });
});

describe('groups and tags', () => {
  it('adds a group after the highest order, also after the highest was deleted', () => {
    const { state, groupId } = add_group(default_tag_state(), '  年代 ', uuid);
    expect(state.tagGroups.at(-1)).toEqual({ id: groupId, name: '年代', order: 4, color: 'slate', tags: [] });
    const withFive = add_group(state, 'x', () => 'u2').state;
    const without = delete_group(withFive, 'group:u2');
    expect(add_group(without, 'y', () => 'u3').state.tagGroups.at(-1).order).toBe(5);
    expect(add_group({ version: 1, tagGroups: [], assignments: {} }, 'a', uuid).state.tagGroups[0].order).toBe(1);
    expect(add_group(state, '   ', uuid)).toEqual({ state, groupId: null });
  });

  it('adds a tag with its group\'s colour and an id below the group', () => {
    const s = set_group_color(default_tag_state(), 'group:mood', undefined);
    const next = add_tag(s, 'group:mood', ' 怀旧 ', uuid);
    const tag = next.tagGroups[0].tags.at(-1);
    expect(tag).toEqual({ id: 'group:mood:tag:00000000-0000-4000-8000-000000000000', groupId: 'group:mood', name: '怀旧', color: 'slate' });
    expect(add_tag(s, 'group:mood', ' ', uuid)).toBe(s);
    expect(add_tag(s, 'group:none', 'x', uuid)).toBe(s);
  });

  it('renames with the trimmed text and keeps the name for a blank one', () => {
    const s = default_tag_state();
    expect(rename_group(s, 'group:mood', ' 心情 ').tagGroups[0].name).toBe('心情');
    expect(rename_group(s, 'group:mood', '   ')).toBe(s);
    expect(rename_tag(s, 'mood:sad', '难过').tagGroups[0].tags[1].name).toBe('难过');
    expect(rename_tag(s, 'mood:sad', '')).toBe(s);
  });

  it('sets and resets a tag colour', () => {
    const coloured = set_tag_color(default_tag_state(), 'mood:sad', '#ff0000');
    expect(coloured.tagGroups[0].tags[1].color).toBe('#ff0000');
    expect(set_tag_color(coloured, 'mood:sad', null).tagGroups[0].tags[1]).toEqual({ id: 'mood:sad', groupId: 'group:mood', name: '悲伤' });
  });

  it('deletes a tag from its group and from every track', () => {
    const s = { ...default_tag_state(), assignments: { a: ['mood:sad'], b: ['mood:sad', 'mood:calm'] } };
    const next = delete_tag(s, 'mood:sad');
    expect(next.tagGroups[0].tags.map((t) => t.id)).toEqual(['mood:happy', 'mood:calm', 'mood:energetic']);
    expect(next.assignments).toEqual({ b: ['mood:calm'] });
  });

  it('deletes a group with all its tags from every track', () => {
    const s = { ...default_tag_state(), assignments: { a: ['genre:jazz'], b: ['genre:pop', 'scene:work'] } };
    const next = delete_group(s, 'group:genre');
    expect(next.tagGroups.map((g) => g.id)).toEqual(['group:mood', 'group:scene']);
    expect(next.assignments).toEqual({ b: ['scene:work'] });
  });

  const ids = (s) => s.tagGroups.map((g) => `${g.id}:${g.order}`);
  it.each([
    ['the third onto the first', 'group:genre', 'group:mood', ['group:genre:1', 'group:mood:2', 'group:scene:3']],
    ['the first onto the third', 'group:mood', 'group:genre', ['group:scene:1', 'group:genre:2', 'group:mood:3']],
    ['onto itself', 'group:mood', 'group:mood', ['group:mood:1', 'group:scene:2', 'group:genre:3']],
    ['onto nothing', 'group:mood', 'gone', ['group:mood:1', 'group:scene:2', 'group:genre:3']],
  ])('drags %s', (_, dragged, target, expected) => {
    expect(ids(move_group(default_tag_state(), dragged, target))).toEqual(expected);
  });

  it('drags groups in the order shown when the stored list disagrees with it', () => {
    const s = default_tag_state();
    // Stored as genre, mood, scene but shown by order as mood, scene, genre.
    const stored = { ...s, tagGroups: [s.tagGroups[2], s.tagGroups[0], s.tagGroups[1]] };
    expect(ids(move_group(stored, 'group:genre', 'group:mood'))).toEqual(['group:genre:1', 'group:mood:2', 'group:scene:3']);
  });

  it('drags tags within a group and into another without touching assignments', () => {
    const s = { ...default_tag_state(), assignments: { t: ['mood:happy'] } };
    const within = move_tag(s, 'mood:happy', 'mood:calm');
    expect(within.tagGroups[0].tags.map((t) => t.id)).toEqual(['mood:sad', 'mood:calm', 'mood:happy', 'mood:energetic']);
    const up = move_tag(s, 'mood:energetic', 'mood:sad');
    expect(up.tagGroups[0].tags.map((t) => t.id)).toEqual(['mood:happy', 'mood:energetic', 'mood:sad', 'mood:calm']);
    const across = move_tag(s, 'mood:happy', 'genre:pop');
    expect(across.tagGroups[0].tags.map((t) => t.id)).toEqual(['mood:sad', 'mood:calm', 'mood:energetic']);
    expect(across.tagGroups[2].tags.map((t) => `${t.id}@${t.groupId}`).slice(0, 3)).toEqual([
      'genre:jazz@group:genre',
      'mood:happy@group:genre',
      'genre:pop@group:genre',
    ]);
    expect(across.assignments).toBe(s.assignments);
    expect(move_tag(s, 'mood:happy', 'mood:happy')).toBe(s);
  });
});
