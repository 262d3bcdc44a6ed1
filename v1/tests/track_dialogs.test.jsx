// @vitest-environment jsdom
// The metadata editor, the delete dialog and the two move dialogs against a fake host.
import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { deferred } from './support/fake_host.js';
import { REFUSALS, ROOT, TrackHarness, track, use_track_env } from './support/track_harness.jsx';

const env = use_track_env();

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const toast = () => screen.queryByRole('status')?.textContent ?? '';
const dialog = (name) => screen.queryByRole('dialog', { name });
const field = (label) => within(dialog('歌曲信息 / 元数据')).getByLabelText(label);
const type = (label, text) => fireEvent.change(field(label), { target: { value: text } });

const A = track('a', 'x/alpha.mp3', { title: 'Alpha', artist: 'Ann', album: 'One' });
const B = track('b', 'beta.flac', { duration: 30, format: 'flac', bitrate: 900 });
const C = track('c', 'x/gamma.wav');
const TAGS = { version: 1, tagGroups: [], assignments: { a: ['t1', 't2'], b: ['t3'] } };

async function page(props = {}) {
  const view = render(<TrackHarness tracks={[A, B, C]} tags={TAGS} expose={env.expose} {...props} />);
  await flush();
  env.host.calls.length = 0;
  return view;
}

const writes = () => env.host.commands('write_tag_state').map((c) => c.args.state.assignments);

describe('metadata editor', () => {
  it('takes the record again when it changes while open, and says when it left the list', async () => {
    await page();
    act(() => env.expose.openEditor('a'));
    expect([field('标题').value, field('艺术家').value, field('专辑').value, field('文件名').value]).toEqual([
      'Alpha',
      'Ann',
      'One',
      'alpha.mp3',
    ]);
    expect(document.activeElement).toBe(field('标题'));
    type('标题', 'typed');
    // A new copy of the same record (the whole library taking the place of its first page) keeps it.
    act(() => env.expose.setTracks((list) => list.map((t) => ({ ...t }))));
    expect(field('标题').value).toBe('typed');
    act(() => env.expose.setTracks((list) => list.map((t) => (t.id === 'a' ? { ...t, title: 'Rescanned', artist: undefined } : t))));
    expect([field('标题').value, field('艺术家').value]).toEqual(['Rescanned', '']);

    act(() => env.expose.setTracks((list) => list.filter((t) => t.id !== 'a')));
    expect(screen.getByText('未找到对应歌曲（可能已不在当前列表中）。')).toBeTruthy();
    expect(screen.getByRole('button', { name: '保存' }).disabled).toBe(true);
  });

  it('sends four trimmed texts, closes at once, and moves a renamed playing track\'s tags, place and counts', async () => {
    const answer = deferred();
    env.host.handlers.update_track_metadata = () => answer.promise;
    await page();
    act(() => env.expose.player.play_track('a'));
    act(() => env.expose.openEditor('a'));
    type('标题', '  New  ');
    type('艺术家', ' ');
    type('文件名', ' renamed ');
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    expect(dialog('歌曲信息 / 元数据')).toBeNull();
    expect(env.host.commands('update_track_metadata')[0].args).toEqual({
      absPath: `${ROOT}/x/alpha.mp3`,
      title: 'New',
      artist: '',
      album: 'One',
      fileName: 'renamed',
    });

    const renamed = { ...A, id: 'n', name: 'renamed.mp3', relPath: 'x/renamed.mp3', absPath: `${ROOT}/x/renamed.mp3`, title: 'New', artist: undefined };
    await act(async () => answer.resolve(renamed));
    expect(env.expose.tracks.map((t) => t.id)).toEqual(['b', 'c', 'n']);
    expect(env.expose.tagState.assignments).toEqual({ n: ['t1', 't2'], b: ['t3'] });
    expect(env.expose.player.currentId).toBe('n');
    expect(env.expose.player.playCountMap).toEqual({ n: 1 });
    expect(Object.keys(env.expose.player.lastPlayedMap)).toEqual(['n']);
    expect(toast()).toBe('已更新元数据');
    await act(() => vi.advanceTimersByTimeAsync(349));
    expect(writes()).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(writes()).toEqual([{ n: ['t1', 't2'], b: ['t3'] }]);
  });

  it.each([
    [
      'read tag failed: No format could be determined from the provided file',
      'Metadata write failed (format not detectable). Opening Windows file properties...',
      6000,
      1,
    ],
    ['rename failed: File exists (os error 17)', 'rename failed: File exists (os error 17)', 3000, 0],
  ])('a failure "%s" shows its toast and keeps the record', async (failure, text, duration, properties) => {
    env.host.handlers.update_track_metadata = () => Promise.reject(failure);
    env.host.handlers.open_file_properties = () => Promise.reject('no file manager');
    await page();
    act(() => env.expose.openEditor('b'));
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await flush();
    expect(toast()).toBe(text);
    expect(env.host.commands('open_file_properties').map((c) => c.args)).toEqual(
      properties ? [{ absPath: `${ROOT}/beta.flac` }] : [],
    );
    expect(env.expose.tracks).toEqual([A, B, C]);
    await act(() => vi.advanceTimersByTimeAsync(duration - 1));
    expect(toast()).toBe(text);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(toast()).toBe('');
  });

  it('refuses saving during a scan, and hands a confirmed deletion to the delete dialog', async () => {
    await page({ scanRunning: true });
    act(() => env.expose.openEditor('a'));
    expect(screen.getByText('扫描期间无法编辑')).toBeTruthy();
    expect(screen.getByRole('button', { name: '保存' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '删除文件' }));
    fireEvent.click(within(dialog('歌曲信息 / 元数据')).getAllByRole('button', { name: '取消' })[0]);
    expect(screen.getByRole('button', { name: '删除文件' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '删除文件' }));
    expect(screen.getByText('确定删除？')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '确认删除' }));
    expect(dialog('歌曲信息 / 元数据')).toBeNull();
    expect(within(dialog('删除确认')).getByText('alpha.mp3')).toBeTruthy();
  });
});

describe('outside the desktop host', () => {
  it.each([
    ['openEditor', '保存', '仅桌面版支持编辑元数据'],
    ['openDelete', '删除到回收站', '仅桌面版支持删除文件'],
  ])('%s refuses with a toast and sends nothing', async (open, label, text) => {
    await page({ desktop: false });
    act(() => env.expose[open]('a'));
    fireEvent.click(screen.getByRole('button', { name: label }));
    await flush();
    expect(toast()).toBe(text);
    expect(env.host.calls).toEqual([]);
  });
});

describe('delete dialog', () => {
  const box = () => within(dialog('删除确认')).getByRole('checkbox');

  it('ticks the box at each opening, sends it, and drops the row, its tags and the playing track', async () => {
    env.host.handlers.delete_track_to_trash = () => null;
    await page();
    act(() => env.expose.player.play_track('a'));
    act(() => env.expose.openDelete('a'));
    expect(box().checked).toBe(true);
    fireEvent.click(box());
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    act(() => env.expose.openDelete('a'));
    expect(box().checked).toBe(true);
    fireEvent.click(box());

    fireEvent.click(screen.getByRole('button', { name: '删除到回收站' }));
    expect(dialog('删除确认')).toBeNull();
    await flush();
    expect(env.host.commands('delete_track_to_trash').map((c) => c.args)).toEqual([
      { absPath: `${ROOT}/x/alpha.mp3`, deleteLyric: false },
    ]);
    expect(env.expose.tracks.map((t) => t.id)).toEqual(['b', 'c']);
    expect(env.expose.tagState.assignments).toEqual({ b: ['t3'] });
    expect([env.expose.player.currentId, env.expose.player.isPlaying]).toEqual([null, false]);
    expect(toast()).toBe('已删除到回收站');
  });

  it('shows "删除失败" for a failing command and keeps the track', async () => {
    env.host.handlers.delete_track_to_trash = () => Promise.reject('failed to move to trash: busy');
    await page();
    act(() => env.expose.openDelete('b'));
    fireEvent.click(screen.getByRole('button', { name: '删除到回收站' }));
    await flush();
    expect(env.host.commands('delete_track_to_trash')[0].args.deleteLyric).toBe(true);
    expect(toast()).toBe('删除失败');
    expect(env.expose.tracks).toEqual([A, B, C]);
  });

  it('refuses during a scan and stays open', async () => {
    await page({ scanRunning: true });
    act(() => env.expose.openDelete('b'));
    fireEvent.click(screen.getByRole('button', { name: '删除到回收站' }));
    expect(toast()).toBe(REFUSALS.delete);
    expect(dialog('删除确认')).toBeTruthy();
    expect(env.host.commands('delete_track_to_trash')).toEqual([]);
  });

  it('says when the track is gone and sends nothing', async () => {
    await page();
    act(() => env.expose.openDelete('zz'));
    expect(screen.getByText('未找到对应歌曲')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '删除到回收站' }));
    expect(dialog('删除确认')).toBeNull();
    expect(env.host.commands('delete_track_to_trash')).toEqual([]);
  });
});

describe('move dialogs', () => {
  const TREE = [
    { name: 'x', path: 'x', count: 2, children: [{ name: 'deep', path: 'x/deep', count: 1, children: [] }] },
    { name: 'y', path: 'y', count: 1, children: [] },
  ];
  const panel = (name) => within(dialog(name));
  const moved = (t, folder) => ({
    id: `digest:${folder}/${t.name}`,
    name: t.name,
    relPath: `${folder}/${t.name}`,
    absPath: `${ROOT}/${folder}/${t.name}`,
    size: 2,
    lastModified: 9,
    fileHash: 'h',
    acoustId: '',
    source: 'scanned',
    version: 1,
  });

  it('shows "暂无目录" when the library has no folder', async () => {
    await page();
    act(() => env.expose.openBatch());
    expect(panel('批量移动到目录').getByText('暂无目录')).toBeTruthy();
    expect(panel('批量移动到目录').getByRole('button', { name: '移动' }).disabled).toBe(true);
  });

  it('moves one track into the chosen folder, keeping its id, and shows a failure in the dialog', async () => {
    const answers = [Promise.reject('move file failed: File exists (os error 17)'), moved(B, 'x/deep')];
    answers[0].catch(() => {});
    env.host.handlers.move_track_to_directory = () => answers.shift();
    await page({ tree: TREE });
    act(() => env.expose.openMove(B));
    const p = panel('移动到目录');
    expect(p.getByText('选择要将 "beta.flac" 移动到的目录：')).toBeTruthy();
    fireEvent.click(p.getByRole('button', { name: '移动' }));
    expect(p.getByRole('alert').textContent).toBe('请选择目标目录');
    expect(env.host.commands('move_track_to_directory')).toEqual([]);

    fireEvent.click(p.getByRole('button', { name: /deep/ }));
    fireEvent.click(p.getByRole('button', { name: '移动' }));
    expect(p.getByRole('button', { name: '移动中...' }).disabled).toBe(true);
    await flush();
    expect(p.getByRole('alert').textContent).toBe('移动文件失败');
    expect(p.getByRole('button', { name: '移动' }).disabled).toBe(false);

    fireEvent.click(p.getByRole('button', { name: '移动' }));
    await flush();
    expect(env.host.commands('move_track_to_directory').map((c) => c.args)).toEqual([
      { absPath: `${ROOT}/beta.flac`, targetDir: `${ROOT}/x/deep` },
      { absPath: `${ROOT}/beta.flac`, targetDir: `${ROOT}/x/deep` },
    ]);
    expect(dialog('移动到目录')).toBeNull();
    expect(toast()).toBe('已移动 "beta.flac" 到目录');
    expect(env.expose.tracks.at(-1)).toEqual({ ...moved(B, 'x/deep'), id: 'b', duration: 30, format: 'flac', bitrate: 900 });
    expect(env.expose.tagState.assignments.b).toEqual(['t3']);
  });

  it('closes on Escape, but not while a move runs', async () => {
    const answer = deferred();
    env.host.handlers.move_track_to_directory = () => answer.promise;
    await page({ tree: TREE });
    act(() => env.expose.openMove(B));
    expect(dialog('移动到目录').contains(document.activeElement)).toBe(true);
    fireEvent.click(panel('移动到目录').getByRole('button', { name: /^y/ }));
    fireEvent.click(panel('移动到目录').getByRole('button', { name: '移动' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(dialog('移动到目录')).toBeTruthy();
    await act(async () => answer.reject('move file failed: x'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(dialog('移动到目录')).toBeNull();
  });

  it('starts over when the folders change, and refuses during a scan', async () => {
    const view = await page({ tree: TREE, scanRunning: true });
    act(() => env.expose.openMove(B));
    const p = panel('移动到目录');
    fireEvent.click(p.getByRole('button', { name: '收起' }));
    expect(p.queryByRole('button', { name: /deep/ })).toBeNull();
    fireEvent.click(p.getByRole('button', { name: /^y/ }));
    fireEvent.click(p.getByRole('button', { name: '移动' }));
    expect(toast()).toBe(REFUSALS.move);
    expect(env.host.commands('move_track_to_directory')).toEqual([]);
    expect(p.getByRole('button', { name: /^y/ }).getAttribute('aria-pressed')).toBe('true');

    const grown = [...TREE, { name: 'z', path: 'z', count: 1, children: [] }];
    view.rerender(<TrackHarness tracks={[A, B, C]} tags={TAGS} expose={env.expose} tree={grown} scanRunning />);
    expect(p.getByRole('button', { name: /^y/ }).getAttribute('aria-pressed')).toBe('false');
    expect(p.getByRole('button', { name: /deep/ })).toBeTruthy();
  });

  it('moves a batch one command at a time, counts a failure and keeps the moved tracks under their ids', async () => {
    const pending = [];
    env.host.handlers.move_track_to_directory = () => {
      const d = deferred();
      pending.push(d);
      return d.promise;
    };
    await page({ tree: TREE });
    act(() => env.expose.setSelectedIds(new Set(['c', 'a', 'b'])));
    act(() => env.expose.openBatch());
    fireEvent.click(panel('批量移动到目录').getByRole('button', { name: /^y/ }));
    fireEvent.click(panel('批量移动到目录').getByRole('button', { name: '移动' }));
    await flush();
    const sent = () => env.host.commands('move_track_to_directory').map((c) => c.args.absPath);
    // In list order, and the next only after the last answered.
    expect(sent()).toEqual([A.absPath]);
    await act(async () => pending[0].resolve(moved(A, 'y')));
    expect(sent()).toEqual([A.absPath, B.absPath]);
    await act(async () => pending[1].reject('move file failed: x'));
    expect(sent()).toEqual([A.absPath, B.absPath, C.absPath]);
    await act(async () => pending[2].resolve(moved(C, 'y')));

    expect(new Set(env.host.commands('move_track_to_directory').map((c) => c.args.targetDir))).toEqual(new Set([`${ROOT}/y`]));
    expect(toast()).toBe('移动完成：成功 2 首，失败 1 首');
    expect(dialog('批量移动到目录')).toBeNull();
    expect(env.expose.selectedIds.size).toBe(0);
    expect(env.expose.tracks.map((t) => [t.id, t.relPath])).toEqual([
      ['b', 'beta.flac'],
      ['a', 'y/alpha.mp3'],
      ['c', 'y/gamma.wav'],
    ]);
  });
});
