// @vitest-environment jsdom
// The duplicate review window against a fake host: a scripted check, the tabs, deleting with the tag
// merge, ignoring, closing, the mini player and what renders for what.
import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { deferred } from './support/fake_host.js';
import { BASE, ROOT, TrackHarness, track, use_track_env } from './support/track_harness.jsx';
import { progress_percent, relation_text } from '../src/duplicates/duplicate_rules.js';
import { CARD_STRETCH, FIRST_CARDS } from '../src/components/duplicates/DuplicateReviewWindow.jsx';
import { MORE_ROWS, ROW_STRETCH } from '../src/components/duplicates/DuplicateGroupCard.jsx';

// Counting the relation texts counts the card rows that render.
vi.mock('../src/duplicates/duplicate_rules.js', async (importOriginal) => {
  const actual = await importOriginal();
  return { ...actual, relation_text: vi.fn(actual.relation_text), progress_percent: vi.fn(actual.progress_percent) };
});

const WAV = track('id-wav', 'song.wav', { format: 'wav', size: 5_000_000, title: 'Song', duration: 61 });
const FLAC = track('id-flac', 'song.flac', { format: 'flac', size: 2_000_000 });
const OTHER = track('id-other', 'other.wav', { format: 'wav', size: 3_000_000 });
const COPY = track('id-copy', 'other copy.wav', { format: 'wav', size: 3_000_000 });
const TUNE_A = track('id-ta', 'a/tune.wav', { format: 'wav' });
const TUNE_B = track('id-tb', 'b/tune.mp3', { format: 'mp3', bitrate: 320 });
const LIBRARY = [WAV, FLAC, OTHER, COPY, TUNE_A, TUNE_B];
const TAGS = { version: 1, tagGroups: [], assignments: { 'id-flac': ['A'], 'id-wav': ['B'] } };

const RESULT = {
  certainGroups: [
    { groupId: 'g-song', dupType: 'certain', reason: 'acoustId', similarity: null, tracks: [FLAC, WAV], bestQualityIndex: 1 },
    { groupId: 'g-other', dupType: 'certain', reason: 'fileHash', similarity: null, tracks: [OTHER, COPY], bestQualityIndex: 0 },
  ],
  possibleGroups: [
    {
      groupId: 'g-tune',
      dupType: 'possible',
      reason: 'fileName',
      similarity: null,
      tracks: [TUNE_A, TUNE_B],
      bestQualityIndex: 0,
      relationClasses: {
        fileHash: [null, null],
        acoustId: [null, null],
        metadata: [null, null],
        fileName: [0, 0],
        codes: [0, 1],
        codeSimilarity: [[0.42], []],
      },
    },
  ],
};
const IGNORED_TUNE = { groupId: 'g-tune', reason: 'fileName', filePaths: [TUNE_A.absPath, TUNE_B.absPath, '/lib/c', '/lib/d'], ignoredAt: 1 };

const env = use_track_env({ release_duplicate_similarities: () => null });

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const win = () => within(screen.getByRole('dialog', { name: '音乐去重' }));
const confirmation = () => screen.queryByRole('dialog', { name: '确认删除' });
const tab = (name) => screen.getByRole('tab', { name: new RegExp(`^${name}`) });
const tab_names = () => screen.getAllByRole('tab').map((t) => t.textContent);
const button = (name) => win().getByRole('button', { name });
const row_of = (t) => [...document.querySelectorAll('[data-path]')].find((e) => e.getAttribute('data-path') === t.absPath);
const send = (payload) => env.host.emit('duplicate_check_progress', { groupId: null, message: null, ...payload });
// An event, and the turn of the event loop after it that shows it.
const emit = async (payload) => {
  act(() => send(payload));
  await flush();
};

// The check answers when the test says so; the ignored list at once.
function script_check({ ignored = [] } = {}) {
  const check = deferred();
  env.host.handlers.find_all_duplicates_with_progress = () => check.promise;
  env.host.handlers.get_ignored_duplicates = () => ignored;
  return check;
}

async function open_window(props = {}) {
  const view = render(<TrackHarness tracks={LIBRARY} tags={TAGS} expose={env.expose} {...props} />);
  await flush();
  act(() => env.expose.setDupOpen(true));
  env.host.calls.length = 0;
  return view;
}

async function checked(props) {
  const check = script_check();
  const view = await open_window(props);
  fireEvent.click(button('开始检测'));
  await flush();
  await act(async () => check.resolve(structuredClone(RESULT)));
  return view;
}

describe('duplicate check', () => {
  it('shows the progress of a scripted check, then the groups in their tabs', async () => {
    const check = script_check();
    await open_window();
    expect(win().getByText('点击"刷新"按钮检测重复文件')).toBeTruthy();
    expect(tab_names()).toEqual(['一定重复 (0)', '可能重复 (0)', '已忽略 (0)']);
    expect(screen.getByTestId('duplicate-backdrop').hasAttribute('data-drag-region')).toBe(true);

    fireEvent.click(button('开始检测'));
    await flush();
    const log = env.host.log;
    expect(log.indexOf('listen:duplicate_check_progress')).toBeLessThan(log.indexOf('invoke:find_all_duplicates_with_progress'));
    expect(log).toContain('invoke:get_ignored_duplicates');
    expect(win().getByText('加载中...')).toBeTruthy();
    expect(win().getByText('正在检测重复文件...')).toBeTruthy();
    expect(screen.queryByTestId('duplicate-progress')).toBeNull();

    await emit({ phase: 'scanning', current: 1, total: 3, message: '正在扫描... (1/3)' });
    const bar = () => within(screen.getByTestId('duplicate-progress'));
    expect([bar().getByText('扫描重复文件'), bar().getByText('33%'), bar().getByText('1 / 3')].every(Boolean)).toBe(true);
    expect(bar().getByTitle('正在扫描... (1/3)').textContent).toBe('正在扫描... (1/3)');
    await emit({ phase: 'calculating', current: 2, total: 4, message: '正在计算声纹... (2/4)' });
    expect(bar().getByText('计算声纹相似度')).toBeTruthy();
    await emit({ phase: 'complete', current: 1, total: 1, message: '检测完成：一定重复 2 组，可能重复 1 组' });
    expect(bar().getByText('检测完成')).toBeTruthy();

    await act(async () => check.resolve(structuredClone(RESULT)));
    expect(env.host.listening('duplicate_check_progress')).toBe(0);
    expect(screen.queryByTestId('duplicate-progress')).toBeNull();
    expect(tab_names()).toEqual(['一定重复 (2)', '可能重复 (1)', '已忽略 (0)']);
    expect(win().getByText('一定重复 2 组 · 可能重复 1 组 · 已忽略 0 组')).toBeTruthy();

    // The kept copy leads its group, with the reason it is kept; the relation texts use the group's
    // own positions.
    const card = within(document.querySelector('[data-group-id="g-song"]'));
    const rows = document.querySelectorAll('[data-group-id="g-song"] [data-path]');
    expect([...rows].map((r) => r.getAttribute('data-path'))).toEqual([WAV.absPath, FLAC.absPath]);
    expect(card.getByText('[推荐保留：文件较大]')).toBeTruthy();
    expect(card.getByText('Song')).toBeTruthy();
    expect(card.getByText('1:01')).toBeTruthy();
    expect(card.getByText('4.8 MB')).toBeTruthy();
    expect(card.getAllByTitle('1 个标签').map((e) => e.textContent)).toEqual(['1 标签', '1 标签']);
    expect(win().queryByRole('button', { name: '忽略此重复' })).toBeNull();

    fireEvent.click(tab('可能重复'));
    expect(win().getByTitle('与"tune.mp3": 文件名相同 · 声纹相似度42%')).toBeTruthy();
    expect(win().getByRole('button', { name: '忽略此重复' })).toBeTruthy();
  });

  it('counts a failed ignored list as a failed check, and keeps an earlier result under the error', async () => {
    script_check();
    env.host.handlers.get_ignored_duplicates = () => Promise.reject('library root not set');
    env.host.handlers.find_all_duplicates_with_progress = () => structuredClone(RESULT);
    await open_window();
    fireEvent.click(button('开始检测'));
    await flush();
    expect(win().getByText('点击"刷新"按钮检测重复文件')).toBeTruthy();
    expect(tab_names()[0]).toBe('一定重复 (0)');

    env.host.handlers.get_ignored_duplicates = () => [];
    fireEvent.click(button('开始检测'));
    await flush();
    expect(tab_names()[0]).toBe('一定重复 (2)');

    env.host.handlers.find_all_duplicates_with_progress = () => Promise.reject('parse cache failed: x');
    fireEvent.click(button('重新扫描'));
    await flush();
    expect(win().getByText('检测失败')).toBeTruthy();
    expect(tab_names()[0]).toBe('一定重复 (2)');
    env.host.handlers.find_all_duplicates_with_progress = () => structuredClone(RESULT);
    fireEvent.click(button('重试'));
    await flush();
    expect(win().queryByText('检测失败')).toBeNull();
  });

  it('discards an idle result on closing, and keeps a running check for the next opening', async () => {
    const releases = () => env.host.commands('release_duplicate_similarities').length;
    await checked();
    expect(releases()).toBe(0);
    // The host lets go of what it held for the result's rows, once.
    fireEvent.click(button('关闭'));
    expect(releases()).toBe(1);
    act(() => env.expose.setDupOpen(true));
    expect(tab_names()[0]).toBe('一定重复 (0)');
    fireEvent.click(button('关闭'));
    act(() => env.expose.setDupOpen(true));
    expect(releases()).toBe(1);

    env.host.calls.length = 0;
    const check = script_check();
    fireEvent.click(button('开始检测'));
    await flush();
    await emit({ phase: 'scanning', current: 2, total: 4 });
    fireEvent.click(button('关闭'));
    act(() => env.expose.setDupOpen(true));
    expect(win().getByText('加载中...')).toBeTruthy();
    expect(screen.getByTestId('duplicate-progress')).toBeTruthy();
    fireEvent.click(tab('已忽略'));
    expect(button('重新扫描').disabled).toBe(true);

    // The answer comes while the window is closed; the next opening shows it. Closing while the
    // check runs lets nothing go: its answer replaces what the host held.
    fireEvent.click(button('关闭'));
    expect(env.host.commands('release_duplicate_similarities')).toHaveLength(0);
    await act(async () => check.resolve(structuredClone(RESULT)));
    act(() => env.expose.setDupOpen(true));
    expect(tab_names()).toEqual(['一定重复 (2)', '可能重复 (1)', '已忽略 (0)']);
    expect(env.host.commands('find_all_duplicates_with_progress')).toHaveLength(1);
    fireEvent.click(button('关闭'));
    expect(env.host.commands('release_duplicate_similarities')).toHaveLength(1);
  });

  it('closes on Escape when idle, and shrinks to its card while a check runs; focus goes back to its opener', async () => {
    const check = script_check();
    const opener = document.createElement('button');
    document.body.append(opener);
    render(<TrackHarness tracks={LIBRARY} tags={TAGS} expose={env.expose} />);
    await flush();
    opener.focus();
    act(() => env.expose.setDupOpen(true));
    await flush();
    fireEvent.click(button('开始检测'));
    await flush();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByTestId('duplicate-card')).toBeTruthy();
    fireEvent.click(within(screen.getByTestId('duplicate-card')).getByRole('button', { name: '恢复' }));
    await act(async () => check.resolve(structuredClone(RESULT)));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '音乐去重' })).toBeNull();
    expect(screen.queryByTestId('duplicate-card')).toBeNull();
    // The card's restore button that showed the window again has gone.
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it('shrinks to a card that follows the check, and comes back', async () => {
    const check = script_check();
    await open_window();
    fireEvent.click(button('开始检测'));
    await flush();
    await emit({ phase: 'calculating', current: 1, total: 4, message: '正在计算第 1/1 组...' });
    fireEvent.click(button('最小化'));
    expect(screen.queryByRole('dialog', { name: '音乐去重' })).toBeNull();
    const card = () => within(screen.getByTestId('duplicate-card'));
    expect(card().getByText('检测中...')).toBeTruthy();
    expect(card().getByText('正在计算第 1/1 组...')).toBeTruthy();
    await act(async () => check.resolve(structuredClone(RESULT)));
    expect(card().getByText('一定重复: 2 组')).toBeTruthy();
    expect(card().getByText('已忽略: 0 组')).toBeTruthy();
    fireEvent.click(card().getByRole('button', { name: '恢复' }));
    expect(screen.queryByTestId('duplicate-card')).toBeNull();
    expect(tab_names()[0]).toBe('一定重复 (2)');
  });
});

describe('deleting', () => {
  const rescan = (tracks) => {
    env.host.handlers.scan_library_v2_command = () => ({ tracks, rootName: 'lib', totalFound: tracks.length, failed: 0 });
  };
  const writes = () => env.host.commands('write_tag_state').map((c) => c.args.state.assignments);

  it('sends the recommended copies with the merge map, takes the merged tags and shrinks the result', async () => {
    await checked();
    act(() => env.expose.player.play_track('id-flac'));
    fireEvent.click(within(row_of(FLAC)).getByRole('button', { name: '播放' }));
    const command = deferred();
    env.host.handlers.batch_delete_tracks = () => command.promise;
    const merged = { version: 1, tagGroups: [], assignments: { 'id-wav': ['B', 'A'], 'id-x': ['C'] } };
    env.host.handlers.read_tag_state = () => merged;
    rescan([WAV, OTHER, TUNE_A, TUNE_B]);

    fireEvent.click(button('勾选推荐删除'));
    expect(win().getByText('(将删除 2 个文件)')).toBeTruthy();
    expect(win().getByText('可节省: 4.8 MB')).toBeTruthy();
    fireEvent.click(button('删除选中音乐 (2)'));
    const c = within(confirmation());
    expect(c.getByText('将删除 一定重复 中的以下 2 个文件（含同名歌词文件）：')).toBeTruthy();
    expect(c.getByText(FLAC.absPath)).toBeTruthy();

    // A tag change moments before: its write is still pending when the deletion starts.
    act(() => env.expose.setTagState((s) => ({ ...s, assignments: { ...s.assignments, 'id-x': ['C'] } })));
    env.host.calls.length = 0;
    fireEvent.click(c.getByRole('button', { name: '确认删除' }));
    fireEvent.click(c.getByRole('button', { name: '确认删除' }));
    await flush();
    expect(env.host.calls.map((x) => x.cmd)).toEqual(['write_tag_state', 'batch_delete_tracks']);
    expect(writes()).toEqual([{ 'id-flac': ['A'], 'id-wav': ['B'], 'id-x': ['C'] }]);
    expect(env.host.commands('batch_delete_tracks')[0].args).toEqual({
      absPaths: [FLAC.absPath, COPY.absPath],
      deleteLyrics: true,
      libraryRoot: ROOT,
      mergeTagsFor: { [FLAC.absPath]: 'id-wav', [COPY.absPath]: 'id-other' },
    });
    // Held: nothing overwrites the file while the command merges into it.
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(writes()).toHaveLength(1);

    await act(async () => command.resolve([FLAC.absPath, COPY.absPath]));
    await flush();
    expect(env.host.commands('read_tag_state').map((x) => x.args)).toEqual([{ libraryRoot: ROOT }]);
    expect(env.expose.tagState).toEqual(merged);
    expect(confirmation()).toBeNull();
    expect(win().getByText('未发现一定重复的音乐')).toBeTruthy();
    expect(tab_names()).toEqual(['一定重复 (0)', '可能重复 (1)', '已忽略 (0)']);
    expect([env.expose.player.currentId, env.expose.player.isPlaying]).toEqual([null, false]);
    expect(within(screen.getByTestId('duplicate-mini-player')).getByRole('button').disabled).toBe(true);
    expect(env.host.commands('scan_library_v2_command').map((x) => x.args)).toEqual([{ libraryRoot: ROOT }]);
    expect(env.expose.tracks.map((t) => t.id)).toEqual(['id-wav', 'id-other', 'id-ta', 'id-tb']);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(writes().slice(1)).toEqual([merged.assignments]);
  });

  it('after a partial failure shows the error, drops what the rescan no longer lists, and merges the page copy', async () => {
    await checked();
    env.host.handlers.batch_delete_tracks = () => Promise.reject(`部分文件删除失败:\n${COPY.absPath}: 删除失败 - busy`);
    env.host.handlers.read_tag_state = () => Promise.reject('parse tag state failed: x');
    rescan([WAV, OTHER, COPY, TUNE_A, TUNE_B]);
    fireEvent.click(button('勾选推荐删除'));
    fireEvent.click(button('删除选中音乐 (2)'));
    fireEvent.click(within(confirmation()).getByRole('button', { name: '确认删除' }));
    await flush();
    await flush();
    expect(within(confirmation()).getByRole('alert').textContent).toBe(`部分文件删除失败:\n${COPY.absPath}: 删除失败 - busy`);
    expect(env.expose.tagState.assignments).toEqual({ 'id-wav': ['B', 'A'] });
    // song.flac is gone: its group went with it; the copy that failed stays chosen for a retry.
    expect(tab_names()[0]).toBe('一定重复 (1)');
    expect(within(confirmation()).getByText('将删除 一定重复 中的以下 1 个文件（含同名歌词文件）：')).toBeTruthy();
    expect(within(confirmation()).getByRole('button', { name: '确认删除' }).disabled).toBe(false);
  });
});

describe('ignoring', () => {
  it('ignores a possible group and restores it from the ignored tab', async () => {
    await checked();
    env.host.handlers.ignore_duplicate_group = () => null;
    env.host.handlers.unignore_duplicate_group = () => null;
    env.host.handlers.get_ignored_duplicates = () => [IGNORED_TUNE];
    fireEvent.click(tab('可能重复'));
    fireEvent.click(button('忽略此重复'));
    await flush();
    expect(env.host.commands('ignore_duplicate_group')[0].args).toEqual({
      groupId: 'g-tune',
      reason: 'fileName',
      filePaths: [TUNE_A.absPath, TUNE_B.absPath],
    });
    expect(tab_names()).toEqual(['一定重复 (2)', '可能重复 (0)', '已忽略 (1)']);

    fireEvent.click(tab('已忽略'));
    expect(win().getByText('文件名相同')).toBeTruthy();
    expect(win().getByText('4 个文件')).toBeTruthy();
    expect(win().getByText('/lib/c')).toBeTruthy();
    expect(win().queryByText('/lib/d')).toBeNull();
    expect(win().getByText('...还有 1 个文件')).toBeTruthy();

    env.host.handlers.get_ignored_duplicates = () => [];
    fireEvent.click(button('取消忽略'));
    await flush();
    expect(env.host.commands('unignore_duplicate_group')[0].args).toEqual({ groupId: 'g-tune' });
    expect(win().getByText('暂无忽略的重复')).toBeTruthy();
  });

  it('keeps the group when ignoring fails', async () => {
    await checked();
    env.host.handlers.ignore_duplicate_group = () => Promise.reject('write failed: x');
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    fireEvent.click(tab('可能重复'));
    fireEvent.click(button('忽略此重复'));
    await flush();
    expect(log).toHaveBeenCalledWith('忽略失败:', 'write failed: x');
    expect(tab_names()[1]).toBe('可能重复 (1)');
  });
});

describe('mini player', () => {
  const audio = () => document.querySelector('[data-testid="duplicate-mini-player"] audio');

  it('plays a copy from the media server after pausing the main player, and again after the card', async () => {
    await checked();
    const play = HTMLMediaElement.prototype.play;
    const row = row_of(FLAC);
    fireEvent.click(within(row).getByRole('button', { name: '播放' }));
    expect(audio().getAttribute('src')).toBe(`${BASE}music?path=${encodeURIComponent(FLAC.absPath)}`);
    expect(env.expose.pauseMainPlayer).toHaveBeenCalled();
    expect(play).toHaveBeenCalled();
    const control = () => within(screen.getByTestId('duplicate-mini-player')).getByRole('button');
    expect(control().title).toBe('暂停');
    fireEvent.click(control());
    expect(audio().paused).toBe(true);
    expect(control().title).toBe('播放');

    fireEvent.click(button('最小化'));
    expect(audio()).toBeNull();
    env.expose.pauseMainPlayer.mockClear();
    fireEvent.click(within(screen.getByTestId('duplicate-card')).getByRole('button', { name: '恢复' }));
    expect(audio().getAttribute('src')).toBe(`${BASE}music?path=${encodeURIComponent(FLAC.absPath)}`);
    expect(env.expose.pauseMainPlayer).toHaveBeenCalled();
    expect(control().title).toBe('暂停');
  });

  it('seeks where the strip is pressed and dragged, and shows the position on hover', async () => {
    await checked();
    fireEvent.click(within(row_of(WAV)).getByRole('button', { name: '播放' }));
    const el = audio();
    el.__duration = 200;
    fireEvent(el, new Event('durationchange'));
    const strip = document.getElementById('mini-progress-bar');
    strip.getBoundingClientRect = () => ({ left: 100, width: 200, top: 0, height: 6, right: 300, bottom: 6 });
    const filled = () => strip.firstElementChild.style.width;
    fireEvent.mouseDown(strip, { button: 0, clientX: 150 });
    expect(el.currentTime).toBe(50);
    fireEvent.mouseMove(document, { clientX: 900 });
    expect([el.currentTime, filled()]).toEqual([200, '100%']);
    // The element's own reports do not move the strip while the pointer holds it.
    act(() => {
      el.currentTime = 10;
      el.dispatchEvent(new Event('timeupdate'));
    });
    expect(filled()).toBe('100%');
    fireEvent.mouseUp(document);
    fireEvent.mouseMove(document, { clientX: 100 });
    expect(el.currentTime).toBe(10);
    fireEvent.mouseEnter(strip.parentElement);
    act(() => el.dispatchEvent(new Event('timeupdate')));
    expect(screen.getByRole('tooltip').textContent).toBe('Song · 0:10 / 3:20');
    act(() => el.dispatchEvent(new Event('ended')));
    expect(filled()).toBe('0%');
  });

  it('has no source without a media address', async () => {
    await checked({ mediaBaseUrl: '' });
    const row = row_of(WAV);
    fireEvent.click(within(row).getByRole('button', { name: '播放' }));
    expect(audio().hasAttribute('src')).toBe(false);
  });
});

describe('rendering', () => {
  it('renders no card for a progress event or a played second, and only the toggled card for a toggle', async () => {
    const check = script_check();
    await open_window();
    fireEvent.click(button('开始检测'));
    await flush();
    await act(async () => check.resolve(structuredClone(RESULT)));
    // A second check over the shown result.
    const again = script_check();
    fireEvent.click(tab('可能重复'));
    fireEvent.click(tab('一定重复'));
    fireEvent.click(button('重新扫描'));
    await flush();
    relation_text.mockClear();
    await emit({ phase: 'scanning', current: 1, total: 2 });
    await emit({ phase: 'scanning', current: 2, total: 2 });
    expect(screen.getByText('100%')).toBeTruthy();
    expect(relation_text).not.toHaveBeenCalled();
    // A burst of events in one turn, as a check over thousands of files sends them (each handled to
    // its end, as an event listener is), renders the bar once, for the last of them.
    progress_percent.mockClear();
    for (let k = 1; k <= 1000; k++) act(() => send({ phase: 'calculating', current: k, total: 1000 }));
    expect(progress_percent).not.toHaveBeenCalled();
    await flush();
    expect(screen.getByText('1000 / 1000')).toBeTruthy();
    expect(progress_percent.mock.calls.length).toBeGreaterThan(0);
    expect(progress_percent.mock.calls.length).toBeLessThanOrEqual(2);
    expect(progress_percent.mock.calls.every(([p]) => p.current === 1000)).toBe(true);
    await act(async () => again.resolve(RESULT));

    const row = row_of(FLAC);
    fireEvent.click(within(row).getByRole('button', { name: '播放' }));
    relation_text.mockClear();
    const el = screen.getByTestId('duplicate-mini-player').querySelector('audio');
    act(() => {
      el.currentTime = 12;
      el.dispatchEvent(new Event('timeupdate'));
    });
    expect(relation_text).not.toHaveBeenCalled();

    fireEvent.click(within(row).getByRole('checkbox'));
    // The two rows of the toggled group, in both renders of strict mode.
    expect(new Set(relation_text.mock.calls.map(([g]) => g.groupId))).toEqual(new Set(['g-song']));
  });

  it('puts a large result on screen a stretch at a time, as the end of the list comes into reach', async () => {
    const observers = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(report) {
          this.report = report;
          observers.push(this);
        }
        observe() {}
        disconnect() {
          this.gone = true;
        }
      },
    );
    const many = {
      certainGroups: Array.from({ length: 100 }, (_, i) => ({
        groupId: `m${i}`,
        reason: 'fileHash',
        tracks: [track(`m${i}a`, `m/${i}a.mp3`), track(`m${i}b`, `m/${i}b.mp3`)],
        bestQualityIndex: 0,
      })),
      possibleGroups: [],
    };
    env.host.handlers.find_all_duplicates_with_progress = () => many;
    env.host.handlers.get_ignored_duplicates = () => [];
    await open_window();
    fireEvent.click(button('开始检测'));
    await flush();
    const cards = () => document.querySelectorAll('[data-group-id]').length;
    expect(cards()).toBe(FIRST_CARDS);
    const reach = () => act(() => observers.filter((o) => !o.gone).at(-1).report([{ isIntersecting: true }]));
    reach();
    expect(cards()).toBe(FIRST_CARDS + CARD_STRETCH);
    // The selection covers the whole tab, also what is not on screen yet.
    fireEvent.click(button('勾选推荐删除'));
    expect(button('删除选中音乐 (100)')).toBeTruthy();
    reach();
    expect(cards()).toBe(FIRST_CARDS + 2 * CARD_STRETCH);
    reach();
    expect(cards()).toBe(100);
    // A hundred cards in jsdom take a while on a busy machine.
  }, 90_000);

  // 150 byte copies of one song, and 150 different tunes of one name whose similarities stayed with
  // the native side.
  it('puts a large group on screen a stretch of rows at a time, and asks for the similarities of the rows it shows', async () => {
    const observers = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(report) {
          this.report = report;
          observers.push(this);
        }
        observe(el) {
          this.el = el;
        }
        disconnect() {
          this.gone = true;
        }
      },
    );
    const N = 150;
    const none = Array(N).fill(null);
    const same = Array(N).fill(0);
    const copies = Array.from({ length: N }, (_, i) => track(`c${i}`, `copies/${i}/song.mp3`));
    const tunes = Array.from({ length: N }, (_, i) => track(`t${i}`, `tunes/${i}/tune.mp3`));
    const result = {
      certainGroups: [
        {
          groupId: 'copies',
          reason: 'fileHash',
          tracks: copies,
          bestQualityIndex: 0,
          relationClasses: { fileHash: same, acoustId: none, metadata: none, fileName: same, codes: same, codeSimilarity: [[]] },
        },
      ],
      possibleGroups: [
        {
          groupId: 'tunes',
          reason: 'fileName',
          tracks: tunes,
          bestQualityIndex: 0,
          relationClasses: { fileHash: none, acoustId: none, metadata: none, fileName: same, codes: tunes.map((_, i) => i), codeSimilarity: null },
        },
      ],
    };
    env.host.handlers.find_all_duplicates_with_progress = () => result;
    env.host.handlers.get_ignored_duplicates = () => [];
    const answers = [];
    env.host.handlers.get_duplicate_similarities = ({ filePaths, rowPaths }) => {
      const answer = deferred();
      answers.push(() => answer.resolve(rowPaths.map((r) => filePaths.map((f) => (f === r ? 1 : 0.5)))));
      return answer.promise;
    };
    await open_window();
    fireEvent.click(button('开始检测'));
    await flush();
    const rows = () => document.querySelectorAll('[data-path]').length;
    const reach_rows = () =>
      act(() =>
        observers
          .filter((o) => !o.gone && o.el?.dataset.testid === 'duplicate-more-rows')
          .at(-1)
          .report([{ isIntersecting: true }]),
      );
    expect(rows()).toBe(ROW_STRETCH);
    expect(within(row_of(copies[1])).getByTitle('与"song.mp3"等 149 个文件: 文件指纹相同 · 声纹相似度100%')).toBeTruthy();
    reach_rows();
    expect(rows()).toBe(ROW_STRETCH + MORE_ROWS);
    // The selection covers the whole group, also the rows not on screen yet.
    fireEvent.click(button('勾选推荐删除'));
    expect(button(`删除选中音乐 (${N - 1})`)).toBeTruthy();
    fireEvent.click(button('取消全选'));
    expect(env.host.commands('get_duplicate_similarities')).toHaveLength(0);

    fireEvent.click(tab('可能重复'));
    await flush();
    expect(rows()).toBe(ROW_STRETCH);
    const asked = env.host.commands('get_duplicate_similarities');
    expect(asked).toHaveLength(1);
    expect(asked[0].args.filePaths).toEqual(tunes.map((t) => t.absPath));
    expect(asked[0].args.rowPaths).toEqual(tunes.slice(0, ROW_STRETCH).map((t) => t.absPath));
    // Until the answer comes, the group's reason.
    expect(within(row_of(tunes[3])).getByTitle('文件名相同')).toBeTruthy();
    await act(async () => answers.shift()());
    expect(within(row_of(tunes[3])).getByTitle('与"tune.mp3"等 149 个文件: 文件名相同 · 声纹相似度50%')).toBeTruthy();
    // The next stretch asks for its own rows only.
    reach_rows();
    await flush();
    expect(env.host.commands('get_duplicate_similarities')).toHaveLength(2);
    expect(env.host.commands('get_duplicate_similarities')[1].args.rowPaths).toEqual(
      tunes.slice(ROW_STRETCH, ROW_STRETCH + MORE_ROWS).map((t) => t.absPath),
    );
    await act(async () => answers.shift()());
    expect(within(row_of(tunes[ROW_STRETCH + 5])).getByTitle('与"tune.mp3"等 149 个文件: 文件名相同 · 声纹相似度50%')).toBeTruthy();
  }, 90_000);
});
