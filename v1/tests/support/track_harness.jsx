// The page in small around the track dialogs and the duplicate window: the track list, the tag state
// saved a moment after each change (and held while a deletion merges tags), the player's state, the
// toast and the dialogs, wired as the page wires them. Tests open dialogs and read the state through
// `expose`.
import { StrictMode, useEffect, useState } from 'react';
import { beforeEach, vi } from 'vitest';
import { use_player_env } from './player_harness.jsx';
import { ThemeProvider } from '../../src/theme/ThemeProvider.jsx';
import { Toast, useToast } from '../../src/components/Toast.jsx';
import { write_tag_state } from '../../src/bridge.js';
import { usePlayback } from '../../src/player/usePlayback.js';
import { useTrackActions } from '../../src/tracks/useTrackActions.js';
import { MetadataEditorDialog } from '../../src/components/tracks/MetadataEditorDialog.jsx';
import { DeleteTrackDialog } from '../../src/components/tracks/DeleteTrackDialog.jsx';
import { BatchMoveDialog, MoveTrackDialog } from '../../src/components/tracks/MoveDialogs.jsx';
import { DuplicateReviewWindow } from '../../src/components/duplicates/DuplicateReviewWindow.jsx';

export const ROOT = '/lib';
export const BASE = 'http://127.0.0.1:40000/tok/';
export const REFUSALS = { delete: '扫描期间无法删除文件', move: '扫描期间无法移动文件' };

export const track = (id, relPath, extra = {}) => ({
  id,
  name: relPath.split('/').at(-1),
  relPath,
  absPath: `${ROOT}/${relPath}`,
  size: 1000,
  lastModified: 1,
  source: 'scanned',
  ...extra,
});

function Page({ tracks: initialTracks, tags, desktop, scanRunning, tree, mediaBaseUrl, expose }) {
  const { toastText, show_toast } = useToast();
  const [tracks, setTracks] = useState(initialTracks);
  const [tagState, setTagState] = useState(tags);
  const [held, setHeld] = useState(false);
  const [selectedIds, setSelectedIds] = useState(() => new Set());
  const [editorId, setEditorId] = useState(null);
  const [deleteId, setDeleteId] = useState(null);
  const [moving, setMoving] = useState(null);
  const [batchOpen, setBatchOpen] = useState(false);
  const [dupOpen, setDupOpen] = useState(false);
  const player = usePlayback({ desktop, tracks, mediaBaseUrl, show_toast });
  const actions = useTrackActions({
    desktop,
    libraryRoot: ROOT,
    tracks,
    set_tracks: setTracks,
    set_tag_state: setTagState,
    change_track_id: player.change_track_id,
    forget_deleted_track: player.forget_deleted_track,
    show_toast,
  });

  useEffect(() => {
    if (!desktop || held) return undefined;
    const timer = setTimeout(() => write_tag_state(ROOT, tagState).catch(() => {}), 350);
    return () => clearTimeout(timer);
  }, [desktop, held, tagState]);

  const unlessScanning = (action, run) => {
    if (!scanRunning) {
      run();
      return true;
    }
    show_toast(REFUSALS[action], 2000);
    return false;
  };

  Object.assign(expose, {
    tracks,
    tagState,
    setTagState,
    player,
    selectedIds,
    setTracks,
    setSelectedIds,
    openEditor: setEditorId,
    openDelete: setDeleteId,
    openMove: setMoving,
    openBatch: () => setBatchOpen(true),
    setDupOpen,
    refresh: actions.refresh_library_tracks,
  });

  return (
    <>
      <MetadataEditorDialog
        open={editorId != null}
        onClose={() => setEditorId(null)}
        trackId={editorId}
        tracks={tracks}
        scanRunning={scanRunning}
        onSave={actions.save_track_metadata}
        onRequestDelete={setDeleteId}
      />
      <DeleteTrackDialog
        open={deleteId != null}
        onClose={() => setDeleteId(null)}
        trackId={deleteId}
        tracks={tracks}
        onDelete={actions.delete_track_file}
        unlessScanning={unlessScanning}
      />
      {moving ? (
        <MoveTrackDialog
          track={moving}
          libraryRoot={ROOT}
          tree={tree}
          onClose={() => setMoving(null)}
          onMoved={actions.replace_moved_track}
          show_toast={show_toast}
          unlessScanning={unlessScanning}
        />
      ) : null}
      {batchOpen ? (
        <BatchMoveDialog
          tree={tree}
          onClose={() => setBatchOpen(false)}
          unlessScanning={unlessScanning}
          onMove={(path) =>
            actions.move_selected_tracks({
              filteredTracks: tracks,
              selectedIds,
              path,
              clear_selection: () => setSelectedIds(new Set()),
              close: () => setBatchOpen(false),
            })
          }
        />
      ) : null}
      <DuplicateReviewWindow
        isOpen={dupOpen}
        onClose={() => setDupOpen(false)}
        mediaBaseUrl={mediaBaseUrl}
        libraryRoot={ROOT}
        tagState={tagState}
        setTagState={setTagState}
        onHoldTagWrites={() => setHeld(true)}
        onReleaseTagWrites={() => setHeld(false)}
        onPauseMainPlayer={expose.pauseMainPlayer}
        onRefreshLibrary={actions.refresh_library_tracks}
        onTrackDeleted={player.forget_deleted_track}
      />
      <Toast text={toastText} />
    </>
  );
}

export function TrackHarness({
  tracks = [],
  tags = { version: 1, tagGroups: [], assignments: {} },
  desktop = true,
  scanRunning = false,
  tree = [],
  mediaBaseUrl = BASE,
  expose,
}) {
  return (
    <StrictMode>
      <ThemeProvider>
        <Page
          tracks={tracks}
          tags={tags}
          desktop={desktop}
          scanRunning={scanRunning}
          tree={tree}
          mediaBaseUrl={mediaBaseUrl}
          expose={expose}
        />
      </ThemeProvider>
    </StrictMode>
  );
}

// The player's test environment (fake timers, storage, host and media element), with a tag store
// that answers and a main player whose pausing the test can see.
export function use_track_env(handlers = {}) {
  const env = use_player_env({ handlers: { write_tag_state: () => null, ...handlers } });
  beforeEach(() => {
    env.expose.pauseMainPlayer = vi.fn();
  });
  return env;
}
