import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { media_file_url } from '../player/track_display.js';
import { decode_lyric_text, lyric_path_for_audio, timed_lyric_lines } from './lrc.js';
import { save_lyric_file } from './lyric_search.js';

const NO_LYRICS = { path: null, status: 'missing', lines: [] };

// The .lrc beside the playing file, read through the media server. The music scheme serves no
// lyrics, so without a media address there are none. An answer for another path or address is
// dropped.
export function useLocalLyrics(absPath, mediaBaseUrl) {
  const [lyrics, setLyrics] = useState(NO_LYRICS);

  useEffect(() => {
    if (!absPath || !mediaBaseUrl) {
      setLyrics(NO_LYRICS);
      return undefined;
    }
    let current = true;
    const settle = (status, lines = []) => {
      if (current) setLyrics({ path: absPath, status, lines });
    };
    settle('loading');
    fetch(media_file_url(lyric_path_for_audio(absPath), mediaBaseUrl))
      .then(async (res) => {
        if (res.status === 404) return settle('missing');
        if (!res.ok) {
          if (current) console.error(`HTTP ${res.status}`);
          return settle('error');
        }
        const bytes = await res.arrayBuffer();
        const lines = timed_lyric_lines(decode_lyric_text(bytes));
        return settle(lines.length > 0 ? 'ready' : 'missing', lines);
      })
      .catch((e) => {
        if (!current) return;
        console.error(e);
        settle('error');
      });
    return () => {
      current = false;
    };
  }, [absPath, mediaBaseUrl]);

  // Lines adopted from elsewhere, for the file they were saved beside.
  const set_lines = useCallback((path, lines) => setLyrics({ path, status: 'ready', lines }), []);

  const mine = lyrics.path === absPath;
  return { status: mine ? lyrics.status : 'missing', lines: mine ? lyrics.lines : [], set_lines };
}

const NO_PREVIEW = { on: false, candidates: [], index: 0, savedMode: null, trackId: null };

// The lyric feature's state in the page: the playing track's own lyrics, the web search dialog and the
// preview of picked lyrics, during which the track repeats.
export function useLyrics({ player, tracks, mediaBaseUrl, show_toast }) {
  const local = useLocalLyrics(player.currentTrack?.absPath ?? null, mediaBaseUrl);
  const [preview, setPreview] = useState(NO_PREVIEW);
  const [isLyricSearchOpen, setIsLyricSearchOpen] = useState(false);

  const latest = useRef({});
  latest.current = { player, tracks, show_toast, preview, local };

  // Puts the saved mode back and ends the preview; `keepCandidates` for "返回".
  const end_preview = useCallback((keepCandidates) => {
    const { player: p, preview: pv } = latest.current;
    if (!pv.on) return;
    if (pv.savedMode && pv.savedMode !== p.playMode) p.set_play_mode(pv.savedMode);
    const next = { ...NO_PREVIEW, candidates: keepCandidates ? pv.candidates : [] };
    latest.current.preview = next;
    setPreview(next);
  }, []);

  const ops = useMemo(
    () => ({
      open_lyric_search: () => setIsLyricSearchOpen(true),
      close_lyric_search: () => setIsLyricSearchOpen(false),
      // `trackId`: the track the picked lyrics were searched for; adopting writes beside it.
      enter_lyric_preview: (candidates, trackId) => {
        const { player: p } = latest.current;
        const savedMode = p.playMode;
        if (savedMode !== 'single') p.set_play_mode('single');
        const next = { on: true, candidates, index: 0, savedMode, trackId: trackId ?? p.currentId };
        latest.current.preview = next;
        setPreview(next);
        p.open_full_screen('lyric');
      },
      choose_preview_lyric: (index) => {
        const next = { ...latest.current.preview, index };
        latest.current.preview = next;
        setPreview(next);
      },
      leave_lyric_preview: () => end_preview(false),
      cancel_lyric_preview: () => {
        end_preview(true);
        setIsLyricSearchOpen(true);
      },
      adopt_previewed_lyric: async () => {
        const { preview: pv, tracks: list } = latest.current;
        if (!pv.on || pv.index < 0) return;
        const candidate = pv.candidates[pv.index];
        // The file belongs to the track the lyrics were picked for, whatever plays now; when that
        // track has left the list nothing is written.
        const track = (list ?? []).find((t) => t.id === pv.trackId);
        if (!candidate || !track?.absPath) return;
        try {
          await save_lyric_file(track.absPath, candidate.rawText);
        } catch (e) {
          latest.current.show_toast?.(`保存歌词失败: ${e instanceof Error ? e.message : '保存失败'}`, 3000);
          return;
        }
        latest.current.show_toast?.('歌词已保存到曲库', 2000);
        end_preview(false);
        if (latest.current.player.currentTrack?.absPath === track.absPath) {
          latest.current.local.set_lines(track.absPath, candidate.lines);
        }
      },
    }),
    [end_preview],
  );

  return {
    lyricsStatus: local.status,
    lyricLines: local.lines,
    isLyricPreviewMode: preview.on,
    previewLyrics: preview.candidates,
    previewActiveIndex: preview.index,
    previewTrackId: preview.trackId,
    isLyricSearchOpen,
    ...ops,
  };
}
