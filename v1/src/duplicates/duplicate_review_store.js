import { useCallback, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { get_ignored_duplicates, release_duplicate_similarities, run_duplicate_check } from '../bridge.js';
import { failure_message } from '../lib/failure_message.js';

// The last progress payload, kept outside React state: a check sends many of them, and only the bar
// and the shrunken card render for them. They are told once per turn of the event loop, of the last
// payload: a check over thousands of files sends thousands at once, and one render each would hold
// the page for seconds.
function create_progress_store() {
  let value = null;
  let told = true;
  const listeners = new Set();
  const tell = () => {
    told = true;
    for (const fn of [...listeners]) fn();
  };
  return {
    get: () => value,
    set(next) {
      if (next === value) return;
      value = next;
      if (!told) return;
      told = false;
      setTimeout(tell, 0);
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

export function useDuplicateProgress(store) {
  return useSyncExternalStore(store.subscribe, store.get);
}

const INITIAL = { result: null, ignoredList: [], loading: false, error: null };

// The check state of the duplicate review window, kept while the window is mounted, closed or not,
// so that a check still running at the close fills it when it answers. One check runs at a time.
export function duplicate_review_store() {
  const [state, setState] = useState(INITIAL);
  const [progressStore] = useState(create_progress_store);
  const running = useRef(false);
  const hasResult = useRef(false);

  const startCheck = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    progressStore.set(null);
    setState((s) => ({ ...s, loading: true, error: null }));
    // Both answers are awaited even when one fails: the check goes on sending its events until it
    // settles, and until then no other may start.
    const [check, ignored] = await Promise.allSettled([
      run_duplicate_check((payload) => progressStore.set(payload)),
      get_ignored_duplicates(),
    ]);
    running.current = false;
    hasResult.current = check.status === 'fulfilled';
    setState((s) => {
      if (check.status === 'fulfilled' && ignored.status === 'fulfilled') {
        return { ...s, loading: false, result: check.value, ignoredList: Array.isArray(ignored.value) ? ignored.value : [] };
      }
      const failure = check.status === 'rejected' ? check.reason : ignored.reason;
      console.error(failure);
      return { ...s, loading: false, error: failure_message('check', failure) };
    });
  }, [progressStore]);

  // Back to the start; a check in flight keeps its loading state and its progress. A result dropped
  // lets go of the codes the host held for its rows' similarities (a check in flight replaces them).
  const reset = useCallback(() => {
    if (running.current) {
      setState((s) => ({ ...INITIAL, loading: s.loading }));
      return;
    }
    if (hasResult.current) {
      hasResult.current = false;
      release_duplicate_similarities().catch((e) => console.error('release_duplicate_similarities failed', e));
    }
    progressStore.set(null);
    setState(INITIAL);
  }, [progressStore]);

  const refreshIgnoredList = useCallback(async () => {
    try {
      const list = await get_ignored_duplicates();
      setState((s) => ({ ...s, ignoredList: Array.isArray(list) ? list : [] }));
    } catch (e) {
      console.error('刷新忽略列表失败:', e);
    }
  }, []);

  const updateResult = useCallback((fn) => setState((s) => ({ ...s, result: fn(s.result) })), []);

  return useMemo(
    () => ({ ...state, progressStore, startCheck, refresh: startCheck, reset, refreshIgnoredList, updateResult }),
    [state, progressStore, startCheck, reset, refreshIgnoredList, updateResult],
  );
}
