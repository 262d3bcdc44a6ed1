// The settings and the library they name, asked for as soon as the page's script runs: the host reads
// and sends the library while the page draws its first, empty frame, instead of after it.
import { is_desktop, load_library_cache, load_settings, read_tag_state } from '../bridge.js';
import { local_storage } from '../storage.js';

// The root the settings named at the last start: the library of a second start is asked for at
// once, beside the settings; an answer for a root the settings no longer name is dropped.
export const LAST_ROOT_KEY = 'zqv.lastLibraryRoot';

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
export function request_settings_and_library() {
  const settingsReply = load_settings();
  const guessed = last_root();
  const guess = guessed ? { root: guessed, reply: request_library_state(guessed) } : null;
  return settingsReply.then((settings) => {
    const root = typeof settings?.libraryRoot === 'string' ? settings.libraryRoot : '';
    remember_library_root(root);
    if (!root) return { settings, library: null };
    return { settings, library: guess?.root === root ? guess : { root, reply: request_library_state(root) } };
  });
}

let early = null;

// Called by the page's entry before its first render.
export function start_early_load() {
  if (!is_desktop()) return;
  early = request_settings_and_library();
  // Its failure is the page's to show once it takes the answer, not an unhandled rejection meanwhile.
  early.catch(() => {});
}

// The answer asked for early, once: a later mount asks again.
export function take_early_load() {
  const answer = early;
  early = null;
  return answer;
}
