import { describe, expect, it } from 'vitest';
import {
  default_tag_state,
  prune_unknown_tag_assignments,
  read_stored_tag_state,
} from '../src/tags/tag_state.js';
import { read_json_map } from '../src/storage.js';

const storage_with = (map) => ({ getItem: (k) => (k in map ? map[k] : null) });

describe('default tag state', () => {
  it('has three slate groups with their tags and no assignments', () => {
    const s = default_tag_state();
    expect(s.version).toBe(1);
    expect(s.assignments).toEqual({});
    expect(s.tagGroups.map((g) => [g.id, g.name, g.order, g.color, g.tags.length])).toEqual([
      ['group:mood', '情绪', 1, 'slate', 4],
      ['group:scene', '场景', 2, 'slate', 4],
      ['group:genre', '风格', 3, 'slate', 5],
    ]);
    expect(s.tagGroups[2].tags.map((t) => `${t.id} ${t.name}`)).toEqual([
      'genre:jazz 爵士',
      'genre:pop 流行',
      'genre:rock 摇滚',
      'genre:classical 古典',
      'genre:electronic 电子',
    ]);
    for (const g of s.tagGroups) for (const t of g.tags) expect(t).toEqual({ id: t.id, groupId: g.id, name: t.name });
  });

  it('is a fresh copy each time', () => {
    const a = default_tag_state();
    a.tagGroups.pop();
    a.assignments.x = ['y'];
    expect(default_tag_state().tagGroups).toHaveLength(3);
    expect(default_tag_state().assignments).toEqual({});
  });
});

describe('tag state in local storage', () => {
  const kept = { version: 1, tagGroups: [], assignments: {} };
  const orphan = { version: 1, tagGroups: [{ id: 'g', tags: [{ id: 't', groupId: 'missing' }] }], assignments: { a: ['t'] } };
  it.each([
    ['absent', undefined, null],
    ['not JSON', '{oops', null],
    ['null', 'null', null],
    ['false', 'false', null],
    ['0', '0', null],
    ['an empty text', '""', null],
    ['version 2', JSON.stringify({ ...kept, version: 2 }), null],
    ['version "1"', JSON.stringify({ ...kept, version: '1' }), null],
    ['tagGroups missing', JSON.stringify({ version: 1, assignments: {} }), null],
    ['tagGroups null', JSON.stringify({ ...kept, tagGroups: null }), null],
    ['assignments 0', JSON.stringify({ ...kept, assignments: 0 }), null],
    ['assignments ""', JSON.stringify({ ...kept, assignments: '' }), null],
    ['empty lists', JSON.stringify(kept), kept],
    ['tags that name missing groups', JSON.stringify(orphan), orphan],
  ])('%s', (_, text, expected) => {
    const s = read_stored_tag_state(storage_with(text === undefined ? {} : { 'zqv.state.v1': text }));
    expect(s).toEqual(expected ?? default_tag_state());
  });

  it('falls back to the defaults when the storage throws', () => {
    const s = read_stored_tag_state({
      getItem() {
        throw new Error('denied');
      },
    });
    expect(s).toEqual(default_tag_state());
  });

  it.each([
    ['absent', undefined],
    ['not JSON', '{'],
    ['null', 'null'],
    ['a list', '[1]'],
    ['a number', '5'],
  ])('a play map that is %s reads as empty', (_, text) => {
    expect(read_json_map(storage_with(text === undefined ? {} : { m: text }), 'm')).toEqual({});
  });

  it('reads a stored play map as it is', () => {
    expect(read_json_map(storage_with({ m: '{"a":3}' }), 'm')).toEqual({ a: 3 });
  });
});

describe('prune_unknown_tag_assignments', () => {
  it('keeps only ids of tags some group holds and drops lists left empty', () => {
    const state = {
      version: 1,
      tagGroups: [
        { id: 'g1', tags: [{ id: 'a' }, { id: 'b' }] },
        { id: 'g2', tags: [{ id: 'c', groupId: 'elsewhere' }] },
      ],
      assignments: { t1: ['a', 'x', 'c'], t2: ['x', 'y'], t3: [], t4: ['b', 'b'] },
    };
    const before = structuredClone(state);
    expect(prune_unknown_tag_assignments(state)).toEqual({
      ...state,
      assignments: { t1: ['a', 'c'], t4: ['b', 'b'] },
    });
    expect(state).toEqual(before);
  });
});
