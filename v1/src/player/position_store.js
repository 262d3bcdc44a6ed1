import { useSyncExternalStore } from 'react';

// The playing position and length, kept outside React state: the element reports them several
// times a second, and only the progress, the times and the lyric lines may render for that.
export function create_position_store() {
  let value = { currentTime: 0, duration: 0 };
  const listeners = new Set();
  return {
    get: () => value,
    set(patch) {
      const next = { ...value, ...patch };
      if (next.currentTime === value.currentTime && next.duration === value.duration) return;
      value = next;
      for (const fn of [...listeners]) fn();
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

// `select` must answer a plain value (or the record itself), so that unchanged selections skip the
// render.
export function usePlaybackPosition(store, select = (v) => v) {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
