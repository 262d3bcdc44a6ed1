import { useEffect, useState } from 'react';
import { FolderOpen } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, ModalDialog, TextField } from '../ui/index.js';
import { open_folder } from '../../bridge.js';
import { cn } from '../../lib/cn.js';

const FIELDS = [
  { key: 'title', label: '标题', example: '海边的晚风' },
  { key: 'artist', label: '艺术家', example: '林小夏' },
  { key: 'album', label: '专辑', example: '夏日记忆' },
  { key: 'name', label: '文件名', example: '海边的晚风.mp3' },
];

const fields_of = (track) => ({
  title: track?.title ?? '',
  artist: track?.artist ?? '',
  album: track?.album ?? '',
  name: track?.name ?? '',
});

// Title, artist, album and file name of one track. The record is looked up by id on every render,
// so the dialog shows the list's current record. Saving hands the trimmed texts to `onSave` and
// closes at once; the outcome comes as a toast.
export function MetadataEditorDialog({ open, onClose, trackId, tracks, scanRunning = false, onSave, onRequestDelete }) {
  const { config } = useTheme();
  const track = open ? (tracks ?? []).find((t) => t.id === trackId) ?? null : null;
  const [values, setValues] = useState(() => fields_of(track));
  const [confirmingDelete, setConfirmingDelete] = useState(false);

  // The fields start over when the dialog opens and when the record's own values change, not for a
  // new copy of the same record (the whole library taking the place of its first page).
  const shown = fields_of(track);
  useEffect(() => {
    if (!open) return;
    setValues(fields_of(track));
    setConfirmingDelete(false);
  }, [open, shown.title, shown.artist, shown.album, shown.name]);

  const absPath = track?.absPath;
  const save = () => {
    onSave?.(track.id, absPath, values.title.trim(), values.artist.trim(), values.album.trim(), values.name.trim());
    onClose();
  };

  const footer = (
    <>
      <div className="mr-auto flex items-center gap-2">
        {absPath && !confirmingDelete ? (
          <ActionButton size="sm" variant="ghost" className="text-rose-600" onClick={() => setConfirmingDelete(true)}>
            删除文件
          </ActionButton>
        ) : null}
        {absPath && confirmingDelete ? (
          <>
            <span className="text-sm text-rose-600">确定删除？</span>
            <ActionButton size="sm" onClick={() => setConfirmingDelete(false)}>
              取消
            </ActionButton>
            <ActionButton
              size="sm"
              variant="danger"
              onClick={() => {
                onRequestDelete?.(track.id);
                onClose();
              }}
            >
              确认删除
            </ActionButton>
          </>
        ) : null}
      </div>
      {scanRunning ? <span className="text-xs text-amber-600">扫描期间无法编辑</span> : null}
      <ActionButton size="sm" onClick={onClose}>
        取消
      </ActionButton>
      <ActionButton size="sm" variant="primary" disabled={scanRunning || !absPath} onClick={save}>
        保存
      </ActionButton>
    </>
  );

  return (
    <ModalDialog open={open} onClose={onClose} title="歌曲信息 / 元数据" footer={footer}>
      {track ? (
        <div className="space-y-4">
          <div className={cn('flex items-start gap-3 rounded-xl border p-3', config.border)}>
            <div className="min-w-0 flex-1">
              <div className={cn('text-xs', config.textMuted)}>当前文件</div>
              <div className="break-all text-sm font-medium">{track.name}</div>
              <div className={cn('break-all text-xs', config.textSecondary)}>{absPath}</div>
            </div>
            {absPath ? (
              <button
                type="button"
                title="打开所在文件夹"
                aria-label="打开所在文件夹"
                className={cn('shrink-0 rounded-md p-1.5', config.textSecondary, config.hoverBg)}
                onClick={() => open_folder(absPath).catch(() => {})}
              >
                <FolderOpen size={16} aria-hidden="true" />
              </button>
            ) : null}
          </div>
          <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
            {FIELDS.map((f, i) => (
              <label key={f.key} className="flex min-w-0 flex-col gap-1 text-xs">
                <span className={config.textSecondary}>{f.label}</span>
                <TextField
                  autoFocus={i === 0}
                  value={values[f.key]}
                  placeholder={`例如：${f.example}`}
                  onChange={(e) => {
                    const text = e.target.value;
                    setValues((v) => ({ ...v, [f.key]: text }));
                  }}
                />
              </label>
            ))}
          </div>
          {absPath ? null : <p className={cn('text-sm', config.textMuted)}>仅桌面版可编辑元数据。</p>}
        </div>
      ) : (
        <p className="text-sm">未找到对应歌曲（可能已不在当前列表中）。</p>
      )}
    </ModalDialog>
  );
}
