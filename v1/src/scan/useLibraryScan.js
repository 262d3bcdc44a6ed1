import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { load_library_cache, scan_with_progress } from '../bridge.js';
import { initial_panel_state, is_scan_running, next_panel_state } from './scan_panel.js';
import { follow_running_scan } from './running_scan.js';
import { failure_text } from '../lib/failure_message.js';

function page_record(phase, message = null) {
  return { phase, current: 0, total: 0, path: null, message, timestamp: Date.now() };
}

// The scan workflow of the page: start, progress, cancel and result. `set_tracks` replaces the
// page's track list; `reset_directory` returns the directory filter to the root.
export function useLibraryScan({ desktop, libraryRoot, show_toast, set_tracks, reset_directory }) {
  // The last record and the panel's memory, reduced record by record: a burst of records that
  // arrives in one task is rendered once but still counted in full.
  const [panel, dispatchPanel] = useReducer(next_panel_state, undefined, initial_panel_state);
  const setScanProgressDetail = useCallback((progress) => dispatchPanel({ progress, now: Date.now() }), []);
  const scanProgressDetail = panel.progress;
  const [isCancelling, setIsCancelling] = useState(false);
  const [isMinimized, setIsMinimized] = useState(false);
  const controller = useRef(null);
  const closeTimer = useRef(null);

  // The latest callbacks, for answers that arrive long after the scan started.
  const latest = useRef({});
  latest.current = { show_toast, set_tracks, reset_directory, libraryRoot };

  // The tracks of the library file as the scan has saved it so far, unless the scan was cancelled
  // meanwhile; a failure changes nothing.
  const show_saved_tracks = useCallback((root, signal) => {
    if (!root) return Promise.resolve();
    return load_library_cache(root).then(
      (cache) => {
        if (signal.aborted || !Array.isArray(cache?.tracks) || cache.tracks.length === 0) return;
        latest.current.set_tracks(cache.tracks);
        latest.current.reset_directory();
      },
      () => {},
    );
  }, []);

  // The handler of a scan's records: each goes to the panel; at the first of the acoustic pass the
  // listing and hashing are saved, so the list shows the library while the pass runs, and the panel
  // shrinks to its card.
  const records_of_scan = useCallback(
    (root_of, signal) => {
      let reloaded = false;
      return (p) => {
        setScanProgressDetail(p);
        if (p && p.phase === 'acoustid' && !reloaded) {
          reloaded = true;
          show_saved_tracks(root_of(), signal);
          setIsMinimized(true);
        }
      };
    },
    [setScanProgressDetail, show_saved_tracks],
  );

  // A page loaded while a scan of its library runs (loaded again in the middle of one) takes that
  // scan up as if it had started it: the panel shows it as its card, edits are refused meanwhile,
  // and at its end the list takes the tracks of the library file it wrote.
  useEffect(() => {
    if (!desktop) return undefined;
    const ctl = new AbortController();
    const root_now = () => latest.current.libraryRoot;
    follow_running_scan(ctl.signal, {
      on_running: () => {
        controller.current = ctl;
        setScanProgressDetail(page_record('listing'));
        setIsCancelling(false);
        setIsMinimized(true);
      },
      on_progress: records_of_scan(root_now, ctl.signal),
    })
      .then((ended) => (ended ? show_saved_tracks(root_now(), ctl.signal) : undefined))
      .catch((e) => console.error(e));
    return () => ctl.abort();
  }, [desktop, setScanProgressDetail, records_of_scan, show_saved_tracks]);

  const run_library_scan = useCallback(async (root) => {
    const ctl = new AbortController();
    controller.current = ctl;
    setScanProgressDetail(page_record('listing'));
    setIsCancelling(false);
    try {
      const result = await scan_with_progress(root, ctl.signal, records_of_scan(() => root, ctl.signal));
      if (ctl.signal.aborted) {
        latest.current.show_toast('扫描已取消', 2500);
        return;
      }
      const tracks = result.tracks ?? [];
      latest.current.set_tracks(tracks);
      if (tracks.length > 0) latest.current.reset_directory();
    } catch (e) {
      if (ctl.signal.aborted) {
        latest.current.show_toast('扫描已取消', 2500);
        return;
      }
      console.error(e);
      const text = failure_text(e);
      setScanProgressDetail(page_record('error', text));
      latest.current.show_toast(`扫描失败: ${text}`, 3000);
    }
  }, [setScanProgressDetail, records_of_scan]);

  const start_library_scan = useCallback(() => {
    // Outside the desktop host there is nothing to scan with.
    if (!desktop) return;
    if (!libraryRoot) {
      show_toast('请先设置曲库目录', 2000);
      return;
    }
    run_library_scan(libraryRoot);
  }, [desktop, libraryRoot, run_library_scan, show_toast]);

  const cancel_or_close_scan = useCallback(() => {
    if (is_scan_running(scanProgressDetail)) {
      const current = scanProgressDetail.current ?? 0;
      const total = scanProgressDetail.total ?? 0;
      const question = `确定要取消扫描吗？\n\n已处理 ${current} / ${total} 个文件\n\n已处理的数据会自动保存，下次扫描时会继续。`;
      if (!window.confirm(question)) return;
    }
    setIsCancelling(true);
    // The native scan runs on and keeps saving; the page only stops listening and ignores its answer.
    controller.current?.abort();
    if (closeTimer.current) clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      setScanProgressDetail(null);
      setIsCancelling(false);
      setIsMinimized(false);
    }, 500);
  }, [scanProgressDetail, setScanProgressDetail]);

  const toggle_scan_minimized = useCallback(() => setIsMinimized((v) => !v), []);

  useEffect(
    () => () => {
      controller.current?.abort();
      if (closeTimer.current) clearTimeout(closeTimer.current);
    },
    [],
  );

  return {
    scanProgressDetail,
    panelMemory: panel.memory,
    isCancelling,
    isMinimized,
    run_library_scan,
    start_library_scan,
    cancel_or_close_scan,
    toggle_scan_minimized,
  };
}
