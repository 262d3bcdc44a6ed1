import { useEffect, useMemo, useRef, useState } from 'react';
import { ChevronDown, Music } from 'lucide-react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { WindowControls } from '../components/WindowControls.jsx';
import { useModalFocus } from '../components/ui/focus.js';
import { cn } from '../lib/cn.js';
import { LyricsTab } from '../lyrics/LyricsTab.jsx';
import { LyricPreviewPane, preview_options } from '../lyrics/LyricPreviewPane.jsx';
import { MuteButton, SeekRange, TransportButtons, played_fraction, position_label } from './controls.jsx';
import { usePlaybackPosition } from './position_store.js';
import { QueueTab, queued_tracks } from './QueueTab.jsx';
import { TrackDetailsPanel } from './TrackDetailsPanel.jsx';
import { format_play_position, track_display_subtitle, track_display_title, track_gradient } from './track_display.js';
import { useCoverArt } from './useCoverArt.js';
import './player.css';

export const FULL_SCREEN_TABS = [
  { id: 'lyric', label: '歌词' },
  { id: 'info', label: '详细信息' },
  { id: 'list', label: '播放列表' },
];

const GROOVES = [
  'radial-gradient(circle at 35% 30%, rgba(255,255,255,0.14), transparent 45%)',
  'repeating-radial-gradient(circle, rgba(255,255,255,0.04) 0 1px, transparent 1px 6px)',
  'linear-gradient(135deg, #2b2b2b, #000000)',
].join(', ');

const SHEEN =
  'conic-gradient(from 0deg, transparent 0deg, rgba(255,255,255,0.5) 30deg, transparent 60deg, transparent 180deg, rgba(255,255,255,0.4) 210deg, transparent 240deg)';

function Record({ coverUrl, playing }) {
  return (
    <div className="relative">
      <div className={cn('relative h-80 w-80 rounded-full bg-black p-3 shadow-[0_25px_60px_rgba(0,0,0,0.6)]', playing && 'record-spin')}>
        <div
          className={cn('relative h-full w-full rounded-full p-8', playing && 'record-wobble')}
          style={{ background: GROOVES, backgroundBlendMode: 'screen, normal, normal' }}
        >
          <div className="flex h-full w-full items-center justify-center overflow-hidden rounded-full bg-slate-800 text-white/50">
            {coverUrl ? (
              <img src={coverUrl} alt="专辑封面" className="h-full w-full object-cover" />
            ) : (
              <Music size={64} aria-hidden="true" />
            )}
          </div>
        </div>
        <div
          aria-hidden="true"
          className={cn('pointer-events-none absolute inset-0 rounded-full', playing ? 'record-sheen' : 'opacity-15')}
          style={{ background: SHEEN }}
        />
        <div
          aria-hidden="true"
          className="pointer-events-none absolute inset-0 rounded-full"
          style={{ background: 'radial-gradient(circle, transparent 55%, rgba(0,0,0,0.45) 100%)' }}
        />
      </div>
      <div
        aria-hidden="true"
        className="absolute -right-16 -top-4 h-40 w-4 origin-top-right rounded-full bg-gradient-to-b from-slate-300 to-slate-500 shadow-lg"
        style={{
          transform: `rotate(${playing ? 45 : 12}deg)`,
          transition: 'transform 700ms cubic-bezier(0.2, 0.8, 0.2, 1)',
        }}
      />
    </div>
  );
}

function BottomProgress({ player, hasTrack }) {
  const { config } = useTheme();
  const position = usePlaybackPosition(player.position);
  const fraction = played_fraction(position);
  return (
    <div className="flex items-center gap-3 text-xs tabular-nums text-white/60">
      <span className="w-12 text-right">{format_play_position(position.currentTime)}</span>
      <div className="group relative h-1 flex-1 rounded-full bg-white/20">
        <div className="absolute inset-y-0 left-0 rounded-full" style={{ width: `${fraction * 100}%`, backgroundColor: config.accent }} />
        <div
          aria-hidden="true"
          className="pointer-events-none absolute top-1/2 hidden h-3 w-3 -translate-x-1/2 -translate-y-1/2 rounded-full group-hover:block"
          style={{ left: `${fraction * 100}%`, backgroundColor: config.accent }}
        />
        <SeekRange
          position={position}
          hasTrack={hasTrack}
          onSeek={player.seek_playback}
          title={`播放进度: ${position_label(position)}`}
          className="absolute -inset-y-1.5 inset-x-0 h-4 w-full cursor-pointer opacity-0 disabled:cursor-default"
        />
      </div>
      <span className="w-12">{format_play_position(position.duration)}</span>
    </div>
  );
}

// The large view of the player over the whole window. It stays mounted while hidden so that it keeps
// its tab and its maximise flag; the page's outside pieces come in as properties: the tag pop-up under
// the title (`tagPopover`), the resolved tags and the picker of the details tab, and its "编辑".
export function FullScreenPlayer({
  player,
  lyrics,
  tracks,
  desktop,
  tagPopover,
  trackTags,
  renderTagPicker,
  onEditMetadata,
  isScanning,
  show_toast,
}) {
  const open = player.fullScreenOpen;
  const track = player.currentTrack;
  const hasTrack = track != null;
  const [tab, setTab] = useState('lyric');
  const [maximized, setMaximized] = useState(false);
  const layer = useRef(null);
  const coverUrl = useCoverArt(open && desktop ? track?.absPath : null);

  // Each opening shows the tab its control asked for.
  useEffect(() => {
    if (player.fullScreenRequest > 0) setTab(player.fullScreenTab);
  }, [player.fullScreenRequest, player.fullScreenTab]);

  // A modal layer while shown: focus moves in (to the collapse button, the first control), Tab stays
  // inside, Escape closes it, and focus goes back where it was. Dialogs opened over it take over.
  useModalFocus(layer, { open, onEscape: player.close_full_screen });

  // The map of every track is made when the view is first shown, not with each new library while hidden.
  const tracksById = useMemo(() => {
    let byId = null;
    return () => (byId ??= new Map((tracks ?? []).map((t) => [t.id, t])));
  }, [tracks]);
  const queue = useMemo(() => (open ? queued_tracks(player.playlist, tracksById()) : []), [open, player.playlist, tracksById]);

  if (!open) return null;

  const noNeighbours = !hasTrack || queue.length === 0;
  const glass = 'inline-flex items-center justify-center rounded-full text-white/70 transition-colors hover:bg-white/10 hover:text-white disabled:pointer-events-none disabled:opacity-30';
  const windowButton = 'inline-flex h-16 w-12 items-center justify-center text-white/60 transition-colors hover:bg-white/10 hover:text-white';
  const previewing = lyrics.isLyricPreviewMode && lyrics.previewLyrics.length > 0;

  let content = null;
  if (tab === 'lyric') {
    content = previewing ? (
      <LyricPreviewPane
        options={preview_options(lyrics.lyricLines, lyrics.previewLyrics, track, player.position.get().duration)}
        chosenIndex={lyrics.previewActiveIndex}
        onChoose={lyrics.choose_preview_lyric}
        position={player.position}
        isPlaying={player.isPlaying}
        onCancel={lyrics.cancel_lyric_preview}
        onAdopt={lyrics.adopt_previewed_lyric}
      />
    ) : (
      <LyricsTab
        status={lyrics.lyricsStatus}
        lines={lyrics.lyricLines}
        position={player.position}
        hasTrack={hasTrack}
        canSearch={desktop}
        onSeek={player.seek_playback}
        onResume={player.resume_playback}
        onOpenSearch={lyrics.open_lyric_search}
      />
    );
  } else if (tab === 'info') {
    content = (
      <TrackDetailsPanel
        track={track}
        playCount={hasTrack ? player.playCountMap[track.id] : 0}
        lastPlayed={hasTrack ? player.lastPlayedMap[track.id] : 0}
        trackTags={trackTags}
        renderTagPicker={renderTagPicker}
        onEditMetadata={onEditMetadata}
        isScanning={isScanning}
        show_toast={show_toast}
      />
    );
  } else {
    content = (
      <QueueTab
        tracks={queue}
        currentId={player.currentId}
        isPlaying={player.isPlaying}
        onPlay={(id) => player.play_track(id, false)}
        onRemove={player.remove_from_queue}
        onClear={player.clear_play_queue}
      />
    );
  }

  return (
    <div
      ref={layer}
      role="dialog"
      aria-modal="true"
      aria-label="全屏播放器"
      tabIndex={-1}
      className="fixed inset-0 z-40 flex flex-col overflow-hidden bg-[#0f0f1a] text-white outline-none"
    >
      {coverUrl ? (
        <img
          src={coverUrl}
          alt=""
          aria-hidden="true"
          className="pointer-events-none absolute inset-0 h-full w-full scale-[1.2] object-cover blur-[60px] brightness-[0.4]"
        />
      ) : (
        <div aria-hidden="true" className="pointer-events-none absolute inset-0" style={{ background: track_gradient(track) }} />
      )}

      {/* In a low window the bar lies over the band that the title moves into (and still moves the
          window there), so that the lyrics keep the height. */}
      <div
        data-drag-region=""
        className="relative flex h-16 shrink-0 items-center justify-between short:absolute short:inset-x-0 short:top-0 short:z-10"
      >
        <button
          type="button"
          title="收起播放器"
          aria-label="收起播放器"
          onClick={player.close_full_screen}
          className={cn(glass, 'ml-4 h-10 w-10')}
        >
          <ChevronDown size={22} aria-hidden="true" />
        </button>
        <div className="flex">
          <WindowControls
            buttonClassName={windowButton}
            closeClassName="hover:bg-red-500"
            maximized={maximized}
            onMaximizedChange={setMaximized}
          />
        </div>
      </div>

      <div className="relative flex min-h-0 flex-1">
        <div className="hidden w-1/2 items-center justify-center lg:flex">
          <Record coverUrl={coverUrl} playing={player.isPlaying} />
        </div>
        <div className="flex min-h-0 min-w-0 flex-1 flex-col px-8 pb-2">
          <div className="min-w-0 short:flex short:h-16 short:shrink-0 short:flex-col short:justify-center short:pl-8 short:pr-[7.5rem]">
            <h2 className="truncate text-2xl font-semibold short:text-lg">{hasTrack ? track_display_title(track) : '未在播放'}</h2>
            <p className="truncate pt-1 text-sm text-white/60 short:pt-0 short:text-xs">{hasTrack ? track_display_subtitle(track) : ''}</p>
          </div>
          {hasTrack && tagPopover ? <div className="pt-2 short:pt-0">{tagPopover}</div> : null}
          <div role="tablist" className="mt-4 flex gap-6 border-b border-white/10 short:mt-2">
            {FULL_SCREEN_TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                role="tab"
                aria-selected={tab === t.id}
                onClick={() => setTab(t.id)}
                className={cn('-mb-px border-b-2 pb-2 text-sm transition-colors short:pb-1.5', tab === t.id ? 'border-white text-white' : 'border-transparent text-white/50 hover:text-white/80')}
              >
                {t.label}
              </button>
            ))}
          </div>
          <div role="tabpanel" className="flex min-h-0 flex-1 flex-col pt-4 short:pt-2">
            {content}
          </div>
        </div>
      </div>

      {/* A low window puts the progress and the buttons side by side. */}
      <div className="relative shrink-0 px-8 pb-6 pt-2 short:flex short:items-center short:gap-6 short:pb-3 short:pt-1">
        <div className="short:min-w-0 short:flex-1">
          <BottomProgress player={player} hasTrack={hasTrack} />
        </div>
        <div className="flex items-center justify-center gap-4 pt-3 short:shrink-0 short:pt-0">
          <TransportButtons
            player={player}
            neighboursDisabled={noNeighbours}
            buttonClassName={cn(glass, 'h-10 w-10')}
            size={20}
            playSize={24}
            playClassName="inline-flex h-14 w-14 items-center justify-center rounded-full border border-white/20 bg-white/15 text-white shadow-lg backdrop-blur transition-colors hover:bg-white/25 disabled:pointer-events-none disabled:opacity-30"
          />
          <MuteButton muted={player.isMuted} onClick={player.toggle_mute} className={cn(glass, 'h-10 w-10')} />
        </div>
      </div>
    </div>
  );
}
