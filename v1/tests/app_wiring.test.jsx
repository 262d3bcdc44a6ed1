// @vitest-environment jsdom
// The page as it is put together: the library's rows, the directory tree, the track dialogs and the
// duplicate window driving the player and the tag file through AppView, against the fake host and a
// stubbed audio element.
import { memo } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import AppView from '../src/AppView.jsx';
import { ThemeProvider } from '../src/theme/ThemeProvider.jsx';
import { default_tag_state } from '../src/tags/tag_state.js';
import { deferred } from './support/fake_host.js';
import { BASE, use_player_env } from './support/player_harness.jsx';
import { ROOT, track as record } from './support/track_harness.jsx';

// Counts the renders of the library's rows.
const rowRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('../src/components/library/TrackRow.jsx', async (importOriginal) => {
  const actual = await importOriginal();
  const Counted = (props) => {
    rowRenders.count += 1;
    return <actual.TrackRow {...props} />;
  };
  return { ...actual, TrackRow: memo(Counted) };
});

const ALPHA = record('a', 'x/alpha.mp3', { title: 'Alpha', artist: 'Ann' });
const BETA = record('b', 'x/beta.mp3', { title: 'Beta' });
const GAMMA = record('c', 'gamma.mp3', { title: 'Gamma' });
const COPY = record('d', 'x/alpha copy.mp3', { title: 'Alpha' });
const LIBRARY = [ALPHA, BETA, GAMMA, COPY];
const TAGS = { ...default_tag_state(), assignments: { a: ['mood:happy'], d: ['mood:sad'] } };

const env = use_player_env({
  handlers: {
    load_settings: () => ({ libraryRoot: ROOT }),
    media_base_url: () => BASE,
    read_tag_state: () => structuredClone(TAGS),
    load_library_cache: () => ({ version: 2, lastScan: 1, tracks: structuredClone(LIBRARY) }),
    write_tag_state: () => null,
  },
});

const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const flush = () => advance(0);
const bar = () => within(screen.getByTestId('player-bar'));
const row = (id) => document.querySelector(`[data-track-id="${id}"]`);
const toast = () => screen.queryByRole('status')?.textContent ?? '';
const writes = () => env.host.commands('write_tag_state').map((c) => c.args.state.assignments);
const stored = (key) => JSON.parse(localStorage.getItem(key) ?? 'null');
const url_of = (t) => `${BASE}music?path=${encodeURIComponent(t.absPath)}`;

// The page with the library loaded and its first tag write done; the host's log starts empty.
async function open_page() {
  render(
    <ThemeProvider>
      <AppView />
    </ThemeProvider>,
  );
  await flush();
  await advance(400);
  env.host.calls.length = 0;
  env.host.log.length = 0;
}

async function double_click(id) {
  fireEvent.doubleClick(row(id));
  await flush();
}

describe('playing from the library', () => {
  it('a double click plays the row: the bar shows it, the count is kept, and locating works', async () => {
    await open_page();
    expect(screen.getByRole('button', { name: '定位当前播放的歌曲' }).disabled).toBe(true);
    await double_click('a');
    expect(bar().getByText('Alpha')).toBeTruthy();
    expect(env.media.element().getAttribute('src')).toBe(url_of(ALPHA));
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalled();
    expect(stored('playCountMap')).toEqual({ a: 1 });
    expect(within(row('a')).getByText(/播放1次/)).toBeTruthy();
    expect(screen.getByRole('button', { name: '定位当前播放的歌曲' }).disabled).toBe(false);
  });

  it('a folder replaces the queue only once the user agrees, in library order', async () => {
    await open_page();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const playFolder = () => fireEvent.click(within(screen.getByTestId('dir-x')).getByRole('button', { name: '播放该目录 (3首)' }));
    playFolder();
    expect(confirm).toHaveBeenCalledWith(
      '确定要用"x"目录下的 3 首歌曲替换当前播放列表吗？\n\n注意：替换后播放历史将被清空，无法直接通过"上一首"切换回之前的歌曲。如需查看之前播放的歌曲，可通过音乐列表按"最近播放时间"降序查看。',
    );
    await flush();
    expect(bar().getByText('未选择播放')).toBeTruthy();

    confirm.mockReturnValue(true);
    playFolder();
    await flush();
    expect(toast()).toBe('已用 3 首歌曲替换播放列表');
    expect(bar().getByText('Alpha')).toBeTruthy();
    fireEvent.click(bar().getByRole('button', { name: '播放队列' }));
    const queue = [...screen.getByRole('dialog', { name: '全屏播放器' }).querySelectorAll('li[data-track-id]')];
    expect(queue.map((li) => li.dataset.trackId)).toEqual(['a', 'b', 'd']);
  });

  it('the tree follows a search with counts of the filtered tracks, and its root plays exactly those', async () => {
    await open_page();
    expect(within(screen.getByTestId('dir-root')).getByText('4')).toBeTruthy();
    expect(screen.getByTestId('dir-')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('搜索...'), { target: { value: 'alpha' } });
    await advance(150);
    await flush();
    expect([...document.querySelectorAll('[data-track-id]')].map((r) => r.dataset.trackId)).toEqual(['d', 'a']);
    // The rows first; the tree once they have been painted.
    expect(within(screen.getByTestId('dir-root')).getByText('4')).toBeTruthy();
    await advance(50);
    const root = within(screen.getByTestId('dir-root'));
    expect(root.getByText('2')).toBeTruthy();
    expect(within(screen.getByTestId('dir-x')).getByText('2')).toBeTruthy();
    expect(screen.queryByTestId('dir-')).toBeNull();
    // The tag panel counts the whole library whatever the search.
    expect(screen.getByRole('button', { name: '悲伤(1)' })).toBeTruthy();
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    fireEvent.click(root.getByRole('button', { name: '播放该目录 (2首)' }));
    await flush();
    fireEvent.click(bar().getByRole('button', { name: '播放队列' }));
    const queue = [...screen.getByRole('dialog', { name: '全屏播放器' }).querySelectorAll('li[data-track-id]')];
    expect(queue.map((li) => li.dataset.trackId)).toEqual(['a', 'd']);
  });

  it('time updates and the player\'s own state render no row of the list', async () => {
    await open_page();
    await double_click('a');
    env.media.set_duration(200);
    const before = rowRenders.count;
    act(() => env.media.at(12.5));
    act(() => env.media.at(13));
    fireEvent.click(bar().getByRole('button', { name: '暂停' }));
    fireEvent.change(bar().getByRole('slider', { name: '音量' }), { target: { value: '0.3' } });
    await flush();
    expect(rowRenders.count).toBe(before);
  });
});

describe('the list after a new order or filter', () => {
  const list = () => screen.getByTestId('track-list');
  const tagFilter = () => within(screen.getByTestId('tag-filter'));
  it.each([
    ['a sort key', () => fireEvent.change(screen.getByRole('combobox', { name: '排序方式' }), { target: { value: 'size' } })],
    ['the direction', () => fireEvent.click(screen.getByRole('button', { name: '升序' }))],
    ['a search', async () => {
      fireEvent.change(screen.getByPlaceholderText('搜索...'), { target: { value: 'a' } });
      await advance(150);
    }],
    ['the search field', () => fireEvent.change(screen.getByRole('combobox', { name: '选择搜索类型' }), { target: { value: 'title' } })],
    ['a tag filter', () => fireEvent.click(tagFilter().getByRole('button', { name: '开心(1)' }))],
    ['the untagged filter', () => fireEvent.click(tagFilter().getByRole('button', { name: /^无标签/ }))],
    ['a folder', () => fireEvent.click(screen.getByTestId('dir-x'))],
  ])('goes back to the first row after a change of %s', async (_, change) => {
    await open_page();
    list().scrollTop = 480;
    fireEvent.scroll(list());
    await change();
    await flush();
    expect(list().scrollTop).toBe(0);
  });

  it('keeps its place for what changes neither, such as a row\'s selection', async () => {
    await open_page();
    list().scrollTop = 480;
    fireEvent.scroll(list());
    fireEvent.click(within(row('b')).getByRole('checkbox'));
    await flush();
    expect(list().scrollTop).toBe(480);
  });
});

describe('track dialogs', () => {
  // The library keeps a renamed track's id, and the answer carries it; only a track the library holds
  // no record of comes back with the id of its new path, and the page then moves its tags itself.
  it.each([
    ['keeps its id', 'a', []],
    ['comes back with a new id', 'a2', [{ a2: ['mood:happy'], d: ['mood:sad'] }]],
  ])('a rename that %s keeps the playing track current with its tags and counts, and folders play it', async (_, id, tagWrites) => {
    const RENAMED = { ...ALPHA, id, name: 'renamed.mp3', relPath: 'x/renamed.mp3', absPath: `${ROOT}/x/renamed.mp3` };
    env.host.handlers.update_track_metadata = () => structuredClone(RENAMED);
    await open_page();
    await double_click('a');
    fireEvent.click(within(row('a')).getByRole('button', { name: '查看与编辑元数据' }));
    const editor = within(screen.getByRole('dialog', { name: '歌曲信息 / 元数据' }));
    fireEvent.change(editor.getByLabelText('文件名'), { target: { value: ' renamed.mp3 ' } });
    fireEvent.click(editor.getByRole('button', { name: '保存' }));
    await flush();
    expect(env.host.commands('update_track_metadata')[0].args).toEqual({
      absPath: ALPHA.absPath,
      title: 'Alpha',
      artist: 'Ann',
      album: '',
      fileName: 'renamed.mp3',
    });
    expect(toast()).toBe('已更新元数据');
    expect(document.querySelectorAll('[data-track-id="a"]').length).toBe(id === 'a' ? 1 : 0);
    expect(within(row(id)).getByText(/播放1次/)).toBeTruthy();
    expect(stored('playCountMap')).toEqual({ [id]: 1 });
    // Still the current track, reloaded from its new path.
    expect(bar().getByText('Alpha')).toBeTruthy();
    expect(env.media.element().getAttribute('src')).toBe(url_of(RENAMED));

    await advance(349);
    expect(writes()).toEqual([]);
    await advance(1);
    expect(writes()).toEqual(tagWrites);

    // The tree's play reads the list of now, with the renamed record in it.
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    fireEvent.click(within(screen.getByTestId('dir-x')).getByRole('button', { name: '播放该目录 (3首)' }));
    await flush();
    fireEvent.click(bar().getByRole('button', { name: '播放队列' }));
    const queue = [...screen.getByRole('dialog', { name: '全屏播放器' }).querySelectorAll('li[data-track-id]')];
    expect(queue.map((li) => li.dataset.trackId)).toEqual(['b', 'd', id]);
  });

  it('deleting the playing track from the context menu stops it and drops its row and tags', async () => {
    env.host.handlers.delete_track_to_trash = () => null;
    await open_page();
    await double_click('a');
    fireEvent.contextMenu(row('a'), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByRole('menuitem', { name: '删除文件' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: '删除确认' })).getByRole('button', { name: '删除到回收站' }));
    await flush();
    expect(env.host.commands('delete_track_to_trash')[0].args).toEqual({ absPath: ALPHA.absPath, deleteLyric: true });
    expect(toast()).toBe('已删除到回收站');
    expect(row('a')).toBeNull();
    expect(bar().getByText('未选择播放')).toBeTruthy();
    expect(env.media.element().hasAttribute('src')).toBe(false);
    await advance(350);
    expect(writes()).toEqual([{ d: ['mood:sad'] }]);
  });

  it.each([
    ['删除文件', '删除确认'],
    ['查看信息', '歌曲信息 / 元数据'],
    [null, null],
  ])('focus goes back to the row after %s from its context menu', async (entry, dialog) => {
    await open_page();
    fireEvent.contextMenu(row('b'), { clientX: 10, clientY: 10 });
    expect(document.activeElement.getAttribute('role')).toBe('menuitem');
    if (entry) {
      fireEvent.click(screen.getByRole('menuitem', { name: entry }));
      fireEvent.keyDown(screen.getByRole('dialog', { name: dialog }), { key: 'Escape' });
      expect(screen.queryByRole('dialog', { name: dialog })).toBeNull();
    } else {
      fireEvent.keyDown(document.activeElement, { key: 'Escape' });
      expect(screen.queryByRole('menu')).toBeNull();
    }
    expect(document.activeElement).toBe(within(row('b')).getAllByRole('checkbox')[0]);
  });

  it('the details tab tags and edits the playing track, and focus returns after the editor\'s delete', async () => {
    await open_page();
    await double_click('a');
    fireEvent.click(bar().getByRole('button', { name: /Alpha/ }));
    const player = within(screen.getByRole('dialog', { name: '全屏播放器' }));
    fireEvent.click(player.getByRole('tab', { name: '详细信息' }));
    expect(player.getByText('标签 (1)')).toBeTruthy();
    fireEvent.click(player.getByRole('button', { name: '设置标签' }));
    fireEvent.click(player.getByRole('button', { name: '流行' }));
    fireEvent.click(player.getByRole('button', { name: '完成' }));
    expect(player.getByText('标签 (2)')).toBeTruthy();
    expect(within(row('a')).getByText('流行')).toBeTruthy();
    const edit = player.getByRole('button', { name: /编辑/ });
    edit.focus();
    fireEvent.click(edit);
    const editor = within(screen.getByRole('dialog', { name: '歌曲信息 / 元数据' }));
    expect(editor.getByLabelText('标题').value).toBe('Alpha');
    fireEvent.click(editor.getByRole('button', { name: '删除文件' }));
    fireEvent.click(editor.getByRole('button', { name: '确认删除' }));
    const confirmDelete = screen.getByRole('dialog', { name: '删除确认' });
    fireEvent.keyDown(confirmDelete, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '删除确认' })).toBeNull();
    expect(document.activeElement).toBe(edit);
  });
});

describe('duplicate window', () => {
  const RESULT = {
    certainGroups: [
      { groupId: 'g', dupType: 'certain', reason: 'fileHash', similarity: null, tracks: [ALPHA, COPY], bestQualityIndex: 0 },
    ],
    possibleGroups: [],
  };
  const MERGED = { ...default_tag_state(), assignments: { a: ['mood:happy', 'mood:sad'], b: ['genre:pop'] } };

  it('holds the tag writes while its deletion merges, then writes the merged file back', async () => {
    const deletion = deferred();
    Object.assign(env.host.handlers, {
      find_all_duplicates_with_progress: () => structuredClone(RESULT),
      get_ignored_duplicates: () => [],
      batch_delete_tracks: () => deletion.promise,
      scan_library_v2_command: () => ({ tracks: [ALPHA, BETA, GAMMA], rootName: 'lib', totalFound: 3, failed: [] }),
    });
    await open_page();
    // A tag edit whose write is still pending when the deletion starts.
    fireEvent.click(within(row('b')).getByRole('button', { name: '添加或编辑标签' }));
    fireEvent.click(within(screen.getByTestId('row-tag-picker')).getByRole('button', { name: '流行' }));
    fireEvent.mouseDown(screen.getByText('音乐列表'));

    fireEvent.click(screen.getByRole('button', { name: '音乐去重' }));
    const win = within(screen.getByRole('dialog', { name: '音乐去重' }));
    fireEvent.click(win.getByRole('button', { name: '开始检测' }));
    await flush();
    fireEvent.click(win.getByRole('button', { name: '勾选推荐删除' }));
    fireEvent.click(win.getByRole('button', { name: '删除选中音乐 (1)' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: '确认删除' })).getByRole('button', { name: '确认删除' }));
    await flush();
    // Brought up to date at once, then nothing while the command merges.
    const pending = { a: ['mood:happy'], d: ['mood:sad'], b: ['genre:pop'] };
    expect(writes()).toEqual([pending]);
    expect(env.host.commands('batch_delete_tracks')[0].args.mergeTagsFor).toEqual({ [COPY.absPath]: 'a' });
    await advance(2000);
    expect(writes()).toEqual([pending]);

    env.host.handlers.read_tag_state = () => structuredClone(MERGED);
    await act(async () => deletion.resolve(null));
    await flush();
    expect(row('d')).toBeNull();
    await advance(350);
    expect(writes()).toEqual([pending, MERGED.assignments]);
    await advance(2000);
    expect(writes()).toHaveLength(2);
  });
});
