import { useEffect, useState } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, ModalDialog } from '../ui/index.js';
import { cn } from '../../lib/cn.js';
import { run_always } from '../../tracks/track_updates.js';

// Asks before a track's file goes to the trash. `onDelete` gets the id, the path and whether the
// lyric files go too; a running scan (`unlessScanning`) refuses and leaves the dialog open.
export function DeleteTrackDialog({ open, onClose, trackId, tracks, onDelete, unlessScanning = run_always }) {
  const { config } = useTheme();
  const track = open ? (tracks ?? []).find((t) => t.id === trackId) ?? null : null;
  const [withLyrics, setWithLyrics] = useState(true);

  useEffect(() => {
    if (open) setWithLyrics(true);
  }, [open]);

  const confirm = () =>
    unlessScanning('delete', () => {
      if (track?.absPath) onDelete?.(track.id, track.absPath, withLyrics);
      onClose();
    });

  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title="删除确认"
      className="max-w-lg"
      footer={
        <>
          <ActionButton size="sm" autoFocus onClick={onClose}>
            取消
          </ActionButton>
          <ActionButton size="sm" variant="danger" onClick={confirm}>
            删除到回收站
          </ActionButton>
        </>
      }
    >
      {track ? (
        <div className="space-y-3 text-sm">
          <p>确定要将以下文件移动到回收站吗？</p>
          <div className={cn('rounded-xl border p-3', config.border)}>
            <div className="truncate font-medium">{track.name}</div>
            <div className={cn('truncate text-xs', config.textSecondary)} title={track.absPath}>
              {track.absPath}
            </div>
          </div>
          <label className="flex items-center gap-2">
            <input
              type="checkbox"
              className="h-4 w-4"
              style={{ accentColor: config.accent }}
              checked={withLyrics}
              onChange={(e) => setWithLyrics(e.target.checked)}
            />
            同步删除同名歌词文件（.lrc, .txt）
          </label>
        </div>
      ) : (
        <p className="text-sm">未找到对应歌曲</p>
      )}
    </ModalDialog>
  );
}
