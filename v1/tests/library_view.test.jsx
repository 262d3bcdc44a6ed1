// @vitest-environment jsdom
// The library view and the sidebar inside AppView against the fake host: the search box and its
// delay, row tagging, the page selection, batch tagging, the tag filter, the tree and the resize
// handle, the refusals while a scan runs, and the delayed write of a tag edit.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import AppView from '../src/AppView.jsx';
import { ThemeProvider } from '../src/theme/ThemeProvider.jsx';
import { LibraryView } from '../src/components/library/LibraryView.jsx';
import { build_tag_map, default_tag_state } from '../src/tags/tag_state.js';
import { install_fake_host, remove_fake_host } from './support/fake_host.js';
import { use_laid_out_list } from './support/laid_out_list.js';
import { MIN_HIGHLIGHT_CONTRAST, highlighted_entries } from './support/menu_highlight.js';
import { THEME_KEYS } from '../src/theme/themes.js';

const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const flush = () => advance(0);

const track = (i, fields = {}) => ({
  id: `t${i}`,
  name: `song${String(i).padStart(3, '0')}.mp3`,
  relPath: `${fields.folder ?? 'a'}/song${String(i).padStart(3, '0')}.mp3`,
  absPath: `/lib/x${i}`,
  size: 1000 + i,
  lastModified: i,
  fileHash: '',
  acoustId: '',
  source: 'scanned',
  version: 2,
  ...fields,
});

async function renderLibrary(tracks, { tags = null, extra = {} } = {}) {
  const host = install_fake_host({
    load_settings: () => ({ libraryRoot: '/lib' }),
    media_base_url: () => 'u',
    read_tag_state: () => tags,
    load_library_cache: () => ({ version: 2, lastScan: 1, tracks }),
    write_tag_state: () => null,
    ...extra,
  });
  render(
    <ThemeProvider>
      <AppView />
    </ThemeProvider>,
  );
  await flush();
  await advance(400);
  return host;
}

const rowIds = () => [...document.querySelectorAll('[data-track-id]')].map((r) => r.dataset.trackId);
const row = (id) => document.querySelector(`[data-track-id="${id}"]`);
const rangeText = () => screen.queryByTestId('pagination-range')?.textContent ?? '';
const searchBox = () => screen.getByPlaceholderText('搜索...');
const filterPanel = () => screen.getByTestId('tag-filter');
const writes = (host) => host.commands('write_tag_state').map((c) => c.args.state);
// The keyboard of user-event, on the real clock (from the moment it is asked for).
function keyboard_user() {
  vi.useRealTimers();
  return userEvent.setup();
}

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

describe('search box', () => {
  const tracks = [track(1, { title: 'Lovers' }), track(2, { title: 'GLOVE' }), track(3, { title: 'Rain' })];

  it('applies the text 150 ms after the last change, restarting on each', async () => {
    await renderLibrary(tracks);
    fireEvent.change(searchBox(), { target: { value: 'lo' } });
    await advance(100);
    fireEvent.change(searchBox(), { target: { value: ' love ' } });
    await advance(149);
    expect(rowIds()).toEqual(['t2', 't1', 't3']);
    await advance(1);
    expect(rowIds()).toEqual(['t2', 't1']);
    // Only the matched letters are marked.
    expect([...row('t1').querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['Love']);
  });

  it('applies only at the end of an input-method composition, reading the box', async () => {
    await renderLibrary(tracks);
    const box = searchBox();
    fireEvent.compositionStart(box);
    fireEvent.change(box, { target: { value: 'ra' } });
    await advance(500);
    expect(rowIds()).toHaveLength(3);
    box.value = 'rain';
    fireEvent.compositionEnd(box);
    await advance(150);
    expect(rowIds()).toEqual(['t3']);
    expect(box.value).toBe('rain');
  });

  it('applies on Enter and clears with the clear button; a new keyword returns to page 1', async () => {
    const many = Array.from({ length: 60 }, (_, i) => track(i, { title: i === 59 ? 'Zed' : `Song ${i}` }));
    await renderLibrary(many);
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    expect(rangeText()).toBe('共 60 条，第 51-60 条');
    fireEvent.change(searchBox(), { target: { value: 'zed' } });
    fireEvent.keyDown(searchBox(), { key: 'Enter' });
    await advance(150);
    expect(rangeText()).toBe('共 1 条，第 1-1 条');
    fireEvent.click(screen.getByRole('button', { name: '清空' }));
    expect(searchBox().value).toBe('');
    await advance(150);
    expect(rangeText()).toBe('共 60 条，第 1-50 条');
  });
});

describe('order changes', () => {
  const many = Array.from({ length: 120 }, (_, i) => track(i, { title: `Song ${i}`, artist: `A${i % 7}` }));
  // Every other track carries one tag: either tag filter keeps 60.
  const tags = { ...default_tag_state(), assignments: Object.fromEntries(many.filter((_, i) => i % 2 === 0).map((t) => [t.id, ['genre:pop']])) };
  const sortBy = (key) => fireEvent.change(screen.getByLabelText('排序方式'), { target: { value: key } });
  const flip = () => fireEvent.click(screen.getByRole('button', { name: /^(升序|降序)$/ }));
  const chip = (name) => () => fireEvent.click(within(filterPanel()).getByRole('button', { name }));

  it.each([
    ['a sort key', () => sortBy('artist')],
    ['a direction flip', flip],
    // Back to the inputs the page was chosen under: still a change, so still page 1.
    ['a flip and a flip back', () => (flip(), flip())],
    ['a page size', () => fireEvent.change(screen.getByLabelText('每页条数'), { target: { value: '20' } })],
    ['a search mode', () => fireEvent.change(screen.getByLabelText('选择搜索类型'), { target: { value: 'artist' } })],
    ['a tag', chip('流行(60)')],
    ['the untagged switch', chip('无标签(60)')],
    ['a folder', () => fireEvent.click(screen.getByTestId('dir-a'))],
  ])('returns to page 1 after %s', async (_, change) => {
    await renderLibrary(many, { tags });
    fireEvent.click(screen.getByRole('button', { name: '3' }));
    expect(rangeText()).toBe('共 120 条，第 101-120 条');
    change();
    await flush();
    expect(rangeText()).toMatch(/第 1-(20|50) 条$/);
    // The page chosen next holds.
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    await advance(100);
    expect(rangeText()).toMatch(/第 (21-40|51-60|51-100) 条$/);
  });
});

describe('rows in sight first', () => {
  const many = Array.from({ length: 120 }, (_, i) => track(i, { title: `Song ${String(i).padStart(3, '0')}` }));
  const flip = () => fireEvent.click(screen.getByRole('button', { name: /^(升序|降序)$/ }));
  const list = () => screen.getByTestId('track-list');
  // Twelve rows fill the list at most.
  use_laid_out_list();
  const ids = (from, to) => Array.from({ length: to - from }, (_, k) => `t${from + k}`);

  it('draws the rows in sight of a list at its top first, the rest once that frame is painted', async () => {
    await renderLibrary(many);
    expect(rowIds()).toEqual(ids(0, 50));
    // The next page: its first twelve rows, then the rest.
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    expect(rowIds()).toEqual(ids(50, 62));
    await advance(100);
    expect(rowIds()).toEqual(ids(50, 100));
    fireEvent.click(screen.getByRole('button', { name: '3' }));
    expect(rowIds()).toEqual(ids(100, 112));
    await advance(100);
    expect(rowIds()).toEqual(ids(100, 120));
    // A new order puts the list back at its top, so it too starts with the rows in sight.
    flip();
    expect(rowIds()).toEqual(ids(108, 120).reverse());
    await advance(100);
    expect(rowIds()).toEqual(ids(70, 120).reverse());
  });

  const scrollDown = () => {
    Object.defineProperty(list(), 'scrollTop', { value: 400, writable: true, configurable: true });
    fireEvent.scroll(list());
  };
  it.each([
    ['a page button', () => fireEvent.click(screen.getByRole('button', { name: '2' })), ids(50, 62)],
    ['the next page', () => fireEvent.click(screen.getByRole('button', { name: '下一页' })), ids(50, 62)],
    ['a page size', () => fireEvent.change(screen.getByLabelText('每页条数'), { target: { value: '20' } }), ids(0, 12)],
    ['a new order', flip, ids(108, 120).reverse()],
  ])('starts a new page at its first row after %s in a list scrolled down', async (_, change, first) => {
    await renderLibrary(many);
    scrollDown();
    change();
    expect(list().scrollTop).toBe(0);
    expect(rowIds()).toEqual(first);
  });

  it('draws every row at once in a list scrolled down before the rest of its page came', async () => {
    await renderLibrary(many);
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    expect(rowIds()).toEqual(ids(50, 62));
    scrollDown();
    // Any new render of the same page, here a selection.
    fireEvent.click(within(document.querySelector('[data-track-id="t50"]')).getByRole('checkbox'));
    expect(rowIds()).toEqual(ids(50, 100));
    expect(list().scrollTop).toBe(400);
  });
});

describe('row tags', () => {
  const tracks = [track(1), track(2)];
  const open = (id) => fireEvent.click(within(row(id)).getByRole('button', { name: '添加或编辑标签' }));
  const picker = () => screen.queryByTestId('row-tag-picker');
  const chip = (name) => within(picker()).getByRole('button', { name });
  const rowChips = (id) => [...row(id).querySelectorAll('button')].map((b) => b.textContent).filter((t) => t);

  it('toggles in a working set and commits it on a press outside, in the order chosen', async () => {
    const host = await renderLibrary(tracks);
    open('t1');
    fireEvent.click(chip('流行'));
    fireEvent.click(chip('开心'));
    fireEvent.click(chip('摇滚'));
    fireEvent.click(chip('流行'));
    expect(rowChips('t1')).toEqual([]);
    fireEvent.mouseDown(screen.getByText('音乐列表'));
    expect(picker()).toBeNull();
    expect(rowChips('t1')).toEqual(['开心', '摇滚']);
    const before = writes(host).length;
    await advance(349);
    expect(writes(host)).toHaveLength(before);
    await advance(1);
    expect(writes(host).slice(before)).toHaveLength(1);
    expect(writes(host).at(-1).assignments).toEqual({ t1: ['mood:happy', 'genre:rock'] });
  });

  it('commits nothing when the members are the same, and "+" while open starts over', async () => {
    const tags = { ...default_tag_state(), assignments: { t1: ['mood:sad', 'genre:pop'] } };
    const host = await renderLibrary(tracks, { tags });
    const before = writes(host).length;
    open('t1');
    fireEvent.click(chip('流行'));
    fireEvent.click(chip('流行'));
    fireEvent.mouseDown(document.body);
    await advance(1000);
    expect(writes(host)).toHaveLength(before);

    open('t1');
    fireEvent.click(chip('悲伤'));
    open('t1');
    expect(picker()).not.toBeNull();
    expect(chip('悲伤').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(chip('热血'));
    fireEvent.mouseDown(document.body);
    expect(rowChips('t1')).toEqual(['悲伤', '流行', '热血']);
  });

  it('works by keyboard: focus in its search field, Tab kept inside, Escape commits and gives focus back to "+"', async () => {
    await renderLibrary(tracks);
    const user = keyboard_user();
    const plus = within(row('t1')).getByRole('button', { name: '添加或编辑标签' });
    await user.click(plus);
    const search = within(picker()).getByPlaceholderText('搜索标签...');
    expect(document.activeElement).toBe(search);
    // The search field and the 13 default tags, round and round.
    const reached = new Set();
    for (let i = 0; i < 15; i += 1) {
      await user.tab();
      expect(picker().contains(document.activeElement)).toBe(true);
      reached.add(document.activeElement);
    }
    expect(reached.size).toBe(14);
    await user.tab({ shift: true });
    expect(picker().contains(document.activeElement)).toBe(true);
    search.focus();
    await user.keyboard('流');
    await user.tab();
    expect(document.activeElement.textContent).toBe('流行');
    await user.keyboard('{Enter}');
    await user.keyboard('{Escape}');
    expect(picker()).toBeNull();
    expect(rowChips('t1')).toEqual(['流行']);
    expect(document.activeElement).toBe(plus);
  });

  it('filters the groups by the search text', async () => {
    await renderLibrary(tracks);
    open('t1');
    fireEvent.change(within(picker()).getByPlaceholderText('搜索标签...'), { target: { value: ' 运 ' } });
    expect(within(picker()).getAllByRole('button').map((b) => b.textContent)).toEqual(['运动']);
    fireEvent.change(within(picker()).getByPlaceholderText('搜索标签...'), { target: { value: 'zz' } });
    expect(within(picker()).getByText('没有匹配的标签')).toBeTruthy();
  });
});

describe('selection and batch tagging', () => {
  const tracks = Array.from({ length: 30 }, (_, i) => track(i, { title: `T${String(i).padStart(2, '0')}`, artist: i < 3 ? 'keep' : 'other' }));
  const pageBox = () => screen.getByLabelText('Select all');
  const check = (id) => fireEvent.click(within(row(id)).getByRole('checkbox'));

  it('draws the page box in three states and counts only the selected tracks in view', async () => {
    await renderLibrary(tracks);
    fireEvent.change(screen.getByLabelText('每页条数'), { target: { value: '20' } });
    expect(pageBox().checked).toBe(false);
    check('t0');
    expect(pageBox().indeterminate).toBe(true);
    fireEvent.click(pageBox());
    expect(pageBox().checked).toBe(true);
    expect(pageBox().indeterminate).toBe(false);
    expect(screen.getByTestId('selected-count').textContent).toBe('已选：20');
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    check('t25');
    expect(screen.getByTestId('selected-count').textContent).toBe('已选：21');
    // A search that hides most of them: the count and the batch act on those in view.
    fireEvent.change(searchBox(), { target: { value: 'keep' } });
    await advance(150);
    expect(rowIds()).toEqual(['t0', 't1', 't2']);
    expect(screen.getByTestId('selected-count').textContent).toBe('已选：3');
    fireEvent.click(screen.getByRole('button', { name: '打标签' }));
    expect(screen.getByRole('dialog', { name: '批量打标签（3 首）' })).toBeTruthy();
  });

  it('gives focus to the page box when it closes: the button that opened it has gone with the selection', async () => {
    await renderLibrary(tracks);
    const user = keyboard_user();
    check('t0');
    await user.click(screen.getByRole('button', { name: '打标签' }));
    expect(dialog().contains(document.activeElement)).toBe(true);
    await user.keyboard('{Escape}');
    expect(dialog()).toBeNull();
    expect(screen.queryByRole('button', { name: '打标签' })).toBeNull();
    expect(document.activeElement).toBe(pageBox());
  });

  it('keeps the batch buttons while a selected track is in view on another page, without the count', async () => {
    await renderLibrary(tracks);
    fireEvent.change(screen.getByLabelText('每页条数'), { target: { value: '20' } });
    check('t0');
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    expect(screen.queryByTestId('selected-count')).toBeNull();
    expect(screen.getByRole('button', { name: '打标签' })).toBeTruthy();
    fireEvent.click(pageBox());
    fireEvent.click(pageBox());
    expect(screen.queryByTestId('selected-count')).toBeNull();
  });

  const dialog = () => screen.queryByRole('dialog', { name: /^批量打标签/ });
  const dialogChip = (name) => within(dialog()).getByRole('button', { name });

  it('adds a tag some carry to all, removes it on a second click, and clears all', async () => {
    const tags = { ...default_tag_state(), assignments: { t0: ['genre:jazz'], t1: ['genre:jazz', 'mood:sad'] } };
    const host = await renderLibrary(tracks, { tags });
    ['t0', 't1', 't2'].forEach(check);
    fireEvent.click(screen.getByRole('button', { name: '打标签' }));
    expect(dialogChip('爵士').getAttribute('aria-pressed')).toBe('mixed');
    expect(dialogChip('爵士').title).toBe('部分歌曲已有该标签');
    expect(within(dialog()).getByTestId('batch-summary').textContent).toBe('公共标签：无 · 已出现标签（并集）：2 个');
    fireEvent.click(dialogChip('爵士'));
    expect(dialogChip('爵士').getAttribute('aria-pressed')).toBe('true');
    expect(within(dialog()).getByTestId('batch-summary').textContent).toBe('公共标签：1 个 · 已出现标签（并集）：2 个');
    fireEvent.click(dialogChip('爵士'));
    expect(dialogChip('爵士').getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(within(dialog()).getByRole('button', { name: '清空所选歌曲全部标签' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Close' }));
    expect(dialog()).toBeNull();
    expect(screen.queryByTestId('selected-count')).toBeNull();
    await advance(350);
    expect(writes(host).at(-1).assignments).toEqual({ t0: [], t1: [], t2: [] });
    expect(within(filterPanel()).getByRole('button', { name: '无标签(30)' })).toBeTruthy();
  });

  it('keeps the tracks it opened with when a tag filter would drop them', async () => {
    const tags = { ...default_tag_state(), assignments: Object.fromEntries(tracks.slice(0, 10).map((t) => [t.id, ['genre:jazz']])) };
    await renderLibrary(tracks, { tags });
    fireEvent.click(within(filterPanel()).getByRole('button', { name: '爵士(10)' }));
    expect(rowIds()).toHaveLength(10);
    fireEvent.click(pageBox());
    fireEvent.click(screen.getByRole('button', { name: '打标签' }));
    fireEvent.click(dialogChip('爵士'));
    // The list under the dialog is empty now, the dialog still holds its ten tracks.
    expect(rowIds()).toEqual([]);
    expect(within(dialog()).queryByText('尚未选择歌曲。请先在列表中勾选。')).toBeNull();
    fireEvent.click(dialogChip('爵士'));
    expect(dialogChip('爵士').getAttribute('aria-pressed')).toBe('true');
    expect(rowIds()).toHaveLength(10);
  });

  it('lists at most 30 names, and the search empties when it opens again', async () => {
    const many = Array.from({ length: 35 }, (_, i) => track(i));
    await renderLibrary(many);
    fireEvent.click(pageBox());
    fireEvent.click(screen.getByRole('button', { name: '打标签' }));
    expect(within(dialog()).getByText('... 还有 5 首')).toBeTruthy();
    fireEvent.change(within(dialog()).getByPlaceholderText('在标签中搜索...'), { target: { value: '爵' } });
    expect(within(dialog()).getAllByRole('button', { pressed: false }).map((b) => b.textContent)).toEqual(['爵士']);
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(pageBox());
    fireEvent.click(screen.getByRole('button', { name: '打标签' }));
    expect(within(dialog()).getByPlaceholderText('在标签中搜索...').value).toBe('');
  });
});

describe('page clamp', () => {
  it('stays on the last page when a tag edit under a tag filter shrinks the list', async () => {
    const tracks = Array.from({ length: 25 }, (_, i) => track(i, { title: `T${String(i).padStart(2, '0')}` }));
    const tags = { ...default_tag_state(), assignments: Object.fromEntries(tracks.map((t) => [t.id, ['genre:pop']])) };
    await renderLibrary(tracks, { tags });
    fireEvent.click(within(filterPanel()).getByRole('button', { name: '流行(25)' }));
    fireEvent.change(screen.getByLabelText('每页条数'), { target: { value: '20' } });
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    expect(rowIds()).toHaveLength(5);
    // Untag every track of page 2 through the batch dialog.
    fireEvent.click(screen.getByLabelText('Select all'));
    fireEvent.click(screen.getByRole('button', { name: '打标签' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: '流行' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(rangeText()).toBe('共 20 条，第 1-20 条');
    expect(rowIds()).toHaveLength(20);
  });
});

describe('tag filter panel', () => {
  const tracks = [track(1), track(2), track(3), track(4, { source: 'other' })];
  const tags = { ...default_tag_state(), assignments: { t1: ['mood:sad', 'genre:pop'], t2: ['genre:pop'], t3: [] } };
  const chips = () => within(filterPanel()).getAllByRole('button');
  const names = () => chips().map((b) => b.textContent);

  it('counts over the whole library, combines selected tags and switches to untagged', async () => {
    await renderLibrary(tracks, { tags });
    expect(names().slice(0, 3)).toEqual(['无标签(2)', '开心(0)', '悲伤(1)']);
    expect(names()).toContain('流行(2)');
    fireEvent.click(within(filterPanel()).getByRole('button', { name: '流行(2)' }));
    expect(rowIds()).toEqual(['t1', 't2']);
    fireEvent.click(within(filterPanel()).getByRole('button', { name: '悲伤(1)' }));
    expect(rowIds()).toEqual(['t1']);
    fireEvent.click(within(filterPanel()).getByRole('button', { name: '无标签(2)' }));
    expect(rowIds()).toEqual(['t3', 't4']);
    expect(within(filterPanel()).getByRole('button', { name: '流行(2)' }).getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(within(filterPanel()).getByRole('button', { name: '流行(2)' }));
    expect(within(filterPanel()).getByRole('button', { name: '无标签(2)' }).getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(screen.getByRole('button', { name: '清空筛选' }));
    expect(rowIds()).toHaveLength(4);
    expect(screen.queryByRole('button', { name: '清空筛选' })).toBeNull();
  });

  it('says when there are no groups', async () => {
    await renderLibrary(tracks, { tags: { version: 1, tagGroups: [], assignments: {} } });
    expect(within(filterPanel()).getByText('暂无标签组')).toBeTruthy();
  });
});

describe('directory tree', () => {
  const tracks = [track(1, { folder: 'a/b' }), track(2, { folder: 'a/b' }), track(3, { folder: 'a' }), track(4, { folder: 'c', title: 'hidden' }), track(5, { folder: 'ab' })];
  const treeRow = (path) => screen.getByTestId(path === null ? 'dir-root' : `dir-${path}`);
  const count = (path) => treeRow(path).lastChild.textContent;

  it('selects a folder with all below it, reselecting returns to the root, keys work too', async () => {
    await renderLibrary(tracks);
    expect(count(null)).toBe('5');
    expect(count('a')).toBe('3');
    fireEvent.click(treeRow('a'));
    expect(rowIds()).toEqual(['t1', 't2', 't3']);
    expect(treeRow('a').getAttribute('aria-selected')).toBe('true');
    fireEvent.click(treeRow('a'));
    expect(rowIds()).toHaveLength(5);
    fireEvent.keyDown(treeRow('ab'), { key: 'Enter' });
    expect(rowIds()).toEqual(['t5']);
    fireEvent.keyDown(treeRow('ab'), { key: ' ' });
    expect(rowIds()).toHaveLength(5);
    // Right opens a folder with children, left closes it; neither selects.
    fireEvent.keyDown(treeRow('a'), { key: 'ArrowRight' });
    expect(count('a/b')).toBe('2');
    fireEvent.keyDown(treeRow('a'), { key: 'ArrowRight' });
    expect(count('a/b')).toBe('2');
    fireEvent.keyDown(treeRow('a'), { key: 'ArrowLeft' });
    expect(screen.queryByTestId('dir-a/b')).toBeNull();
    expect(rowIds()).toHaveLength(5);
  });

  it('keeps expansion across a search that hides a folder', async () => {
    await renderLibrary(tracks);
    fireEvent.click(within(treeRow('a')).getByRole('button', { name: '展开' }));
    expect(count('a/b')).toBe('2');
    fireEvent.change(searchBox(), { target: { value: 'hidden' } });
    // The search's delay, then the tree a frame after the rows.
    await advance(150);
    await advance(50);
    expect(screen.queryByTestId('dir-a')).toBeNull();
    expect(count(null)).toBe('1');
    fireEvent.change(searchBox(), { target: { value: '' } });
    await advance(150);
    await advance(50);
    expect(count('a/b')).toBe('2');
    // The root row toggles its own expansion and selects the root.
    fireEvent.click(treeRow(null));
    expect(screen.queryByTestId('dir-a')).toBeNull();
  });
});

describe('sidebar', () => {
  it('clamps the resized width to 180 and 400', async () => {
    await renderLibrary([track(1)]);
    const sidebar = screen.getByTestId('sidebar');
    fireEvent.mouseDown(screen.getByTestId('sidebar-resize'));
    expect(document.body.style.cursor).toBe('col-resize');
    fireEvent.mouseMove(document, { clientX: -50 });
    expect(sidebar.style.width).toBe('180px');
    fireEvent.mouseMove(document, { clientX: 333 });
    expect(sidebar.style.width).toBe('333px');
    fireEvent.mouseMove(document, { clientX: 900 });
    expect(sidebar.style.width).toBe('400px');
    fireEvent.mouseUp(document);
    fireEvent.mouseMove(document, { clientX: 250 });
    expect(sidebar.style.width).toBe('400px');
    expect(document.body.style.cursor).toBe('');
  });

  it('scans through the scan workflow and opens the library folder, whose failure is not shown', async () => {
    const host = await renderLibrary([track(1)], {
      extra: { scan_library_v2_command: () => new Promise(() => {}), open_folder: () => Promise.reject('open folder failed: x') },
    });
    fireEvent.click(screen.getByRole('button', { name: '扫描文件夹' }));
    await flush();
    expect(host.commands('scan_library_v2_command')[0].args).toEqual({ libraryRoot: '/lib' });
    fireEvent.click(screen.getByRole('button', { name: '打开曲库目录' }));
    await flush();
    expect(host.commands('open_folder').map((c) => c.args)).toEqual([{ absPath: '/lib' }]);
    expect(screen.queryByRole('status')?.textContent ?? '').toBe('');
    expect(screen.getByRole('button', { name: '定位当前播放的歌曲' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '设置曲库' }));
    expect(screen.getByRole('dialog', { name: '设置曲库目录' })).toBeTruthy();
  });
});

// The view alone, with stub operations for the hooks that later parts wire.
// The library view alone, every operation a mock.
function renderView(props) {
  const tracks = [track(1)];
  const toast = vi.fn();
  const ops = {
    open_metadata_editor: vi.fn(),
    open_delete_dialog: vi.fn(),
    replace_moved_track: vi.fn(),
    add_track_to_queue: vi.fn(),
    add_tracks_to_queue: vi.fn(),
    play_track: vi.fn(),
  };
  const noop = () => {};
  render(
    <ThemeProvider>
      <LibraryView
        paginatedTracks={tracks}
        filteredTracks={tracks}
        selectedIds={new Set(['t1'])}
        tagState={default_tag_state()}
        tagMap={build_tag_map(default_tag_state())}
        searchValue=""
        searchType="all"
        currentPage={1}
        totalPages={1}
        pageSize={50}
        sortBy="name"
        sortOrder="asc"
        show_toast={toast}
        toggle_selected={noop}
        clear_selection={noop}
        select_page={noop}
        set_track_tags={noop}
        open_batch_tag={noop}
        set_sort_by={noop}
        toggle_sort_order={noop}
        set_page={noop}
        set_page_size={noop}
        request_search={noop}
        set_search_type={noop}
        {...ops}
        {...props}
      />
    </ThemeProvider>,
  );
  return { toast, ops };
}
describe('context menu', () => {
  // The keyboard's entry (then the pointer's) is the one entry drawn in a fill of its own, one that
  // stands out from the menu's at least 3 : 1.
  it.each(THEME_KEYS)('highlights the active entry, and only that one, in the %s theme', async (theme) => {
    localStorage.setItem('zqv.theme', theme);
    const user = keyboard_user();
    renderView();
    fireEvent.contextMenu(row('t1'), { clientX: 10, clientY: 10 });
    const menu = screen.getByRole('menu');
    const seen = [];
    const note = (how) => seen.push([how, highlighted_entries(menu).map(({ text, focused, ratio }) => [text, focused, ratio >= MIN_HIGHLIGHT_CONTRAST || ratio])]);
    note('opened');
    for (const key of ['{ArrowDown}', '{End}', '{Home}']) {
      await user.keyboard(key);
      note(key);
    }
    fireEvent.mouseEnter(within(menu).getByRole('menuitem', { name: '移动到目录' }));
    note('pointer');
    expect(seen).toEqual([
      ['opened', [['查看信息', true, true]]],
      ['{ArrowDown}', [['添加到播放列表', true, true]]],
      ['{End}', [['删除文件', true, true]]],
      ['{Home}', [['查看信息', true, true]]],
      ['pointer', [['移动到目录', true, true]]],
    ]);
  });

  it('works as a menu: arrow keys, Home and End move, Enter runs, Escape and Tab close it, focus back to the row', async () => {
    const user = keyboard_user();
    const { ops } = renderView();
    const rowBox = within(row('t1')).getAllByRole('checkbox')[0];
    const open = () => fireEvent.contextMenu(row('t1'), { clientX: 10, clientY: 10 });
    const focused = () => document.activeElement.textContent;
    open();
    expect(focused()).toBe('查看信息');
    const moves = [
      ['{ArrowDown}', '添加到播放列表'],
      ['{ArrowDown}', '移动到目录'],
      ['{ArrowUp}', '添加到播放列表'],
      ['{End}', '删除文件'],
      ['{ArrowDown}', '查看信息'],
      ['{ArrowUp}', '删除文件'],
      ['{Home}', '查看信息'],
    ];
    for (const [key, entry] of moves) {
      await user.keyboard(key);
      expect([key, focused()]).toEqual([key, entry]);
    }
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(rowBox);

    open();
    await user.keyboard('{ArrowDown}{Enter}');
    expect(ops.add_track_to_queue).toHaveBeenCalledWith('t1');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(rowBox);

    open();
    await user.tab();
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('while a scan runs', () => {
  const menuEntry = (label) => {
    fireEvent.contextMenu(row('t1'), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByRole('menuitem', { name: label }));
  };

  // Whether an entry did its work: called its operation, or opened the view's own move dialog.
  const called = (op) => (ops) => ops[op].mock.calls.length > 0;
  const moveOpened = () => screen.queryByRole('dialog', { name: '移动到目录' }) != null;
  it.each([
    ['查看信息', called('open_metadata_editor'), '扫描期间无法编辑歌曲信息'],
    ['删除文件', called('open_delete_dialog'), '扫描期间无法删除文件'],
    ['移动到目录', moveOpened, '扫描期间无法移动文件'],
    ['添加到播放列表', called('add_track_to_queue'), '扫描期间无法添加到播放列表'],
  ])('"%s" is refused with a toast', (label, ran, text) => {
    const { toast, ops } = renderView({ scanProgressDetail: { phase: 'fingerprint' } });
    menuEntry(label);
    expect(toast).toHaveBeenCalledWith(text, 2000);
    expect(ran(ops)).toBe(false);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('refuses the info button, keeps playing and queueing from the toolbar, and runs all once it ended', () => {
    const { toast, ops } = renderView({ scanProgressDetail: { phase: 'acoustid' } });
    fireEvent.click(screen.getByRole('button', { name: '查看与编辑元数据' }));
    expect(toast).toHaveBeenCalledWith('扫描期间无法编辑歌曲信息', 2000);
    fireEvent.doubleClick(row('t1'));
    expect(ops.play_track).toHaveBeenCalledWith('t1');
    fireEvent.click(screen.getByRole('button', { name: /添加到列表/ }));
    expect(ops.add_tracks_to_queue).toHaveBeenCalledWith(['t1']);
    cleanup();
    const done = renderView({ scanProgressDetail: { phase: 'complete' } });
    menuEntry('删除文件');
    expect(done.ops.open_delete_dialog).toHaveBeenCalledWith('t1');
    menuEntry('移动到目录');
    expect(moveOpened()).toBe(true);
    expect(done.toast).not.toHaveBeenCalled();
  });

  it('opens no menu without any of its operations', () => {
    renderView({ open_metadata_editor: undefined, open_delete_dialog: undefined, replace_moved_track: undefined, add_track_to_queue: undefined });
    fireEvent.contextMenu(row('t1'));
    expect(screen.queryByRole('menu')).toBeNull();
  });
});
