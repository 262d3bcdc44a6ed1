import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { local_storage, read_json_map, useStoredMapWriter } from '../storage.js';
import { initial_playback_state, playback_error_text, reduce_playback } from './playback.js';
import { create_position_store } from './position_store.js';
import { media_url_for_track } from './track_display.js';
import { useCoverArt } from './useCoverArt.js';

// A refused start is no error: the user can press play again.
function start(el) {
  try {
    const p = el.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch {
    // Same as a refused start.
  }
}

// An element whose load failed plays nothing until it loads again: resuming it tries the file anew.
function resume(el) {
  if (el.error) el.load();
  start(el);
}

// Whether the media server (or the music scheme) answers 404 for a source: the file has gone since
// the scan. The element's own error code cannot tell; only the status line is read.
async function source_is_missing(src) {
  const stop = new AbortController();
  try {
    const res = await fetch(src, { signal: stop.signal, cache: 'no-store' });
    return res.status === 404;
  } catch {
    return false;
  } finally {
    stop.abort();
  }
}

// Whether the element holds everything from its position to the end, so that a wait is not for the
// network.
function buffered_to_end(el) {
  const d = el.duration;
  if (!Number.isFinite(d) || d <= 0) return false;
  const r = el.buffered;
  for (let i = 0; i < (r?.length ?? 0); i += 1) {
    if (r.start(i) <= el.currentTime && r.end(i) >= d - 0.05) return true;
  }
  return false;
}

// The main player: the play and queue state, the one audio element (mounted by the player bar
// through `attach_audio`), the playing position and the full-screen view. The element's handlers
// and every operation read the latest state, never the state of an earlier render.
export function usePlayback({ desktop, tracks, mediaBaseUrl, show_toast, clear_selection, env }) {
  const [state, setState] = useState(() =>
    initial_playback_state({
      playCountMap: read_json_map(local_storage(), 'playCountMap'),
      lastPlayedMap: read_json_map(local_storage(), 'lastPlayedMap'),
    }),
  );
  const latest = useRef(state);
  const [position] = useState(create_position_store);
  const [audio, setAudio] = useState(null);
  const audioEl = useRef(null);
  const [fullScreen, setFullScreen] = useState({ open: false, tab: 'lyric', request: 0 });
  // The track the element was given last, for its error: by then another may be current.
  const loaded = useRef(null);
  const outside = useRef({});
  outside.current = { show_toast, clear_selection, env };

  const dispatch = useCallback(
    (action) => {
      const r = reduce_playback(latest.current, action, outside.current.env);
      if (r.state !== latest.current) {
        latest.current = r.state;
        setState(r.state);
      }
      if (r.toast) outside.current.show_toast?.(r.toast, 2000);
      const el = audioEl.current;
      if (el && r.effect === 'resume') {
        if (el.error) position.set({ currentTime: 0 });
        resume(el);
      }
      if (el && r.effect === 'restart') {
        el.currentTime = 0;
        position.set({ currentTime: 0 });
        start(el);
      }
      return r;
    },
    [position],
  );

  const attach_audio = useCallback((el) => {
    audioEl.current = el;
    setAudio(el);
  }, []);

  useEffect(() => {
    if (!audio) return undefined;
    const duration = () => {
      const d = audio.duration;
      position.set({ duration: Number.isFinite(d) && d > 0 ? d : 0 });
    };
    const handlers = {
      play: () => dispatch({ type: 'element_play' }),
      pause: () => dispatch({ type: 'element_pause' }),
      timeupdate: () => position.set({ currentTime: audio.currentTime }),
      loadedmetadata: () => {
        duration();
        dispatch({ type: 'media_loaded' });
      },
      durationchange: duration,
      ended: () => dispatch({ type: 'ended' }),
      // WebKit's player can stop for good just after it starts, on a busy machine: a late buffering
      // report pauses it for buffering, and as the whole file is already there no later one sets it
      // going. It then reports "stalled" with everything buffered; pausing and playing resumes it.
      stalled: () => {
        if (audio.paused || !buffered_to_end(audio)) return;
        audio.pause();
        start(audio);
      },
      error: async () => {
        dispatch({ type: 'element_pause' });
        const code = audio.error?.code;
        const src = audio.getAttribute('src');
        const track = src && loaded.current?.src === src ? loaded.current : null;
        const missing = track ? await source_is_missing(src) : false;
        if (missing) dispatch({ type: 'file_missing', id: track.id });
        outside.current.show_toast?.(playback_error_text({ code, path: track?.path, missing }), 3000);
      },
    };
    for (const [name, fn] of Object.entries(handlers)) audio.addEventListener(name, fn);
    return () => {
      for (const [name, fn] of Object.entries(handlers)) audio.removeEventListener(name, fn);
    };
  }, [audio, dispatch, position]);

  const currentTrack = useMemo(
    () => (state.currentId == null ? null : (tracks ?? []).find((t) => t.id === state.currentId) ?? null),
    [tracks, state.currentId],
  );
  const source = desktop ? media_url_for_track(currentTrack, mediaBaseUrl) : null;

  // A new source or track loads from its start and plays, even when the player was paused: so a
  // moved file or a media address that arrives late takes effect at once.
  useEffect(() => {
    if (!audio) return;
    if (!source) {
      // Stops what was loaded; an element that never had a source has nothing to stop.
      if (audio.hasAttribute('src')) {
        audio.removeAttribute('src');
        audio.load();
      }
      position.set({ currentTime: 0, duration: 0 });
      loaded.current = null;
      return;
    }
    loaded.current = { id: state.currentId, path: currentTrack.absPath, src: source };
    audio.src = source;
    audio.load();
    position.set({ currentTime: 0 });
    if (state.currentId != null) start(audio);
  }, [audio, source, state.currentId, position]);

  useEffect(() => {
    if (audio) audio.volume = state.volume;
  }, [audio, state.volume]);

  useStoredMapWriter('playCountMap', state.playCountMap);
  useStoredMapWriter('lastPlayedMap', state.lastPlayedMap);

  const coverUrl = useCoverArt(desktop ? currentTrack?.absPath : null);

  const ops = useMemo(() => {
    // An element whose load failed plays nothing, whatever its paused flag says.
    const paused = () => (audioEl.current ? audioEl.current.paused || audioEl.current.error != null : true);
    return {
      play_track: (id, addToQueue = true) => dispatch({ type: 'play_track', id, addToQueue, paused: paused() }),
      play_next_track: () => dispatch({ type: 'play_next', paused: paused() }),
      play_previous_track: () => dispatch({ type: 'play_previous', paused: paused() }),
      toggle_playback: () => {
        const el = audioEl.current;
        if (!el || latest.current.currentId == null) return;
        if (el.paused || el.error) resume(el);
        else el.pause();
      },
      resume_playback: () => {
        const el = audioEl.current;
        if (el && el.paused && latest.current.currentId != null) start(el);
      },
      pause_main_player: () => {
        const el = audioEl.current;
        if (el && !el.paused) el.pause();
      },
      cycle_play_mode: () => dispatch({ type: 'cycle_mode' }),
      set_play_mode: (mode) => dispatch({ type: 'set_mode', mode }),
      toggle_mute: () => {
        const el = audioEl.current;
        if (!el) return;
        el.muted = !el.muted;
        dispatch({ type: 'set_muted', muted: el.muted });
      },
      set_volume: (volume) => dispatch({ type: 'set_volume', volume }),
      seek_playback: (seconds) => {
        position.set({ currentTime: seconds });
        if (audioEl.current) audioEl.current.currentTime = seconds;
      },
      add_tracks_to_queue: (ids) => {
        dispatch({ type: 'add_tracks', ids });
        if (ids && ids.length > 0) outside.current.clear_selection?.();
      },
      add_track_to_queue: (id) => dispatch({ type: 'add_track', id }),
      remove_from_queue: (id) => dispatch({ type: 'remove_from_queue', id, paused: paused() }),
      clear_play_queue: () => dispatch({ type: 'clear_queue' }),
      replace_play_queue: (ids) => dispatch({ type: 'replace_queue', ids, paused: paused() }),
      // For the metadata editor (a new id after a rename) and the delete dialog.
      change_track_id: (oldId, newId) => dispatch({ type: 'track_id_changed', oldId, newId }),
      forget_deleted_track: (id) => dispatch({ type: 'track_deleted', id }),
      open_full_screen: (tab = 'lyric') => setFullScreen((f) => ({ open: true, tab, request: f.request + 1 })),
      close_full_screen: () => setFullScreen((f) => ({ ...f, open: false })),
    };
  }, [dispatch, position]);

  return {
    ...state,
    currentTrack,
    source,
    position,
    coverUrl,
    attach_audio,
    fullScreenOpen: fullScreen.open,
    fullScreenTab: fullScreen.tab,
    fullScreenRequest: fullScreen.request,
    ...ops,
  };
}
