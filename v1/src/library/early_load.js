// The settings and the library they name, asked for before the page's module runs (early_requests.js)
// or as soon as it does: the host reads and sends the library while the page is parsed and draws its
// first, empty frame, instead of after it.
import { is_desktop, load_library_cache, load_settings, read_tag_state } from '../bridge.js';
import { local_storage } from '../storage.js';
import { EARLY_REQUESTS_NAME, LAST_ROOT_KEY } from './early_requests.js';
import { library_collator } from './pipeline.js';

// The library of a second start is asked for at once, beside the settings; an answer for a root the
// settings no longer name is dropped.
export { LAST_ROOT_KEY };

function last_root() {
  try {
    return local_storage()?.getItem(LAST_ROOT_KEY) || '';
  } catch {
    return '';
  }
}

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

// The settings, and the state of the library they name ({root, reply}, or null without a root): asked
// for beside the settings when the last start's root is known, else in the settings' own answer.
// `sent`: the same requests, already sent by the document's head ({settings, root, library}).
export function request_settings_and_library(sent = null) {
  const settingsReply = sent ? sent.settings : load_settings();
  const guessed = sent ? sent.root : last_root();
  const guess = guessed ? { root: guessed, reply: sent?.library ?? request_library_state(guessed) } : null;
  return settingsReply.then((settings) => {
    const root = typeof settings?.libraryRoot === 'string' ? settings.libraryRoot : '';
    remember_library_root(root);
    if (!root) return { settings, library: null };
    return { settings, library: guess?.root === root ? guess : { root, reply: request_library_state(root) } };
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
  early = request_settings_and_library(take_sent_requests());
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
