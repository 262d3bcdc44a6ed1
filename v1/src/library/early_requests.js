// The page's first requests, sent by a plain script at the top of the document's head (see
// vite.config.js), so that the host reads the settings and the last start's library while the page's
// own module is still being received and parsed. The module takes them over (early_load.js).
//
// This file is inlined as it stands, without its imports: it must use nothing but its own names.

// The root the settings named at the last start.
export const LAST_ROOT_KEY = 'zqv.lastLibraryRoot';

// The name under which the requests wait for the module.
export const EARLY_REQUESTS_NAME = '__audiaryEarlyRequests';

// Sends the settings request and, when the last start's root is known, the library's tag file and
// cached tracks; answers what was sent ({settings, root, library}) or null without a host.
export function send_early_requests(win) {
  const host = win.__AUDIARY__;
  if (!host || typeof host.invoke !== 'function') return null;
  let root = '';
  try {
    root = win.localStorage.getItem(LAST_ROOT_KEY) || '';
  } catch {
    // No storage: the library is asked for once the settings name it.
  }
  const settings = host.invoke('load_settings', {});
  // Its failure is the page's to show once it takes the answer, not an unhandled rejection meanwhile.
  settings.catch(() => {});
  const library = root
    ? Promise.allSettled([
        host.invoke('read_tag_state', { libraryRoot: root }),
        host.invoke('load_library_cache', { libraryRoot: root }),
      ])
    : null;
  return { settings, root, library };
}
