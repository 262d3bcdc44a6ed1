import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ArrowDownWideNarrow, ArrowUpNarrowWide, Crosshair, ListPlus, FolderInput, Tags, X } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, IconButton } from '../ui/index.js';
import { SearchBox } from './SearchBox.jsx';
import { TrackRow } from './TrackRow.jsx';
import { RowTagPicker } from './RowTagPicker.jsx';
import { TrackContextMenu } from './TrackContextMenu.jsx';
import { PaginationBar } from './PaginationBar.jsx';
import { BatchMoveDialog, MoveTrackDialog } from '../tracks/MoveDialogs.jsx';
import { SORT_KEYS, page_of_track } from '../../library/list_rules.js';
import { move_target_tree } from '../../library/directory_tree.js';
import { unless_scanning } from '../../library/scan_refusals.js';
import { track_tag_ids } from '../../tags/tag_state.js';
import { cn } from '../../lib/cn.js';
import { after_paint } from '../../lib/after_paint.js';

// The selection's buttons in a low window or a narrow list: lower, and their icons left out.
const SELECTION_BUTTON = 'short:h-8 @max-xl:gap-1 @max-xl:px-2 @max-xl:[&>svg]:hidden';

// No row is lower than this (two lines of text and the tag line), so the rows that fill the list's
// height are known before they are laid out.
const MIN_ROW_PX = 68;
// Drawn at once in any case: a short page is never split.
const MIN_FIRST_ROWS = 12;

// How many rows of a new page a list at its top draws first: those its height can show.
// Without a known height (the list not laid out yet), all of them.
export function first_rows(listHeight, total) {
  if (!(listHeight > 0)) return total;
  return Math.min(total, Math.max(MIN_FIRST_ROWS, Math.ceil(listHeight / MIN_ROW_PX) + 1));
}

// The tracks the rows show. While the list is at its top, a new page (`view`: a new value for each
// page shown, of a new order, search or filter too) draws the rows in sight first and adds the rest
// once that frame is painted, so that its frame pays for a dozen rows, not fifty. New rows for the
// page on screen (the whole library taking the place of its first page, an edited track) are drawn
// as many as before: the page is not drawn again from its first rows. A list scrolled down draws
// every row at once, keeping its place.
function useRowsInSight(list, rows, view, atTop) {
  const height = useRef(0);
  useLayoutEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver !== 'function') return undefined;
    height.current = el.clientHeight;
    const observer = new ResizeObserver(() => {
      height.current = el.clientHeight;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [list]);
  // The page whose rows may all be drawn.
  const [whole, setWhole] = useState(null);
  const count = whole === view || !atTop ? rows.length : first_rows(height.current, rows.length);
  useEffect(() => {
    if (count >= rows.length) return undefined;
    return after_paint(() => setWhole(view));
  }, [view, rows, count]);
  return count < rows.length ? rows.slice(0, count) : rows;
}

// The control of the library view that takes focus when a dialog closes whose opener has gone: the
// page's selection box, at the start of the toolbar.
export function library_focus_target() {
  return document.querySelector('[data-library-focus]');
}

function PageSelectCheckbox({ rows, selectedIds, onChange }) {
  const { config } = useTheme();
  const box = useRef(null);
  const chosen = rows.filter((t) => selectedIds.has(t.id)).length;
  const all = rows.length > 0 && chosen === rows.length;
  const some = chosen > 0 && !all;
  useLayoutEffect(() => {
    if (box.current) box.current.indeterminate = some;
  }, [some]);
  return (
    <input
      ref={box}
      type="checkbox"
      aria-label="Select all"
      data-library-focus=""
      className="h-4 w-4 cursor-pointer"
      style={{ accentColor: config.accent }}
      checked={all}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

// The main area: toolbar, rows of the current page and the page navigation. Hooks of operations that
// other parts of the page bring (playing, the queue, the track dialogs) are optional: a control whose
// operation is not given is not drawn. The move dialogs are this view's own; the page gives the list
// updates they make (`replace_moved_track`, `move_selected_tracks`). Its rows render again only when
// what they show changes, not for the player's state.
export const LibraryView = memo(function LibraryView({
  paginatedTracks,
  filteredTracks,
  totalCount = filteredTracks.length,
  opening = false,
  awaitingLibrary = false,
  list_in_order,
  selectedIds,
  currentId = null,
  tagState,
  tagMap,
  playCountMap,
  lastPlayedMap,
  searchValue,
  searchType,
  currentPage,
  totalPages,
  pageSize,
  sortBy,
  sortOrder,
  pageView,
  scanProgressDetail,
  toggle_selected,
  clear_selection,
  select_page,
  set_track_tags,
  show_toast,
  open_batch_tag,
  set_sort_by,
  toggle_sort_order,
  set_page,
  set_page_size,
  request_search,
  set_search_type,
  play_track,
  add_track_to_queue,
  add_tracks_to_queue,
  open_metadata_editor,
  open_delete_dialog,
  libraryRoot,
  allTracks,
  replace_moved_track,
  move_selected_tracks,
}) {
  const { config } = useTheme();
  const list = useRef(null);
  const [picker, setPicker] = useState(null); // {trackId, anchor, restart}
  const [menu, setMenu] = useState(null); // {track, x, y, control}: the row's first control
  const [moveDialog, setMoveDialog] = useState(null); // {kind: 'single', track} or {kind: 'batch'}

  // The selected ids whose tracks are in view, in the order they were selected.
  const selectedInView = useMemo(() => {
    if (selectedIds.size === 0) return [];
    const inView = new Set(filteredTracks.map((t) => t.id));
    return [...selectedIds].filter((id) => inView.has(id));
  }, [selectedIds, filteredTracks]);
  const pageHasSelection = paginatedTracks.some((t) => selectedIds.has(t.id));

  // The rows' handlers stay the same while a scan reports progress: they read its latest record.
  const scanProgress = useRef(scanProgressDetail);
  scanProgress.current = scanProgressDetail;
  const guarded = useCallback(
    (action, run) => unless_scanning(scanProgress.current, action, show_toast, run),
    [show_toast],
  );
  const openInfo = useMemo(
    () => (open_metadata_editor ? (id) => guarded('edit', () => open_metadata_editor(id)) : undefined),
    [open_metadata_editor, guarded],
  );
  const open_move_dialog = replace_moved_track ? (track) => setMoveDialog({ kind: 'single', track }) : undefined;
  const open_batch_move = move_selected_tracks ? () => setMoveDialog({ kind: 'batch' }) : undefined;
  const closeMove = useCallback(() => setMoveDialog(null), []);
  const moveOpen = moveDialog != null;
  // Null while the library is on its way (no `allTracks`): its folders are not known yet.
  const moveTree = useMemo(() => (moveOpen && allTracks ? move_target_tree(allTracks) : null), [moveOpen, allTracks]);
  const unlessScanning = guarded;

  const menuEntries = (track) =>
    [
      open_metadata_editor && ['查看信息', () => guarded('edit', () => open_metadata_editor(track.id))],
      add_track_to_queue && ['添加到播放列表', () => guarded('queue', () => add_track_to_queue(track.id))],
      open_move_dialog && ['移动到目录', () => guarded('move', () => open_move_dialog(track))],
      open_delete_dialog && ['删除文件', () => guarded('delete', () => open_delete_dialog(track.id))],
    ].filter(Boolean);
  const hasMenu = Boolean(open_metadata_editor || add_track_to_queue || open_move_dialog || open_delete_dialog);
  const onContextMenu = useMemo(
    () =>
      hasMenu
        ? (e, track) => {
            e.preventDefault();
            setPicker(null);
            const control = e.currentTarget.querySelector('input, button');
            setMenu({ track, x: e.clientX, y: e.clientY, control });
          }
        : undefined,
    [hasMenu],
  );
  const closeMenu = useCallback(() => setMenu(null), []);

  const openPicker = useCallback((trackId, anchor) => {
    setPicker((p) => (p && p.trackId === trackId ? { ...p, restart: p.restart + 1 } : { trackId, anchor, restart: 0 }));
  }, []);
  const closePicker = useCallback(() => setPicker(null), []);

  // A new page starts at its first row: before the frame that paints it, so it never shows at the old
  // scroll position. Only a list that was scrolled is written to: writing the position lays out the
  // new rows at once, in the same task as their render.
  const scrolled = useRef(false);
  const onListScroll = useCallback((e) => {
    scrolled.current = e.currentTarget.scrollTop > 0;
  }, []);
  useLayoutEffect(() => {
    if (!scrolled.current || !list.current) return;
    list.current.scrollTop = 0;
    scrolled.current = false;
  }, [pageView]);

  // `filteredTracks` counts and holds the tracks; their order, where it matters, may still be made.
  const in_order = () => list_in_order?.() ?? filteredTracks;

  const scrollTimer = useRef(null);
  useEffect(() => () => clearTimeout(scrollTimer.current), []);
  const locate = () => {
    const page = page_of_track(in_order(), currentId, pageSize);
    if (page == null) return;
    const scroll = () => {
      const row = list.current?.querySelector(`[data-track-id="${CSS.escape(currentId)}"]`);
      row?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
    };
    if (page !== currentPage) {
      set_page(page);
      clearTimeout(scrollTimer.current);
      scrollTimer.current = setTimeout(scroll, 100);
    } else {
      scroll();
    }
  };

  const pickerTrackTags = picker ? track_tag_ids(tagState, picker.trackId) : null;
  // A new page is put at its top before it is painted.
  const shownView = useRef(pageView);
  useLayoutEffect(() => {
    shownView.current = pageView;
  }, [pageView]);
  const rows = useRowsInSight(list, paginatedTracks, pageView, shownView.current !== pageView || !scrolled.current);

  return (
    <main className={cn('@container flex min-h-0 min-w-0 flex-1 flex-col', config.background)} data-testid="library-view">
      <div
        data-testid="library-toolbar"
        // The search and sort controls give up width (the search box shrinks) before they move to a
        // line of their own.
        className={cn('flex shrink-0 flex-wrap items-center justify-between gap-x-3 gap-y-1.5 border-b px-4 py-2 short:gap-y-1 short:py-1 @max-xl:px-3', config.border)}
      >
        <div className="flex min-h-10 flex-wrap items-center gap-2 short:min-h-8">
          <PageSelectCheckbox rows={paginatedTracks} selectedIds={selectedIds} onChange={select_page} />
          <h1 className="text-base font-semibold">音乐列表</h1>
          {pageHasSelection ? (
            <span className={cn('flex items-center gap-1 text-sm', config.textSecondary)}>
              <span data-testid="selected-count">已选：{selectedInView.length}</span>
              <IconButton label="清空选择" onClick={clear_selection}>
                <X size={14} />
              </IconButton>
            </span>
          ) : null}
          {selectedInView.length > 0 ? (
            <>
              <ActionButton size="sm" className={SELECTION_BUTTON} variant="primary" title="批量打标签" onClick={() => open_batch_tag(selectedInView)}>
                <Tags size={14} />
                打标签
              </ActionButton>
              {add_tracks_to_queue ? (
                <ActionButton size="sm" className={SELECTION_BUTTON} title="添加到播放列表" onClick={() => add_tracks_to_queue(selectedInView)}>
                  <ListPlus size={14} />
                  添加到列表
                </ActionButton>
              ) : null}
              {open_batch_move ? (
                <ActionButton size="sm" className={SELECTION_BUTTON} title="批量移动到目录" onClick={() => open_batch_move(selectedInView)}>
                  <FolderInput size={14} />
                  移动到
                </ActionButton>
              ) : null}
            </>
          ) : null}
        </div>
        <div className="flex min-w-min grow basis-0 items-center justify-end gap-2 @max-xl:gap-1.5">
          <SearchBox searchValue={searchValue} searchType={searchType} onApply={request_search} onSearchType={set_search_type} />
          <label className={cn('flex shrink-0 items-center gap-1 text-sm', config.textSecondary)}>
            {/* In a narrow list the selector speaks for itself; the caption stays its label. */}
            <span className="@max-xl:sr-only">排序</span>
            <select
              aria-label="排序方式"
              className={cn('h-10 rounded-lg border px-2 text-sm short:h-8 @max-xl:px-1', config.inputBg, config.inputBorder, config.text)}
              value={sortBy}
              onChange={(e) => set_sort_by(e.target.value)}
            >
              {SORT_KEYS.map(([key, label]) => (
                <option key={key} value={key}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            title={sortOrder === 'asc' ? '升序' : '降序'}
            aria-label={sortOrder === 'asc' ? '升序' : '降序'}
            className={cn('inline-flex h-10 w-10 shrink-0 items-center justify-center rounded-lg border short:h-8 short:w-8', config.inputBorder, config.hoverBg)}
            onClick={toggle_sort_order}
          >
            {sortOrder === 'asc' ? <ArrowUpNarrowWide size={16} /> : <ArrowDownWideNarrow size={16} />}
          </button>
          <button
            type="button"
            title="定位当前播放的歌曲"
            aria-label="定位当前播放的歌曲"
            disabled={currentId == null}
            className={cn(
              'inline-flex h-10 w-10 shrink-0 items-center justify-center rounded-lg border disabled:pointer-events-none short:h-8 short:w-8',
              config.inputBorder,
              config.hoverBg,
              currentId == null && config.disabledOpacity,
            )}
            onClick={locate}
          >
            <Crosshair size={16} />
          </button>
        </div>
      </div>
      <div
        ref={list}
        className="min-h-0 flex-1 overflow-y-auto"
        data-testid="track-list"
        // The first page while the whole library is on its way.
        data-opening={opening ? '' : undefined}
        aria-busy={awaitingLibrary || undefined}
        onScroll={onListScroll}
      >
        {/* Before the library is there, it is not known that nothing matches. */}
        {paginatedTracks.length === 0 && awaitingLibrary ? (
          <div data-testid="list-loading" className={cn('flex flex-col items-center justify-center py-16 text-sm', config.textMuted)}>
            正在读取曲库…
          </div>
        ) : paginatedTracks.length === 0 ? (
          <div className={cn('flex flex-col items-center justify-center py-16 text-sm', config.textMuted)}>
            <div>暂无匹配结果</div>
            <div className="mt-1 text-xs">试试更换关键字或清空标签筛选</div>
          </div>
        ) : (
          rows.map((track, i) => (
            <TrackRow
              // By position: a new page updates the rows in place instead of building them anew.
              key={i}
              track={track}
              position={i}
              selected={selectedIds.has(track.id)}
              current={track.id === currentId}
              tagIds={track_tag_ids(tagState, track.id)}
              tagMap={tagMap}
              playCount={playCountMap?.[track.id]}
              lastPlayed={lastPlayedMap?.[track.id]}
              searchValue={searchValue}
              searchType={searchType}
              onToggleSelected={toggle_selected}
              onOpenTagPicker={openPicker}
              onOpenInfo={openInfo}
              onPlay={play_track}
              onContextMenu={onContextMenu}
            />
          ))
        )}
      </div>
      {totalCount > 0 ? (
        <PaginationBar
          total={totalCount}
          currentPage={currentPage}
          totalPages={totalPages}
          pageSize={pageSize}
          onPage={set_page}
          onPageSize={set_page_size}
        />
      ) : null}
      {picker ? (
        <RowTagPicker
          key={picker.trackId}
          anchor={picker.anchor}
          trackTags={pickerTrackTags}
          tagState={tagState}
          restart={picker.restart}
          onCommit={(ids) => set_track_tags(picker.trackId, ids)}
          onClose={closePicker}
        />
      ) : null}
      {menu ? <TrackContextMenu x={menu.x} y={menu.y} entries={menuEntries(menu.track)} onClose={closeMenu} returnFocusTo={menu.control} /> : null}
      {moveDialog?.kind === 'single' ? (
        <MoveTrackDialog
          track={moveDialog.track}
          libraryRoot={libraryRoot}
          tree={moveTree}
          onClose={closeMove}
          onMoved={replace_moved_track}
          show_toast={show_toast}
          unlessScanning={unlessScanning}
        />
      ) : null}
      {moveDialog?.kind === 'batch' ? (
        <BatchMoveDialog
          tree={moveTree}
          onClose={closeMove}
          unlessScanning={unlessScanning}
          onMove={(path) => move_selected_tracks({ filteredTracks: in_order(), selectedIds, path, clear_selection, close: closeMove })}
        />
      ) : null}
    </main>
  );
});
