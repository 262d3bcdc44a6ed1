// The settings and the library they name, asked for as soon as the page's script runs: the host reads
// and sends the library while the page draws its first, empty frame, instead of after it.
import { is_desktop, load_library_cache, load_settings, read_tag_state } from '../bridge.js';

// The library's tag file and cached tracks, asked for together.
export const request_library_state = (root) => Promise.allSettled([read_tag_state(root), load_library_cache(root)]);

// The settings, and the state of the library they name ({root, reply}, or null without a root), whose
// request leaves in the settings' own answer.
export function request_settings_and_library() {
  return load_settings().then((settings) => {
    const root = typeof settings?.libraryRoot === 'string' ? settings.libraryRoot : '';
    return { settings, library: root ? { root, reply: request_library_state(root) } : null };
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
