import { useState } from 'react';
import { FolderOpen, X } from 'lucide-react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { ActionButton, ModalDialog } from './ui/index.js';
import { pick_library_dir } from '../bridge.js';
import { cn } from '../lib/cn.js';

// The library root. Choosing only changes the working value; "确定" hands it to `onSave`. Each opening
// starts from the root the page holds; while the settings have not answered (`rootKnown` false) that
// root is not known, so nothing is shown as unset and nothing can be saved until it is, unless a
// folder was chosen meanwhile.
export function LibrarySettingsDialog({ open, ...props }) {
  // Mounted at each opening: its working value is the opening's own.
  return open ? <LibrarySettingsPanel {...props} /> : null;
}

function LibrarySettingsPanel({ onClose, libraryRoot, rootKnown = true, onSave }) {
  const { config } = useTheme();
  // undefined until a folder is chosen or the root cleared: the page's root stands then, also one
  // that comes while the dialog is open.
  const [chosen, setChosen] = useState(undefined);
  const value = chosen !== undefined ? chosen : rootKnown ? libraryRoot : null;
  const reading = value === null;

  const choose = async () => {
    try {
      const picked = await pick_library_dir();
      if (typeof picked === 'string' && picked !== '') setChosen(picked);
    } catch (e) {
      console.error(e);
    }
  };

  return (
    <ModalDialog
      open
      onClose={onClose}
      title="设置曲库目录"
      footer={
        <>
          <ActionButton size="sm" onClick={onClose}>
            取消
          </ActionButton>
          <ActionButton size="sm" variant="primary" disabled={reading} onClick={() => onSave(value)}>
            确定
          </ActionButton>
        </>
      }
    >
      <div className={cn('rounded-xl border p-4', config.border)}>
        <div className={cn('mb-1 text-xs', config.textMuted)}>当前曲库目录</div>
        <div className="flex items-center gap-2">
          <div
            data-testid="library-root-value"
            aria-busy={reading || undefined}
            className={cn('min-w-0 flex-1 truncate text-sm', value ? config.text : config.textMuted)}
            title={value || undefined}
          >
            {reading ? '正在读取曲库目录…' : value || '未设置曲库目录'}
          </div>
          <ActionButton size="sm" variant="primary" title="选择目录" onClick={choose}>
            <FolderOpen size={14} />
            选择目录
          </ActionButton>
          {value ? (
            <ActionButton size="sm" variant="ghost" title="清空" onClick={() => setChosen('')}>
              <X size={14} />
              清空
            </ActionButton>
          ) : null}
        </div>
      </div>
      <div className={cn('mt-4 text-sm', config.textSecondary)}>
        <div className="mb-1 font-medium">提示：</div>
        <ul className="list-disc space-y-1 pl-5">
          <li>选择你的音乐文件夹作为曲库根目录</li>
          <li>设置后会自动扫描该目录下的音乐文件</li>
          <li>标签数据会保存在曲库根目录的 JSON 文件中</li>
        </ul>
      </div>
    </ModalDialog>
  );
}
