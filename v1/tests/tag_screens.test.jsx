// @vitest-environment jsdom
// The tag manager (adding, renaming, deleting, dragging) and the tag popover, on a real state holder.
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { ThemeProvider } from '../src/theme/ThemeProvider.jsx';
import { TagManagerDialog } from '../src/components/tags/TagManagerDialog.jsx';
import { TagPopover } from '../src/components/tags/TagPopover.jsx';
import { default_tag_state } from '../src/tags/tag_state.js';

afterEach(cleanup);

// Renders a screen over a state that the test can read back.
function withState(initial, screenOf) {
  const seen = { state: initial };
  function Holder() {
    const [state, setState] = useState(initial);
    seen.state = state;
    return screenOf(state, setState);
  }
  render(
    <ThemeProvider>
      <Holder />
    </ThemeProvider>,
  );
  return seen;
}

const manager = (initial = default_tag_state(), onClose = () => {}) =>
  withState(initial, (state, setState) => <TagManagerDialog open onClose={onClose} state={state} setState={setState} />);
const groupNames = (seen) => seen.state.tagGroups.map((g) => `${g.name}:${g.order}`);
const tagNames = (seen, gi) => seen.state.tagGroups[gi].tags.map((t) => t.name);

describe('tag manager', () => {
  it('adds a group that becomes the target for new tags, then a tag in its colour', () => {
    const seen = manager();
    fireEvent.change(screen.getByPlaceholderText('例如：年代 / 乐器 / 语言...'), { target: { value: '  年代 ' } });
    fireEvent.click(screen.getByRole('button', { name: '添加' }));
    expect(groupNames(seen)).toEqual(['情绪:1', '场景:2', '风格:3', '年代:4']);
    expect(screen.getByPlaceholderText('例如：年代 / 乐器 / 语言...').value).toBe('');
    expect(screen.getByLabelText('加入到标签组').value).toBe(seen.state.tagGroups[3].id);
    const name = screen.getByPlaceholderText('例如：中文 / 英文 / 90后...');
    fireEvent.change(name, { target: { value: '90后' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    expect(seen.state.tagGroups[3].tags).toEqual([
      { id: expect.stringMatching(/^group:[0-9a-f-]{36}:tag:[0-9a-f-]{36}$/), groupId: seen.state.tagGroups[3].id, name: '90后', color: 'slate' },
    ]);
    // Blank names add nothing.
    fireEvent.click(screen.getByRole('button', { name: '添加' }));
    fireEvent.click(screen.getByRole('button', { name: '添加标签' }));
    expect(seen.state.tagGroups).toHaveLength(4);
    expect(seen.state.tagGroups[3].tags).toHaveLength(1);
  });

  it('renames on Enter and on leaving, keeps the name for spaces and on Escape, and stays open', () => {
    let closed = 0;
    const seen = manager(default_tag_state(), () => (closed += 1));
    const edit = (title, name) => fireEvent.click(screen.getAllByTitle(title).find((e) => e.textContent === name));
    edit('点击修改标签组名', '情绪');
    fireEvent.change(screen.getByLabelText('修改标签组名'), { target: { value: ' 心情 ' } });
    fireEvent.keyDown(screen.getByLabelText('修改标签组名'), { key: 'Enter' });
    edit('点击修改标签名', '开心');
    fireEvent.change(screen.getByLabelText('修改标签名'), { target: { value: '快乐' } });
    fireEvent.blur(screen.getByLabelText('修改标签名'));
    edit('点击修改标签名', '悲伤');
    fireEvent.change(screen.getByLabelText('修改标签名'), { target: { value: '   ' } });
    fireEvent.keyDown(screen.getByLabelText('修改标签名'), { key: 'Enter' });
    edit('点击修改标签组名', '场景');
    const input = screen.getByLabelText('修改标签组名');
    fireEvent.change(input, { target: { value: '不要' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    // A blur that follows the removal (as Chromium sends it) commits nothing.
    fireEvent.blur(input);
    expect(groupNames(seen)).toEqual(['心情:1', '场景:2', '风格:3']);
    expect(tagNames(seen, 0)).toEqual(['快乐', '悲伤', '平静', '热血']);
    expect(screen.queryByLabelText('修改标签组名')).toBeNull();
    expect(closed).toBe(0);
  });

  it('deletes tags and groups at once, with their assignments, moving the target on', () => {
    const seen = manager({ ...default_tag_state(), assignments: { a: ['mood:sad'], b: ['mood:sad', 'genre:pop'] } });
    const group = (id) => screen.getByTestId(`group-${id}`);
    fireEvent.click(within(screen.getByTestId('tag-mood:sad')).getByRole('button', { name: '删除标签' }));
    expect(seen.state.assignments).toEqual({ b: ['genre:pop'] });
    expect(screen.getByLabelText('加入到标签组').value).toBe('group:mood');
    fireEvent.click(within(group('group:mood')).getAllByRole('button', { name: '删除标签组' })[0]);
    expect(screen.getByLabelText('加入到标签组').value).toBe('group:scene');
    fireEvent.click(within(group('group:scene')).getAllByRole('button', { name: '删除标签组' })[0]);
    fireEvent.click(within(group('group:genre')).getAllByRole('button', { name: '删除标签组' })[0]);
    expect(seen.state.tagGroups).toEqual([]);
    expect(seen.state.assignments).toEqual({});
    expect(screen.getByText('暂无标签组')).toBeTruthy();
    expect(screen.getByRole('button', { name: '添加标签' }).disabled).toBe(true);
  });

  it('drags groups and tags with the mouse: over, highlight, release', () => {
    const seen = manager({ ...default_tag_state(), assignments: { t: ['mood:happy'] } });
    const el = (id) => screen.getByTestId(id);
    fireEvent.mouseDown(el('group-handle-group:genre'), { button: 0 });
    expect(el('group-group:genre').className).toMatch(/opacity-50/);
    fireEvent.mouseEnter(el('group-group:mood'));
    expect(el('group-group:mood').style.boxShadow).not.toBe('');
    fireEvent.mouseUp(el('group-group:mood'));
    expect(groupNames(seen)).toEqual(['风格:1', '情绪:2', '场景:3']);
    expect(el('group-group:mood').style.boxShadow).toBe('');

    // A tag over a tag of its group reorders it; over another group's tag it moves there.
    fireEvent.mouseDown(el('tag-handle-mood:happy'), { button: 0 });
    fireEvent.mouseEnter(el('tag-mood:calm'));
    expect(el('tag-mood:calm').style.boxShadow).not.toBe('');
    fireEvent.mouseUp(el('tag-mood:calm'));
    expect(tagNames(seen, 1)).toEqual(['悲伤', '平静', '开心', '热血']);
    fireEvent.mouseDown(el('tag-handle-mood:happy'), { button: 0 });
    fireEvent.mouseEnter(el('tag-scene:work'));
    expect(el('tag-scene:work').style.boxShadow).toBe('');
    fireEvent.mouseUp(el('tag-scene:work'));
    expect(tagNames(seen, 2)).toEqual(['开心', '工作', '运动', '睡前', '通勤']);
    expect(seen.state.tagGroups[2].tags[0].groupId).toBe('group:scene');
    expect(seen.state.assignments).toEqual({ t: ['mood:happy'] });

    // Released over nothing, or over itself: no change.
    const before = seen.state;
    fireEvent.mouseDown(el('group-handle-group:scene'), { button: 0 });
    fireEvent.mouseEnter(el('group-group:scene'));
    fireEvent.mouseUp(document.body);
    fireEvent.mouseDown(el('tag-handle-scene:work'), { button: 0 });
    fireEvent.mouseEnter(el('tag-scene:work'));
    fireEvent.mouseLeave(el('tag-scene:work'));
    fireEvent.mouseUp(document.body);
    expect(seen.state).toBe(before);
  });

  it('recolours a group and a tag, and resets the tag to the group colour', () => {
    const seen = manager();
    const pickers = (id) => screen.getByTestId(id).querySelectorAll('input[type="color"]');
    fireEvent.change(pickers('group-group:mood')[0], { target: { value: '#FF0000' } });
    expect(seen.state.tagGroups[0].color).toBe('#ff0000');
    fireEvent.change(pickers('tag-mood:sad')[0], { target: { value: '#00ff00' } });
    expect(seen.state.tagGroups[0].tags[1].color).toBe('#00ff00');
    fireEvent.click(within(screen.getByTestId('tag-mood:sad')).getByTitle('恢复默认（使用标签组颜色）'));
    expect(seen.state.tagGroups[0].tags[1].color).toBeUndefined();
  });
});

describe('tag popover', () => {
  const popover = (initial, trackId = 't') =>
    withState(initial, (state, setState) => <TagPopover track={{ id: trackId }} tagState={state} setTagState={setState} />);

  it('shows the track\'s tags, toggles one at a time and closes on the layer', () => {
    const seen = popover({ ...default_tag_state(), assignments: { t: ['genre:pop', 'mood:sad'] } });
    expect(within(screen.getByTestId('tag-popover')).getAllByText(/./).map((e) => e.textContent).slice(0, 2)).toEqual(['悲伤', '流行']);
    fireEvent.click(screen.getByRole('button', { name: '添加标签' }));
    const dialog = screen.getByRole('dialog', { name: '设置标签' });
    expect(within(dialog).getByRole('button', { name: '✓ 流行' })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '✓ 流行' }));
    fireEvent.click(within(dialog).getByRole('button', { name: '✓ 悲伤' }));
    expect(seen.state.assignments.t).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: '热血' }));
    expect(seen.state.assignments.t).toEqual(['mood:energetic']);
    fireEvent.change(within(dialog).getByPlaceholderText('搜索标签...'), { target: { value: 'nothing' } });
    expect(within(dialog).getByText('没有匹配的标签')).toBeTruthy();
    fireEvent.click(screen.getByTestId('tag-popover-layer'));
    expect(screen.queryByRole('dialog', { name: '设置标签' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '添加标签' }));
    expect(screen.getByPlaceholderText('搜索标签...').value).toBe('');
  });

  it('says when the track has no tags, and opens the manager on the same state', () => {
    const seen = popover(default_tag_state());
    expect(screen.getByText('未添加标签')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '添加标签' }));
    fireEvent.click(screen.getByRole('button', { name: '配置标签' }));
    const manager = screen.getByRole('dialog', { name: '标签管理（可自定义标签组与标签）' });
    fireEvent.click(within(manager).getAllByRole('button', { name: '删除标签组' })[0]);
    expect(seen.state.tagGroups).toHaveLength(2);
  });

  it('has no "+" without a setter', () => {
    render(
      <ThemeProvider>
        <TagPopover track={{ id: 't' }} tagState={default_tag_state()} />
      </ThemeProvider>,
    );
    expect(screen.queryByRole('button', { name: '添加标签' })).toBeNull();
  });
});
