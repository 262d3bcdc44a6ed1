import { useState } from 'react';
import { Info, Maximize2, Minimize2, X } from 'lucide-react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { cn } from '../lib/cn.js';
import { ActionButton, DialogFrame, DockItem, ModalDialog } from './ui/index.js';
import {
  SCAN_STEPS,
  file_name_of,
  format_clock,
  format_duration,
  panel_percentage,
} from '../scan/scan_panel.js';

// A small icon button of the panel's header; the label doubles as its tooltip.
function HeaderButton({ label, onClick, disabled = false, large = false, children }) {
  const { config } = useTheme();
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      disabled={disabled}
      className={cn(large ? 'rounded p-1.5 disabled:opacity-50' : 'rounded p-1', config.hoverBg)}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

// Step colours by status. The fixed colours read on every theme's card; the pending ones, the
// quietest, come from the theme, so that a dark card does not show them as its brightest thing.
function status_colors(config) {
  return {
    label: {
      pending: config.textMuted,
      running: 'text-blue-600',
      completed: 'text-green-600',
      error: 'text-red-600',
    },
    frame: {
      pending: config.border,
      running: 'border-blue-400',
      completed: 'border-green-400',
      error: 'border-red-400',
    },
    badge: {
      pending: cn(config.sidebarActiveBg, config.textSecondary),
      running: 'bg-blue-500 text-white',
      completed: 'bg-green-500 text-white',
      error: 'bg-red-500 text-white',
    },
  };
}

function ProgressBar({ percent, className }) {
  const { config } = useTheme();
  return (
    <div
      data-testid="progress-track"
      className={cn('h-1.5 w-full overflow-hidden rounded-full', config.playerProgressBg, className)}
    >
      <div className="h-full rounded-full bg-blue-500 transition-[width]" style={{ width: `${percent}%` }} />
    </div>
  );
}

function StepBadge({ status, number, colors }) {
  const mark = { pending: String(number), running: '●', completed: '✓', error: '✗' }[status];
  return (
    <span
      className={cn(
        'inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold',
        colors.badge[status],
        status === 'running' && 'animate-pulse',
      )}
    >
      {mark}
    </span>
  );
}

function AcoustIdInfo({ open, onClose }) {
  const { theme } = useTheme();
  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title="什么是声纹？"
      className="max-w-[480px]"
      footer={
        <ActionButton size="sm" variant="primary" onClick={onClose}>
          知道了
        </ActionButton>
      }
    >
      <div className="space-y-3 text-sm">
        <p>
          <strong>声纹</strong>是音乐内容的"指纹"，通过分析音频波形生成。
        </p>
        <div>
          <p className="font-medium">作用：</p>
          <ul className="list-disc pl-5">
            <li>识别同一首歌的不同版本（如MP3和FLAC）</li>
            <li>发现重复音乐文件</li>
          </ul>
        </div>
        <div>
          <p className="font-medium">特点：</p>
          <ul className="list-disc pl-5">
            <li>同一首歌的不同格式/码率，声纹相同</li>
            <li>即使修改了文件名，也能识别</li>
            <li>每个音乐文件只需计算一次</li>
          </ul>
        </div>
        <p
          className={cn(
            'rounded-lg border p-3',
            theme === 'dark'
              ? 'border-amber-400/40 bg-amber-400/10 text-amber-200'
              : 'border-amber-200 bg-amber-50 text-amber-800',
          )}
        >
          <strong>提示：</strong>
          声纹计算需要解码音频文件，可能需要一些时间。计算完成后会自动保存，下次扫描时无需重复计算。
        </p>
      </div>
    </ModalDialog>
  );
}

// `progress` is the last record and `memory` what the records so far leave (see next_panel_state).
// `returnFocusTo` answers where focus goes when the dialog closes and what opened it has gone (the
// settings dialog of a first start, the card it was restored from).
export function ScanProgressPanel({ progress, memory, onCancel, isCancelling, onMinimize, isMinimized, returnFocusTo }) {
  const { config } = useTheme();
  const [showInfo, setShowInfo] = useState(false);

  if (!progress) return null;
  const finished = progress.phase === 'complete';
  const failed = progress.phase === 'error';
  const running = !finished && !failed;
  const percent = panel_percentage(memory);

  if (running && isMinimized) {
    return (
      <DockItem
        order={1}
        data-testid="scan-card"
        className={cn('w-80 max-w-full rounded-xl border p-3 shadow-sm short:py-1.5', config.cardBg, config.border, config.text)}
      >
        <div className="mb-1.5 flex items-center justify-between gap-2">
          <span className="truncate text-sm font-semibold">扫描曲库中...</span>
          <span className="flex items-center gap-1">
            <HeaderButton label="恢复窗口" onClick={onMinimize}>
              <Maximize2 size={14} />
            </HeaderButton>
            <HeaderButton label="取消扫描" onClick={onCancel}>
              <X size={14} />
            </HeaderButton>
          </span>
        </div>
        <div className={cn('mb-1 flex justify-between text-xs', config.textSecondary)}>
          <span>
            {memory.current} / {memory.total}
          </span>
          <span>{percent}%</span>
        </div>
        <ProgressBar percent={percent} />
        <div className={cn('mt-2 truncate text-xs', config.textMuted)} title={memory.currentPath}>
          {file_name_of(memory.currentPath)}
        </div>
      </DockItem>
    );
  }

  const colors = status_colors(config);
  // Escape sends a running scan to its card and closes a finished or failed one, as 确定 and 关闭 do.
  return (
    <DialogFrame
      title="扫描曲库"
      data-testid="scan-panel"
      onEscape={running ? onMinimize : onCancel}
      returnFocusTo={returnFocusTo}
      backdropClassName="z-[60] bg-black/50"
      className="w-[600px] max-w-[90vw] shadow-2xl"
      headerEnd={
        running ? (
          <span className="flex items-center gap-1">
            <HeaderButton label="最小化到后台" onClick={onMinimize} large>
              <Minimize2 size={16} />
            </HeaderButton>
            <HeaderButton label="取消扫描" onClick={onCancel} disabled={isCancelling} large>
              <X size={16} />
            </HeaderButton>
          </span>
        ) : null
      }
    >
      <div className="min-h-0 space-y-4 overflow-y-auto px-5 py-4">
        {memory.total > 0 ? (
          <div>
            <div className="mb-1 flex justify-between text-sm">
              <span>总体进度</span>
              <span className={config.textSecondary}>
                {memory.current} / {memory.total} ({percent}%)
              </span>
            </div>
            <ProgressBar percent={percent} className="h-2" />
          </div>
        ) : null}

        <ol className="space-y-2">
          {SCAN_STEPS.map((def, i) => {
            const step = memory.steps[i];
            return (
              <li
                key={def.id}
                data-step={def.id}
                data-status={step.status}
                className={cn('flex items-start gap-3 rounded-lg border p-3', colors.frame[step.status])}
              >
                <StepBadge status={step.status} number={i + 1} colors={colors} />
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    <span className={cn('text-sm font-medium', colors.label[step.status])}>{def.label}</span>
                    {def.id === 'acoustid' ? (
                      <button
                        type="button"
                        title="什么是声纹？"
                        aria-label="什么是声纹？"
                        className={cn('rounded-full p-0.5', config.textMuted, config.hoverBg)}
                        onClick={() => setShowInfo(true)}
                      >
                        <Info size={14} />
                      </button>
                    ) : null}
                    {step.startTime != null ? (
                      <span data-step-time="" className={cn('ml-auto text-xs tabular-nums', config.textMuted)}>
                        {format_clock(step.startTime)}
                        {step.endTime != null ? ` (${format_duration(step.startTime, step.endTime)})` : ''}
                      </span>
                    ) : null}
                  </div>
                  {def.description ? <div className={cn('text-xs', config.textSecondary)}>{def.description}</div> : null}
                  {step.message ? (
                    <div className={cn('truncate text-xs', config.textMuted)} title={step.message}>
                      {step.message}
                    </div>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ol>

        {running && memory.currentPath ? (
          <div className={cn('rounded-lg border p-3', config.border)}>
            <div className={cn('text-xs', config.textMuted)}>当前处理</div>
            <div className="truncate text-sm font-medium">{file_name_of(memory.currentPath)}</div>
            <div className={cn('truncate text-xs', config.textMuted)} title={memory.currentPath}>
              {memory.currentPath}
            </div>
          </div>
        ) : null}
      </div>

      {/* The outcome and its button stay below the scrolling steps, in view in any window. */}
      {finished || failed ? (
        <div
          data-testid="scan-result"
          className={cn('flex shrink-0 flex-col items-center gap-2 border-t px-5 py-3', config.border)}
        >
          <div className={cn('text-4xl', finished ? 'text-green-500' : 'text-red-500')}>{finished ? '✓' : '✗'}</div>
          <div className="max-h-20 overflow-y-auto break-all text-center text-sm">
            {progress.message || (finished ? '扫描完成' : '扫描失败')}
          </div>
          <button
            type="button"
            autoFocus
            className={cn('rounded-lg px-6 py-2 text-sm text-white', finished ? 'bg-green-500' : 'bg-red-500')}
            onClick={onCancel}
          >
            {finished ? '确定' : '关闭'}
          </button>
        </div>
      ) : null}
      <AcoustIdInfo open={showInfo} onClose={() => setShowInfo(false)} />
    </DialogFrame>
  );
}
