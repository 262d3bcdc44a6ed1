import { useState } from 'react';
import { Check, Pencil, Plus } from 'lucide-react';
import { TagChip } from '../components/ui/index.js';
import { format_file_size } from '../library/track_text.js';
import {
  file_format_label,
  format_play_time,
  format_relative_time,
  track_display_title,
} from './track_display.js';

function Card({ title, action, children }) {
  return (
    <section className="rounded-xl bg-white/5 p-4">
      <div className="flex items-center justify-between pb-2">
        <h3 className="text-sm font-medium text-white/90">{title}</h3>
        {action}
      </div>
      {children}
    </section>
  );
}

function Row({ label, value }) {
  const shown = value === undefined || value === null || value === '' ? '-' : value;
  return (
    <div className="flex gap-3 py-1 text-xs">
      <dt className="w-16 shrink-0 text-white/40">{label}</dt>
      <dd className="min-w-0 flex-1 break-all text-white/80">{shown}</dd>
    </div>
  );
}

const small_button =
  'inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs text-white/70 transition-colors hover:bg-white/10 hover:text-white';

// The details tab. The tags come resolved from the page (`trackTags`: {id, name, color}); the picker
// that edits them is the page's own (`renderTagPicker`), remounted on every press so its search
// starts empty.
export function TrackDetailsPanel({
  track,
  playCount,
  lastPlayed,
  trackTags = [],
  renderTagPicker,
  onEditMetadata,
  isScanning,
  show_toast,
}) {
  const [picking, setPicking] = useState(false);
  if (!track) return <div className="flex flex-1 items-center justify-center text-white/60">暂无歌曲信息</div>;

  const edit = () => {
    if (isScanning) show_toast?.('扫描期间无法编辑歌曲信息', 2000);
    else onEditMetadata?.(track.id);
  };

  return (
    <div className="min-h-0 flex-1 space-y-3 overflow-y-auto pr-1">
      <Card
        title="基本信息"
        action={
          <button type="button" title="编辑元数据" className={small_button} onClick={edit}>
            <Pencil size={12} aria-hidden="true" />
            编辑
          </button>
        }
      >
        <dl>
          <Row label="歌曲名" value={track_display_title(track)} />
          <Row label="艺术家" value={track.artist} />
          <Row label="专辑" value={track.album} />
          <Row label="文件名" value={track.name} />
        </dl>
      </Card>
      <Card title="文件信息">
        <dl>
          <Row label="文件大小" value={format_file_size(track.size)} />
          <Row label="文件格式" value={file_format_label(track.name)} />
          <Row label="修改时间" value={format_play_time(track.lastModified)} />
          <Row label="相对路径" value={track.relPath} />
          {track.absPath ? <Row label="绝对路径" value={track.absPath} /> : null}
          <Row label="指纹ID" value={track.id} />
          <Row label="来源" value={track.source === 'scanned' ? '扫描导入' : '示例文件'} />
        </dl>
      </Card>
      <Card
        title={`标签 (${trackTags.length})`}
        action={
          renderTagPicker ? (
            <button type="button" className={small_button} onClick={() => setPicking((v) => !v)}>
              {picking ? <Check size={12} aria-hidden="true" /> : <Plus size={12} aria-hidden="true" />}
              {picking ? '完成' : '设置标签'}
            </button>
          ) : null
        }
      >
        {picking && renderTagPicker ? (
          renderTagPicker(track)
        ) : trackTags.length > 0 ? (
          <div className="flex flex-wrap gap-1.5">
            {trackTags.map((tag) => (
              <TagChip key={tag.id} color={tag.color} active disabled>
                {tag.name}
              </TagChip>
            ))}
          </div>
        ) : (
          <p className="text-xs text-white/40">未添加标签</p>
        )}
      </Card>
      <Card title="播放统计">
        <dl>
          <Row label="播放次数" value={playCount ? `${playCount} 次` : '尚未播放'} />
          <Row
            label="最后播放"
            value={lastPlayed ? `${format_play_time(lastPlayed)} (${format_relative_time(lastPlayed)})` : '-'}
          />
        </dl>
      </Card>
    </div>
  );
}
