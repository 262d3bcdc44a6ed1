import { useLayoutEffect, useRef, useState } from 'react';
import { Loader2, Search } from 'lucide-react';
import { ActionButton, ModalDialog, TextField } from '../components/ui/index.js';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { LYRIC_SERVICE_HOST } from '../config.js';
import { cn } from '../lib/cn.js';
import { format_play_position } from '../player/track_display.js';
import {
  LYRIC_DURATION_TOLERANCE,
  MAX_PICKED_LYRICS,
  lyric_candidate_from_result,
  search_web_lyrics,
  sort_lyric_results_by_score,
} from './lyric_search.js';

function filled_for(track) {
  const title = typeof track.title === 'string' ? track.title.trim() : '';
  return {
    trackId: track.id,
    duration: track.duration,
    nameQuery: title || String(track.name ?? '').replace(/\.[^.]*$/, ''),
    artistQuery: track.artist ?? '',
    status: 'idle',
    results: [],
    selected: [],
    error: '',
  };
}

// Enter searches, except while an input method is composing.
function QueryField({ label, value, placeholder, onChange, onEnter }) {
  const { config } = useTheme();
  return (
    <label className="flex min-w-0 flex-1 flex-col gap-1 text-xs">
      <span className={config.textSecondary}>{label}</span>
      <TextField
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) onEnter();
        }}
      />
    </label>
  );
}

const EMPTY = { trackId: null, duration: null, nameQuery: '', artistQuery: '', status: 'idle', results: [], selected: [], error: '' };

// Searches the lyric service for the track it was opened for, ranks the answers and hands up to five
// picks to the preview. It keeps its fields and results while closed, and starts over only when it is
// opened for another track.
export function LyricSearchDialog({ open, onClose, track, onPreview }) {
  const { config } = useTheme();
  const [s, setS] = useState(EMPTY);
  // Counts the resets: an answer to a search begun before the last reset belongs to another track.
  const generation = useRef(0);
  const wasOpen = useRef(false);

  useLayoutEffect(() => {
    if (open && !wasOpen.current && track && track.id !== s.trackId) {
      generation.current += 1;
      setS(filled_for(track));
    }
    wasOpen.current = open;
  }, [open, track, s.trackId]);

  const searching = s.status === 'searching';
  const name = s.nameQuery.trim();

  const search = async () => {
    if (!name || searching) return;
    const artist = s.artistQuery.trim() || null;
    const token = generation.current;
    setS((p) => ({ ...p, status: 'searching', results: [], selected: [], error: '' }));
    try {
      const found = await search_web_lyrics(name, artist, s.duration, LYRIC_DURATION_TOLERANCE);
      if (token !== generation.current) return;
      setS((p) =>
        found.length === 0
          ? { ...p, status: 'not_found' }
          : { ...p, status: 'found', results: sort_lyric_results_by_score(found, name, artist) },
      );
    } catch (e) {
      if (token !== generation.current) return;
      setS((p) => ({ ...p, status: 'error', error: (e instanceof Error ? e.message : '') || '搜索失败' }));
    }
  };

  const set_field = (key, value) => setS((p) => ({ ...p, [key]: value }));

  const toggle = (i) =>
    setS((p) => {
      if (p.selected.includes(i)) return { ...p, selected: p.selected.filter((x) => x !== i) };
      if (p.selected.length >= MAX_PICKED_LYRICS) return p;
      return { ...p, selected: [...p.selected, i] };
    });

  const preview = () => {
    const candidates = s.selected.map((i) => lyric_candidate_from_result(s.results[i]));
    onPreview(candidates, s.trackId);
    onClose();
  };

  const k = s.selected.length;
  const full = k >= MAX_PICKED_LYRICS;
  const footer = (
    <>
      {s.results.length > 0 ? (
        <span className={cn('mr-auto text-xs', config.textMuted)}>
          找到 {s.results.length} 个结果，已选 {k}/{MAX_PICKED_LYRICS} 个
        </span>
      ) : null}
      <ActionButton size="sm" onClick={onClose}>
        取消
      </ActionButton>
      <ActionButton variant="primary" size="sm" disabled={s.status !== 'found' || k === 0} onClick={preview}>
        预览选中歌词 ({k})
      </ActionButton>
    </>
  );

  return (
    <ModalDialog open={open} onClose={onClose} title="搜索网络歌词" footer={footer}>
      <div className="flex flex-col gap-3 sm:flex-row sm:items-end">
        <QueryField label="歌曲名" value={s.nameQuery} placeholder="歌曲名称..." onChange={(v) => set_field('nameQuery', v)} onEnter={search} />
        <QueryField
          label="艺术家"
          value={s.artistQuery}
          placeholder="艺术家（可选）..."
          onChange={(v) => set_field('artistQuery', v)}
          onEnter={search}
        />
        <ActionButton variant="primary" disabled={!name || searching} onClick={search}>
          {searching ? <Loader2 size={16} className="animate-spin" aria-hidden="true" /> : <Search size={16} aria-hidden="true" />}
          {searching ? '搜索中...' : '搜索'}
        </ActionButton>
      </div>

      {s.status === 'not_found' ? (
        <p className={cn('py-6 text-center text-sm', config.textMuted)}>未找到匹配的歌词，请尝试修改搜索关键词</p>
      ) : null}
      {s.status === 'error' ? (
        <p role="alert" className="py-6 text-center text-sm text-rose-600">
          {s.error || '搜索出错，请稍后重试'}
        </p>
      ) : null}
      {s.status === 'found' ? (
        <div className="pt-4">
          <h3 className={cn('pb-2 text-sm font-medium', config.text)}>搜索结果（最多选择5个）</h3>
          <ul className={cn('divide-y rounded-lg border', config.border, config.divideColor)}>
            {s.results.map((r, i) => {
              const checked = s.selected.includes(i);
              const refused = full && !checked;
              return (
                <li key={`${r.id}-${i}`}>
                  <label
                    className={cn(
                      'flex cursor-pointer items-start gap-3 px-3 py-2',
                      config.hoverBg,
                      refused && 'cursor-not-allowed opacity-50',
                    )}
                  >
                    <input
                      type="checkbox"
                      className="mt-1"
                      checked={checked}
                      disabled={refused}
                      onChange={() => toggle(i)}
                      aria-label={r.name}
                    />
                    <span className="min-w-0 flex-1">
                      <span className="flex flex-wrap items-center gap-2">
                        <span className={cn('truncate text-sm font-medium', config.text)}>{r.name}</span>
                        {r.syncedLyrics ? (
                          <span className="rounded bg-emerald-100 px-1.5 text-[10px] text-emerald-700">同步歌词</span>
                        ) : r.plainLyrics ? (
                          <span className="rounded bg-slate-100 px-1.5 text-[10px] text-slate-600">纯文本</span>
                        ) : null}
                        {r.instrumental ? (
                          <span className="rounded bg-amber-100 px-1.5 text-[10px] text-amber-700">纯音乐</span>
                        ) : null}
                      </span>
                      <span className={cn('block truncate text-xs', config.textMuted)}>
                        {r.artistName} · {format_play_position(r.duration)} · {r.albumName}
                      </span>
                    </span>
                  </label>
                </li>
              );
            })}
          </ul>
          <p className={cn('pt-3 text-xs', config.textMuted)}>
            歌词来源：{LYRIC_SERVICE_HOST}（开源歌词库）
          </p>
        </div>
      ) : null}
    </ModalDialog>
  );
}
