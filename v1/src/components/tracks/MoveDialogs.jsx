import { useLayoutEffect, useMemo, useState } from 'react';
import { ChevronRight, Folder } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, DialogFrame } from '../ui/index.js';
import { move_track_to_directory } from '../../bridge.js';
import { failure_message } from '../../lib/failure_message.js';
import { cn } from '../../lib/cn.js';
import { run_always, target_dir, tree_paths, tree_signature } from '../../tracks/track_updates.js';

function TreeRows({ nodes, depth, expanded, selected, onToggle, onSelect }) {
  const { config } = useTheme();
  return nodes.map((node) => {
    const hasChildren = node.children?.length > 0;
    const open = expanded.has(node.path);
    const chosen = selected === node.path;
    return (
      <div key={node.path}>
        <div
          className={cn('flex items-center gap-1 rounded-md pr-2', chosen ? config.sidebarActiveBg : config.hoverBg)}
          style={{ paddingLeft: 8 + 20 * depth }}
        >
          {hasChildren ? (
            <button
              type="button"
              aria-label={open ? '收起' : '展开'}
              aria-expanded={open}
              className={cn('rounded p-0.5', config.textMuted)}
              onClick={() => onToggle(node.path)}
            >
              <ChevronRight size={14} aria-hidden="true" className={cn('transition-transform', open && 'rotate-90')} />
            </button>
          ) : (
            <span className="w-[18px] shrink-0" />
          )}
          <button
            type="button"
            aria-pressed={chosen}
            className={cn('flex min-w-0 flex-1 items-center gap-2 py-1.5 text-left text-sm', chosen && config.accentText)}
            onClick={() => onSelect(node.path)}
          >
            <Folder size={14} aria-hidden="true" className="shrink-0" />
            <span className="min-w-0 flex-1 truncate" title={node.path}>
              {node.name}
            </span>
            <span className={cn('shrink-0 text-xs tabular-nums', config.textMuted)}>{node.count}</span>
          </button>
        </div>
        {hasChildren && open ? (
          <TreeRows
            nodes={node.children}
            depth={depth + 1}
            expanded={expanded}
            selected={selected}
            onToggle={onToggle}
            onSelect={onSelect}
          />
        ) : null}
      </div>
    );
  });
}

// The folder chooser of both move dialogs: a panel over the window that leaves the rest of it
// usable. It starts over (nothing chosen, every folder open, not busy) when it opens and whenever
// the folders change. `onMove` gets the chosen path (null for none) and answers the running move, if it started one.
export function MoveTargetPanel({ title, prompt, tree, error, onReset, onCancel, onMove, moveNeedsChoice = true }) {
  const { config } = useTheme();
  const nodes = tree ?? [];
  const signature = useMemo(() => tree_signature(nodes), [nodes]);
  const [selected, setSelected] = useState(null);
  const [expanded, setExpanded] = useState(() => new Set());
  const [busy, setBusy] = useState(false);

  useLayoutEffect(() => {
    setSelected(null);
    setExpanded(new Set(tree_paths(nodes)));
    setBusy(false);
    onReset?.();
    // Only the folders and their counts start it over, not a new list with the same content.
  }, [signature]);

  const toggle = (path) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  // Busy while the move that `onMove` started runs; a move refused at once leaves the panel as it is.
  const move = async () => {
    const running = onMove(selected);
    if (!running) return;
    setBusy(true);
    try {
      await running;
    } finally {
      setBusy(false);
    }
  };

  return (
    <DialogFrame
      title={title}
      onEscape={busy ? undefined : onCancel}
      backdropClassName="pointer-events-none bg-transparent"
      className="pointer-events-auto max-h-[80vh] w-[480px] max-w-full shadow-2xl"
    >
      <div className="flex min-h-0 flex-1 flex-col gap-3 px-5 py-4">
        <p className="shrink-0 break-all text-sm">{prompt}</p>
        <div className={cn('min-h-0 flex-1 overflow-y-auto rounded-lg border p-1', config.border)}>
          {/* No tree yet: the library's folders are on their way. */}
          {tree == null ? null : nodes.length === 0 ? (
            <div className={cn('py-6 text-center text-sm', config.textMuted)}>暂无目录</div>
          ) : (
            <TreeRows nodes={nodes} depth={0} expanded={expanded} selected={selected} onToggle={toggle} onSelect={setSelected} />
          )}
        </div>
        {error ? (
          <div role="alert" className={cn('shrink-0 break-all rounded-lg border px-3 py-2 text-sm', config.border, config.accentText)}>
            {error}
          </div>
        ) : null}
      </div>
      <div className={cn('flex shrink-0 items-center justify-end gap-2 border-t px-5 py-3', config.border)}>
        <ActionButton size="sm" disabled={busy} onClick={onCancel}>
          取消
        </ActionButton>
        <ActionButton size="sm" variant="primary" disabled={busy || (moveNeedsChoice && selected == null)} onClick={move}>
          {busy ? '移动中...' : '移动'}
        </ActionButton>
      </div>
    </DialogFrame>
  );
}

// Moves one track. A failure shows in the dialog, which stays open.
export function MoveTrackDialog({ track, libraryRoot, tree, onClose, onMoved, show_toast, unlessScanning = run_always }) {
  const [error, setError] = useState('');

  const attempt = async (path) => {
    setError('');
    try {
      const answer = await move_track_to_directory(track.absPath, target_dir(libraryRoot, path));
      show_toast?.(`已移动 "${answer?.name}" 到目录`);
      onMoved?.(track.id, answer);
      onClose();
    } catch (e) {
      console.error(e);
      setError(failure_message('move', e));
    }
  };

  const move = (path) => {
    if (path == null) {
      setError('请选择目标目录');
      return null;
    }
    let running = null;
    unlessScanning('move', () => {
      running = attempt(path);
    });
    return running;
  };

  return (
    <MoveTargetPanel
      title="移动到目录"
      prompt={`选择要将 "${track?.name ?? ''}" 移动到的目录：`}
      tree={tree}
      error={error}
      onReset={() => setError('')}
      onCancel={onClose}
      onMove={move}
      moveNeedsChoice={false}
    />
  );
}

// Moves the selected tracks; `onMove` (the page's `move_selected_tracks` for the path) does the work,
// counts and closes.
export function BatchMoveDialog({ tree, onClose, onMove, unlessScanning = run_always }) {
  const move = (path) => {
    let running = null;
    unlessScanning('move', () => {
      running = onMove(path);
    });
    return running;
  };
  return <MoveTargetPanel title="批量移动到目录" prompt="选择目标目录：" tree={tree} onCancel={onClose} onMove={move} />;
}
