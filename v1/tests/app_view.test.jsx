// @vitest-environment jsdom
// AppView against a fake host: start-up order, the tag-state guard and its delayed write, root
// switches, the library settings dialog and the scan workflow driven by emitted events.
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import AppView, { TAG_STATE_WRITE_DELAY_MS } from '../src/AppView.jsx';
import { ThemeProvider } from '../src/theme/ThemeProvider.jsx';
import { default_tag_state, prune_unknown_tag_assignments } from '../src/tags/tag_state.js';
import { deferred, install_fake_host, remove_fake_host } from './support/fake_host.js';
import { use_laid_out_list } from './support/laid_out_list.js';
import { start_early_load, take_early_load } from '../src/library/early_load.js';
import { EARLY_REQUESTS_NAME, send_early_requests } from '../src/library/early_requests.js';

const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const flush = () => advance(0);

function renderApp({ strict = false } = {}) {
  const tree = (
    <ThemeProvider>
      <AppView />
    </ThemeProvider>
  );
  return render(strict ? <StrictMode>{tree}</StrictMode> : tree);
}

const invoked = (host) => host.log.filter((l) => l.startsWith('invoke:')).map((l) => l.slice(7));
const writes = (host) => host.commands('write_tag_state').map((c) => c.args);
const settingsDialog = () => screen.queryByRole('dialog', { name: '设置曲库目录' });
const toast = () => screen.queryByRole('status')?.textContent ?? '';

const LIBRARY_STATE = {
  version: 1,
  tagGroups: [{ id: 'g', name: '库', order: 1, color: 'rose', tags: [{ id: 'a', groupId: 'g', name: 'A', color: null }] }],
  // A loaded state is taken as it is: the unknown id stays.
  assignments: { t1: ['a', 'gone'] },
};

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  remove_fake_host();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it('without settings opens the library settings dialog and writes no tag state', async () => {
    const host = install_fake_host({
      load_settings: () => ({ libraryRoot: null }),
      media_base_url: () => 'http://127.0.0.1:40000/token',
      write_tag_state: () => null,
    });
    renderApp();
    await flush();
    expect(settingsDialog()).not.toBeNull();
    expect(within(settingsDialog()).getByText('未设置曲库目录')).toBeTruthy();
    await advance(5000);
    expect(invoked(host)).toEqual(['load_settings', 'media_base_url', 'is_library_scan_running']);
  });

  it('opens the dialog when the settings cannot be read', async () => {
    const host = install_fake_host({ load_settings: () => Promise.reject('parse settings failed: x') });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderApp();
    await flush();
    expect(settingsDialog()).not.toBeNull();
    await advance(5000);
    expect(writes(host)).toEqual([]);
  });

  it('loads the library of the stored root and writes its tag state back only after the load', async () => {
    const tags = deferred();
    const cache = deferred();
    const host = install_fake_host({
      load_settings: () => ({ libraryRoot: '/lib' }),
      media_base_url: () => Promise.reject('media server not running'),
      read_tag_state: () => tags.promise,
      load_library_cache: () => cache.promise,
      write_tag_state: () => null,
    });
    renderApp();
    await flush();
    expect(invoked(host)).toEqual(['load_settings', 'media_base_url', 'is_library_scan_running', 'read_tag_state', 'load_library_first_page', 'load_library_cache']);
    expect(host.commands('read_tag_state')[0].args).toEqual({ libraryRoot: '/lib' });
    expect(host.commands('load_library_cache')[0].args).toEqual({ libraryRoot: '/lib' });
    expect(settingsDialog()).toBeNull();

    // Nothing is written over the library's file before it was read.
    tags.resolve(LIBRARY_STATE);
    await advance(5000);
    expect(writes(host)).toEqual([]);

    cache.resolve({ version: 2, lastScan: 1, tracks: [{ id: 't1', relPath: 'a.mp3' }] });
    await flush();
    await advance(349);
    expect(writes(host)).toEqual([]);
    await advance(1);
    expect(writes(host)).toEqual([{ libraryRoot: '/lib', state: LIBRARY_STATE }]);
    await advance(5000);
    expect(writes(host)).toHaveLength(1);
  });

  it.each(
    [
    ['a stored root', null, '/lib', ['load_settings', 'read_tag_state', 'load_library_first_page', 'load_library_cache', 'media_base_url', 'is_library_scan_running'], ['/lib']],
    ['no root', null, null, ['load_settings', 'media_base_url', 'is_library_scan_running'], []],
    // The last start's root is asked for beside the settings, and its answer used.
    ['the same root as last time', '/lib', '/lib', ['load_settings', 'read_tag_state', 'load_library_first_page', 'load_library_cache', 'media_base_url', 'is_library_scan_running'], ['/lib']],
    // A root the settings no longer name: its answer is dropped and the named one asked for.
    ['another root than last time', '/old', '/lib', ['load_settings', 'read_tag_state', 'load_library_first_page', 'load_library_cache', 'read_tag_state', 'load_library_first_page', 'load_library_cache', 'media_base_url', 'is_library_scan_running'], ['/old', '/lib']],
    ['no root any more', '/old', null, ['load_settings', 'read_tag_state', 'load_library_first_page', 'load_library_cache', 'media_base_url', 'is_library_scan_running'], ['/old']],
    ].flatMap(([name, ...c]) => [
      [`${name}, sent by the module`, ...c, 'by the module'],
      [`${name}, sent by the document's head`, ...c, "by the document's head"],
    ]),
  )('takes the settings and library asked for before the first render, once: %s', async (_, last, stored, order, roots, sender) => {
    if (last) localStorage.setItem('zqv.lastLibraryRoot', last);
    const tracksOf = (root) => [{ id: `${root}/t1`, relPath: 'a.mp3', name: root === '/lib' ? 'a.mp3' : 'old.mp3', source: 'scanned' }];
    const host = install_fake_host({
      load_settings: () => ({ libraryRoot: stored }),
      media_base_url: () => 'http://127.0.0.1:40000/token',
      read_tag_state: () => LIBRARY_STATE,
      load_library_cache: ({ libraryRoot }) => ({ version: 2, lastScan: 1, tracks: tracksOf(libraryRoot) }),
      write_tag_state: () => null,
    });
    if (sender !== 'by the module') window[EARLY_REQUESTS_NAME] = send_early_requests(window);
    start_early_load();
    expect(window[EARLY_REQUESTS_NAME]).toBeUndefined();
    await flush();
    renderApp();
    await flush();
    await advance(1000);
    expect(invoked(host).filter((c) => c !== 'write_tag_state')).toEqual(order);
    expect(host.commands('load_library_cache').map((c) => c.args.libraryRoot)).toEqual(roots);
    expect(settingsDialog() !== null).toBe(stored == null);
    expect(screen.queryAllByText('a').length > 0).toBe(stored === '/lib');
    expect(screen.queryAllByText('old').length).toBe(0);
    expect(localStorage.getItem('zqv.lastLibraryRoot')).toBe(stored);
    expect(take_early_load()).toBeNull();
  });

  it.each(['by the module', "by the document's head"])('shows a failed early settings read as the dialog, without an unhandled rejection: sent %s', async (sender) => {
    install_fake_host({ load_settings: () => Promise.reject('parse settings failed: x') });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    if (sender !== 'by the module') window[EARLY_REQUESTS_NAME] = send_early_requests(window);
    start_early_load();
    await flush();
    renderApp();
    await flush();
    expect(settingsDialog()).not.toBeNull();
    expect(error).toHaveBeenCalledWith('parse settings failed: x');
  });

  describe('the first page while the whole library is on its way', () => {
    const song = (i, title) => ({ id: `t${i}`, name: `s${i}.mp3`, relPath: `a/s${i}.mp3`, absPath: `/lib/a/s${i}.mp3`, title, source: 'scanned' });
    const whole = Array.from({ length: 60 }, (_, i) => song(i, `Song ${String(i).padStart(2, '0')}`));
    const rows = () => [...document.querySelectorAll('[data-track-id]')].map((r) => r.dataset.trackId);
    const opening = () => screen.getByTestId('track-list').hasAttribute('data-opening');
    const range = () => screen.queryByTestId('pagination-range')?.textContent ?? '';
    async function start({ first, stored = '/lib', last = '/lib', tags = () => ({ ...LIBRARY_STATE, assignments: { t7: ['a'] } }), extra = {} }) {
      localStorage.setItem('zqv.lastLibraryRoot', last);
      const cache = deferred();
      const host = install_fake_host({
        load_settings: () => ({ libraryRoot: stored }),
        media_base_url: () => 'u',
        read_tag_state: tags,
        load_library_first_page: first,
        load_library_cache: () => cache.promise,
        write_tag_state: () => null,
        ...extra,
      });
      window[EARLY_REQUESTS_NAME] = send_early_requests(window);
      start_early_load();
      renderApp();
      await flush();
      return { host, cache };
    }
    const firstPage = () => ({ total: 60, tracks: [song(7, 'Song 07'), song(3, 'Song 03')] });

    it('draws it with the library\'s tags, then the whole list in its place', async () => {
      const { host, cache } = await start({ first: firstPage });
      expect(host.commands('load_library_first_page')[0].args).toMatchObject({ libraryRoot: '/lib', count: 50 });
      expect(rows()).toEqual(['t7', 't3']);
      expect(opening()).toBe(true);
      expect(range()).toBe('共 60 条，第 1-50 条');
      expect(within(document.querySelector('[data-track-id="t7"]')).getByText('A')).toBeTruthy();
      // Nothing is written over the library's tag file before the whole library was read.
      await advance(1000);
      expect(writes(host)).toEqual([]);
      cache.resolve({ version: 2, lastScan: 1, tracks: whole });
      await flush();
      await advance(100);
      expect(rows()).toEqual(whole.slice(0, 50).map((t) => t.id));
      expect(opening()).toBe(false);
      expect(range()).toBe('共 60 条，第 1-50 条');
    });

    const sendWhole = async (cache, tracks = whole) => {
      cache.resolve({ version: 2, lastScan: 1, tracks });
      await flush();
      await advance(100);
    };
    const rootCount = () => screen.getByTestId('dir-root').lastChild.textContent;
    const chips = () => within(screen.getByTestId('tag-filter')).getAllByRole('button').map((b) => b.textContent);
    const row = (id) => document.querySelector(`[data-track-id="${id}"]`);
    const dialog = (name) => screen.queryByRole('dialog', { name });
    const menu = (id, entry) => {
      fireEvent.contextMenu(row(id), { clientX: 10, clientY: 10 });
      fireEvent.click(screen.getByRole('menuitem', { name: entry }));
    };

    it('shows the sidebar\'s counts as loading, never as 0, until the whole library came', async () => {
      const first = deferred();
      const { cache } = await start({ first: () => first.promise });
      // Before the first page too (the tags are not the library's yet); nor does the empty list say
      // that nothing matches.
      expect(rootCount()).toBe('…');
      expect(chips().filter((c) => !c.endsWith('(…)'))).toEqual([]);
      expect(screen.queryByText('暂无匹配结果')).toBeNull();
      first.resolve(firstPage());
      await flush();
      expect(rows()).toEqual(['t7', 't3']);
      expect(rootCount()).toBe('…');
      expect(chips()).toEqual(['无标签(…)', 'A(…)']);
      await sendWhole(cache);
      expect(rootCount()).toBe('60');
      expect(chips()).toEqual(['无标签(59)', 'A(1)']);
    });

    it('shows the counts and the empty list once a library without tracks came', async () => {
      const { cache } = await start({ first: () => null });
      await sendWhole(cache, []);
      expect(rootCount()).toBe('0');
      expect(chips()).toEqual(['无标签(0)', 'A(0)']);
      expect(screen.getByText('暂无匹配结果')).toBeTruthy();
    });

    describe('in a laid-out list', () => {
      use_laid_out_list();

      it('draws its rows once: those in sight, then the rest, and the whole list\'s in their place', async () => {
        const drawn = [];
        const observer = new MutationObserver(() => drawn.push(rows().length));
        observer.observe(document.body, { subtree: true, childList: true });
        const { cache } = await start({ first: () => ({ total: 60, tracks: whole.slice(0, 50) }) });
        expect(rows()).toHaveLength(12);
        await advance(100);
        expect(rows()).toHaveLength(50);
        await sendWhole(cache);
        await advance(1000);
        observer.disconnect();
        expect(opening()).toBe(false);
        expect(rows()).toEqual(whole.slice(0, 50).map((t) => t.id));
        // Not back to the rows in sight at any moment after all were drawn.
        expect(drawn.slice(drawn.indexOf(50))).toEqual(drawn.slice(drawn.indexOf(50)).map(() => 50));
      });
    });

    it.each([
      ['the info button', () => fireEvent.click(within(row('t7')).getByRole('button', { name: '查看与编辑元数据' })), () => within(dialog('歌曲信息 / 元数据')).getByLabelText('标题').value === 'Song 07'],
      ['"查看信息"', () => menu('t7', '查看信息'), () => within(dialog('歌曲信息 / 元数据')).getByLabelText('标题').value === 'Song 07'],
      ['"删除文件"', () => menu('t7', '删除文件'), () => within(dialog('删除确认')).queryByText('未找到对应歌曲') === null],
      ['a double click', () => fireEvent.doubleClick(row('t7')), () => within(screen.getByTestId('player-bar')).queryByText('Song 07') !== null],
      [
        '"打标签"',
        () => {
          fireEvent.click(within(row('t7')).getByRole('checkbox'));
          fireEvent.click(screen.getByRole('button', { name: '打标签' }));
        },
        () => within(screen.getByRole('dialog')).queryByText('s7.mp3') !== null,
      ],
    ])('lets %s act on a drawn row, finding its track', async (_, act_on_row, worked) => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await start({ first: firstPage });
      expect(opening()).toBe(true);
      act_on_row();
      await flush();
      expect(worked()).toBe(true);
    });

    it('opens the move dialog at once and lists the library\'s folders once they are known', async () => {
      const { cache } = await start({ first: firstPage });
      menu('t7', '移动到目录');
      const panel = () => dialog('移动到目录');
      expect(panel()).not.toBeNull();
      expect(within(panel()).queryByText('暂无目录')).toBeNull();
      expect(within(panel()).queryByRole('button', { name: /^a/ })).toBeNull();
      await sendWhole(cache);
      expect(within(panel()).getByRole('button', { name: /^a/ })).toBeTruthy();
    });

    it('keeps a tag, an edit and a deletion made on its rows once the whole library came', async () => {
      const edited = { ...song(7, 'Edited'), name: 's7.mp3' };
      const { host, cache } = await start({
        first: () => ({ total: 60, tracks: [song(7, 'Song 07'), song(3, 'Song 03'), song(5, 'Song 05')] }),
        extra: { update_track_metadata: () => edited, delete_track_to_trash: () => null },
      });
      // A tag through the row's picker.
      fireEvent.click(within(row('t3')).getByRole('button', { name: '添加或编辑标签' }));
      fireEvent.click(within(screen.getByTestId('row-tag-picker')).getByRole('button', { name: 'A' }));
      fireEvent.mouseDown(screen.getByText('音乐列表'));
      // A title through the editor, answered before the whole library.
      fireEvent.click(within(row('t7')).getByRole('button', { name: '查看与编辑元数据' }));
      fireEvent.change(within(dialog('歌曲信息 / 元数据')).getByLabelText('标题'), { target: { value: 'Edited' } });
      fireEvent.click(screen.getByRole('button', { name: '保存' }));
      await flush();
      // A file to the trash.
      menu('t5', '删除文件');
      fireEvent.click(screen.getByRole('button', { name: '删除到回收站' }));
      await flush();
      expect(host.commands('delete_track_to_trash')).toHaveLength(1);

      await sendWhole(cache);
      expect(opening()).toBe(false);
      expect(row('t5')).toBeNull();
      expect(within(row('t7')).getByText('Edited')).toBeTruthy();
      expect(within(row('t3')).getByRole('button', { name: 'A' })).toBeTruthy();
      await advance(350);
      expect(writes(host).at(-1).state.assignments).toEqual({ t7: ['a'], t3: ['a'] });
    });

    it('is left for the whole list once the list is sorted otherwise', async () => {
      const { cache } = await start({ first: firstPage });
      fireEvent.click(screen.getByRole('button', { name: '升序' }));
      expect(rows()).toEqual([]);
      cache.resolve({ version: 2, lastScan: 1, tracks: whole });
      await flush();
      await advance(100);
      expect(rows()).toEqual(whole.slice(10).reverse().map((t) => t.id));
    });

    it('of a root the settings no longer name is dropped for the named one\'s', async () => {
      const { host, cache } = await start({
        last: '/old',
        first: ({ libraryRoot }) => (libraryRoot === '/old' ? { total: 1, tracks: [song(99, 'Old')] } : firstPage()),
      });
      expect(host.commands('load_library_first_page').map((c) => c.args.libraryRoot)).toEqual(['/old', '/lib']);
      expect(rows()).toEqual(['t7', 't3']);
      cache.resolve({ version: 2, lastScan: 1, tracks: whole });
      await flush();
      expect(rows()).not.toContain('t99');
    });

    it.each([
      ['the host cannot give it', { first: () => Promise.reject('command load_library_first_page not found') }],
      ['its answer is not a first page', { first: () => ({ tracks: 'x' }) }],
      // The whole library is not shown then either.
      ['the tag file cannot be read', { tags: () => Promise.reject('parse tag state failed: x') }, 0],
    ])('is not drawn when %s', async (_, options, wholeRows = 50) => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      const { cache } = await start({ first: firstPage, ...options });
      await advance(100);
      expect(rows()).toEqual([]);
      cache.resolve({ version: 2, lastScan: 1, tracks: whole });
      await flush();
      await advance(100);
      expect(rows()).toHaveLength(wholeRows);
    });
  });

  // Every frame of a start, answer by answer: until the library and its tag file are in, the page shows
  // that it is loading, never an empty list, a 0 count or the default groups in place of the
  // library's own; then the library as it is.
  describe('the opening, whatever order its answers come in', () => {
    const song = (i) => ({ id: `t${i}`, name: `s${i}.mp3`, relPath: `a/s${i}.mp3`, absPath: `/lib/a/s${i}.mp3`, title: `Song ${String(i).padStart(2, '0')}`, source: 'scanned' });
    const whole = Array.from({ length: 60 }, (_, i) => song(i));
    const TAGS = {
      version: 1,
      tagGroups: [{ id: 'g:era', name: '年代', order: 1, color: 'amber', tags: [{ id: 'era:90', groupId: 'g:era', name: '90年代', color: null }] }],
      assignments: { t1: ['era:90'], t2: ['era:90'] },
    };
    const DEFAULT_GROUPS = default_tag_state().tagGroups.map((g) => g.name);
    const ANSWERS = {
      load_settings: { libraryRoot: '/lib' },
      read_tag_state: TAGS,
      load_library_first_page: { total: 60, tracks: whole.slice(0, 50) },
      load_library_cache: { version: 2, lastScan: 1, tracks: whole },
    };
    // What a frame shows that an opening must not.
    function faults() {
      const found = [];
      const rows = document.querySelectorAll('[data-track-id]').length;
      if (screen.queryByText('暂无匹配结果')) found.push('no-match text');
      if (rows === 0 && !screen.queryByTestId('list-loading')) found.push('neither rows nor loading');
      const root = screen.getByTestId('dir-root').lastChild.textContent;
      if (root === '0') found.push('root count 0');
      const filter = screen.getByTestId('tag-filter');
      for (const chip of within(filter).getAllByRole('button')) if (chip.textContent.endsWith('(0)')) found.push(chip.textContent);
      for (const name of DEFAULT_GROUPS) if (within(filter).queryByText(name)) found.push(`default group ${name}`);
      return found;
    }

    it.each([
      ['settings, tag file, first page, library', ['load_settings', 'read_tag_state', 'load_library_first_page', 'load_library_cache']],
      ['settings, first page, tag file, library', ['load_settings', 'load_library_first_page', 'read_tag_state', 'load_library_cache']],
      ['settings, library, tag file, no first page', ['load_settings', 'load_library_cache', 'read_tag_state', 'load_library_first_page']],
      // The last start's root: its requests leave beside the settings, which come last.
      ['tag file, first page, library, then the settings', ['read_tag_state', 'load_library_first_page', 'load_library_cache', 'load_settings'], '/lib'],
    ])('%s', async (_, order, last) => {
      if (last) localStorage.setItem('zqv.lastLibraryRoot', last);
      const held = Object.fromEntries(order.map((cmd) => [cmd, deferred()]));
      install_fake_host({
        ...Object.fromEntries(order.map((cmd) => [cmd, () => held[cmd].promise])),
        media_base_url: () => 'u',
        write_tag_state: () => null,
      });
      window[EARLY_REQUESTS_NAME] = send_early_requests(window);
      start_early_load();
      renderApp();
      await flush();
      const seen = [['nothing', faults()]];
      // Each answer's first render, and the sidebar's, which follows once the rows are painted.
      for (const cmd of order) {
        held[cmd].resolve(cmd === 'load_library_first_page' && order.at(-1) === cmd ? null : ANSWERS[cmd]);
        await flush();
        seen.push([cmd, faults()]);
        await advance(100);
        seen.push([`${cmd}, painted`, faults()]);
      }
      expect(seen).toEqual([['nothing', []], ...order.flatMap((cmd) => [[cmd, []], [`${cmd}, painted`, []]])]);
      expect(document.querySelectorAll('[data-track-id]')).toHaveLength(50);
      expect(screen.getByTestId('dir-root').lastChild.textContent).toBe('60');
      const chips = within(screen.getByTestId('tag-filter')).getAllByRole('button').map((b) => b.textContent);
      expect(chips).toEqual(['无标签(58)', '90年代(2)']);
    });
  });

  it('opens the tag manager on nothing to edit until the library\'s tag file was read, then on its groups', async () => {
    const tags = deferred();
    install_fake_host({
      load_settings: () => ({ libraryRoot: '/lib' }),
      media_base_url: () => 'u',
      read_tag_state: () => tags.promise,
      load_library_first_page: () => null,
      load_library_cache: () => ({ version: 2, lastScan: 1, tracks: [{ id: 't1', relPath: 'a.mp3', name: 'a.mp3', source: 'scanned' }] }),
      write_tag_state: () => null,
    });
    renderApp();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: '管理', exact: true }));
    const manager = () => screen.getByRole('dialog', { name: '标签管理（可自定义标签组与标签）' });
    expect(within(manager()).getByTestId('tag-manager-loading').textContent).toBe('正在读取标签…');
    expect(within(manager()).queryByText('情绪')).toBeNull();
    expect(within(manager()).queryByRole('textbox')).toBeNull();
    tags.resolve(LIBRARY_STATE);
    await flush();
    expect(within(manager()).queryByTestId('tag-manager-loading')).toBeNull();
    expect(within(manager()).getByTitle('点击修改标签组名').textContent).toBe('库');
    expect(within(manager()).getByLabelText('加入到标签组').value).toBe('g');
  });

  it('keeps and writes the pruned initial state when the library has no tag file', async () => {
    localStorage.setItem(
      'zqv.state.v1',
      JSON.stringify({ ...default_tag_state(), assignments: { t1: ['mood:sad', 'nowhere'], t2: ['nowhere'] } }),
    );
    const host = install_fake_host({
      load_settings: () => ({ libraryRoot: '/lib' }),
      media_base_url: () => 'u',
      read_tag_state: () => null,
      load_library_cache: () => null,
      write_tag_state: () => null,
    });
    renderApp();
    await flush();
    await advance(350);
    expect(writes(host)).toEqual([
      { libraryRoot: '/lib', state: { ...default_tag_state(), assignments: { t1: ['mood:sad'] } } },
    ]);
    // The desktop host never writes the local copy.
    expect(JSON.parse(localStorage.getItem('zqv.state.v1')).assignments.t2).toEqual(['nowhere']);
  });

  it.each([
    [
      'the cache',
      { read_tag_state: () => LIBRARY_STATE, load_library_cache: () => Promise.reject('无法解析缓存文件格式') },
      // The library's tags were read: they, not the previous state, go back to its file.
      LIBRARY_STATE,
    ],
    [
      'the tag file',
      { read_tag_state: () => Promise.reject('parse tag state failed: x'), load_library_cache: () => null },
      default_tag_state(),
    ],
  ])('shows the load failure of %s and opens the guard', async (_, handlers, written) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const host = install_fake_host({
      load_settings: () => ({ libraryRoot: '/lib' }),
      media_base_url: () => 'u',
      write_tag_state: () => null,
      ...handlers,
    });
    renderApp();
    await flush();
    expect(toast()).toBe('Desktop scan/load failed: unknown error');
    await advance(350);
    expect(writes(host)).toEqual([{ libraryRoot: '/lib', state: written }]);
    await advance(2650);
    expect(toast()).toBe('');
  });

  it('gives the same outcome under strict mode, whose effects run twice', async () => {
    const host = install_fake_host({
      load_settings: () => ({ libraryRoot: '/lib' }),
      media_base_url: () => 'u',
      read_tag_state: () => LIBRARY_STATE,
      load_library_cache: () => null,
      write_tag_state: () => null,
    });
    renderApp({ strict: true });
    await flush();
    await advance(1000);
    expect(writes(host)).toEqual([{ libraryRoot: '/lib', state: LIBRARY_STATE }]);
  });
});

// The settings dialog at first start: choose a folder and confirm.
async function choose_root(host, root) {
  host.handlers.pick_library_dir = () => root;
  fireEvent.click(within(settingsDialog()).getByRole('button', { name: '选择目录' }));
  await flush();
  fireEvent.click(within(settingsDialog()).getByRole('button', { name: '确定' }));
  await flush();
}

function first_start_host(extra = {}) {
  return install_fake_host({
    load_settings: () => ({ libraryRoot: null }),
    media_base_url: () => 'u',
    save_settings: () => null,
    read_tag_state: () => null,
    load_library_cache: () => null,
    write_tag_state: () => null,
    scan_library_v2_command: () => new Promise(() => {}),
    ...extra,
  });
}

describe('library settings', () => {
  // The dialog opened before the settings have answered: it cannot say yet what the root is, and must
  // neither show it unset nor save an empty one; the answer, coming late, is what it then shows.
  describe('opened while the settings are on their way', () => {
    async function open_early(extra = {}) {
      const settings = deferred();
      const host = first_start_host({ load_settings: () => settings.promise, ...extra });
      renderApp();
      await flush();
      fireEvent.click(screen.getByRole('button', { name: '设置曲库' }));
      return { host, settings };
    }
    const shown = () => within(settingsDialog()).getByTestId('library-root-value').textContent;
    const button = (name) => within(settingsDialog()).queryByRole('button', { name });

    it('waits for the stored root, then shows it and saves nothing unchanged', async () => {
      const { host, settings } = await open_early();
      expect([shown(), button('确定').disabled, button('清空')]).toEqual(['正在读取曲库目录…', true, null]);
      settings.resolve({ libraryRoot: '/lib' });
      await flush();
      expect([shown(), button('确定').disabled, button('清空') != null]).toEqual(['/lib', false, true]);
      fireEvent.click(button('确定'));
      await flush();
      expect(settingsDialog()).toBeNull();
      expect(host.commands('save_settings')).toEqual([]);
      // The next opening takes the root again, not what was cleared and cancelled before.
      fireEvent.click(screen.getByRole('button', { name: '设置曲库' }));
      fireEvent.click(button('清空'));
      expect(shown()).toBe('未设置曲库目录');
      fireEvent.click(button('取消'));
      fireEvent.click(screen.getByRole('button', { name: '设置曲库' }));
      expect(shown()).toBe('/lib');
    });

    it('keeps a folder chosen meanwhile over the late answer, and saves it', async () => {
      const { host, settings } = await open_early({ pick_library_dir: () => '/new' });
      fireEvent.click(button('选择目录'));
      await flush();
      expect(shown()).toBe('/new');
      settings.resolve({ libraryRoot: '/lib' });
      await flush();
      expect(shown()).toBe('/new');
      fireEvent.click(button('确定'));
      await flush();
      expect(host.commands('save_settings').map((c) => c.args)).toEqual([{ next: { libraryRoot: '/new' } }]);
    });

    it('shows the root unset once the settings answer that there is none', async () => {
      const { settings } = await open_early();
      settings.resolve({ libraryRoot: null });
      await flush();
      expect([shown(), button('确定').disabled]).toEqual(['未设置曲库目录', false]);
    });
  });

  it('closes without any command when the value is unchanged, and a cancelled pick changes nothing', async () => {
    const host = first_start_host({ pick_library_dir: () => null });
    renderApp();
    await flush();
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '选择目录' }));
    await flush();
    expect(within(settingsDialog()).getByText('未设置曲库目录')).toBeTruthy();
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '确定' }));
    await advance(1000);
    expect(settingsDialog()).toBeNull();
    expect(invoked(host)).toEqual(['load_settings', 'media_base_url', 'is_library_scan_running', 'pick_library_dir']);
  });

  it('saves the root, shows the toast, loads the library and scans it 100 ms later', async () => {
    const host = first_start_host();
    renderApp();
    await flush();
    await choose_root(host, '/music');
    expect(host.commands('save_settings')[0].args).toEqual({ next: { libraryRoot: '/music' } });
    expect(settingsDialog()).toBeNull();
    expect(toast()).toBe('已设置曲库目录');
    expect(host.commands('read_tag_state')[0].args).toEqual({ libraryRoot: '/music' });
    await advance(99);
    expect(host.commands('scan_library_v2_command')).toEqual([]);
    await advance(1);
    expect(host.commands('scan_library_v2_command')[0].args).toEqual({ libraryRoot: '/music' });
  });

  it('stays open without a toast when saving fails; clearing then saves an empty root and scans nothing', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const host = first_start_host({ save_settings: () => Promise.reject('write settings failed: x') });
    renderApp();
    await flush();
    await choose_root(host, '/music');
    expect(settingsDialog()).not.toBeNull();
    expect(toast()).toBe('');
    await advance(1000);
    expect(host.commands('scan_library_v2_command')).toEqual([]);

    host.handlers.save_settings = () => null;
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '清空' }));
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '确定' }));
    await flush();
    expect(host.commands('save_settings').at(-1).args).toEqual({ next: { libraryRoot: '' } });
    expect(toast()).toBe('已清空曲库目录');
    expect(settingsDialog()).toBeNull();
    await advance(1000);
    expect(host.commands('scan_library_v2_command')).toEqual([]);
  });

  it('empties the list when the root is cleared', async () => {
    const host = first_start_host({
      load_settings: () => ({ libraryRoot: '/music' }),
      load_library_cache: () => ({ version: 2, lastScan: 1, tracks: [{ id: 't1', name: 'a.mp3', relPath: 'a.mp3', source: 'scanned' }] }),
    });
    renderApp();
    await flush();
    const rows = () => document.querySelectorAll('[data-track-id]').length;
    expect(rows()).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: '设置曲库' }));
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '清空' }));
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '确定' }));
    await flush();
    expect(host.commands('save_settings').at(-1).args).toEqual({ next: { libraryRoot: '' } });
    expect(rows()).toBe(0);
    expect(screen.getByTestId('dir-root').lastChild.textContent).toBe('0');
    await advance(2000);
    fireEvent.click(screen.getByRole('button', { name: '扫描文件夹' }));
    expect(toast()).toBe('请先设置曲库目录');
  });

  it('drops the answers for a root that is no longer current', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const slowTags = deferred();
    const slowCache = deferred();
    const host = first_start_host({
      save_settings: ({ next }) => (next.libraryRoot === '/a' ? Promise.reject('write settings failed: x') : null),
      read_tag_state: ({ libraryRoot }) =>
        libraryRoot === '/a' ? slowTags.promise : { ...LIBRARY_STATE, assignments: { b: ['a'] } },
      load_library_cache: ({ libraryRoot }) => (libraryRoot === '/a' ? slowCache.promise : null),
    });
    renderApp();
    await flush();
    // The first save fails, so the dialog stays open with '/a' already the root and its load pending.
    await choose_root(host, '/a');
    await choose_root(host, '/b');
    slowTags.resolve({ ...LIBRARY_STATE, assignments: { a: ['a'] } });
    slowCache.resolve({ tracks: [{ id: 'x' }] });
    await flush();
    await advance(350);
    expect(writes(host)).toEqual([{ libraryRoot: '/b', state: { ...LIBRARY_STATE, assignments: { b: ['a'] } } }]);
  });
});

// A tag edit made within the write's delay is sent, not dropped, when the page cannot wait any more:
// to the root it was made in, once, and a burst still as one write.
describe('a tag edit that cannot wait for its write', () => {
  const TRACKS = [
    { id: 't1', name: 'one.mp3', relPath: 'one.mp3', absPath: '/a/one.mp3', title: 'One', source: 'scanned' },
    { id: 't2', name: 'two.mp3', relPath: 'two.mp3', absPath: '/a/two.mp3', title: 'Two', source: 'scanned' },
  ];
  const TAGGED = { ...LIBRARY_STATE, assignments: { t1: ['a', 'gone'], t2: ['a'] } };
  const row = (id) => document.querySelector(`[data-track-id="${id}"]`);

  // The library of '/a' loaded and its tags written back once; the host's log starts empty.
  async function open_library(extra = {}) {
    const host = first_start_host({
      load_settings: () => ({ libraryRoot: '/a' }),
      read_tag_state: ({ libraryRoot }) => (libraryRoot === '/a' ? structuredClone(LIBRARY_STATE) : null),
      load_library_cache: ({ libraryRoot }) => (libraryRoot === '/a' ? { version: 2, lastScan: 1, tracks: TRACKS } : null),
      ...extra,
    });
    const view = renderApp();
    await flush();
    await advance(TAG_STATE_WRITE_DELAY_MS);
    expect(writes(host)).toEqual([{ libraryRoot: '/a', state: LIBRARY_STATE }]);
    host.calls.length = 0;
    host.log.length = 0;
    return { host, view };
  }
  // Tags the second track with A through its row's picker: the row shows it at once.
  function tag_second_track() {
    fireEvent.click(within(row('t2')).getByRole('button', { name: '添加或编辑标签' }));
    fireEvent.click(within(screen.getByTestId('row-tag-picker')).getByRole('button', { name: 'A' }));
    fireEvent.mouseDown(screen.getByText('音乐列表'));
    expect(within(row('t2')).getByRole('button', { name: 'A' })).toBeTruthy();
  }
  const choose_other_root = async (host) => {
    fireEvent.click(screen.getByRole('button', { name: '设置曲库' }));
    await choose_root(host, '/b');
  };
  const clear_root = async () => {
    fireEvent.click(screen.getByRole('button', { name: '设置曲库' }));
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '清空' }));
    fireEvent.click(within(settingsDialog()).getByRole('button', { name: '确定' }));
    await flush();
  };
  const hide_page = () => {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
  };

  it.each([
    ['another root is chosen', choose_other_root],
    ['the root is cleared', clear_root],
    ['the page is hidden', hide_page],
    ['the page is left (pagehide)', () => window.dispatchEvent(new Event('pagehide'))],
    ['the page is about to unload', () => window.dispatchEvent(new Event('beforeunload'))],
    ['the window is asked to close', (host) => host.before_close()],
    ['the page is unmounted', (_, view) => view.unmount()],
  ])('is written to its own root at once when %s', async (_, act_now) => {
    const { host, view } = await open_library();
    tag_second_track();
    await advance(TAG_STATE_WRITE_DELAY_MS - 1);
    expect(writes(host)).toEqual([]);
    await act_now(host, view);
    expect(writes(host)).toEqual([{ libraryRoot: '/a', state: TAGGED }]);
    // Ahead of the settings naming another root, which the old one's write would be refused after.
    const order = invoked(host).filter((c) => c === 'write_tag_state' || c === 'save_settings');
    if (order.includes('save_settings')) expect(order).toEqual(['write_tag_state', 'save_settings']);
    // Once: the delay that follows brings no second write of it.
    await advance(5000);
    expect(writes(host).filter((w) => w.libraryRoot === '/a')).toEqual([{ libraryRoot: '/a', state: TAGGED }]);
  });

  it('keeps a burst as one write after its last change', async () => {
    const { host } = await open_library();
    tag_second_track();
    await advance(200);
    fireEvent.click(within(row('t1')).getByRole('button', { name: '添加或编辑标签' }));
    fireEvent.click(within(screen.getByTestId('row-tag-picker')).getByRole('button', { name: 'A' }));
    fireEvent.mouseDown(screen.getByText('音乐列表'));
    await advance(TAG_STATE_WRITE_DELAY_MS - 1);
    expect(writes(host)).toEqual([]);
    await advance(1);
    expect(writes(host)).toEqual([{ libraryRoot: '/a', state: { ...TAGGED, assignments: { t1: ['gone'], t2: ['a'] } } }]);
    await advance(5000);
    expect(writes(host)).toHaveLength(1);
  });

  it('lets the window close only once its writes are answered, the waiting one and one on its way', async () => {
    const answers = [];
    const { host } = await open_library({
      write_tag_state: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
    });
    answers.splice(0).forEach((d) => d.resolve(null));
    // One write on its way, unanswered, then another edit waiting for its moment.
    tag_second_track();
    await advance(TAG_STATE_WRITE_DELAY_MS);
    expect(answers).toHaveLength(1);
    fireEvent.click(within(row('t1')).getByRole('button', { name: '添加或编辑标签' }));
    fireEvent.click(within(screen.getByTestId('row-tag-picker')).getByRole('button', { name: 'A' }));
    fireEvent.mouseDown(screen.getByText('音乐列表'));

    let closed = false;
    host.before_close().then(() => {
      closed = true;
    });
    await flush();
    expect(answers).toHaveLength(2);
    expect(writes(host).at(-1)).toEqual({ libraryRoot: '/a', state: { ...TAGGED, assignments: { t1: ['gone'], t2: ['a'] } } });
    answers[1].resolve(null);
    await flush();
    expect(closed).toBe(false);
    // A failed write does not keep the window open either.
    vi.spyOn(console, 'error').mockImplementation(() => {});
    answers[0].reject('write tag state failed: x');
    await flush();
    expect(closed).toBe(true);
  });
});

describe('scan workflow', () => {
  async function start_scan(extra = {}) {
    const scan = deferred();
    const host = first_start_host({ scan_library_v2_command: () => scan.promise, ...extra });
    renderApp();
    await flush();
    await choose_root(host, '/music');
    await advance(100);
    return { host, scan };
  }
  const record = (phase, fields = {}) => ({
    phase,
    current: 0,
    total: 0,
    path: null,
    message: null,
    timestamp: 1_700_000_000_000,
    ...fields,
  });
  const panel = () => screen.queryByTestId('scan-panel');
  const card = () => screen.queryByTestId('scan-card');
  const status = (id) => panel().querySelector(`[data-step="${id}"]`).dataset.status;
  const emit = (host, p) => act(() => host.emit('scan_detail_progress', p));

  it('follows the records, shrinks to the card at the acoustic pass, and cancels after confirmation', async () => {
    const { host, scan } = await start_scan();
    expect(host.log.indexOf('listen:scan_detail_progress')).toBeLessThan(host.log.indexOf('invoke:scan_library_v2_command'));
    expect(status('start')).toBe('completed');
    expect(status('listing')).toBe('running');

    await emit(host, record('start'));
    await emit(host, record('listing', { current: 0, total: 0 }));
    await emit(host, record('fingerprint', { current: 10, total: 40, path: '/music/a/x.mp3' }));
    expect(within(panel()).getByText('10 / 40 (25%)')).toBeTruthy();
    expect(within(panel()).getByText('x.mp3')).toBeTruthy();
    expect(within(panel()).getByText('/music/a/x.mp3')).toBeTruthy();
    expect(status('fingerprint')).toBe('running');

    const cacheLoads = host.commands('load_library_cache').length;
    await emit(host, record('acoustid', { current: 3, total: 40, path: '/music/b.flac' }));
    await flush();
    expect(host.commands('load_library_cache')).toHaveLength(cacheLoads + 1);
    expect(panel()).toBeNull();
    expect(within(card()).getByText('扫描曲库中...')).toBeTruthy();
    expect(within(card()).getByText('8%')).toBeTruthy();
    expect(within(card()).getByText('b.flac')).toBeTruthy();
    // The toast of the saved root is still up in the window's corner; the card lies in the sidebar's
    // flow, over nothing.
    const shown = screen.getByRole('status');
    expect(shown.textContent).toBe('已设置曲库目录');
    expect(screen.getByTestId('sidebar-scroll').contains(card())).toBe(true);
    expect(screen.getByTestId('sidebar').contains(shown)).toBe(false);

    // Restore and shrink again by hand.
    fireEvent.click(within(card()).getByRole('button', { name: '恢复窗口' }));
    expect(panel()).not.toBeNull();
    fireEvent.click(within(panel()).getByRole('button', { name: '最小化到后台' }));
    expect(card()).not.toBeNull();

    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    fireEvent.click(within(card()).getByRole('button', { name: '取消扫描' }));
    expect(confirm).toHaveBeenCalledWith(
      '确定要取消扫描吗？\n\n已处理 3 / 40 个文件\n\n已处理的数据会自动保存，下次扫描时会继续。',
    );
    expect(card()).not.toBeNull();

    confirm.mockReturnValue(true);
    fireEvent.click(within(card()).getByRole('button', { name: '取消扫描' }));
    await advance(499);
    expect(card()).not.toBeNull();
    await advance(1);
    expect(card()).toBeNull();
    await emit(host, record('complete', { message: 'Added 1 tracks, modified 0, removed 0' }));
    expect(panel()).toBeNull();
    expect(toast()).not.toBe('扫描已取消');

    // The toast waits for the native scan to end; its tracks are not applied.
    scan.resolve({ tracks: [{ id: 'x' }] });
    await flush();
    expect(toast()).toBe('扫描已取消');
    expect(host.listening('scan_detail_progress')).toBe(0);
  });

  it('shows the finished state and closes it without asking', async () => {
    const { host, scan } = await start_scan();
    await emit(host, record('start'));
    await emit(host, record('listing', { current: 2, total: 2 }));
    await emit(host, record('acoustid', { current: 2, total: 2 }));
    await emit(host, record('complete', { current: 2, total: 2, message: 'Added 2 tracks, modified 0, removed 0' }));
    scan.resolve({ tracks: [{ id: 'a' }, { id: 'b' }], rootName: 'music', totalFound: 2, failed: 0 });
    await flush();
    // The card gives way to the full dialog for the end state.
    expect(card()).toBeNull();
    expect(within(screen.getByTestId('scan-result')).getByText('Added 2 tracks, modified 0, removed 0')).toBeTruthy();
    expect(['start', 'listing', 'fingerprint', 'acoustid', 'complete'].map(status)).toEqual(Array(5).fill('completed'));
    const confirm = vi.spyOn(window, 'confirm');
    fireEvent.click(within(panel()).getByRole('button', { name: '确定' }));
    await advance(500);
    expect(confirm).not.toHaveBeenCalled();
    expect(panel()).toBeNull();
  });

  it('shows a scan whose result was not saved as failed, with the reason', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { host, scan } = await start_scan();
    await emit(host, record('start'));
    await emit(host, record('acoustid', { current: 2, total: 2 }));
    const reason = 'write failed: path not under library root';
    const message = `Added 2 tracks, modified 0, removed 0; not saved: ${reason}`;
    await emit(host, record('complete', { current: 2, total: 2, message }));
    scan.reject(reason);
    await flush();
    expect(within(screen.getByTestId('scan-result')).getByText(reason)).toBeTruthy();
    expect(within(screen.getByTestId('scan-result')).getByText('✗')).toBeTruthy();
    expect(toast()).toBe(`扫描失败: ${reason}`);
  });

  // Records of one scan as the native side sends them; the desktop window hands a batch of them to
  // the page in one task.
  const T = 1_700_000_000_000;
  const native_scan = [
    record('start', { timestamp: T }),
    record('listing', { timestamp: T + 500 }),
    record('listing', { current: 30, total: 30, timestamp: T + 900, message: '发现 30 个文件' }),
    ...Array.from({ length: 30 }, (_, i) =>
      record('fingerprint', {
        current: i + 1,
        total: 30,
        path: `/music/${i + 1}.mp3`,
        message: `计算文件指纹 ${i + 1}/30`,
        timestamp: T + 1_000 + i * 100,
      }),
    ),
    ...Array.from({ length: 30 }, (_, i) =>
      record('acoustid', {
        current: i + 1,
        total: 30,
        path: `/music/${i + 1}.mp3`,
        message: `计算声纹 ${i + 1}/30`,
        timestamp: T + 5_000 + i * 1_000,
      }),
    ),
    record('complete', { current: 30, total: 30, timestamp: T + 95_000, message: 'Added 30 tracks, modified 0, removed 0' }),
  ];

  it('counts every record of a burst delivered in one task, as if they had come one by one', async () => {
    expect(native_scan).toHaveLength(64);
    const panel_after = async (deliver) => {
      vi.setSystemTime(T - 1_000);
      const { host } = await start_scan();
      await deliver(host);
      // What the panel shows: every text (times, messages, counts) and every step's status.
      const shown = {
        text: panel().textContent,
        steps: [...panel().querySelectorAll('[data-step]')].map((el) => el.dataset.status),
        times: [...panel().querySelectorAll('[data-step]')].map((el) => el.querySelector('[data-step-time]')?.textContent),
      };
      cleanup();
      remove_fake_host();
      return shown;
    };
    const burst = await panel_after((host) =>
      act(() => {
        for (const r of native_scan) host.emit('scan_detail_progress', r);
      }),
    );
    const oneByOne = await panel_after(async (host) => {
      for (const r of native_scan) await emit(host, r);
    });
    expect(burst).toEqual(oneByOne);

    // What a panel that saw only the last record of the burst got wrong: the first step's time,
    // the steps' last messages and their durations.
    expect(burst.times[0]).toMatch(/^\d\d:\d\d:\d\d \(1秒\)$/);
    expect(burst.times[2]).toMatch(/\(4秒\)$/);
    expect(burst.text).toContain('计算文件指纹 30/30');
    expect(burst.text).toContain('计算声纹 30/30');
  });

  it('works by keyboard: focus inside, the information dialog on top, Escape', async () => {
    const { host, scan } = await start_scan();
    expect(panel().getAttribute('aria-modal')).toBe('true');
    expect(panel().contains(document.activeElement)).toBe(true);

    const info = within(panel()).getByRole('button', { name: '什么是声纹？' });
    info.focus();
    fireEvent.click(info);
    const infoDialog = screen.getByRole('dialog', { name: '什么是声纹？' });
    expect(document.activeElement).toBe(within(infoDialog).getByRole('button', { name: '知道了' }));
    // Escape closes the dialog on top only, and focus goes back to the button that opened it.
    fireEvent.keyDown(document.activeElement, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '什么是声纹？' })).toBeNull();
    expect(panel()).not.toBeNull();
    expect(document.activeElement).toBe(info);

    // A running scan goes to its card; a finished one closes, its 确定 holding focus.
    fireEvent.keyDown(document.activeElement, { key: 'Escape' });
    expect(panel()).toBeNull();
    expect(card()).not.toBeNull();
    await emit(host, record('complete', { message: 'Added 0 tracks, modified 0, removed 0' }));
    scan.resolve({ tracks: [] });
    await flush();
    expect(document.activeElement).toBe(within(panel()).getByRole('button', { name: '确定' }));
    const confirm = vi.spyOn(window, 'confirm');
    fireEvent.keyDown(document.activeElement, { key: 'Escape' });
    await advance(500);
    expect(panel()).toBeNull();
    expect(confirm).not.toHaveBeenCalled();
    // What opened it (the settings dialog of the first start, then the card) has gone.
    expect(document.activeElement).toBe(screen.getByLabelText('Select all'));
  });

  // A page loaded again while a scan of its library runs (one it started before the reload).
  const LOADED = [{ id: 't1', name: 'a.mp3', relPath: 'a.mp3', absPath: '/lib/a.mp3', source: 'scanned' }];
  const more = (i) => ({ id: `t${i}`, name: `${i}.mp3`, relPath: `${i}.mp3`, absPath: `/lib/${i}.mp3`, source: 'scanned' });
  // The library file after the scan's content pass, and at its end.
  const HASHED = [...LOADED, more(2)];
  const SCANNED = [...HASHED, more(3)];
  async function load_during_scan(running) {
    const host = install_fake_host({
      load_settings: () => ({ libraryRoot: '/lib' }),
      media_base_url: () => 'u',
      read_tag_state: () => null,
      load_library_cache: () => ({ version: 2, lastScan: 1, tracks: LOADED }),
      write_tag_state: () => null,
      is_library_scan_running: running,
    });
    renderApp();
    await flush();
    await advance(400);
    return host;
  }
  const rows = () => [...document.querySelectorAll('[data-track-id]')].map((r) => r.dataset.trackId).sort();
  const editor = () => screen.queryByRole('dialog', { name: '歌曲信息 / 元数据' });

  it('takes up a scan that runs while the page loads: its card, the refusals, and its tracks at the end', async () => {
    const host = await load_during_scan(() => true);
    expect(card()).not.toBeNull();
    expect(host.listening('scan_detail_progress')).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: '查看与编辑元数据' }));
    expect(toast()).toBe('扫描期间无法编辑歌曲信息');
    expect(editor()).toBeNull();

    host.handlers.load_library_cache = () => ({ version: 2, lastScan: 2, tracks: HASHED });
    await emit(host, record('acoustid', { current: 1, total: 3, path: '/lib/2.mp3' }));
    await flush();
    expect(within(card()).getByText('1 / 3')).toBeTruthy();
    expect(rows()).toEqual(['t1', 't2']);
    host.handlers.load_library_cache = () => ({ version: 2, lastScan: 3, tracks: SCANNED });
    await emit(host, record('complete', { current: 3, total: 3, message: 'Added 2 tracks, modified 0, removed 0' }));
    await flush();
    expect(host.listening('scan_detail_progress')).toBe(0);
    expect(rows()).toEqual(['t1', 't2', 't3']);
    expect(within(screen.getByTestId('scan-result')).getByText('Added 2 tracks, modified 0, removed 0')).toBeTruthy();
    fireEvent.click(within(panel()).getByRole('button', { name: '确定' }));
    await advance(500);
    fireEvent.click(screen.getAllByRole('button', { name: '查看与编辑元数据' })[0]);
    expect(editor()).not.toBeNull();
  });

  it('stops following the scan taken up when it is cancelled', async () => {
    const host = await load_during_scan(() => true);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    fireEvent.click(within(card()).getByRole('button', { name: '取消扫描' }));
    await advance(500);
    expect(card()).toBeNull();
    expect(host.listening('scan_detail_progress')).toBe(0);
    await emit(host, record('complete'));
    expect(panel()).toBeNull();
  });

  it.each([
    ['no scan runs', () => false],
    ['the native side cannot tell', () => Promise.reject('command is_library_scan_running not found')],
  ])('follows nothing when %s', async (_, running) => {
    const host = await load_during_scan(running);
    expect(host.commands('is_library_scan_running')).toHaveLength(1);
    expect(host.listening('scan_detail_progress')).toBe(0);
    expect(card()).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '查看与编辑元数据' }));
    expect(editor()).not.toBeNull();
  });

  it('shows a failure before any native record with steps 1 and 2 completed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { scan } = await start_scan();
    scan.reject('library_root is not a directory');
    await flush();
    expect(within(screen.getByTestId('scan-result')).getByText('library_root is not a directory')).toBeTruthy();
    expect(['start', 'listing', 'fingerprint', 'acoustid', 'complete'].map(status)).toEqual([
      'completed',
      'completed',
      'pending',
      'pending',
      'pending',
    ]);
    expect(toast()).toBe('扫描失败: library_root is not a directory');
    fireEvent.click(within(panel()).getByRole('button', { name: '关闭' }));
    await advance(500);
    expect(panel()).toBeNull();
  });
});

describe('outside the desktop host', () => {
  it('has no title bar, calls nothing and keeps the tag state in local storage', async () => {
    localStorage.setItem('zqv.state.v1', JSON.stringify({ ...default_tag_state(), assignments: { t: ['nowhere'] } }));
    const { container } = renderApp();
    await advance(1000);
    expect(screen.queryByTestId('title-bar')).toBeNull();
    expect(settingsDialog()).toBeNull();
    expect(container.firstChild.className).not.toMatch(/app-window/);
    expect(JSON.parse(localStorage.getItem('zqv.state.v1'))).toEqual(
      prune_unknown_tag_assignments({ ...default_tag_state(), assignments: { t: ['nowhere'] } }),
    );
  });
});
