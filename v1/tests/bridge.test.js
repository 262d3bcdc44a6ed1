// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  get_cover_art,
  invoke_command,
  is_desktop,
  load_settings,
  post_ipc_message,
  run_duplicate_check,
  scan_with_progress,
  search_lyrics,
  window_maximize,
} from '../src/bridge.js';
import { deferred, install_fake_host, remove_fake_host } from './support/fake_host.js';

afterEach(remove_fake_host);

const callback_names = () => Object.getOwnPropertyNames(window).filter((k) => /^_\d+$/.test(k));

describe('outside the desktop host', () => {
  it('is no desktop, and every command rejects at once with an error object', async () => {
    expect(is_desktop()).toBe(false);
    await expect(load_settings()).rejects.toBeInstanceOf(Error);
    await expect(post_ipc_message('search_lyrics', {})).rejects.toBeInstanceOf(Error);
    await expect(scan_with_progress('/m', undefined, () => {})).rejects.toBeInstanceOf(Error);
    await expect(window_maximize()).resolves.toBeUndefined();
  });

  it('needs an invoke function on the host object', () => {
    window.__AUDIARY__ = { listen() {} };
    expect(is_desktop()).toBe(false);
  });
});

describe('commands', () => {
  it('pass the camelCase keys and reject with the plain error text', async () => {
    const host = install_fake_host({
      read_tag_state: ({ libraryRoot }) => (libraryRoot === '/m' ? null : Promise.reject('read tag state failed: x')),
      get_cover_art: () => [[1, 2, 3], 'image/png'],
    });
    expect(is_desktop()).toBe(true);
    await expect(invoke_command('read_tag_state', { libraryRoot: '/m' })).resolves.toBeNull();
    await expect(invoke_command('read_tag_state', { libraryRoot: '/n' })).rejects.toBe('read tag state failed: x');
    await expect(get_cover_art('/m/a.mp3')).resolves.toEqual({ data: [1, 2, 3], mime: 'image/png' });
    expect(host.calls.at(-1)).toEqual({ cmd: 'get_cover_art', args: { absPath: '/m/a.mp3' } });
    host.handlers.get_cover_art = () => null;
    await expect(get_cover_art('/m/b.mp3')).resolves.toBeNull();
  });
});

describe('post_ipc_message', () => {
  it('registers two one-shot window functions and removes both when either is called', async () => {
    const host = install_fake_host();
    const before = callback_names();
    const ok = post_ipc_message('search_lyrics', { trackName: 'a' });
    const message = host.ipc.mock.calls[0][0];
    expect(message).toMatchObject({ cmd: 'search_lyrics', trackName: 'a' });
    expect(Number.isInteger(message.callback) && message.callback >= 0 && message.callback < 2 ** 32).toBe(true);
    expect(message.error).not.toBe(message.callback);
    expect(callback_names().sort()).toEqual([...before, `_${message.callback}`, `_${message.error}`].sort());
    // Not writable: the page cannot swap a pending callback by assignment.
    expect(Object.getOwnPropertyDescriptor(window, `_${message.callback}`).writable).toBe(false);

    window[`_${message.callback}`]([{ id: 1 }]);
    await expect(ok).resolves.toEqual([{ id: 1 }]);
    expect(callback_names()).toEqual(before);

    const bad = post_ipc_message('search_lyrics', { trackName: 'b' });
    const second = host.ipc.mock.calls[1][0];
    window[`_${second.error}`]('lyric search failed');
    await expect(bad).rejects.toBe('lyric search failed');
    expect(callback_names()).toEqual(before);
  });

  it('sends the lyric search keys only when they carry something', () => {
    const host = install_fake_host();
    search_lyrics('  Song ', '   ', 0);
    search_lyrics('Song', ' Artist ', 215.5);
    const [a, b] = host.ipc.mock.calls.map(([m]) => m);
    expect(a).not.toHaveProperty('artistName');
    expect(a).not.toHaveProperty('duration');
    expect(a.trackName).toBe('Song');
    expect(b).toMatchObject({ trackName: 'Song', artistName: 'Artist', duration: 215.5 });
  });
});

describe('progress wrappers', () => {
  it.each([
    ['succeeds', (d) => d.resolve({ tracks: [{ id: 'a' }], rootName: 'm', totalFound: 1, failed: 0, added: 1 })],
    ['fails', (d) => d.reject('library_root is not a directory')],
  ])('subscribe before the scan is sent and unsubscribe when it %s', async (_, settle) => {
    const host = install_fake_host();
    const scan = deferred();
    host.handlers.scan_library_v2_command = () => scan.promise;
    const seen = [];
    const promise = scan_with_progress('/m', new AbortController().signal, (p) => seen.push(p.phase));
    await vi.waitFor(() => expect(host.log).toContain('invoke:scan_library_v2_command'));
    expect(host.log.indexOf('listen:scan_detail_progress')).toBeLessThan(host.log.indexOf('invoke:scan_library_v2_command'));
    expect(host.calls.at(-1).args).toEqual({ libraryRoot: '/m' });
    host.emit('scan_detail_progress', { phase: 'start' });
    settle(scan);
    const result = await promise.then(
      (v) => v,
      (e) => ({ error: e }),
    );
    expect(seen).toEqual(['start']);
    expect(host.listening('scan_detail_progress')).toBe(0);
    expect(host.log.at(-1)).toBe('unlisten:scan_detail_progress');
    if (result.error) expect(result.error).toBe('library_root is not a directory');
    else expect(result).toEqual({ tracks: [{ id: 'a' }], rootName: 'm', totalFound: 1, failed: 0 });
  });

  it('ignores scan events once the signal is cancelled', async () => {
    const host = install_fake_host();
    const scan = deferred();
    host.handlers.scan_library_v2_command = () => scan.promise;
    const ctl = new AbortController();
    const seen = [];
    scan_with_progress('/m', ctl.signal, (p) => seen.push(p.phase));
    await vi.waitFor(() => expect(host.listening('scan_detail_progress')).toBe(1));
    host.emit('scan_detail_progress', { phase: 'listing' });
    ctl.abort();
    host.emit('scan_detail_progress', { phase: 'fingerprint' });
    expect(seen).toEqual(['listing']);
    scan.resolve({ tracks: [] });
  });

  it('runs the duplicate check with its own event', async () => {
    const host = install_fake_host({ find_all_duplicates_with_progress: () => ({ groups: [] }) });
    const seen = [];
    host.listen.mockImplementationOnce((event, fn) => {
      host.log.push(`listen:${event}`);
      fn({ event, payload: { phase: 'grouping' } });
      return Promise.resolve(() => host.log.push(`unlisten:${event}`));
    });
    await expect(run_duplicate_check((p) => seen.push(p.phase))).resolves.toEqual({ groups: [] });
    expect(seen).toEqual(['grouping']);
    expect(host.log).toEqual([
      'listen:duplicate_check_progress',
      'invoke:find_all_duplicates_with_progress',
      'unlisten:duplicate_check_progress',
    ]);
  });
});
