// The settings and the library they name, asked for before the page's module runs (early_requests.js)
// or as soon as it does: the host reads and sends the library while the page is parsed and draws its
// first, empty frame, instead of after it.
import { invoke_command, is_desktop, load_library_cache, load_settings, read_tag_state } from '../bridge.js';
import { local_storage } from '../storage.js';
import { EARLY_REQUESTS_NAME, LAST_ROOT_KEY, send_early_requests, send_library_requests } from './early_requests.js';
import { library_collator } from './list_rules.js';

// The library of a second start is asked for at once, beside the settings; an answer for a root the
// settings no longer name is dropped.
export { LAST_ROOT_KEY };

export function remember_library_root(root) {
  try {
    const storage = local_storage();
    if (root) storage?.setItem(LAST_ROOT_KEY, root);
    else storage?.removeItem(LAST_ROOT_KEY);
  } catch {
    // Only the next start's head start is lost.
  }
}

// The library's tag file and cached tracks, asked for together.
export const request_library_state = (root) => Promise.allSettled([read_tag_state(root), load_library_cache(root)]);

// A start's library: its tag file and cached tracks ({root, reply} as settled by Promise.allSettled),
// and on their way the tag file alone and the list's first page ({total, tracks} or null).
function start_library(root, { tags, first, cache }) {
  return { root, reply: Promise.allSettled([tags, cache]), tags, first };
}

// The settings, and the library they name (as `start_library` gives it, or null without a root): the
// library of the last start's root is asked for beside the settings, another one in the settings' own
// answer. `sent`: those requests ({settings, root, tags, first, cache}), by default sent now.
export function request_settings_and_library(sent = send_early_requests(window)) {
  const guess = sent?.cache ? start_library(sent.root, sent) : null;
  return (sent ? sent.settings : load_settings()).then((settings) => {
    const root = typeof settings?.libraryRoot === 'string' ? settings.libraryRoot : '';
    remember_library_root(root);
    if (!root) return { settings, library: null };
    if (guess?.root === root) return { settings, library: guess };
    return { settings, library: start_library(root, send_library_requests({ invoke: invoke_command }, root, window)) };
  });
}

let early = null;

// The requests the document's head sent, once.
function take_sent_requests() {
  const sent = window[EARLY_REQUESTS_NAME] ?? null;
  delete window[EARLY_REQUESTS_NAME];
  return sent && typeof sent.settings?.then === 'function' ? sent : null;
}

// Called by the page's entry before its first render.
export function start_early_load() {
  if (!is_desktop()) return;
  early = request_settings_and_library(take_sent_requests() ?? send_early_requests(window));
  // Its failure is the page's to show once it takes the answer, not an unhandled rejection meanwhile.
  early.catch(() => {});
  // The first order's collator loads its locale's data (about 20 ms in a fresh Chromium) while the
  // library is on its way, not after it has come.
  library_collator().compare('', '');
}

// The answer asked for early, once: a later mount asks again.
export function take_early_load() {
  const answer = early;
  early = null;
  return answer;
}
