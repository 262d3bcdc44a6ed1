import { useEffect, useRef, useState } from 'react';
import { GripVertical, Trash2 } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, ColorPicker, ModalDialog, TagChip, TextField } from '../ui/index.js';
import {
  add_group,
  add_tag,
  delete_group,
  delete_tag,
  groups_in_order,
  move_group,
  move_tag,
  rename_group,
  rename_tag,
  resolve_tag_color,
  set_group_color,
  set_tag_color,
} from '../../tags/tag_state.js';
import { cn } from '../../lib/cn.js';

// An input in place of a name. Enter or leaving it commits; Escape ends it without change. The edit
// ends before the input goes, so a blur fired by its removal (Chromium does, WebKitGTK does not)
// finds nothing left to commit.
function RenameInput({ initial, label, onCommit, onEnd }) {
  const { config } = useTheme();
  const [text, setText] = useState(initial);
  const live = useRef(true);
  const finish = (commit) => {
    if (!live.current) return;
    live.current = false;
    if (commit) onCommit(text);
    onEnd();
  };
  return (
    <input
      autoFocus
      aria-label={label}
      className={cn('h-7 min-w-0 rounded border px-2 text-sm outline-none', config.inputBg, config.inputBorder, config.text)}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onMouseDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === 'Enter') finish(true);
        if (e.key === 'Escape') {
          // The dialog around it stays open.
          e.stopPropagation();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
    />
  );
}

function Card({ title, children, className }) {
  const { config } = useTheme();
  return (
    <section className={cn('rounded-xl border p-4', config.border, className)}>
      <h3 className="mb-3 text-sm font-semibold">{title}</h3>
      {children}
    </section>
  );
}

// Highlight of the item a drag is over: a ring in the accent colour on the active-row background.
function dropStyle(config, over) {
  return over ? { boxShadow: `0 0 0 2px ${config.accent}` } : undefined;
}

// While `loading` (the library's tag file not read yet) there is nothing to manage: what the page
// holds then is not the library's, and an edit of it would be lost when the file comes.
export function TagManagerDialog({ open, onClose, state, setState, loading = false }) {
  const { config } = useTheme();
  const [groupName, setGroupName] = useState('');
  const [tagName, setTagName] = useState('');
  const [targetGroupId, setTargetGroupId] = useState(null);
  const [renaming, setRenaming] = useState(null); // {kind: 'group' | 'tag', id}
  const [drag, setDrag] = useState(null); // {kind, id}
  const [over, setOver] = useState(null); // {kind, id}
  const groups = groups_in_order(state);

  useEffect(() => {
    if (!open || loading) return;
    setRenaming(null);
    setTargetGroupId((current) => current ?? groups[0]?.id ?? null);
    // Only on opening, or once the library's tags have come.
  }, [open, loading]);

  // The drag ends wherever the button is released; only a release over a fitting item moves.
  const latest = useRef({});
  latest.current = { drag, over, state, setState };
  useEffect(() => {
    if (!drag) return undefined;
    const onUp = () => {
      const { drag: d, over: o, state: s, setState: set } = latest.current;
      if (d && o && o.kind === d.kind && o.id !== d.id) {
        set(d.kind === 'group' ? move_group(s, d.id, o.id) : move_tag(s, d.id, o.id));
      }
      setDrag(null);
      setOver(null);
    };
    document.addEventListener('mouseup', onUp);
    return () => document.removeEventListener('mouseup', onUp);
  }, [drag]);

  const startDrag = (kind, id) => (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    setDrag({ kind, id });
  };
  const enter = (kind, id) => () => {
    if (drag?.kind === kind) setOver({ kind, id });
  };
  const leave = (kind, id) => () => {
    setOver((o) => (o && o.kind === kind && o.id === id ? null : o));
  };

  const addGroup = () => {
    const { state: next, groupId } = add_group(state, groupName);
    if (!groupId) return;
    setState(next);
    setGroupName('');
    setTargetGroupId(groupId);
  };
  const addTag = () => {
    if (!targetGroupId || !tagName.trim()) return;
    setState(add_tag(state, targetGroupId, tagName));
    setTagName('');
  };
  const removeGroup = (id) => {
    const next = delete_group(state, id);
    setState(next);
    if (id === targetGroupId) setTargetGroupId(groups_in_order(next)[0]?.id ?? null);
  };
  const targetExists = groups.some((g) => g.id === targetGroupId);

  const highlighted = (kind, id, sameGroupOf) => {
    if (!drag || drag.kind !== kind || !over || over.id !== id || over.id === drag.id) return false;
    return sameGroupOf ? sameGroupOf(drag.id) : true;
  };
  const groupOfTag = (tagId) => groups.find((g) => (g.tags ?? []).some((t) => t.id === tagId))?.id;

  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title="标签管理（可自定义标签组与标签）"
      // Adding a group or tag grows it: the fields stay under the pointer.
      keepPlace
      footer={
        <ActionButton size="sm" onClick={onClose}>
          关闭
        </ActionButton>
      }
    >
      {loading ? (
        <div className={cn('py-8 text-center text-sm', config.textMuted)} data-testid="tag-manager-loading">
          正在读取标签…
        </div>
      ) : (
        <div className="grid gap-4 md:grid-cols-2">
          <div className="space-y-4">
            <Card title="新增标签组">
              <div className="flex gap-2">
                <TextField
                  className="min-w-0 flex-1"
                  aria-label="新增标签组"
                  placeholder="例如：年代 / 乐器 / 语言..."
                  value={groupName}
                  onChange={(e) => setGroupName(e.target.value)}
                  onKeyDown={(e) => e.key === 'Enter' && addGroup()}
                />
                <ActionButton variant="primary" onClick={addGroup}>
                  添加
                </ActionButton>
              </div>
              <p className={cn('mt-2 text-xs', config.textMuted)}>提示：标签数据保存在曲库根目录的 JSON 文件中。</p>
            </Card>
            <Card title="新增标签">
              <label className={cn('mb-1 block text-xs', config.textSecondary)} htmlFor="tag-manager-target">
                加入到标签组
              </label>
              <select
                id="tag-manager-target"
                className={cn('mb-2 h-10 w-full rounded-lg border px-2 text-sm', config.inputBg, config.inputBorder, config.text)}
                value={targetExists ? targetGroupId : ''}
                onChange={(e) => setTargetGroupId(e.target.value || null)}
              >
                {targetExists ? null : <option value="">—</option>}
                {groups.map((g) => (
                  <option key={g.id} value={g.id}>
                    {g.name}
                  </option>
                ))}
              </select>
              <label className={cn('mb-1 block text-xs', config.textSecondary)} htmlFor="tag-manager-name">
                标签名
              </label>
              <div className="flex gap-2">
                <TextField
                  id="tag-manager-name"
                  className="min-w-0 flex-1"
                  placeholder="例如：中文 / 英文 / 90后..."
                  value={tagName}
                  onChange={(e) => setTagName(e.target.value)}
                  onKeyDown={(e) => e.key === 'Enter' && addTag()}
                />
                <ActionButton variant="primary" disabled={!targetExists} onClick={addTag}>
                  添加标签
                </ActionButton>
              </div>
            </Card>
          </div>
          <Card title="当前标签">
            {groups.length === 0 ? <div className={cn('text-sm', config.textMuted)}>暂无标签组</div> : null}
            <div className="space-y-3">
              {groups.map((g) => {
                const groupOver = highlighted('group', g.id);
                return (
                  <div
                    key={g.id}
                    data-testid={`group-${g.id}`}
                    className={cn('rounded-lg border p-3', config.border, drag?.id === g.id && 'opacity-50', groupOver && config.trackActiveBg)}
                    style={dropStyle(config, groupOver)}
                    onMouseEnter={enter('group', g.id)}
                    onMouseLeave={leave('group', g.id)}
                  >
                    <div className="mb-2 flex items-center gap-2">
                      <span
                        title="拖拽调整顺序"
                        data-testid={`group-handle-${g.id}`}
                        className={cn('cursor-grab', config.textMuted)}
                        onMouseDown={startDrag('group', g.id)}
                      >
                        <GripVertical size={14} />
                      </span>
                      {renaming?.kind === 'group' && renaming.id === g.id ? (
                        <RenameInput
                          initial={g.name}
                          label="修改标签组名"
                          onCommit={(text) => setState((s) => rename_group(s, g.id, text))}
                          onEnd={() => setRenaming(null)}
                        />
                      ) : (
                        <button
                          type="button"
                          title="点击修改标签组名"
                          className="min-w-0 truncate text-sm font-medium"
                          onClick={() => setRenaming({ kind: 'group', id: g.id })}
                        >
                          {g.name}
                        </button>
                      )}
                      <ColorPicker
                        value={resolve_tag_color(null, g.color)}
                        onChange={(c) => setState((s) => set_group_color(s, g.id, c))}
                      />
                      <button
                        type="button"
                        title="删除标签组"
                        aria-label="删除标签组"
                        className={cn('ml-auto rounded p-1 text-rose-500', config.hoverBg)}
                        onClick={() => removeGroup(g.id)}
                      >
                        <Trash2 size={14} />
                      </button>
                    </div>
                    {(g.tags ?? []).length === 0 ? <div className={cn('text-xs', config.textMuted)}>暂无标签</div> : null}
                    <div className="flex flex-wrap gap-2">
                      {(g.tags ?? []).map((t) => {
                        const tagOver = highlighted('tag', t.id, (dragged) => groupOfTag(dragged) === g.id);
                        return (
                          <span
                            key={t.id}
                            data-testid={`tag-${t.id}`}
                            className={cn('inline-flex items-center gap-1 rounded-full', drag?.id === t.id && 'opacity-50', tagOver && config.trackActiveBg)}
                            style={dropStyle(config, tagOver)}
                            onMouseEnter={enter('tag', t.id)}
                            onMouseLeave={leave('tag', t.id)}
                          >
                            <TagChip as="span" color={resolve_tag_color(t.color, g.color)} tabIndex={-1} className="gap-1 pl-1.5">
                              <span
                                title="拖拽调整顺序"
                                data-testid={`tag-handle-${t.id}`}
                                className="cursor-grab"
                                onMouseDown={startDrag('tag', t.id)}
                              >
                                <GripVertical size={12} />
                              </span>
                              {renaming?.kind === 'tag' && renaming.id === t.id ? (
                                <RenameInput
                                  initial={t.name}
                                  label="修改标签名"
                                  onCommit={(text) => setState((s) => rename_tag(s, t.id, text))}
                                  onEnd={() => setRenaming(null)}
                                />
                              ) : (
                                <span
                                  role="button"
                                  tabIndex={0}
                                  title="点击修改标签名"
                                  onClick={() => setRenaming({ kind: 'tag', id: t.id })}
                                  onKeyDown={(e) => {
                                    if (e.key === 'Enter' || e.key === ' ') {
                                      e.preventDefault();
                                      setRenaming({ kind: 'tag', id: t.id });
                                    }
                                  }}
                                >
                                  {t.name}
                                </span>
                              )}
                            </TagChip>
                            <ColorPicker
                              allowReset
                              value={t.color ? resolve_tag_color(t.color, g.color) : undefined}
                              onChange={(c) => setState((s) => set_tag_color(s, t.id, c))}
                            />
                            <button
                              type="button"
                              title="删除标签"
                              aria-label="删除标签"
                              className={cn('rounded p-0.5 text-rose-500', config.hoverBg)}
                              onClick={() => setState((s) => delete_tag(s, t.id))}
                            >
                              <Trash2 size={12} />
                            </button>
                          </span>
                        );
                      })}
                    </div>
                  </div>
                );
              })}
            </div>
          </Card>
        </div>
      )}
    </ModalDialog>
  );
}
