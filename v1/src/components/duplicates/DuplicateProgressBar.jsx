import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { PHASE_LABELS, progress_percent } from '../../duplicates/duplicate_rules.js';
import { useDuplicateProgress } from '../../duplicates/duplicate_review_store.js';

const BAR_COLORS = { scanning: 'bg-blue-500', calculating: 'bg-orange-500', complete: 'bg-green-500' };

// The running check's last progress event. Each event renders this bar and nothing else.
export function DuplicateProgressBar({ store, loading }) {
  const { config } = useTheme();
  const progress = useDuplicateProgress(store);
  if (!loading || !progress) return null;
  const percent = progress_percent(progress);
  return (
    <div data-testid="duplicate-progress" className={cn('rounded-xl border p-3', config.border)}>
      <div className="mb-1 flex items-center justify-between gap-2 text-sm">
        <span className="font-medium">{PHASE_LABELS[progress.phase] ?? ''}</span>
        <span className={cn('tabular-nums', config.textSecondary)}>{percent}%</span>
      </div>
      <div className={cn('h-2 w-full overflow-hidden rounded-full', config.playerProgressBg)}>
        <div
          className={cn('h-full rounded-full transition-[width]', BAR_COLORS[progress.phase] ?? 'bg-blue-500')}
          style={{ width: `${percent}%` }}
        />
      </div>
      <div className={cn('mt-1 flex items-center justify-between gap-3 text-xs', config.textMuted)}>
        <span className="min-w-0 flex-1 truncate" title={progress.message ?? undefined}>
          {progress.message ?? ''}
        </span>
        <span className="shrink-0 tabular-nums">
          {progress.current} / {progress.total}
        </span>
      </div>
    </div>
  );
}

// The shrunken card's thin bar and message.
export function MinimizedProgress({ store }) {
  const { config } = useTheme();
  const progress = useDuplicateProgress(store);
  if (!progress) return null;
  return (
    <div className="mt-2">
      <div className={cn('h-1 w-full overflow-hidden rounded-full', config.playerProgressBg)}>
        <div className="h-full rounded-full bg-blue-500" style={{ width: `${progress_percent(progress)}%` }} />
      </div>
      {progress.message ? (
        <div className={cn('mt-1 truncate text-xs', config.textMuted)} title={progress.message}>
          {progress.message}
        </div>
      ) : null}
    </div>
  );
}
