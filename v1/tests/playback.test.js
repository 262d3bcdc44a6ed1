// The play and queue rules: counts, queue, history walks and the three modes.
import { describe, expect, it } from 'vitest';
import {
  HISTORY_LIMIT,
  initial_playback_state,
  next_play_mode,
  next_track_id,
  playback_error_text,
  previous_track_id,
  reduce_playback,
} from '../src/player/playback.js';

const T = 1_700_000_000_000;
const env = (rng = () => 0) => ({ now: () => T, rng });

// Runs actions in order; answers the last result with the state it reached.
function run(state, actions, rng) {
  let r = { state };
  for (const a of actions) r = reduce_playback(r.state, a, env(rng));
  return r;
}

const play = (id, paused = false, addToQueue = true) => ({ type: 'play_track', id, paused, addToQueue });
const next = (paused = false) => ({ type: 'play_next', paused });
const prev = (paused = false) => ({ type: 'play_previous', paused });

const at = (fields) => ({ ...initial_playback_state(), ...fields });

describe('play_track', () => {
  it('first play queues the track, starts the history and counts it', () => {
    const { state, effect } = run(initial_playback_state(), [play('a', true)]);
    expect(effect).toBeUndefined();
    expect(state).toMatchObject({
      currentId: 'a',
      playlist: ['a'],
      history: ['a'],
      historyCursor: 0,
      playCountMap: { a: 1 },
      lastPlayedMap: { a: T },
    });
  });

  it('on the playing track counts again and moves it to the end of queue and history, without a restart', () => {
    const start = at({
      currentId: 'a',
      playlist: ['a', 'b'],
      history: ['a', 'b'],
      historyCursor: 0,
      playCountMap: { a: 1 },
      lastPlayedMap: { a: 5 },
    });
    const { state, effect } = run(start, [play('a', false)]);
    expect(effect).toBeUndefined();
    expect(state).toMatchObject({
      currentId: 'a',
      playlist: ['b', 'a'],
      history: ['b', 'a'],
      historyCursor: 1,
      playCountMap: { a: 2 },
      lastPlayedMap: { a: T },
    });
  });

  it('on the paused current track only resumes it', () => {
    const start = at({ currentId: 'a', playlist: ['a'], history: ['a'], historyCursor: 0, playCountMap: { a: 1 } });
    const r = run(start, [play('a', true)]);
    expect(r.effect).toBe('resume');
    expect(r.state).toBe(start);
  });

  it('from the queue tab leaves the queue as it is', () => {
    const { state } = run(at({ playlist: ['b', 'a'] }), [play('a', true, false)]);
    expect(state.playlist).toEqual(['b', 'a']);
    expect(state.history).toEqual(['a']);
  });

  it(`keeps the ${HISTORY_LIMIT} most recent tracks in the history`, () => {
    const ids = Array.from({ length: HISTORY_LIMIT + 1 }, (_, i) => `t${i}`);
    const { state } = run(initial_playback_state(), ids.map((id) => play(id)));
    expect(state.history).toHaveLength(HISTORY_LIMIT);
    expect(state.history[0]).toBe('t1');
    expect(state.historyCursor).toBe(HISTORY_LIMIT - 1);
    expect(state.playlist).toHaveLength(HISTORY_LIMIT + 1);
  });
});

describe('neighbours in the queue', () => {
  const listAt = (currentId, playlist) => at({ currentId, playlist, history: [currentId], historyCursor: 0 });
  it.each([
    ['next wraps from the last entry to the first', next_track_id, listAt('c', ['a', 'b', 'c']), 'a'],
    ['previous wraps from the first entry to the last', previous_track_id, listAt('a', ['a', 'b', 'c']), 'c'],
    ['next of an unqueued track is the first entry', next_track_id, listAt('x', ['a', 'b']), 'a'],
    ['previous of an unqueued track is the last entry', previous_track_id, listAt('x', ['a', 'b']), 'b'],
    ['an empty queue has none', next_track_id, listAt('x', []), null],
    ['no current track has none', next_track_id, at({ playlist: ['a'] }), null],
    ['"single" repeats the current track', next_track_id, { ...listAt('b', ['a', 'b']), playMode: 'single' }, 'b'],
    ['"random" draws from the queue', next_track_id, { ...listAt('a', ['a', 'b', 'c']), playMode: 'random' }, 'b'],
    ['"random" with an empty queue has none', previous_track_id, { ...listAt('a', []), playMode: 'random' }, null],
  ])('%s', (_, fn, state, expected) => {
    expect(fn(state, () => 0.5)).toBe(expected);
  });

  it('"random" can reach the last entry and the current track', () => {
    const state = { ...at({ currentId: 'a', playlist: ['a', 'b', 'c'] }), playMode: 'random' };
    expect(next_track_id(state, () => 0.9999)).toBe('c');
    expect(next_track_id(state, () => 0)).toBe('a');
  });

  it('next in "list" counts the play and adds to the history', () => {
    const { state } = run(listAt('c', ['a', 'b', 'c']), [next()]);
    expect(state).toMatchObject({ currentId: 'a', history: ['c', 'a'], historyCursor: 1, playCountMap: { a: 1 } });
    expect(state.playlist).toEqual(['a', 'b', 'c']);
  });
});

describe('walking the history', () => {
  const walked = at({ currentId: 'c', playlist: ['a', 'b', 'c'], history: ['a', 'b', 'c'], historyCursor: 2 });

  it('previous twice reaches the oldest entry without counting; next then returns one step', () => {
    let r = run(walked, [prev(), prev()]);
    expect(r.state).toMatchObject({ currentId: 'a', historyCursor: 0, history: ['a', 'b', 'c'], playCountMap: {} });
    r = run(r.state, [next()]);
    expect(r.state).toMatchObject({ currentId: 'b', historyCursor: 1, playCountMap: {} });
  });

  it('previous from a history of one plays the queue neighbour, then walks back through the history', () => {
    const start = at({ currentId: 'q2', playlist: ['q1', 'q2', 'q3'], history: ['q2'], historyCursor: 0 });
    let r = run(start, [prev()]);
    expect(r.state).toMatchObject({ currentId: 'q1', history: ['q2', 'q1'], historyCursor: 1, playCountMap: { q1: 1 } });
    r = run(r.state, [prev()]);
    expect(r.state).toMatchObject({ currentId: 'q2', history: ['q2', 'q1'], historyCursor: 0, playCountMap: { q1: 1 } });
    r = run(r.state, [prev()]);
    expect(r.state).toMatchObject({ currentId: 'q1', history: ['q2', 'q1'], historyCursor: 1, playCountMap: { q1: 2 } });
  });
});

describe('"single" mode', () => {
  const single = at({ currentId: 'a', playlist: ['a', 'b'], history: ['a'], historyCursor: 0, playMode: 'single' });

  it('restarts the ended track without counting', () => {
    const r = run({ ...single, isPlaying: true }, [{ type: 'ended' }]);
    expect(r.effect).toBe('restart');
    expect(r.state).toMatchObject({ currentId: 'a', isPlaying: false, playCountMap: {} });
  });

  it('next and previous on the playing track count a play and do not restart it', () => {
    const r = run(single, [next(false), prev(false)]);
    expect(r.effect).toBeUndefined();
    expect(r.state).toMatchObject({ currentId: 'a', playCountMap: { a: 2 }, history: ['a'] });
  });

  it('next on the paused track resumes it', () => {
    expect(run(single, [next(true)]).effect).toBe('resume');
  });
});

describe('the end of a track in the other modes', () => {
  it.each([
    ['list moves on', ['a', 'b'], 'b'],
    ['list stays stopped with an empty queue', [], 'a'],
  ])('%s', (_, playlist, expected) => {
    const r = run(at({ currentId: 'a', isPlaying: true, playlist, history: ['a'], historyCursor: 0 }), [{ type: 'ended' }]);
    expect(r.state.currentId).toBe(expected);
    expect(r.state.isPlaying).toBe(false);
  });
});

describe('queue operations', () => {
  it('adds many: only the new ids, reporting every id given', () => {
    const r = run(at({ playlist: ['b'] }), [{ type: 'add_tracks', ids: ['a', 'b', 'c'] }]);
    expect(r.state.playlist).toEqual(['b', 'a', 'c']);
    expect(r.toast).toBe('已添加 3 首歌曲到播放列表');
    const none = run(r.state, [{ type: 'add_tracks', ids: [] }]);
    expect(none.state).toBe(r.state);
    expect(none.toast).toBeUndefined();
  });

  it('adds one, or says it is queued already', () => {
    const r = run(at({ playlist: ['b'] }), [{ type: 'add_track', id: 'a' }]);
    expect([r.state.playlist, r.toast]).toEqual([['b', 'a'], '已添加到播放列表']);
    const again = run(r.state, [{ type: 'add_track', id: 'a' }]);
    expect([again.state.playlist, again.toast]).toEqual([['b', 'a'], '该歌曲已在播放列表中']);
  });

  it.each([
    ['moves on from the removed current track', ['a', 'b'], { currentId: 'b', playlist: ['b'], playCountMap: { b: 1 } }],
    ['stops when the removed current track was all', ['a'], { currentId: null, isPlaying: false, playlist: [] }],
  ])('remove %s', (_, playlist, expected) => {
    const start = at({ currentId: 'a', isPlaying: true, playlist, history: ['a'], historyCursor: 0 });
    expect(run(start, [{ type: 'remove_from_queue', id: 'a' }]).state).toMatchObject(expected);
  });

  it('removing another track keeps playing the current one', () => {
    const start = at({ currentId: 'a', isPlaying: true, playlist: ['a', 'b'], history: ['a'], historyCursor: 0 });
    expect(run(start, [{ type: 'remove_from_queue', id: 'b' }]).state).toMatchObject({ currentId: 'a', playlist: ['a'] });
  });

  it('clearing empties queue and history and stops', () => {
    const start = at({ currentId: 'a', isPlaying: true, playlist: ['a', 'b'], history: ['b', 'a'], historyCursor: 1 });
    const r = run(start, [{ type: 'clear_queue' }]);
    expect(r.state).toMatchObject({ currentId: null, isPlaying: false, playlist: [], history: [], historyCursor: -1 });
    expect(r.toast).toBe('播放列表已清空');
  });

  it('replacing plays the first id with a fresh history; an empty list changes nothing', () => {
    const start = at({ currentId: 'x', playlist: ['x'], history: ['x', 'y'], historyCursor: 1 });
    const r = run(start, [{ type: 'replace_queue', ids: ['a', 'b'], paused: false }]);
    expect(r.state).toMatchObject({ currentId: 'a', playlist: ['a', 'b'], history: ['a'], historyCursor: 0, playCountMap: { a: 1 } });
    expect(r.toast).toBe('已用 2 首歌曲替换播放列表');
    expect(run(start, [{ type: 'replace_queue', ids: [] }]).state).toBe(start);
  });
});

describe('modes, volume and outside changes', () => {
  it('cycles list, random, single', () => {
    expect(['list', 'random', 'single'].map(next_play_mode)).toEqual(['random', 'single', 'list']);
  });

  it('keeps the volume within 0 and 1', () => {
    expect(run(initial_playback_state(), [{ type: 'set_volume', volume: 1.5 }]).state.volume).toBe(1);
    expect(run(initial_playback_state(), [{ type: 'set_volume', volume: -1 }]).state.volume).toBe(0);
  });

  it('moves the statistics to a renamed track id and follows it when current; queue and history keep the old id', () => {
    const start = at({
      currentId: 'old',
      playlist: ['old'],
      history: ['old'],
      historyCursor: 0,
      playCountMap: { old: 3, z: 1 },
      lastPlayedMap: { old: 9 },
    });
    const { state } = run(start, [{ type: 'track_id_changed', oldId: 'old', newId: 'new' }]);
    expect(state).toMatchObject({
      currentId: 'new',
      playlist: ['old'],
      history: ['old'],
      playCountMap: { new: 3, z: 1 },
      lastPlayedMap: { new: 9 },
    });
    expect(state.playCountMap).not.toHaveProperty('old');
  });

  it('forgets the current track when it is deleted', () => {
    const start = at({ currentId: 'a', isPlaying: true, playlist: ['a'] });
    expect(run(start, [{ type: 'track_deleted', id: 'b' }]).state).toBe(start);
    expect(run(start, [{ type: 'track_deleted', id: 'a' }]).state).toMatchObject({ currentId: null, isPlaying: false });
  });
});

describe('a track that cannot play', () => {
  it.each([
    // [element error code, path, file missing, toast]
    [4, '/lib/x/a.mp3', true, '播放失败: 文件不存在 (/lib/x/a.mp3)，扫描文件夹可更新列表'],
    [2, '/lib/x/a.mp3', true, '播放失败: 文件不存在 (/lib/x/a.mp3)，扫描文件夹可更新列表'],
    [1, '/lib/a.mp3', false, '播放失败: aborted (/lib/a.mp3)'],
    [2, '/lib/a.mp3', false, '播放失败: network (/lib/a.mp3)'],
    [3, '/lib/a.mp3', false, '播放失败: decode (/lib/a.mp3)'],
    [4, '/lib/曲 (1).flac', false, '播放失败: src not supported (/lib/曲 (1).flac)'],
    [0, '/lib/a.mp3', false, '播放失败: unknown (/lib/a.mp3)'],
    [undefined, '/lib/a.mp3', false, '播放失败: unknown (/lib/a.mp3)'],
    [4, undefined, false, '播放失败: src not supported'],
    [4, undefined, true, '播放失败: 文件不存在，扫描文件夹可更新列表'],
  ])('error %s on %s, missing %s', (code, path, missing, text) => {
    expect(playback_error_text({ code, path, missing })).toBe(text);
  });

  // Each case starts from `a` counted 3 times, last played at 5, with `b` current and playing.
  const before = at({
    currentId: 'b',
    playlist: ['b'],
    history: ['b'],
    historyCursor: 0,
    playCountMap: { a: 3, b: 1 },
    lastPlayedMap: { a: 5, b: 7 },
  });
  const missing = (id) => ({ type: 'file_missing', id });
  it.each([
    ['a missing file takes back the play that loaded it', [play('a'), missing('a')], { a: 3, b: 1 }, { a: 5, b: 7 }],
    ['and the plays counted while it was loading', [play('a'), play('a'), missing('a')], { a: 3, b: 1 }, { a: 5, b: 7 }],
    ['a track never played before has no entry again', [play('n'), missing('n')], { a: 3, b: 1 }, { a: 5, b: 7 }],
    ['a file read once keeps its plays', [play('a'), { type: 'media_loaded' }, missing('a')], { a: 4, b: 1 }, { a: T, b: 7 }],
    ['another track missing changes nothing', [play('a'), missing('b')], { a: 4, b: 1 }, { a: T, b: 7 }],
    ['the playing track counted again was read already', [play('b'), missing('b')], { a: 3, b: 2 }, { a: 5, b: T }],
  ])('%s', (_, actions, counts, times) => {
    const { state } = run(before, actions);
    expect(state.playCountMap).toEqual(counts);
    expect(state.lastPlayedMap).toEqual(times);
  });

  it('keeps queue, history and the current track as for any failed track', () => {
    const { state } = run(before, [play('a'), missing('a')]);
    expect(state).toMatchObject({ currentId: 'a', playlist: ['b', 'a'], history: ['b', 'a'], historyCursor: 1 });
    expect(next_track_id(state)).toBe('b');
  });
});
