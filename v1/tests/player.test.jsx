// @vitest-environment jsdom
// The player bar and the full-screen player against a fake host, driven by the audio element's events.
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { ModalDialog } from '../src/components/ui/index.js';
import { deferred } from './support/fake_host.js';
import { BASE, PlayerHarness, TRACKS, use_player_env } from './support/player_harness.jsx';

const env = use_player_env();

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const bar = () => within(screen.getByTestId('player-bar'));
const full = () => screen.queryByRole('dialog', { name: '全屏播放器' });
const toast = () => screen.queryByRole('status')?.textContent ?? '';
const src = () => env.media.element().getAttribute('src');
const url_of = (track) => `${BASE}music?path=${encodeURIComponent(track.absPath)}`;
const play = HTMLMediaElement.prototype;
const stored = (key) => JSON.parse(localStorage.getItem(key) ?? 'null');

// A dialog the player's tag pop-up could open over it.
function InnerDialog() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open inner
      </button>
      <ModalDialog open={open} onClose={() => setOpen(false)} title="inner" />
    </>
  );
}

async function start(id, props = {}) {
  const view = render(<PlayerHarness expose={env.expose} {...props} />);
  if (id) act(() => env.expose.player.play_track(id));
  await flush();
  return view;
}

describe('player bar', () => {
  it('plays a track from the media server, follows the element and seeks at once', async () => {
    await start(null);
    expect(bar().getByText('未选择播放')).toBeTruthy();
    expect(bar().getByText('双击歌曲开始播放')).toBeTruthy();
    expect(bar().getByRole('button', { name: '播放' }).disabled).toBe(true);
    expect(bar().getByTitle('播放进度').disabled).toBe(true);

    act(() => env.expose.player.play_track('a'));
    expect(src()).toBe(url_of(TRACKS[0]));
    expect(play.load).toHaveBeenCalled();
    expect(bar().getByRole('button', { name: '暂停' })).toBeTruthy();
    expect(bar().getByText('Alpha')).toBeTruthy();
    expect(bar().getByText('Ann · One')).toBeTruthy();

    act(() => env.media.set_duration(200));
    act(() => env.media.at(50));
    const range = bar().getByTitle('播放进度');
    expect([range.max, range.value, range.disabled]).toEqual(['200', '50', false]);
    fireEvent.change(range, { target: { value: '120.5' } });
    expect(env.media.element().currentTime).toBe(120.5);
    expect(bar().getByText('2:00 / 3:20')).toBeTruthy();

    fireEvent.click(bar().getByRole('button', { name: '暂停' }));
    expect(bar().getByRole('button', { name: '播放' })).toBeTruthy();
    expect(stored('playCountMap')).toEqual({ a: 1 });
    expect(Object.keys(stored('lastPlayedMap'))).toEqual(['a']);
  });

  it('reloads from 0 and plays when the media address or the file path changes, even when paused', async () => {
    const view = await start('a', { mediaBaseUrl: '' });
    expect(src()).toBe('music://localhost/?path=%2Flib%2Fx%2Falpha.mp3');
    act(() => env.media.at(30));
    fireEvent.click(bar().getByRole('button', { name: '暂停' }));
    play.play.mockClear();

    view.rerender(<PlayerHarness expose={env.expose} mediaBaseUrl={BASE} />);
    expect(src()).toBe(url_of(TRACKS[0]));
    expect(play.play).toHaveBeenCalledTimes(1);
    expect(bar().getByTitle('播放进度').value).toBe('0');

    const moved = TRACKS.map((t) => (t.id === 'a' ? { ...t, absPath: '/lib/y/alpha.mp3' } : t));
    fireEvent.click(bar().getByRole('button', { name: '暂停' }));
    play.play.mockClear();
    view.rerender(<PlayerHarness expose={env.expose} tracks={moved} />);
    expect(src()).toBe(url_of(moved[0]));
    expect(play.play).toHaveBeenCalledTimes(1);

    // A new list with the same records changes nothing audible.
    play.load.mockClear();
    view.rerender(<PlayerHarness expose={env.expose} tracks={[...moved]} />);
    expect(play.load).not.toHaveBeenCalled();
  });

  // The media server's answer to the page's own request for the source tells a missing file.
  it.each([
    // [element error code, the server's answer, toast, play counted]
    [4, 404, '播放失败: 文件不存在 (/lib/x/alpha.mp3)，扫描文件夹可更新列表', false],
    [2, 404, '播放失败: 文件不存在 (/lib/x/alpha.mp3)，扫描文件夹可更新列表', false],
    [4, 200, '播放失败: src not supported (/lib/x/alpha.mp3)', true],
    [3, 200, '播放失败: decode (/lib/x/alpha.mp3)', true],
    [2, 'refused', '播放失败: network (/lib/x/alpha.mp3)', true],
    [9, 403, '播放失败: unknown (/lib/x/alpha.mp3)', true],
  ])('an element error %s with the server answering %s shows its toast for 3 s', async (code, answer, text, counted) => {
    await start('a');
    fetch.mockImplementation(() =>
      answer === 'refused' ? Promise.reject(new TypeError('Failed to fetch')) : Promise.resolve(new Response(null, { status: answer })),
    );
    act(() => env.media.fail(code));
    await flush();
    expect(fetch).toHaveBeenLastCalledWith(url_of(TRACKS[0]), expect.anything());
    expect(toast()).toBe(text);
    expect(toast()).not.toContain('tok');
    expect(bar().getByRole('button', { name: '播放' })).toBeTruthy();
    expect(bar().getByText('Alpha')).toBeTruthy();
    expect(stored('playCountMap')).toEqual(counted ? { a: 1 } : {});
    expect(Object.keys(stored('lastPlayedMap'))).toEqual(counted ? ['a'] : []);
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(toast()).not.toBe('');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(toast()).toBe('');
  });

  it('tries a failed file again on a double click or the play button, counting nothing', async () => {
    await start('a');
    act(() => env.media.fail(4));
    await flush();
    expect(stored('playCountMap')).toEqual({});
    for (const again of [() => env.expose.player.play_track('a'), () => fireEvent.click(bar().getByRole('button', { name: '播放' }))]) {
      play.load.mockClear();
      act(again);
      expect(play.load).toHaveBeenCalledTimes(1);
      expect(src()).toBe(url_of(TRACKS[0]));
      act(() => env.media.fail(4));
      await flush();
      expect(stored('playCountMap')).toEqual({});
      expect(toast()).toBe('播放失败: 文件不存在 (/lib/x/alpha.mp3)，扫描文件夹可更新列表');
    }
    // The next track counts as usual once its file has been read.
    act(() => env.expose.player.play_track('b'));
    act(() => env.media.emit('loadedmetadata'));
    act(() => env.media.fail(2));
    await flush();
    expect(stored('playCountMap')).toEqual({ b: 1 });
  });

  it('takes a refused start quietly: the track stays current and paused', async () => {
    env.media.refuse = true;
    await start('a');
    expect(bar().getByText('Alpha')).toBeTruthy();
    expect(bar().getByRole('button', { name: '播放' }).disabled).toBe(false);
  });

  it('sets a playing track going again when it stalls with everything from its position buffered', async () => {
    await start('a');
    act(() => env.media.set_duration(1.2));
    act(() => env.media.at(0.15));
    const cases = [
      // [buffered ranges, paused, resumed]
      [[[0, 1.2]], false, true],
      [[[0, 0.1], [0.1, 1.2]], false, true],
      [[[0, 0.6]], false, false], // still waiting for the network
      [[[0.5, 1.2]], false, false], // its position lies before what is held
      [[], false, false],
      [[[0, 1.2]], true, false], // paused by the user
    ];
    for (const [ranges, paused, resumed] of cases) {
      const el = env.media.element();
      el.__paused = paused;
      env.media.set_buffered(ranges);
      play.play.mockClear();
      play.pause.mockClear();
      act(() => env.media.emit('stalled'));
      expect([play.pause.mock.calls.length, play.play.mock.calls.length], JSON.stringify(ranges)).toEqual(resumed ? [1, 1] : [0, 0]);
      expect(el.paused).toBe(paused);
      if (resumed) expect(bar().getByRole('button', { name: '暂停' })).toBeTruthy();
    }
  });

  it('moves on at the end of a track, and in "单曲循环" starts it again without counting', async () => {
    await start(null);
    act(() => env.expose.player.add_tracks_to_queue(['a', 'b']));
    act(() => env.expose.player.play_track('a'));
    act(() => env.media.end());
    expect(src()).toBe(url_of(TRACKS[1]));
    expect(stored('playCountMap')).toEqual({ a: 1, b: 1 });

    fireEvent.click(bar().getByRole('button', { name: '列表循环' }));
    fireEvent.click(bar().getByRole('button', { name: '随机播放' }));
    expect(bar().getByRole('button', { name: '单曲循环' })).toBeTruthy();
    act(() => env.media.at(170));
    play.play.mockClear();
    act(() => env.media.end());
    expect(src()).toBe(url_of(TRACKS[1]));
    expect(env.media.element().currentTime).toBe(0);
    expect(play.play).toHaveBeenCalledTimes(1);
    expect(stored('playCountMap')).toEqual({ a: 1, b: 1 });
  });

  it('keeps the volume while muted; the slider shows 0 and moving it does not unmute', async () => {
    await start('a');
    const volume = bar().getByTitle('音量');
    const el = env.media.element();
    expect([volume.value, el.volume]).toEqual(['0.8', 0.8]);
    fireEvent.click(bar().getByRole('button', { name: '静音' }));
    expect([volume.value, el.muted]).toEqual(['0', true]);
    fireEvent.change(volume, { target: { value: '0.5' } });
    expect([volume.value, el.volume, el.muted]).toEqual(['0', 0.5, true]);
    fireEvent.click(bar().getByRole('button', { name: '取消静音' }));
    expect([volume.value, el.muted]).toEqual(['0.5', false]);
  });

  it('reads the play counts back after a restart', async () => {
    const first = await start('a');
    first.unmount();
    expect(stored('playCountMap')).toEqual({ a: 1 });
    await start('a');
    expect(stored('playCountMap')).toEqual({ a: 2 });
  });

  it('shows the cover, drops a late answer and releases the object URL with the track', async () => {
    const late = deferred();
    env.host.handlers.get_cover_art = ({ absPath }) => (absPath === TRACKS[0].absPath ? late.promise : absPath === TRACKS[1].absPath ? [[137, 80], 'image/png'] : null);
    let n = 0;
    const create = vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:${++n}`);
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    await start('a');
    act(() => env.expose.player.play_track('b'));
    await flush();
    expect(bar().getByAltText('专辑封面').getAttribute('src')).toBe('blob:1');
    expect(create.mock.calls[0][0].type).toBe('image/png');
    late.resolve([[1], 'image/jpeg']);
    await flush();
    expect(create).toHaveBeenCalledTimes(1);
    act(() => env.expose.player.play_track('c'));
    await flush();
    expect(revoke).toHaveBeenCalledWith('blob:1');
    expect(bar().queryByAltText('专辑封面')).toBeNull();
  });
});

describe('queue and full-screen player', () => {
  it('the queue button with an empty queue only says so', async () => {
    await start(null);
    fireEvent.click(bar().getByRole('button', { name: '播放队列' }));
    expect(toast()).toBe('播放列表为空');
    expect(full()).toBeNull();
  });

  it('opens on the tab its control asks for, switches tabs, and closes by its button or Escape', async () => {
    await start('a', { details: { tagPopover: <InnerDialog /> } });
    const opener = bar().getByRole('button', { name: /Alpha/ });
    opener.focus();
    fireEvent.click(opener);
    const view = within(full());
    expect(view.getByRole('tab', { name: '歌词' }).getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(view.getByRole('button', { name: '收起播放器' }));
    fireEvent.click(view.getByRole('tab', { name: '详细信息' }));
    expect(view.getByText('基本信息')).toBeTruthy();
    fireEvent.click(view.getByRole('button', { name: '收起播放器' }));
    expect(full()).toBeNull();
    expect(document.activeElement).toBe(opener);

    fireEvent.click(bar().getByRole('button', { name: '播放队列' }));
    expect(within(full()).getByRole('tab', { name: '播放列表' }).getAttribute('aria-selected')).toBe('true');
    // Escape in a dialog opened over the player is that dialog's; focus comes back to the player.
    const innerOpener = within(full()).getByRole('button', { name: 'open inner' });
    innerOpener.focus();
    fireEvent.click(innerOpener);
    const inner = screen.getByRole('dialog', { name: 'inner' });
    expect(inner.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(inner, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'inner' })).toBeNull();
    expect(full()).not.toBeNull();
    expect(document.activeElement).toBe(innerOpener);
    fireEvent.keyDown(full(), { key: 'Escape' });
    expect(full()).toBeNull();
  });

  it('drives the window from its own maximise flag', async () => {
    await start('a');
    act(() => env.expose.player.open_full_screen('lyric'));
    const view = within(full());
    fireEvent.click(view.getByRole('button', { name: '最大化' }));
    fireEvent.click(view.getByRole('button', { name: '还原' }));
    fireEvent.click(view.getByRole('button', { name: '最小化' }));
    await flush();
    expect([env.host.maximize.mock.calls.length, env.host.unmaximize.mock.calls.length, env.host.minimize.mock.calls.length]).toEqual([1, 1, 1]);
    fireEvent.click(view.getByRole('button', { name: '最大化' }));
    // Hidden and shown again, it still knows it maximised the window.
    act(() => env.expose.player.close_full_screen());
    act(() => env.expose.player.open_full_screen('lyric'));
    expect(within(full()).getByRole('button', { name: '还原' })).toBeTruthy();
  });

  it('lists the known queued tracks, plays a row without requeueing it, removes and clears', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await start(null);
    act(() => env.expose.player.add_tracks_to_queue(['a', 'gone', 'b']));
    act(() => env.expose.player.play_track('a', false));
    act(() => env.expose.player.open_full_screen('list'));
    const view = within(full());
    expect(view.getByText('共 2 首')).toBeTruthy();
    const rows = () => view.getAllByRole('listitem');
    expect(rows().map((r) => r.dataset.trackId)).toEqual(['a', 'b']);
    expect(rows()[0].getAttribute('aria-current')).toBe('true');

    fireEvent.click(within(rows()[1]).getByText('beta'));
    expect(src()).toBe(url_of(TRACKS[1]));
    expect(env.expose.player.playlist).toEqual(['a', 'gone', 'b']);

    fireEvent.click(within(rows()[1]).getByRole('button', { name: '从列表中移除' }));
    // The current track left: playback moves on over the queue as it was.
    expect(env.expose.player.playlist).toEqual(['a', 'gone']);
    expect(env.expose.player.currentId).toBe('a');

    fireEvent.click(view.getByRole('button', { name: '清空列表' }));
    expect(window.confirm).toHaveBeenCalledWith('确定要清空播放列表吗？');
    expect(toast()).toBe('播放列表已清空');
    expect(view.getByText('共 0 首')).toBeTruthy();
    expect(src()).toBeNull();
    expect(view.getByText('未在播放')).toBeTruthy();
  });

  it('disables previous and next while the queue tab lists nothing', async () => {
    await start(null);
    act(() => env.expose.player.add_tracks_to_queue(['gone']));
    act(() => env.expose.player.play_track('a', false));
    act(() => env.expose.player.open_full_screen('lyric'));
    const view = within(full());
    expect(view.getByRole('button', { name: '上一首' }).disabled).toBe(true);
    expect(view.getByRole('button', { name: '下一首' }).disabled).toBe(true);
    expect(view.getByRole('button', { name: '暂停' }).disabled).toBe(false);
  });
});

describe('details tab', () => {
  it('shows the record, its tags and statistics, and guards "编辑" during a scan', async () => {
    const onEditMetadata = vi.fn();
    const details = {
      trackTags: [{ id: 't1', name: '开心', color: '#f43f5e' }],
      renderTagPicker: (track) => <div data-testid="picker">{track.id}</div>,
      onEditMetadata,
      isScanning: true,
    };
    const view = await start('a', { details });
    act(() => env.expose.player.open_full_screen('info'));
    const panel = () => within(full());
    for (const text of ['Alpha', 'alpha.mp3', '1.5 KB', 'MP3', 'x/alpha.mp3', '/lib/x/alpha.mp3', '扫描导入', '1 次', '标签 (1)', '开心']) {
      expect(panel().getAllByText(text).length).toBeGreaterThan(0);
    }
    expect(panel().getByText(/\(刚刚\)$/)).toBeTruthy();

    fireEvent.click(panel().getByTitle('编辑元数据'));
    expect(toast()).toBe('扫描期间无法编辑歌曲信息');
    expect(onEditMetadata).not.toHaveBeenCalled();
    view.rerender(<PlayerHarness expose={env.expose} details={{ ...details, isScanning: false }} />);
    fireEvent.click(panel().getByTitle('编辑元数据'));
    expect(onEditMetadata).toHaveBeenCalledWith('a');

    fireEvent.click(panel().getByRole('button', { name: '设置标签' }));
    expect(panel().getByTestId('picker').textContent).toBe('a');
    fireEvent.click(panel().getByRole('button', { name: '完成' }));
    expect(panel().queryByTestId('picker')).toBeNull();
  });

  it('says so without a track', async () => {
    await start(null);
    act(() => env.expose.player.open_full_screen('info'));
    expect(within(full()).getByText('暂无歌曲信息')).toBeTruthy();
  });
});
