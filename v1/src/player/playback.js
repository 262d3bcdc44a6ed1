// The play and queue rules, as one pure reducer. The audio element is driven from outside: the
// reducer only says what the element must do besides following the current track (`effect`) and
// which toast to show. Time and chance come in through `env`, so every rule can be checked alone.

export const PLAY_MODES = ['list', 'random', 'single'];
export const PLAY_MODE_TITLES = { list: '列表循环', random: '随机播放', single: '单曲循环' };
export const HISTORY_LIMIT = 100;
export const START_VOLUME = 0.8;

export function initial_playback_state({ playCountMap = {}, lastPlayedMap = {} } = {}) {
  return {
    currentId: null,
    isPlaying: false,
    playMode: 'list',
    volume: START_VOLUME,
    isMuted: false,
    // The queue the user builds, no id twice.
    playlist: [],
    // Tracks started by play_track, oldest first, no id twice; the cursor marks the current one
    // while the user walks back and forth.
    history: [],
    historyCursor: -1,
    playCountMap,
    lastPlayedMap,
    // The counts and last-played time a track had before the plays counted since it was loaded, kept
    // until the element has read its file: a file found missing takes them back.
    unconfirmedPlay: null,
  };
}

const MEDIA_ERROR_KINDS = { 1: 'aborted', 2: 'network', 3: 'decode', 4: 'src not supported' };

// The toast of a track the element could not play: `code` is the element's media error code,
// `missing` whether the file has gone since the scan. The parentheses name the track's file, never
// the media address (it carries the server's access token).
export function playback_error_text({ code, path, missing }) {
  const where = path ? ` (${path})` : '';
  if (missing) return `播放失败: 文件不存在${where}，扫描文件夹可更新列表`;
  return `播放失败: ${MEDIA_ERROR_KINDS[code] ?? 'unknown'}${where}`;
}

export function next_play_mode(mode) {
  const i = PLAY_MODES.indexOf(mode);
  return PLAY_MODES[(i + 1) % PLAY_MODES.length];
}

function random_entry(list, rng) {
  return list[Math.min(list.length - 1, Math.floor(rng() * list.length))];
}

// The track after (step 1) or before (step -1) the current one.
function neighbour_id(state, step, rng) {
  const { currentId, history, historyCursor, playlist, playMode } = state;
  if (currentId == null) return null;
  if (step > 0 && historyCursor < history.length - 1) return history[historyCursor + 1];
  if (step < 0 && historyCursor > 0) return history[historyCursor - 1];
  if (playMode === 'single') return currentId;
  if (playlist.length === 0) return null;
  if (playMode === 'random') return random_entry(playlist, rng);
  const i = playlist.indexOf(currentId);
  if (i < 0) return step > 0 ? playlist[0] : playlist[playlist.length - 1];
  return playlist[(i + step + playlist.length) % playlist.length];
}

export function next_track_id(state, rng = Math.random) {
  return neighbour_id(state, 1, rng);
}

export function previous_track_id(state, rng = Math.random) {
  return neighbour_id(state, -1, rng);
}

const without = (list, id) => list.filter((x) => x !== id);

// Starting a track: the element resumes a paused current track; anything else counts a play.
function play_track(state, id, addToQueue, paused, now) {
  if (id === state.currentId && paused) return { state, effect: 'resume' };
  let history = [...without(state.history, id), id];
  if (history.length > HISTORY_LIMIT) history = history.slice(history.length - HISTORY_LIMIT);
  // A new track loads now; the playing one goes on, so what it already counted stays as it was.
  const unconfirmedPlay =
    id === state.currentId
      ? state.unconfirmedPlay
      : { id, count: state.playCountMap[id], lastPlayed: state.lastPlayedMap[id] };
  return {
    state: {
      ...state,
      unconfirmedPlay,
      lastPlayedMap: { ...state.lastPlayedMap, [id]: now },
      playCountMap: { ...state.playCountMap, [id]: (state.playCountMap[id] ?? 0) + 1 },
      playlist: addToQueue ? [...without(state.playlist, id), id] : state.playlist,
      history,
      historyCursor: history.length - 1,
      currentId: id,
    },
  };
}

// Moving to a neighbour: one step along the history when it is the next entry there, else a new play.
function move_to(state, id, step, paused, now) {
  const cursor = state.historyCursor + step;
  if (cursor >= 0 && cursor < state.history.length && state.history[cursor] === id) {
    return { state: { ...state, historyCursor: cursor, currentId: id } };
  }
  return play_track(state, id, false, paused, now);
}

function play_neighbour(state, step, paused, env) {
  const id = neighbour_id(state, step, env.rng);
  if (id == null) return { state };
  return move_to(state, id, step, paused, env.now());
}

function stopped(state) {
  return { ...state, currentId: null, isPlaying: false };
}

// The map with `id` set back to `value`, or without it when it had none.
function restore_entry(map, id, value) {
  const next = { ...map };
  if (value === undefined) delete next[id];
  else next[id] = value;
  return next;
}

function move_map_entry(map, oldId, newId) {
  if (!Object.prototype.hasOwnProperty.call(map, oldId)) return map;
  const next = { ...map, [newId]: map[oldId] };
  delete next[oldId];
  return next;
}

const DEFAULT_ENV = { now: () => Date.now(), rng: () => Math.random() };

// Answers {state, effect, toast}: effect is 'resume' (play the paused element where it stands),
// 'restart' (back to 0 and play) or absent. Actions that start a track carry `paused`, the element's
// paused flag at that moment.
export function reduce_playback(state, action, env = DEFAULT_ENV) {
  const e = { ...DEFAULT_ENV, ...env };
  switch (action.type) {
    case 'play_track':
      return play_track(state, action.id, action.addToQueue !== false, action.paused, e.now());
    case 'play_next':
      return play_neighbour(state, 1, action.paused, e);
    case 'play_previous':
      return play_neighbour(state, -1, action.paused, e);
    case 'ended': {
      const ended = { ...state, isPlaying: false };
      if (state.playMode === 'single') return { state: ended, effect: 'restart' };
      return play_neighbour(ended, 1, true, e);
    }
    case 'media_loaded':
      return { state: state.unconfirmedPlay ? { ...state, unconfirmedPlay: null } : state };
    case 'file_missing': {
      // Nothing played: the plays counted since the track was loaded are taken back.
      const u = state.unconfirmedPlay;
      if (!u || u.id !== action.id) return { state };
      return {
        state: {
          ...state,
          playCountMap: restore_entry(state.playCountMap, u.id, u.count),
          lastPlayedMap: restore_entry(state.lastPlayedMap, u.id, u.lastPlayed),
          unconfirmedPlay: null,
        },
      };
    }
    case 'element_play':
      return { state: state.isPlaying ? state : { ...state, isPlaying: true } };
    case 'element_pause':
      return { state: state.isPlaying ? { ...state, isPlaying: false } : state };
    case 'cycle_mode':
      return { state: { ...state, playMode: next_play_mode(state.playMode) } };
    case 'set_mode':
      return { state: PLAY_MODES.includes(action.mode) ? { ...state, playMode: action.mode } : state };
    case 'set_volume':
      return { state: { ...state, volume: Math.min(1, Math.max(0, Number(action.volume) || 0)) } };
    case 'set_muted':
      return { state: { ...state, isMuted: Boolean(action.muted) } };
    case 'add_tracks': {
      const ids = action.ids ?? [];
      if (ids.length === 0) return { state };
      const playlist = [...state.playlist];
      for (const id of ids) if (!playlist.includes(id)) playlist.push(id);
      return { state: { ...state, playlist }, toast: `已添加 ${ids.length} 首歌曲到播放列表` };
    }
    case 'add_track':
      if (state.playlist.includes(action.id)) return { state, toast: '该歌曲已在播放列表中' };
      return { state: { ...state, playlist: [...state.playlist, action.id] }, toast: '已添加到播放列表' };
    case 'remove_from_queue': {
      if (!state.playlist.includes(action.id)) return { state };
      const removed = { ...state, playlist: without(state.playlist, action.id) };
      if (action.id !== state.currentId) return { state: removed };
      // The next track is chosen over the queue as it was, then reached through the queue as it is.
      const next = next_track_id(state, e.rng);
      if (next == null || next === action.id) return { state: stopped(removed) };
      return move_to(removed, next, 1, action.paused, e.now());
    }
    case 'clear_queue':
      return {
        state: stopped({ ...state, playlist: [], history: [], historyCursor: -1 }),
        toast: '播放列表已清空',
      };
    case 'replace_queue': {
      const ids = [...new Set(action.ids ?? [])];
      if (ids.length === 0) return { state };
      const replaced = { ...state, playlist: ids, history: [], historyCursor: -1 };
      const r = play_track(replaced, ids[0], false, action.paused, e.now());
      return { ...r, toast: `已用 ${ids.length} 首歌曲替换播放列表` };
    }
    case 'track_id_changed': {
      const { oldId, newId } = action;
      if (oldId === newId) return { state };
      return {
        state: {
          ...state,
          playCountMap: move_map_entry(state.playCountMap, oldId, newId),
          lastPlayedMap: move_map_entry(state.lastPlayedMap, oldId, newId),
          currentId: state.currentId === oldId ? newId : state.currentId,
          unconfirmedPlay:
            state.unconfirmedPlay?.id === oldId ? { ...state.unconfirmedPlay, id: newId } : state.unconfirmedPlay,
        },
      };
    }
    case 'track_deleted':
      return { state: action.id === state.currentId ? stopped(state) : state };
    default:
      return { state };
  }
}
