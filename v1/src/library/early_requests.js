// The page's first requests, sent by a plain script at the top of the document's head (see
// vite.config.js), so that the host reads the settings and the last start's library while the page's
// own module is still being received and parsed. The module takes them over (early_load.js).
//
// This file is inlined as it stands, after host.js and without the imports and exports of either: it
// must use nothing but its own names and host.js's.
import { find_host } from '../host.js';

// The root the settings named at the last start.
export const LAST_ROOT_KEY = 'zqv.lastLibraryRoot';

// The name under which the requests wait for the module.
export const EARLY_REQUESTS_NAME = '__audiaryEarlyRequests';

// The list's rows per page when it opens, and so the length of the first page asked for at once.
export const FIRST_PAGE_SIZE = 50;

// The list's collator: case and accents do not count, digit runs compare as numbers. The host's first
// page (load_library_first_page) compares texts by these same rules.
export const COLLATOR_OPTIONS = Object.freeze({ sensitivity: 'base', numeric: true });

// WebKitGTK under LANG=C.UTF-8 reports the locale "C" and resolves the default collator to a POSIX
// variant that compares by code point ("Track 10" before "track 2", "ä" after "b"). The page's own
// language then stands in.
export const FALLBACK_LOCALE = 'zh-CN';

export function choose_collator_locale(resolvedDefault, navigatorLanguage) {
  const posixDefault = /-u-(?:[a-z0-9]+-)*va-posix(?:-|$)/i.test(String(resolvedDefault ?? ''));
  const posixLanguage = /^(?:c|posix)(?:[._@]|$)/i.test(String(navigatorLanguage ?? ''));
  return posixDefault || posixLanguage ? FALLBACK_LOCALE : undefined;
}

// The locale asked of the collator, or undefined for the engine's own.
export function collator_locale(win) {
  const resolved = new Intl.Collator().resolvedOptions().locale;
  return choose_collator_locale(resolved, win.navigator?.language);
}

// The library's first page as the list opens it, drawn while the whole library is on its way: asked
// of the host for the locale the list's collator takes (the engine's own, unless it stands in for a
// POSIX one). Answers {total, tracks} or null, never fails.
export function request_first_page(host, root, win) {
  let locale;
  try {
    locale = collator_locale(win) ?? new Intl.Collator().resolvedOptions().locale;
  } catch {
    return Promise.resolve(null);
  }
  return host
    .invoke('load_library_first_page', { libraryRoot: root, locale, count: FIRST_PAGE_SIZE })
    .then((page) => (page && Number.isInteger(page.total) && Array.isArray(page.tracks) ? page : null))
    .catch(() => null);
}

// A library's tag file, first page and cached tracks, asked for in this order: the first page is
// answered before the host reads out the whole library.
export function send_library_requests(host, root, win) {
  const tags = host.invoke('read_tag_state', { libraryRoot: root });
  const first = request_first_page(host, root, win);
  const cache = host.invoke('load_library_cache', { libraryRoot: root });
  // Their failures are the page's to show once it takes the answers.
  tags.catch(() => {});
  cache.catch(() => {});
  return { tags, first, cache };
}

// Sends the settings request and, when the last start's root is known, that library's requests;
// answers what was sent ({settings, root, tags, first, cache}) or null without a host.
export function send_early_requests(win) {
  const host = find_host(win);
  if (!host) return null;
  let root = '';
  try {
    root = win.localStorage.getItem(LAST_ROOT_KEY) || '';
  } catch {
    // No storage: the library is asked for once the settings name it.
  }
  const settings = host.invoke('load_settings', {});
  settings.catch(() => {});
  if (!root) return { settings, root, tags: null, first: null, cache: null };
  return { settings, root, ...send_library_requests(host, root, win) };
}
