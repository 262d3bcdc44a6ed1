import { describe, expect, it } from 'vitest';
import {
  apply_edited_track,
  apply_moved_track,
  batch_move_toast,
  edited_record,
  target_dir,
  tree_paths,
  tree_signature,
} from '../src/tracks/track_updates.js';
import { drop_track_tags, merge_deleted_tags, move_track_tags } from '../src/tags/tag_transfers.js';

const old = {
  id: 'old-id',
  name: 'song.flac',
  relPath: 'song.flac',
  absPath: '/lib/song.flac',
  size: 10,
  lastModified: 1,
  fileHash: 'h',
  acoustId: 'ac',
  title: 'Old title',
  duration: 187.5,
  format: 'flac',
  bitrate: 900,
  fingerprint: [1, 2],
  source: 'scanned',
  version: 2,
};
// The move's answer: the digest of the new path as id, no duration, format or bitrate.
const moved = {
  id: 'digest-of-dest',
  name: 'song.flac',
  relPath: 'dest/song.flac',
  absPath: '/lib/dest/song.flac',
  size: 11,
  lastModified: 2,
  fileHash: 'h',
  acoustId: 'ac',
  title: 'Read back',
  source: 'scanned',
  version: 1,
};

describe('moves', () => {
  it('send the root, a slash and the folder', () => {
    expect(target_dir('/lib', 'a/b c')).toBe('/lib/a/b c');
  });

  it('overlay the answer on the old record, which keeps its id and what the answer lacks', () => {
    const other = { id: 'x', name: 'x.mp3' };
    const list = apply_moved_track([old, other], 'old-id', moved);
    expect(list).toEqual([
      other,
      { ...moved, id: 'old-id', duration: 187.5, format: 'flac', bitrate: 900, fingerprint: [1, 2] },
    ]);
    // What the old record never had stays absent, even when the answer brings it.
    const bare = { id: 'b', name: 'b.mp3', relPath: 'b.mp3' };
    const [record] = apply_moved_track([bare], 'b', { ...moved, id: 'new', duration: 3 });
    expect(record.id).toBe('b');
    expect('duration' in record || 'format' in record || 'bitrate' in record).toBe(false);
  });

  it('append the answer itself when the old record left the list', () => {
    expect(apply_moved_track([], 'old-id', moved)).toEqual([moved]);
  });

  it.each([
    [0, 3, '成功移动 3 首歌曲到目录'],
    [1, 2, '移动完成：成功 2 首，失败 1 首'],
    [3, 0, '移动完成：成功 0 首，失败 3 首'],
  ])('batch toast with %i failures', (failures, successes, text) => {
    expect(batch_move_toast(successes, failures)).toBe(text);
  });

  it('tree signature changes with a folder or a count, not with a copy', () => {
    const tree = [{ name: 'a', path: 'a', count: 3, children: [{ name: 'b', path: 'a/b', count: 2, children: [] }] }];
    const copy = JSON.parse(JSON.stringify(tree));
    expect(tree_signature(copy)).toBe(tree_signature(tree));
    copy[0].children[0].count = 1;
    expect(tree_signature(copy)).not.toBe(tree_signature(tree));
    expect(tree_paths(tree)).toEqual(['a', 'a/b']);
  });
});

describe('edits', () => {
  it('take the id the answer carries for a renamed file', () => {
    const kept = { ...old, relPath: 'new.flac', name: 'new.flac' };
    expect(edited_record(old, kept)).toEqual(kept);
    const renamed = { ...old, id: 'digest-new', relPath: 'new.flac', name: 'new.flac' };
    expect(edited_record(old, renamed).id).toBe('digest-new');
    // A moved track keeps an id older than its path; editing its tags must not change it.
    const retagged = { ...old, id: 'digest-of-path', title: 'New' };
    expect(edited_record(old, retagged)).toEqual({ ...retagged, id: 'old-id' });
    expect(edited_record(undefined, renamed)).toBe(renamed);
  });

  it('replace the old record and any record of the new id, the new one last', () => {
    const a = { id: 'a' };
    const clash = { id: 'n' };
    const list = apply_edited_track([old, a, clash], 'old-id', { id: 'n', title: 'x' });
    expect(list).toEqual([a, { id: 'n', title: 'x' }]);
  });
});

describe('tag lists', () => {
  const state = (assignments) => ({ version: 1, tagGroups: [], assignments });

  it('follow a new id, joining what is there, and leave an empty list behind', () => {
    expect(move_track_tags(state({ o: ['a', 'b'], x: ['z'] }), 'o', 'n').assignments).toEqual({ n: ['a', 'b'], x: ['z'] });
    expect(move_track_tags(state({ o: ['a', 'b'], n: ['b', 'c'] }), 'o', 'n').assignments).toEqual({ n: ['b', 'c', 'a'] });
    const empty = state({ o: [] });
    expect(move_track_tags(empty, 'o', 'n')).toBe(empty);
    expect(drop_track_tags(state({ o: ['a'], x: ['b'] }), 'o').assignments).toEqual({ x: ['b'] });
  });

  it('merge a deletion on the page copy as the command merges the file', () => {
    const groups = [
      {
        tracks: [
          { id: 'keep', absPath: '/m/keep.wav' },
          { id: 'r1', absPath: '/m/r1.mp3' },
          { id: 'r2', absPath: '/m/r2.mp3' },
          { id: 'keep', absPath: '/m/same-id.mp3' },
        ],
      },
    ];
    const before = state({ keep: ['a', 'b'], r1: ['b', 'c'], r2: ['d'], other: ['x'] });
    const map = { '/m/r1.mp3': 'keep', '/m/r2.mp3': 'keep', '/m/same-id.mp3': 'keep', '/m/unknown.mp3': 'keep' };
    expect(merge_deleted_tags(before, map, groups).assignments).toEqual({ keep: ['a', 'b', 'c', 'd'], other: ['x'] });
    expect(before.assignments.r1).toEqual(['b', 'c']);
    // Nothing on either side leaves no entry for the kept id.
    expect(merge_deleted_tags(state({ r1: [] }), { '/m/r1.mp3': 'keep' }, groups).assignments).toEqual({});
  });
});
