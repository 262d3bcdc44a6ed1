import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import {
  is_desktop,
  media_base_url,
  on_before_close,
  open_folder,
  read_tag_state,
  save_settings,
  write_tag_state,
} from './bridge.js';
import { useTheme } from './theme/ThemeProvider.jsx';
import { TitleBar } from './components/TitleBar.jsx';
import { Toast, useToast } from './components/Toast.jsx';
import { ScanProgressPanel } from './components/ScanProgressPanel.jsx';
import { LibrarySettingsDialog } from './components/LibrarySettingsDialog.jsx';
import { HelpDialog } from './components/HelpDialog.jsx';
import { useLibraryScan } from './scan/useLibraryScan.js';
import { Sidebar, useSidebarResize } from './components/sidebar/Sidebar.jsx';
import { LibraryView, library_focus_target } from './components/library/LibraryView.jsx';
import { TagManagerDialog } from './components/tags/TagManagerDialog.jsx';
import { BatchTagDialog } from './components/tags/BatchTagDialog.jsx';
import { TagPopover } from './components/tags/TagPopover.jsx';
import { TrackTagSearch } from './components/tags/TagGroups.jsx';
import { MetadataEditorDialog } from './components/tracks/MetadataEditorDialog.jsx';
import { DeleteTrackDialog } from './components/tracks/DeleteTrackDialog.jsx';
import { DuplicateReviewWindow } from './components/duplicates/DuplicateReviewWindow.jsx';
import { PlayerBar } from './player/PlayerBar.jsx';
import { FullScreenPlayer } from './player/FullScreenPlayer.jsx';
import { usePlayback } from './player/usePlayback.js';
import { useLyrics } from './lyrics/useLyrics.js';
import { LyricSearchDialog } from './lyrics/LyricSearchDialog.jsx';
import { useTrackActions } from './tracks/useTrackActions.js';
import {
  build_tag_map,
  prune_unknown_tag_assignments,
  read_stored_tag_state,
  resolve_tag_color,
  set_track_tags,
  tags_of_track,
  write_stored_tag_state,
} from './tags/tag_state.js';
import { ROOT_DIRECTORY } from './library/list_rules.js';
import {
  ROOT_ROW_KEY,
  ROOT_ROW_NAME,
  directory_play_counter,
  directory_play_ids,
  directory_play_question,
  next_selection,
} from './library/directory_tree.js';
import { useLibraryPipeline } from './library/useLibraryPipeline.js';
import { remember_library_root, request_library_state, request_settings_and_library, take_early_load } from './library/early_load.js';
import { change_list_view, initial_list_state, is_initial_view } from './library/list_view.js';
import { unless_scanning } from './library/scan_refusals.js';
import { is_scan_running } from './scan/scan_panel.js';
import { local_storage } from './storage.js';
import { cn } from './lib/cn.js';

// How long the search box waits after the last request before its text becomes the keyword.
export const SEARCH_DELAY_MS = 150;

const INITIAL_EXPANDED = new Set([ROOT_ROW_KEY]);

// A set with one member added or removed.
function toggled(set, member) {
  const next = new Set(set);
  if (!next.delete(member)) next.add(member);
  return next;
}

// How long after the last change of the tag state it is written to the library.
export const TAG_STATE_WRITE_DELAY_MS = 350;

function load_failure_text(e) {
  return `Desktop scan/load failed: ${e instanceof Error ? e.message : 'unknown error'}`;
}

// The root of the page: every piece of state that more than one screen needs lives here.
export default function AppView() {
  const { theme, config } = useTheme();
  const [desktop] = useState(() => is_desktop());

  // The initial tag state is pruned once; states loaded from a library later are taken as they are.
  const [tagState, setTagState] = useState(() =>
    prune_unknown_tag_assignments(read_stored_tag_state(local_storage())),
  );
  const [scannedTracks, setScannedTracks] = useState([]);
  // The library's first page ({root, total, tracks}) while the whole of it is on its way.
  const [firstPage, setFirstPage] = useState(null);
  const [libraryRoot, setLibraryRoot] = useState('');
  const [mediaBaseUrl, setMediaBaseUrl] = useState('');
  // Until the library's own tag file has been read, nothing may be written over it.
  const [tagStateReady, setTagStateReady] = useState(() => !desktop);
  const [isHelpOpen, setIsHelpOpen] = useState(false);
  const [isLibrarySettingsOpen, setIsLibrarySettingsOpen] = useState(false);
  const [isTagManagerOpen, setIsTagManagerOpen] = useState(false);
  // The ids the batch dialog works on, fixed when it opened; null while it is closed.
  const [batchTagIds, setBatchTagIds] = useState(null);
  // The track of the metadata editor and of the delete dialog (an id or null), the duplicate window,
  // and the hold it puts on tag writes while its deletion merges tags into the library's file.
  const [metadataEditorId, setMetadataEditorId] = useState(null);
  const [deleteTrackId, setDeleteTrackId] = useState(null);
  const [isDuplicateOpen, setIsDuplicateOpen] = useState(false);
  const [tagWritesHeld, setTagWritesHeld] = useState(false);
  const { toastText, show_toast } = useToast();

  // The list's search, filters, order and page (list_view.js): any change but the page's starts again
  // from page 1 in the same update.
  const [listView, changeListView] = useReducer(change_list_view, undefined, initial_list_state);
  const { searchValue, searchType, selectedTagIds, filterUntagged, selectedDir, sortBy, sortOrder, pageSize } = listView;
  const currentPage = listView.page;
  const setSelectedDir = useCallback((dir) => changeListView({ selectedDir: dir }), []);
  const setCurrentPage = useCallback((page) => changeListView({ page }), []);
  const [selectedIds, setSelectedIds] = useState(() => new Set());
  const [expandedDirs, setExpandedDirs] = useState(INITIAL_EXPANDED);
  const [sidebarWidth, setSidebarWidth] = useState(240);
  const { start_resize } = useSidebarResize(setSidebarWidth);
  const clear_selection = useCallback(() => setSelectedIds(new Set()), []);

  // While a library is on its way (`libraryLoading`), the list updates that edits, moves, deletions and
  // scans make meanwhile are held (`heldUpdates`, null while none is on its way) and applied on top of
  // the list it brings, in their order: the load's answer, coming later, would undo them otherwise.
  // A load that is given up (another root) takes them with it.
  const [libraryLoading, setLibraryLoading] = useState(false);
  const heldUpdates = useRef(null);
  const update_tracks = useCallback((update) => {
    if (heldUpdates.current) heldUpdates.current.push(update);
    else setScannedTracks(update);
  }, []);
  // The tracks the page can act on: the library's, or while only its first page is there, that page's,
  // so that every action on a row drawn finds its track.
  const libraryTracks = scannedTracks.length === 0 && firstPage?.root === libraryRoot ? firstPage.tracks : scannedTracks;
  // Until the settings have answered it is not known whether there is a library at all; until a
  // root's load has answered (`listedRoot`), its list and counts are not known, and until its tag file
  // was read (`taggedRoot`), its tag groups are not: none of them is shown as empty or as defaults.
  const [settingsIn, setSettingsIn] = useState(() => !desktop);
  const [listedRoot, setListedRoot] = useState(null);
  const [taggedRoot, setTaggedRoot] = useState(null);
  const rootPending = (known) => desktop && (!settingsIn || (libraryRoot !== '' && known !== libraryRoot));
  // Nothing of the library is listed yet: its counts are not known.
  const awaitingLibrary = scannedTracks.length === 0 && (libraryLoading || rootPending(listedRoot));
  const awaitingTags = rootPending(taggedRoot);

  // The player holds the play statistics; the library sorts and shows them.
  const player = usePlayback({ desktop, tracks: libraryTracks, mediaBaseUrl, show_toast, clear_selection });
  const { playCountMap, lastPlayedMap } = player;
  const lyrics = useLyrics({ player, tracks: libraryTracks, mediaBaseUrl, show_toast });
  const actions = useTrackActions({
    desktop,
    libraryRoot,
    tracks: libraryTracks,
    set_tracks: update_tracks,
    set_tag_state: setTagState,
    change_track_id: player.change_track_id,
    forget_deleted_track: player.forget_deleted_track,
    show_toast,
  });

  // Typing asks for the keyword; it is applied once the requests pause.
  const searchTimer = useRef(null);
  const request_search = useCallback((text) => {
    clearTimeout(searchTimer.current);
    searchTimer.current = setTimeout(() => changeListView({ searchValue: text }), SEARCH_DELAY_MS);
  }, []);
  useEffect(() => () => clearTimeout(searchTimer.current), []);

  const reset_directory = useCallback(() => setSelectedDir(ROOT_DIRECTORY), [setSelectedDir]);
  const scan = useLibraryScan({
    desktop,
    libraryRoot,
    show_toast,
    set_tracks: update_tracks,
    reset_directory,
  });
  const { run_library_scan } = scan;

  // The tag write waiting for its moment ({root, state, timer}; null: none) and the writes on their
  // way. The waiting one is sent at once, never dropped, when it cannot wait any more: another root,
  // a close of the window, an unload, the page going out of sight.
  const tagWrites = useRef({ waiting: null, sent: new Set() });
  const send_tag_state = useCallback((root, state) => {
    const { sent } = tagWrites.current;
    const write = write_tag_state(root, state)
      .catch((e) => console.error('write_tag_state failed', e))
      .finally(() => sent.delete(write));
    sent.add(write);
  }, []);
  // Sends the waiting write now; settles once every write sent so far has been answered.
  const flush_tag_writes = useCallback(() => {
    const writes = tagWrites.current;
    const { waiting } = writes;
    if (waiting) {
      writes.waiting = null;
      clearTimeout(waiting.timer);
      send_tag_state(waiting.root, waiting.state);
    }
    return Promise.all(writes.sent).then(() => undefined);
  }, [send_tag_state]);

  // A new root and the closed guard in one update, so no render pairs the new root with an open
  // guard and the old library's state. Without a root there is no library to list.
  const currentRoot = useRef('');
  const change_library_root = useCallback((root) => {
    if (root !== currentRoot.current) {
      // Sent to the old root ahead of the settings that name another, which it would refuse then.
      flush_tag_writes();
      setListedRoot(null);
      setTaggedRoot(null);
    }
    if (root && root !== currentRoot.current) setTagStateReady(false);
    if (!root) {
      setScannedTracks([]);
      setFirstPage(null);
    }
    currentRoot.current = root;
    setLibraryRoot(root);
  }, [flush_tag_writes]);

  // The library's tag file and cached tracks for the root from the settings are asked for with the
  // settings (early_load.js), rather than after the render and the effect that its new root brings:
  // that effect takes the answer already on its way for the same root.
  const earlyLoad = useRef(null);

  // Settings: the library root, or the settings dialog when there is none. The page's entry may have
  // asked for them before the first render.
  useEffect(() => {
    if (!desktop) return undefined;
    let current = true;
    let deferred = null;
    (take_early_load() ?? request_settings_and_library()).then(
      ({ library }) => {
        if (!current) return;
        setSettingsIn(true);
        if (library) {
          earlyLoad.current = library;
          change_library_root(library.root);
        } else {
          setTagStateReady(true);
          deferred = setTimeout(() => setIsLibrarySettingsOpen(true), 0);
        }
      },
      (e) => {
        if (!current) return;
        console.error(e);
        setSettingsIn(true);
        setTagStateReady(true);
        setIsLibrarySettingsOpen(true);
      },
    );
    return () => {
      current = false;
      if (deferred) clearTimeout(deferred);
    };
  }, [desktop, change_library_root]);

  useEffect(() => {
    if (!desktop) return undefined;
    let current = true;
    media_base_url().then(
      (url) => {
        if (current && typeof url === 'string') setMediaBaseUrl(url);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [desktop]);

  // The library's tags and cached tracks, for every new root. Answers for a root that is no longer
  // current are dropped.
  useEffect(function load_library_state() {
    if (!desktop || !libraryRoot) return undefined;
    let current = true;
    let whole = false;
    // The first page brings the library's tags; the whole library then does not bring them again,
    // over what was tagged meanwhile.
    let tagsShown = false;
    setTagStateReady(false);
    setLibraryLoading(true);
    heldUpdates.current = [];
    const early = earlyLoad.current?.root === libraryRoot ? earlyLoad.current : null;
    earlyLoad.current = null;
    const reply = early ? early.reply : request_library_state(libraryRoot);
    // The first page of a start, drawn with the library's own tags until the whole library is there;
    // without its tags the library is not shown at all.
    if (early?.first) {
      const tagsRead = early.tags.then(
        (tags) => ({ tags }),
        () => null,
      );
      Promise.all([early.first, tagsRead]).then(([first, read]) => {
        if (!current || whole || !first || !read) return;
        tagsShown = true;
        if (read.tags != null) setTagState(read.tags);
        setTaggedRoot(libraryRoot);
        setFirstPage({ root: libraryRoot, total: first.total, tracks: first.tracks });
      });
    }
    reply.then(([tags, cache]) => {
      if (!current) return;
      whole = true;
      setFirstPage(null);
      // A tag file that was read is applied even when the cache failed: the write that follows the
      // load must carry this library's own tags, not the ones held before.
      if (!tagsShown && tags.status === 'fulfilled' && tags.value != null) setTagState(tags.value);
      if (tags.status === 'fulfilled' && cache.status === 'fulfilled') {
        const tracks = cache.value?.tracks;
        if (Array.isArray(tracks) && tracks.length > 0) {
          setScannedTracks(tracks);
          setSelectedDir(ROOT_DIRECTORY);
        }
      } else {
        const failure = tags.status === 'rejected' ? tags.reason : cache.reason;
        console.error(failure);
        show_toast(load_failure_text(failure), 3000);
      }
      const held = heldUpdates.current ?? [];
      heldUpdates.current = null;
      for (const update of held) setScannedTracks(update);
      setLibraryLoading(false);
      setTagStateReady(true);
      setListedRoot(libraryRoot);
      setTaggedRoot(libraryRoot);
    });
    return () => {
      current = false;
      heldUpdates.current = null;
      setLibraryLoading(false);
    };
  }, [desktop, libraryRoot, show_toast, setSelectedDir]);

  // Every change of the tag state is saved: to the library a moment after the last change (a burst
  // is written once), or to local storage outside the desktop host. While the duplicate window's
  // deletion merges tags into the library's file nothing is written (a waiting write is dropped: the
  // window wrote the page's state before it held them); its release writes what the page holds then.
  useEffect(function persist_tag_state() {
    const writes = tagWrites.current;
    if (tagWritesHeld) {
      if (writes.waiting) clearTimeout(writes.waiting.timer);
      writes.waiting = null;
      return;
    }
    if (!desktop) {
      write_stored_tag_state(local_storage(), tagState);
      return;
    }
    if (!libraryRoot || !tagStateReady) {
      flush_tag_writes();
      return;
    }
    if (writes.waiting) clearTimeout(writes.waiting.timer);
    const waiting = { root: libraryRoot, state: tagState, timer: 0 };
    waiting.timer = setTimeout(() => {
      if (writes.waiting !== waiting) return;
      writes.waiting = null;
      send_tag_state(waiting.root, waiting.state);
    }, TAG_STATE_WRITE_DELAY_MS);
    writes.waiting = waiting;
  }, [desktop, tagState, libraryRoot, tagStateReady, tagWritesHeld, send_tag_state, flush_tag_writes]);

  // The waiting write is not left behind: the window waits for it before it closes, and a reload, an
  // unload or a hidden page sends it at once (an unmount too).
  useEffect(() => {
    if (!desktop) return undefined;
    const flush = () => {
      flush_tag_writes();
    };
    const flush_when_hidden = () => {
      if (document.visibilityState === 'hidden') flush();
    };
    window.addEventListener('pagehide', flush);
    window.addEventListener('beforeunload', flush);
    document.addEventListener('visibilitychange', flush_when_hidden);
    const take_back = on_before_close(flush_tag_writes);
    return () => {
      take_back();
      window.removeEventListener('pagehide', flush);
      window.removeEventListener('beforeunload', flush);
      document.removeEventListener('visibilitychange', flush_when_hidden);
      flush();
    };
  }, [desktop, flush_tag_writes]);

  useEffect(() => {
    if (scannedTracks.length > 0) setSelectedDir(ROOT_DIRECTORY);
  }, [scannedTracks.length]);

  const pipeline = useLibraryPipeline({
    scannedTracks,
    tagState,
    searchValue,
    searchType,
    selectedTagIds,
    filterUntagged,
    selectedDir,
    sortBy,
    sortOrder,
    currentPage,
    pageSize,
    playCountMap,
    lastPlayedMap,
  });
  const { filteredTracks, page } = pipeline;
  // Until the whole library is there, the first page stands in for the list it opens with.
  const opening = firstPage && firstPage.root === libraryRoot && scannedTracks.length === 0 && is_initial_view(listView) ? firstPage : null;
  const pageTracks = opening ? opening.tracks : pipeline.paginatedTracks;
  // A list that shrank under the current page (a tag edit under a tag filter, a rescan) shows its
  // last page rather than an empty one.
  useEffect(() => {
    if (page !== currentPage) setCurrentPage(page);
  }, [page, currentPage, setCurrentPage]);
  const tagMap = useMemo(() => build_tag_map(tagState), [tagState]);

  const toggle_selected = useCallback((id) => setSelectedIds((s) => toggled(s, id)), []);
  const select_page = useCallback(
    (checked) =>
      setSelectedIds((s) => {
        const next = new Set(s);
        for (const t of pageTracks) {
          if (checked) next.add(t.id);
          else next.delete(t.id);
        }
        return next;
      }),
    [pageTracks],
  );
  const set_tags_of_track = useCallback((id, ids) => setTagState((s) => set_track_tags(s, id, ids)), []);

  const toggle_tag = useCallback(
    (id) => changeListView((v) => ({ selectedTagIds: toggled(v.selectedTagIds, id), filterUntagged: false })),
    [],
  );
  const toggle_untagged = useCallback(
    () => changeListView((v) => ({ filterUntagged: !v.filterUntagged, selectedTagIds: new Set() })),
    [],
  );
  const clear_tag_filter = useCallback(() => changeListView({ selectedTagIds: new Set(), filterUntagged: false }), []);
  const select_node = useCallback((node) => changeListView((v) => ({ selectedDir: next_selection(node, v.selectedDir) })), []);
  const select_root = useCallback(() => setSelectedDir(ROOT_DIRECTORY), [setSelectedDir]);
  const toggle_expanded = useCallback((path) => setExpandedDirs((s) => toggled(s, path)), []);
  // The tree's play labels count the tracks its own counts came from; the play itself takes the
  // tracks of the moment it is confirmed.
  const { treeTracks, treeRootTracks } = pipeline;
  // The sidebar counts the list a frame after its rows are drawn: until it has counted a list that
  // came into an empty one, its counts are still to come, not 0.
  const countsLoading = awaitingLibrary || (treeTracks.length === 0 && scannedTracks.length > 0);
  const play_count = useMemo(() => directory_play_counter(treeTracks, treeRootTracks), [treeTracks, treeRootTracks]);
  // A folder (null: the root row) replaces the queue once the user agreed. The tree's rows keep the
  // handler they were drawn with while their texts stay the same, so it reads the tracks of now.
  const { replace_play_queue } = player;
  const playSource = useRef(null);
  playSource.current = { scannedTracks, root_tracks: pipeline.root_tracks };
  const play_directory = useCallback(
    (node) => {
      const ids = directory_play_ids(node, playSource.current.scannedTracks, playSource.current.root_tracks());
      if (ids.length === 0) return;
      if (!window.confirm(directory_play_question(node?.name ?? ROOT_ROW_NAME, ids.length))) return;
      replace_play_queue(ids);
    },
    [replace_play_queue],
  );
  const open_library_folder = useCallback(() => {
    open_folder(libraryRoot).catch(() => {});
  }, [libraryRoot]);
  const open_library_settings = useCallback(() => setIsLibrarySettingsOpen(true), []);
  const open_tag_manager = useCallback(() => setIsTagManagerOpen(true), []);
  const open_duplicate_review = useCallback(() => setIsDuplicateOpen(true), []);
  const set_sort_by = useCallback((key) => changeListView({ sortBy: key }), []);
  const toggle_sort_order = useCallback(() => changeListView((v) => ({ sortOrder: v.sortOrder === 'asc' ? 'desc' : 'asc' })), []);
  const set_page_size = useCallback((size) => changeListView({ pageSize: size }), []);
  const set_search_type = useCallback((type) => changeListView({ searchType: type }), []);

  const { scanProgressDetail } = scan;
  const scanRunning = is_scan_running(scanProgressDetail);
  const unlessScanning = useCallback(
    (action, run) => unless_scanning(scanProgressDetail, action, show_toast, run),
    [scanProgressDetail, show_toast],
  );

  // The playing track's tags for the details card, and its picker there.
  const currentTrack = player.currentTrack;
  const currentTags = useMemo(
    () =>
      tags_of_track(tagState, currentTrack?.id).map(({ tag, group }) => ({
        id: tag.id,
        name: tag.name,
        color: resolve_tag_color(tag.color, group.color),
      })),
    [tagState, currentTrack?.id],
  );
  const render_tag_picker = useCallback(
    (track) => <TrackTagSearch trackId={track.id} tagState={tagState} setTagState={setTagState} autoFocus onDark />,
    [tagState],
  );
  const hold_tag_writes = useCallback(() => setTagWritesHeld(true), []);
  const release_tag_writes = useCallback(() => setTagWritesHeld(false), []);

  const save_library_settings = useCallback(
    async (value) => {
      const next = value ?? '';
      if (next === libraryRoot) {
        setIsLibrarySettingsOpen(false);
        return;
      }
      change_library_root(next);
      try {
        await save_settings({ libraryRoot: next });
      } catch (e) {
        // The dialog stays open; the root has changed all the same.
        console.error(e);
        return;
      }
      remember_library_root(next);
      show_toast(next ? '已设置曲库目录' : '已清空曲库目录');
      setIsLibrarySettingsOpen(false);
      if (desktop && next) setTimeout(() => run_library_scan(next), 100);
    },
    [libraryRoot, change_library_root, show_toast, desktop, run_library_scan],
  );

  return (
    <div
      className={cn(
        'flex h-screen w-full flex-col overflow-hidden',
        config.background,
        config.text,
        desktop && 'app-window',
        desktop && theme === 'dark' && 'app-window-dark',
      )}
      /* Native check boxes and selection lists follow the theme: no white box in the dark one. */
      style={{ colorScheme: theme === 'dark' ? 'dark' : 'light' }}
    >
      <div className="flex min-h-0 flex-1">
        <Sidebar
          desktop={desktop}
          sidebarWidth={sidebarWidth}
          onResizeStart={start_resize}
          dirTree={pipeline.dirTree}
          selectedDir={selectedDir}
          expandedDirs={expandedDirs}
          toggle_expanded={toggle_expanded}
          select_root={select_root}
          select_node={select_node}
          play_directory={play_directory}
          play_count={play_count}
          tagState={tagState}
          scannedTracks={treeTracks}
          countsLoading={countsLoading}
          tagsLoading={awaitingTags}
          selectedTagIds={selectedTagIds}
          filterUntagged={filterUntagged}
          toggle_tag={toggle_tag}
          toggle_untagged={toggle_untagged}
          clear_tag_filter={clear_tag_filter}
          open_library_settings={open_library_settings}
          start_library_scan={scan.start_library_scan}
          open_duplicate_review={open_duplicate_review}
          open_tag_manager={open_tag_manager}
          open_library_folder={open_library_folder}
          libraryRoot={libraryRoot}
        />
        <div className="flex min-w-0 flex-1 flex-col">
          {desktop ? <TitleBar onOpenReadme={() => setIsHelpOpen(true)} /> : null}
          <LibraryView
            paginatedTracks={pageTracks}
            filteredTracks={opening ? opening.tracks : filteredTracks}
            totalCount={opening ? opening.total : filteredTracks.length}
            opening={opening != null}
            list_in_order={opening ? undefined : pipeline.list_in_order}
            // The folders to move to are the whole library's: none are offered before it is there.
            allTracks={awaitingLibrary ? null : scannedTracks}
            awaitingLibrary={awaitingLibrary}
            libraryRoot={libraryRoot}
            selectedIds={selectedIds}
            currentId={player.currentId}
            tagState={tagState}
            tagMap={tagMap}
            playCountMap={playCountMap}
            lastPlayedMap={lastPlayedMap}
            searchValue={searchValue}
            searchType={searchType}
            currentPage={page}
            totalPages={opening ? Math.ceil(opening.total / pageSize) : pipeline.totalPages}
            pageSize={pageSize}
            sortBy={sortBy}
            sortOrder={sortOrder}
            pageView={listView.shown}
            scanProgressDetail={scanProgressDetail}
            toggle_selected={toggle_selected}
            clear_selection={clear_selection}
            select_page={select_page}
            set_track_tags={set_tags_of_track}
            show_toast={show_toast}
            open_batch_tag={setBatchTagIds}
            set_sort_by={set_sort_by}
            toggle_sort_order={toggle_sort_order}
            set_page={setCurrentPage}
            set_page_size={set_page_size}
            request_search={request_search}
            set_search_type={set_search_type}
            play_track={player.play_track}
            add_track_to_queue={player.add_track_to_queue}
            add_tracks_to_queue={player.add_tracks_to_queue}
            open_metadata_editor={setMetadataEditorId}
            open_delete_dialog={setDeleteTrackId}
            replace_moved_track={actions.replace_moved_track}
            move_selected_tracks={actions.move_selected_tracks}
          />
        </div>
      </div>
      <PlayerBar player={player} show_toast={show_toast} />
      <Toast text={toastText} />
      <ScanProgressPanel
        progress={scan.scanProgressDetail}
        memory={scan.panelMemory}
        onCancel={scan.cancel_or_close_scan}
        isCancelling={scan.isCancelling}
        onMinimize={scan.toggle_scan_minimized}
        isMinimized={scan.isMinimized}
        returnFocusTo={library_focus_target}
      />
      <LibrarySettingsDialog
        open={isLibrarySettingsOpen}
        onClose={() => setIsLibrarySettingsOpen(false)}
        libraryRoot={libraryRoot}
        rootKnown={settingsIn}
        onSave={save_library_settings}
      />
      <HelpDialog open={isHelpOpen} onClose={() => setIsHelpOpen(false)} />
      <TagManagerDialog
        open={isTagManagerOpen}
        onClose={() => setIsTagManagerOpen(false)}
        state={tagState}
        setState={setTagState}
        loading={awaitingTags}
      />
      <BatchTagDialog
        open={batchTagIds != null}
        onClose={() => {
          setBatchTagIds(null);
          clear_selection();
        }}
        state={tagState}
        setState={setTagState}
        tracks={libraryTracks}
        selectedTrackIds={batchTagIds}
        returnFocusTo={library_focus_target}
      />
      <FullScreenPlayer
        player={player}
        lyrics={lyrics}
        tracks={libraryTracks}
        desktop={desktop}
        tagPopover={<TagPopover track={currentTrack} tagState={tagState} setTagState={setTagState} />}
        trackTags={currentTags}
        renderTagPicker={render_tag_picker}
        onEditMetadata={setMetadataEditorId}
        isScanning={scanRunning}
        show_toast={show_toast}
      />
      <LyricSearchDialog
        open={lyrics.isLyricSearchOpen}
        onClose={lyrics.close_lyric_search}
        track={currentTrack}
        onPreview={lyrics.enter_lyric_preview}
      />
      <MetadataEditorDialog
        open={metadataEditorId != null}
        onClose={() => setMetadataEditorId(null)}
        trackId={metadataEditorId}
        tracks={libraryTracks}
        scanRunning={scanRunning}
        onSave={actions.save_track_metadata}
        onRequestDelete={setDeleteTrackId}
      />
      <DeleteTrackDialog
        open={deleteTrackId != null}
        onClose={() => setDeleteTrackId(null)}
        trackId={deleteTrackId}
        tracks={libraryTracks}
        onDelete={actions.delete_track_file}
        unlessScanning={unlessScanning}
      />
      <DuplicateReviewWindow
        isOpen={isDuplicateOpen}
        onClose={() => setIsDuplicateOpen(false)}
        mediaBaseUrl={mediaBaseUrl}
        libraryRoot={libraryRoot}
        tagState={tagState}
        setTagState={setTagState}
        onHoldTagWrites={hold_tag_writes}
        onReleaseTagWrites={release_tag_writes}
        onPauseMainPlayer={player.pause_main_player}
        onRefreshLibrary={actions.refresh_library_tracks}
        onTrackDeleted={player.forget_deleted_track}
      />
    </div>
  );
}
