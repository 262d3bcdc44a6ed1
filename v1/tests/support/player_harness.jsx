// The player as the page mounts it: the two hooks, the bar, the full-screen view, the lyric search
// dialog and the toast. The library's rows are not here, so tests reach the operations the rows
// call (play_track on a double click, ...) through `expose`.
import { StrictMode } from 'react';
import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { install_fake_host, remove_fake_host } from './fake_host.js';
import { install_fake_media } from './fake_media.js';
import { ThemeProvider } from '../../src/theme/ThemeProvider.jsx';
import { Toast, useToast } from '../../src/components/Toast.jsx';
import { usePlayback } from '../../src/player/usePlayback.js';
import { PlayerBar } from '../../src/player/PlayerBar.jsx';
import { FullScreenPlayer } from '../../src/player/FullScreenPlayer.jsx';
import { useLyrics } from '../../src/lyrics/useLyrics.js';
import { LyricSearchDialog } from '../../src/lyrics/LyricSearchDialog.jsx';

export const BASE = 'http://127.0.0.1:40000/tok/';

export const TRACKS = [
  { id: 'a', name: 'alpha.mp3', title: 'Alpha', artist: 'Ann', album: 'One', relPath: 'x/alpha.mp3', absPath: '/lib/x/alpha.mp3', size: 1536, lastModified: 1, source: 'scanned', duration: 200 },
  { id: 'b', name: 'beta.flac', title: '', relPath: 'beta.flac', absPath: '/lib/beta.flac', size: 10, lastModified: 2, source: 'scanned', duration: 180 },
  { id: 'c', name: 'gamma.wav', title: 'Gamma', relPath: 'gamma.wav', absPath: '/lib/gamma.wav', size: 10, lastModified: 3, source: 'scanned' },
];

function Player({ tracks, mediaBaseUrl, desktop, expose, details }) {
  const { toastText, show_toast } = useToast();
  const player = usePlayback({ desktop, tracks, mediaBaseUrl, show_toast, clear_selection: details?.clear_selection });
  const lyrics = useLyrics({ player, tracks, mediaBaseUrl, show_toast });
  if (expose) {
    expose.player = player;
    expose.lyrics = lyrics;
  }
  return (
    <>
      <PlayerBar player={player} show_toast={show_toast} />
      <FullScreenPlayer
        player={player}
        lyrics={lyrics}
        tracks={tracks}
        desktop={desktop}
        tagPopover={details?.tagPopover}
        trackTags={details?.trackTags}
        renderTagPicker={details?.renderTagPicker}
        onEditMetadata={details?.onEditMetadata}
        isScanning={details?.isScanning}
        show_toast={show_toast}
      />
      <LyricSearchDialog
        open={lyrics.isLyricSearchOpen}
        onClose={lyrics.close_lyric_search}
        track={player.currentTrack}
        onPreview={lyrics.enter_lyric_preview}
      />
      <Toast text={toastText} />
    </>
  );
}

export function PlayerHarness({ tracks = TRACKS, mediaBaseUrl = BASE, desktop = true, expose, details }) {
  return (
    // The page renders in strict mode: effects run twice on mount, as they do there.
    <StrictMode>
      <ThemeProvider>
        <Player tracks={tracks} mediaBaseUrl={mediaBaseUrl} desktop={desktop} expose={expose} details={details} />
      </ThemeProvider>
    </StrictMode>
  );
}

// Fake timers, an empty local storage, the fake host and media element for every test of the file;
// `fetch` answers the media server's requests (404 unless a test says otherwise). The returned record
// holds this test's host, media and `expose`.
export function use_player_env({ handlers = {}, fetch: answer } = {}) {
  const env = {};
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    env.media = install_fake_media();
    env.host = install_fake_host({ get_cover_art: () => null, ...handlers });
    vi.stubGlobal('fetch', vi.fn(answer ?? (() => Promise.resolve(new Response(null, { status: 404 })))));
    env.expose = {};
  });
  afterEach(() => {
    cleanup();
    env.media.restore();
    remove_fake_host();
    vi.unstubAllGlobals();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  return env;
}
