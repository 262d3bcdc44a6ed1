import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { CircleHelp, Loader2, Maximize2, Minimize2, X } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, DialogFrame, DockItem } from '../ui/index.js';
import { MoreMark } from './MoreMark.jsx';
import { cn } from '../../lib/cn.js';
import {
  batch_delete_tracks,
  ignore_duplicate_group,
  read_tag_state,
  unignore_duplicate_group,
  write_tag_state,
} from '../../bridge.js';
import { failure_message } from '../../lib/failure_message.js';
import { merge_deleted_tags } from '../../tags/tag_transfers.js';
import { duplicate_review_store } from '../../duplicates/duplicate_review_store.js';
import {
  duplicate_size_text,
  merge_map,
  reason_label,
  saved_space,
  select_recommended,
  selected_paths_of,
  shrink_result,
  tab_groups,
  unselect_groups,
  without_group,
} from '../../duplicates/duplicate_rules.js';
import { DuplicateGroupCard } from './DuplicateGroupCard.jsx';
import { DuplicateMiniPlayer } from './DuplicateMiniPlayer.jsx';
import { DuplicateProgressBar, MinimizedProgress } from './DuplicateProgressBar.jsx';

const TAB_NAMES = { certain: '一定重复', possible: '可能重复', ignored: '已忽略' };
const TAB_HINTS = {
  certain: '判断依据（按优先级）：1.文件指纹相同 2.声纹ID相同',
  possible: '满足以下任一条件：1.元数据相同（名称+艺术家） 2.文件名相同 3.声纹相似(>90%，且声纹ID不同)',
};

function HeaderButton({ label, onClick, children }) {
  const { config } = useTheme();
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      className={cn('rounded-md p-1.5', config.textMuted, config.hoverBg)}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

function IgnoredCard({ entry, onUnignore }) {
  const { config } = useTheme();
  const paths = entry.filePaths ?? [];
  return (
    <section className={cn('rounded-xl border p-4', config.border, config.cardBg)}>
      <div className="flex items-center gap-3">
        <span className="text-sm font-medium">{reason_label(entry.reason)}</span>
        <span className={cn('text-xs', config.textMuted)}>{paths.length} 个文件</span>
        <ActionButton size="sm" className="ml-auto" onClick={() => onUnignore(entry)}>
          取消忽略
        </ActionButton>
      </div>
      <ul className={cn('mt-2 space-y-0.5 text-xs', config.textSecondary)}>
        {paths.slice(0, 3).map((p, i) => (
          <li key={i} className="break-all">
            {p}
          </li>
        ))}
      </ul>
      {paths.length > 3 ? <div className={cn('mt-1 text-xs', config.textMuted)}>...还有 {paths.length - 3} 个文件</div> : null}
    </section>
  );
}

// Cards are put on screen a stretch at a time as the list scrolls towards its end: a result of
// thousands of groups then shows, and answers a click, at once. The first stretch is small, so that
// a tab of groups of many copies is drawn in few rows; the next are larger.
export const FIRST_CARDS = 6;
export const CARD_STRETCH = 40;

const without_paths = (selection, paths) => {
  const next = new Set(selection);
  for (const p of paths) next.delete(p);
  return next;
};

// The duplicate review: the check with its progress, three tabs of groups, a mini player, deletion
// into the trash with the tag merge, and a shrunken card. It stays mounted while closed, so that a
// check still running at the close fills its result.
export function DuplicateReviewWindow({
  isOpen,
  onClose,
  mediaBaseUrl,
  libraryRoot,
  tagState,
  setTagState,
  onHoldTagWrites,
  onReleaseTagWrites,
  onPauseMainPlayer,
  onRefreshLibrary,
  onTrackDeleted,
}) {
  const { config } = useTheme();
  const store = duplicate_review_store();
  const { result, ignoredList, loading, error, progressStore, updateResult, refreshIgnoredList, reset } = store;
  const [tab, setTab] = useState('certain');
  const [selection, setSelection] = useState(() => new Set());
  const [miniTrack, setMiniTrack] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const [minimized, setMinimized] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState(null);
  const deletingNow = useRef(false);
  const [shown, setShown] = useState(FIRST_CARDS);
  const scroller = useRef(null);
  const more = useCallback((n) => setShown((v) => v + n), []);
  const latest = useRef({});
  latest.current = { tagState, setTagState, onHoldTagWrites, onReleaseTagWrites, onRefreshLibrary, onTrackDeleted, libraryRoot };

  // Opening starts from a clean window; closing drops the result, the selection and the player.
  // The control it was opened from takes focus back when it closes, also after the window was
  // shrunk to its card and restored from there (that button is gone by then).
  const wasOpen = useRef(isOpen);
  const openedFrom = useRef(null);
  const returnFocus = useCallback(() => openedFrom.current, []);
  useLayoutEffect(() => {
    if (wasOpen.current === isOpen) return;
    wasOpen.current = isOpen;
    if (isOpen) openedFrom.current = document.activeElement;
    setMiniTrack(null);
    setConfirming(false);
    setMinimized(false);
    setDeleteError(null);
    setShown(FIRST_CARDS);
    if (!isOpen) {
      reset();
      setSelection(new Set());
    }
  }, [isOpen, reset]);

  const groups = useMemo(() => tab_groups(result, tab), [result, tab]);
  const selectedPaths = useMemo(() => selected_paths_of(groups, selection), [groups, selection]);
  const perGroup = useMemo(
    () => groups.map((g) => g.tracks.filter((t) => selection.has(t.absPath)).map((t) => t.absPath)),
    [groups, selection],
  );

  const toggle = useCallback(
    (path) =>
      setSelection((s) => {
        const next = new Set(s);
        if (next.has(path)) next.delete(path);
        else next.add(path);
        return next;
      }),
    [],
  );
  const selectGroup = useCallback(
    (paths, on) =>
      setSelection((s) => {
        const next = new Set(s);
        for (const p of paths) {
          if (on) next.add(p);
          else next.delete(p);
        }
        return next;
      }),
    [],
  );
  const play = useCallback((track) => setMiniTrack(track), []);

  const ignore = useCallback(
    async (group) => {
      try {
        await ignore_duplicate_group(
          group.groupId,
          group.reason,
          group.tracks.map((t) => t.absPath ?? ''),
        );
      } catch (e) {
        console.error('忽略失败:', e);
        return;
      }
      updateResult((r) => without_group(r, group.groupId));
      refreshIgnoredList();
    },
    [updateResult, refreshIgnoredList],
  );

  const unignore = async (entry) => {
    try {
      await unignore_duplicate_group(entry.groupId);
    } catch (e) {
      console.error('取消忽略失败:', e);
      return;
    }
    refreshIgnoredList();
  };

  const start = () => {
    setSelection(new Set());
    setShown(FIRST_CARDS);
    store.startCheck();
  };

  // The tab's cards are drawn as a transition: React yields to the page while it renders them.
  const choose_tab = (key) => {
    startTransition(() => {
      setTab(key);
      setShown(FIRST_CARDS);
    });
    if (scroller.current) scroller.current.scrollTop = 0;
  };

  // Files that left the disk leave the result, the selection, the mini player and the main player.
  const forget_paths = (paths, fromGroups) => {
    if (paths.length === 0) return;
    const gone = new Set(paths);
    updateResult((r) => shrink_result(r, paths));
    setSelection((s) => without_paths(s, paths));
    setMiniTrack((t) => (t && gone.has(t.absPath) ? null : t));
    const ids = new Set();
    for (const g of fromGroups) for (const t of g.tracks) if (gone.has(t.absPath)) ids.add(t.id);
    for (const id of ids) latest.current.onTrackDeleted?.(id);
  };

  // The tag file is brought up to date and held before the command merges into it; afterwards the
  // page takes the merged file (or, failing that, merges its own copy), so that no later write of
  // the page's older copy replaces the merge.
  const with_held_tags = async (mergeTagsFor, fromGroups, run) => {
    const { libraryRoot: root } = latest.current;
    latest.current.onHoldTagWrites?.();
    let written = false;
    if (root) {
      try {
        await write_tag_state(root, latest.current.tagState);
        written = true;
      } catch (e) {
        console.error('write_tag_state failed', e);
      }
    }
    try {
      return await run();
    } finally {
      let merged = null;
      if (written) {
        try {
          merged = await read_tag_state(root);
        } catch (e) {
          console.error(e);
        }
      }
      latest.current.setTagState?.(merged ?? merge_deleted_tags(latest.current.tagState, mergeTagsFor, fromGroups));
      latest.current.onReleaseTagWrites?.();
    }
  };

  const confirm_delete = async () => {
    if (deletingNow.current) return;
    const paths = selected_paths_of(groups, selection);
    if (paths.length === 0) return;
    deletingNow.current = true;
    setDeleting(true);
    setDeleteError(null);
    const mergeTagsFor = merge_map(groups, selection);
    const fromGroups = groups;
    let failure = null;
    await with_held_tags(mergeTagsFor, fromGroups, async () => {
      try {
        await batch_delete_tracks(paths, true, latest.current.libraryRoot, mergeTagsFor);
      } catch (e) {
        failure = e;
      }
    });
    if (failure === null) {
      setConfirming(false);
      forget_paths(paths, fromGroups);
      latest.current.onRefreshLibrary?.();
    } else {
      // Some files may have gone all the same: what the rescan no longer lists is gone.
      console.error('删除失败:', failure);
      setDeleteError(failure_message('batchDelete', failure));
      const fresh = await latest.current.onRefreshLibrary?.();
      if (Array.isArray(fresh)) {
        const listed = new Set(fresh.map((t) => t.absPath));
        forget_paths(
          paths.filter((p) => !listed.has(p)),
          fromGroups,
        );
      }
    }
    deletingNow.current = false;
    setDeleting(false);
  };

  if (!isOpen) return null;

  const counts = {
    certain: result?.certainGroups?.length ?? 0,
    possible: result?.possibleGroups?.length ?? 0,
    ignored: ignoredList.length,
  };
  const space = saved_space(groups, selection);

  if (minimized) {
    return (
      <DockItem
        order={2}
        data-testid="duplicate-card"
        className={cn('w-72 max-w-full rounded-xl border p-3 shadow-sm short:py-1.5', config.cardBg, config.border, config.text)}
      >
        <div className="-my-1 flex items-center justify-between gap-2">
          <span className="truncate text-sm font-semibold">音乐去重</span>
          <HeaderButton label="恢复" onClick={() => setMinimized(false)}>
            <Maximize2 size={14} aria-hidden="true" />
          </HeaderButton>
        </div>
        {loading ? (
          <div className="mt-2">
            <div className="flex items-center gap-2 text-sm">
              <Loader2 size={14} className="animate-spin" aria-hidden="true" />
              检测中...
            </div>
            <MinimizedProgress store={progressStore} />
          </div>
        ) : result ? (
          // As many counts to a line as the card's width holds.
          <div className={cn('mt-1.5 flex flex-wrap gap-x-3 gap-y-0.5 text-xs', config.textSecondary)}>
            <span>一定重复: {counts.certain} 组</span>
            <span>可能重复: {counts.possible} 组</span>
            <span>已忽略: {counts.ignored} 组</span>
            {selectedPaths.length > 0 ? <span className="text-orange-500">待删除: {selectedPaths.length} 个文件</span> : null}
          </div>
        ) : (
          <div className={cn('mt-2 text-xs', config.textMuted)}>点击恢复继续操作</div>
        )}
      </DockItem>
    );
  }

  const content = () => {
    if (loading && !result) {
      return (
        <div className={cn('flex flex-col items-center gap-2 py-12 text-sm', config.textSecondary)}>
          <span className="animate-spin text-2xl" aria-hidden="true">
            ⟳
          </span>
          正在检测重复文件...
        </div>
      );
    }
    if (result && error) {
      return (
        <div className="flex flex-col items-center gap-3 py-12 text-sm">
          <div className="break-all text-red-500">{error}</div>
          <ActionButton size="sm" variant="primary" disabled={loading} onClick={start}>
            重试
          </ActionButton>
        </div>
      );
    }
    if (result && tab === 'ignored') {
      if (ignoredList.length === 0) return <div className={cn('py-12 text-center text-sm', config.textMuted)}>暂无忽略的重复</div>;
      return ignoredList.map((entry, i) => <IgnoredCard key={`${entry.groupId}:${i}`} entry={entry} onUnignore={unignore} />);
    }
    if (result) {
      if (groups.length === 0) {
        return (
          <div className={cn('py-12 text-center text-sm', config.textMuted)}>
            未发现{tab === 'certain' ? '一定' : '可能'}重复的音乐
          </div>
        );
      }
      const cards = groups.slice(0, shown).map((g, i) => (
        <DuplicateGroupCard
          key={g.groupId ?? i}
          group={g}
          selectedPaths={perGroup[i]}
          onToggleSelect={toggle}
          onSelectGroup={selectGroup}
          onPlay={play}
          onIgnore={ignore}
          canIgnore={tab === 'possible'}
          tagState={tagState}
          scroller={scroller}
        />
      ));
      if (shown < groups.length)
        cards.push(
          <MoreMark key="more" shown={shown} step={CARD_STRETCH} onMore={more} scroller={scroller} margin={800} />,
        );
      return cards;
    }
    return (
      <div className={cn('flex flex-col items-center gap-3 py-12 text-sm', config.textSecondary)}>
        <div>点击"刷新"按钮检测重复文件</div>
        <ActionButton size="sm" variant="primary" disabled={loading} onClick={start}>
          开始检测
        </ActionButton>
      </div>
    );
  };

  const subtitle = loading
    ? '加载中...'
    : result
      ? `一定重复 ${counts.certain} 组 · 可能重复 ${counts.possible} 组 · 已忽略 ${counts.ignored} 组`
      : '';

  return (
    <>
      {/* The backdrop moves the window like a title bar; the frame above it lets presses through. */}
      <div data-drag-region="" data-testid="duplicate-backdrop" className="fixed inset-0 z-50 bg-black/50" />
      <DialogFrame
        title={
          <span className="flex flex-col short:flex-row short:flex-wrap short:items-baseline short:gap-x-2">
            <span>音乐去重</span>
            <span className={cn('text-xs font-normal', config.textSecondary)}>
              {subtitle}
              {selectedPaths.length > 0 ? <span className="ml-1 text-orange-500">(将删除 {selectedPaths.length} 个文件)</span> : null}
            </span>
          </span>
        }
        aria-label="音乐去重"
        data-testid="duplicate-window"
        onEscape={loading ? () => setMinimized(true) : onClose}
        returnFocusTo={returnFocus}
        backdropClassName="pointer-events-none bg-transparent short:p-2"
        // A low window gives the file list all of its height.
        className="pointer-events-auto h-[85vh] w-[90vw] max-w-[64rem] shadow-2xl short:h-full"
        headerEnd={
          <span className="flex items-center gap-1">
            <HeaderButton label="最小化" onClick={() => setMinimized(true)}>
              <Minimize2 size={16} aria-hidden="true" />
            </HeaderButton>
            <HeaderButton label="关闭" onClick={onClose}>
              <X size={16} aria-hidden="true" />
            </HeaderButton>
          </span>
        }
      >
        <div role="tablist" className={cn('flex shrink-0 items-center gap-1 overflow-x-auto border-b px-5', config.border)}>
          {['certain', 'possible', 'ignored'].map((key) => (
            <span key={key} className="flex items-center">
              <button
                type="button"
                role="tab"
                aria-selected={tab === key}
                className={cn(
                  'whitespace-nowrap border-b-2 px-3 py-2 text-sm short:py-1.5',
                  tab === key ? cn('font-medium', config.accentText) : cn('border-transparent', config.textSecondary),
                )}
                style={tab === key ? { borderColor: config.accent } : undefined}
                onClick={() => choose_tab(key)}
              >
                {TAB_NAMES[key]} ({counts[key]})
              </button>
              {TAB_HINTS[key] ? (
                <span title={TAB_HINTS[key]} aria-label={TAB_HINTS[key]} className={cn('cursor-help', config.textMuted)}>
                  <CircleHelp size={13} aria-hidden="true" />
                </span>
              ) : null}
            </span>
          ))}
        </div>
        <div ref={scroller} data-testid="duplicate-content" className="min-h-0 flex-1 space-y-3 overflow-y-auto px-5 py-4 short:space-y-2 short:py-2">
          <DuplicateProgressBar store={progressStore} loading={loading} />
          {content()}
        </div>
        <DuplicateMiniPlayer track={miniTrack} mediaBaseUrl={mediaBaseUrl} onPauseMainPlayer={onPauseMainPlayer} />
        {tab === 'ignored' || groups.length > 0 ? (
          <div className={cn('flex shrink-0 flex-wrap items-center gap-2 border-t px-5 py-3 short:py-1.5', config.border)}>
            {tab !== 'ignored' && groups.length > 0 ? (
              <>
                <ActionButton size="sm" onClick={() => setSelection((s) => select_recommended(groups, s))}>
                  勾选推荐删除
                </ActionButton>
                <ActionButton size="sm" onClick={() => setSelection((s) => unselect_groups(groups, s))}>
                  取消全选
                </ActionButton>
              </>
            ) : null}
            <ActionButton size="sm" disabled={loading} onClick={start}>
              重新扫描
            </ActionButton>
            {selectedPaths.length > 0 ? (
              <span className={cn('text-sm', config.textSecondary)}>可节省: {duplicate_size_text(space)}</span>
            ) : null}
            {tab !== 'ignored' && selectedPaths.length > 0 ? (
              <ActionButton
                size="sm"
                variant="danger"
                className="ml-auto"
                disabled={loading}
                onClick={() => {
                  setDeleteError(null);
                  setConfirming(true);
                }}
              >
                删除选中音乐 ({selectedPaths.length})
              </ActionButton>
            ) : null}
          </div>
        ) : null}
      </DialogFrame>
      {confirming ? (
        <DialogFrame
          title="确认删除"
          onEscape={deleting ? undefined : () => setConfirming(false)}
          onBackdropPress={deleting ? undefined : () => setConfirming(false)}
          backdropClassName="z-[70]"
          className="w-[560px] max-w-full shadow-2xl"
        >
          <div className="min-h-0 space-y-3 overflow-y-auto px-5 py-4 text-sm">
            <p>
              将删除 {TAB_NAMES[tab]} 中的以下 {selectedPaths.length} 个文件（含同名歌词文件）：
            </p>
            <ul className={cn('space-y-0.5 rounded-lg border p-2 text-xs', config.border, config.textSecondary)}>
              {selectedPaths.map((p) => (
                <li key={p} className="break-all">
                  {p}
                </li>
              ))}
            </ul>
            {deleteError ? (
              <div role="alert" className="whitespace-pre-wrap break-all rounded-lg border border-red-300 px-3 py-2 text-xs text-red-600">
                {deleteError}
              </div>
            ) : null}
          </div>
          <div className={cn('flex shrink-0 items-center justify-end gap-2 border-t px-5 py-3', config.border)}>
            <ActionButton size="sm" autoFocus disabled={deleting} onClick={() => setConfirming(false)}>
              取消
            </ActionButton>
            <ActionButton size="sm" variant="danger" disabled={deleting} onClick={confirm_delete}>
              确认删除
            </ActionButton>
          </div>
        </DialogFrame>
      ) : null}
    </>
  );
}
