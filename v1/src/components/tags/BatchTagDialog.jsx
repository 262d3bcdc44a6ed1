import { useEffect, useMemo, useState } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, ModalDialog, TagChip, TextField } from '../ui/index.js';
import {
  build_tag_map,
  groups_matching,
  resolve_tag_color,
  set_tags_for_tracks,
  toggle_tag_for_tracks,
  track_tag_ids,
} from '../../tags/tag_state.js';
import { TagGroups } from './TagGroups.jsx';
import { cn } from '../../lib/cn.js';

const SHOWN_NAMES = 30;
// One empty list for a closed dialog: a fresh one per render would redo its lookups over the library.
const NO_IDS = Object.freeze([]);

// How many of the selected tracks carry each tag id.
function carriers(state, ids) {
  const counts = new Map();
  for (const id of ids) for (const tag of new Set(track_tag_ids(state, id))) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  return counts;
}

// `selectedTrackIds` is the set the dialog was opened with: it stays while tags change, also when a
// change takes tracks out of the library view's filter. Closing it clears the selection, and with it
// the button that opened it: focus then goes to `returnFocusTo`'s element.
export function BatchTagDialog({ open, onClose, state, setState, tracks, selectedTrackIds, returnFocusTo }) {
  const { config } = useTheme();
  const [search, setSearch] = useState('');
  useEffect(() => {
    if (open) setSearch('');
  }, [open]);

  const ids = selectedTrackIds ?? NO_IDS;
  // Closed, it has no ids: the library's tracks are not walked for nothing.
  const chosen = useMemo(() => {
    if (ids.length === 0) return NO_IDS;
    const set = new Set(ids);
    return (tracks ?? []).filter((t) => set.has(t.id));
  }, [tracks, ids]);
  const counts = useMemo(() => carriers(state, ids), [state, ids]);
  const known = useMemo(() => build_tag_map(state), [state]);
  const common = [...counts].filter(([tag, n]) => n === ids.length && known.has(tag)).length;
  const union = [...counts.keys()].filter((tag) => known.has(tag)).length;
  const groups = groups_matching(state, search);

  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      returnFocusTo={returnFocusTo}
      title={`批量打标签（${ids.length} 首）`}
      footer={<span className={cn('mr-auto text-xs', config.textMuted)}>点击标签：若所选歌曲都已有该标签 → 统一移除；否则 → 统一添加。</span>}
    >
      {ids.length === 0 ? (
        <div className={cn('text-sm', config.textSecondary)}>尚未选择歌曲。请先在列表中勾选。</div>
      ) : (
        <div className="space-y-4">
          <div>
            <div className="mb-1 text-sm font-medium">已选歌曲</div>
            <ul className={cn('max-h-32 overflow-y-auto rounded-lg border px-3 py-2 text-xs', config.border, config.textSecondary)}>
              {chosen.slice(0, SHOWN_NAMES).map((t) => (
                <li key={t.id} className="truncate">
                  {t.name}
                </li>
              ))}
              {chosen.length > SHOWN_NAMES ? <li>{`... 还有 ${chosen.length - SHOWN_NAMES} 首`}</li> : null}
            </ul>
          </div>
          <div>
            <TextField placeholder="在标签中搜索..." aria-label="在标签中搜索" value={search} onChange={(e) => setSearch(e.target.value)} />
            <div className={cn('mt-2 text-xs', config.textSecondary)} data-testid="batch-summary">
              {`公共标签：${common > 0 ? `${common} 个` : '无'} · 已出现标签（并集）：${union} 个`}
            </div>
          </div>
          <div className="space-y-3">
            <TagGroups
              groups={groups}
              renderTag={(t, group) => {
                const n = counts.get(t.id) ?? 0;
                const all = n === ids.length;
                const partial = n > 0 && !all;
                return (
                  <TagChip
                    key={t.id}
                    color={resolve_tag_color(t.color, group.color)}
                    active={all}
                    aria-pressed={all ? 'true' : partial ? 'mixed' : 'false'}
                    title={partial ? '部分歌曲已有该标签' : undefined}
                    className={cn(partial && 'ring-2 ring-slate-400')}
                    onClick={() => setState((s) => toggle_tag_for_tracks(s, ids, t.id))}
                  >
                    {t.name}
                  </TagChip>
                );
              }}
            />
          </div>
          <div>
            <div className="mb-1 text-sm font-medium">快捷操作</div>
            <ActionButton size="sm" variant="danger" onClick={() => setState((s) => set_tags_for_tracks(s, ids, []))}>
              清空所选歌曲全部标签
            </ActionButton>
          </div>
        </div>
      )}
    </ModalDialog>
  );
}
