// A scan that was already running when the page loaded (the page was loaded again in the middle of
// one it had started): the page learns of it and follows its records to the end.
import { is_library_scan_running, listen_event } from '../bridge.js';

// Asks whether a scan of the library runs; when one does, calls `on_running`, then hands each of its
// records to `on_progress` until its last ("complete"). Resolves true at that record, false at once
// when no scan runs or the question finds no answer. The subscription is made before the question,
// so that no record sent after the answer is missed; records that came before the answer go first.
// Cancelling `signal` stops the following (resolving false).
export async function follow_running_scan(signal, { on_running, on_progress }) {
  let following = false;
  const before = [];
  let finish;
  const ended = new Promise((resolve) => {
    finish = resolve;
  });
  const take = (record) => {
    on_progress(record);
    if (record?.phase === 'complete') finish();
  };
  const unlisten = await listen_event('scan_detail_progress', (e) => {
    if (signal.aborted) return;
    if (following) take(e.payload);
    else before.push(e.payload);
  });
  try {
    if (signal.aborted) return false;
    const running = await is_library_scan_running().then(
      (answer) => answer === true,
      () => false,
    );
    if (!running || signal.aborted) return false;
    following = true;
    on_running();
    before.forEach(take);
    signal.addEventListener('abort', finish, { once: true });
    await ended;
    return !signal.aborted;
  } finally {
    unlisten();
  }
}
