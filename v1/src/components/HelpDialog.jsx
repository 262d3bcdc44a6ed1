import { ExternalLink } from 'lucide-react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { ActionButton, ModalDialog } from './ui/index.js';
import { render_mini_markdown } from '../markdown/mini_markdown.jsx';
import { is_desktop, open_external_link } from '../bridge.js';
import { APP_VERSION, AUTHOR_NAME, AUTHOR_URL, PRODUCT_URL } from '../config.js';
import { cn } from '../lib/cn.js';

export const HELP_TEXT = `# Lumetra 使用说明

## 快速开始
- 点击“设置曲库”选择你的音乐根目录（Windows 本地）。
- 点击“扫描文件夹”读取曲库并生成索引。
- 双击歌曲即可播放。

## 标签与筛选
- 标签数据保存在曲库根目录的 \`_data/audiary.tags.v1.json\`。
- 可在“标签管理”中自定义标签组和标签。
- 左侧“目录层级”面板可按文件夹层级筛选歌曲。

## 常见提示
- 首次扫描会比后续扫描更久。
- 支持的主要音频格式：mp3/wav/flac/m4a/aac/ogg/opus。
`;

function open_link(url) {
  if (is_desktop()) {
    open_external_link(url).catch(() => {});
  } else {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

function LinkButton({ url, children }) {
  const { config } = useTheme();
  return (
    <button
      type="button"
      className={cn('inline-flex items-center gap-1 text-sm underline-offset-2 hover:underline', config.accentText)}
      onClick={() => open_link(url)}
    >
      {children}
      <ExternalLink size={12} />
    </button>
  );
}

export function HelpDialog({ open, onClose }) {
  const { config } = useTheme();
  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title="使用说明"
      footer={
        <ActionButton size="sm" autoFocus onClick={onClose}>
          关闭
        </ActionButton>
      }
    >
      <div data-testid="help-guide">{render_mini_markdown(HELP_TEXT)}</div>
      <div className={cn('mt-4 space-y-2 border-t pt-4 text-sm', config.border)}>
        <div className="flex items-center gap-3">
          <span className={config.textSecondary}>版本号</span>
          <span className={cn('rounded border px-2 py-0.5 font-mono text-xs', config.border)}>v{APP_VERSION}</span>
          <LinkButton url={PRODUCT_URL}>产品官网</LinkButton>
        </div>
        <div className="flex items-center gap-3">
          <span className={config.textSecondary}>作者</span>
          <span>{AUTHOR_NAME}</span>
          <LinkButton url={AUTHOR_URL}>访问主页</LinkButton>
        </div>
      </div>
    </ModalDialog>
  );
}
