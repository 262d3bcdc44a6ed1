// The page's way to the native side: commands by name, the raw message form, progress events and the
// window controls, all through the object that the desktop host's own script defines (found by
// host.js). Only the first requests of a start leave before this module runs, from the document's
// head (early_requests.js), through the same object; the module takes their answers over.
import { find_host } from './host.js';

const NOT_DESKTOP = '当前页面未运行在桌面宿主中';

// The host object, looked up at each use: tests install theirs before rendering.
function host() {
  return typeof window === 'undefined' ? null : find_host(window);
}

export function is_desktop() {
  return host() !== null;
}

function not_desktop() {
  return Promise.reject(new Error(NOT_DESKTOP));
}

// Resolves with the command's JSON result; a failing command rejects with its message text.
export function invoke_command(name, args = {}) {
  const h = host();
  if (!h) return not_desktop();
  return h.invoke(name, args);
}

function fresh_callback_id() {
  const buf = new Uint32Array(1);
  for (;;) {
    window.crypto.getRandomValues(buf);
    if (!Object.prototype.hasOwnProperty.call(window, `_${buf[0]}`)) return buf[0];
  }
}

// The raw form: two one-shot window functions, of which the host calls exactly one.
export function post_ipc_message(name, args = {}) {
  const h = host();
  if (!h || typeof h.ipc !== 'function') return not_desktop();
  return new Promise((resolve, reject) => {
    const callback = fresh_callback_id();
    let error = fresh_callback_id();
    while (error === callback) error = fresh_callback_id();
    const done = () => {
      delete window[`_${callback}`];
      delete window[`_${error}`];
    };
    const define = (id, settle) =>
      Object.defineProperty(window, `_${id}`, {
        value: (value) => {
          done();
          settle(value);
        },
        writable: false,
        configurable: true,
      });
    define(callback, resolve);
    define(error, reject);
    try {
      h.ipc({ cmd: name, callback, error, ...args });
    } catch (e) {
      done();
      reject(e);
    }
  });
}

// Resolves with the function that ends the subscription; the handler receives {event, payload}.
export function listen_event(name, handler) {
  const h = host();
  if (!h || typeof h.listen !== 'function') return not_desktop();
  return h.listen(name, handler);
}

// Window controls do nothing outside the desktop host; their failures are not the user's concern.
function window_call(method) {
  const h = host();
  if (!h || typeof h[method] !== 'function') return Promise.resolve();
  return Promise.resolve()
    .then(() => h[method]())
    .catch((e) => console.error(e));
}

export const window_minimize = () => window_call('minimize');
export const window_maximize = () => window_call('maximize');
export const window_unmaximize = () => window_call('unmaximize');
export const window_close = () => window_call('close');

// `task` (answering a promise, or nothing) runs when the window is asked to close, and the window
// waits for it, within the host's own bound. Answers the function that takes it back; outside the
// desktop host nothing runs it.
export function on_before_close(task) {
  const h = host();
  if (!h || typeof h.onBeforeClose !== 'function') return () => {};
  return h.onBeforeClose(task);
}

// ---- commands ----

export const load_settings = () => invoke_command('load_settings');
export const save_settings = (next) => invoke_command('save_settings', { next });
export const pick_library_dir = () => invoke_command('pick_library_dir');
export const read_tag_state = (libraryRoot) => invoke_command('read_tag_state', { libraryRoot });
export const write_tag_state = (libraryRoot, state) => invoke_command('write_tag_state', { libraryRoot, state });
export const load_library_cache = (libraryRoot) => invoke_command('load_library_cache', { libraryRoot });
export const media_base_url = () => invoke_command('media_base_url');
export const update_track_metadata = (absPath, title, artist, album, fileName) =>
  invoke_command('update_track_metadata', { absPath, title, artist, album, fileName });
export const open_folder = (absPath) => invoke_command('open_folder', { absPath });
export const open_file_properties = (absPath) => invoke_command('open_file_properties', { absPath });
export const delete_track_to_trash = (absPath, deleteLyric = false) =>
  invoke_command('delete_track_to_trash', { absPath, deleteLyric });
// The native answer is a pair [bytes, MIME type].
export const get_cover_art = (absPath) =>
  invoke_command('get_cover_art', { absPath }).then((v) => (v == null ? null : { data: v[0], mime: v[1] }));
export const ignore_duplicate_group = (groupId, reason, filePaths) =>
  invoke_command('ignore_duplicate_group', { groupId, reason, filePaths });
export const unignore_duplicate_group = (groupId) => invoke_command('unignore_duplicate_group', { groupId });
export const get_ignored_duplicates = () => invoke_command('get_ignored_duplicates');
// For each of rowPaths, its fingerprint similarity to each of filePaths, as the last duplicate check
// held the codes (null where it held none).
export const get_duplicate_similarities = (filePaths, rowPaths) =>
  invoke_command('get_duplicate_similarities', { filePaths, rowPaths });
// The page no longer shows that check's result: the codes held for it can go.
export const release_duplicate_similarities = () => invoke_command('release_duplicate_similarities');
export const batch_delete_tracks = (absPaths, deleteLyrics, libraryRoot, mergeTagsFor) =>
  invoke_command('batch_delete_tracks', { absPaths, deleteLyrics, libraryRoot, mergeTagsFor });
export const move_track_to_directory = (absPath, targetDir) =>
  invoke_command('move_track_to_directory', { absPath, targetDir });
export const open_external_link = (url) => invoke_command('open_external_link', { url });
export const write_text_file = (path, content) => invoke_command('write_text_file', { path, content });
// Whether a scan of the stored library root is running (a page loaded again asks).
export const is_library_scan_running = () => invoke_command('is_library_scan_running');

export function search_lyrics(trackName, artistName, duration) {
  const args = { trackName: String(trackName ?? '').trim() };
  const artist = String(artistName ?? '').trim();
  if (artist) args.artistName = artist;
  if (typeof duration === 'number' && duration > 0) args.duration = duration;
  return post_ipc_message('search_lyrics', args);
}

// Runs a command with its progress event subscribed for exactly the command's length: the
// subscription is in place before the command is sent and ends when it settles either way.
async function with_progress(event, on_event, run) {
  if (!is_desktop()) return not_desktop();
  const unlisten = await listen_event(event, on_event);
  try {
    return await run();
  } finally {
    unlisten();
  }
}

// The scan without its progress: the quiet rescan after a change on disk, which shows no panel.
export const scan_library_v2_command = (libraryRoot) =>
  invoke_command('scan_library_v2_command', { libraryRoot }).then((result) => ({
    tracks: result?.tracks ?? [],
    rootName: result?.rootName,
    totalFound: result?.totalFound,
    failed: result?.failed,
  }));

export function scan_with_progress(libraryRoot, signal, on_progress) {
  return with_progress(
    'scan_detail_progress',
    (e) => {
      if (signal?.aborted) return;
      on_progress?.(e.payload);
    },
    () => scan_library_v2_command(libraryRoot),
  );
}

export function run_duplicate_check(on_progress) {
  return with_progress(
    'duplicate_check_progress',
    (e) => on_progress?.(e.payload),
    () => invoke_command('find_all_duplicates_with_progress'),
  );
}
