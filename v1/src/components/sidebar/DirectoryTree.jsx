import { memo } from 'react';
import { ChevronRight, Folder, Play } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ROOT_ROW_KEY, ROOT_ROW_NAME, is_node_selected, tree_total } from '../../library/directory_tree.js';
import { cn } from '../../lib/cn.js';

// Icons made once: an element React saw before is not rendered again.
const FOLDER_ICON = <Folder size={14} className="shrink-0" />;
const OPEN_ARROW = <ChevronRight size={12} className="rotate-90 transition-transform" />;
const CLOSED_ARROW = <ChevronRight size={12} className="transition-transform" />;
const PLAY_ICON = <Play size={12} />;

// A count not known yet.
export const LOADING_COUNT = '…';

function Arrow({ open, onToggle }) {
  return (
    <button
      type="button"
      aria-label={open ? '收起' : '展开'}
      tabIndex={-1}
      className="inline-flex h-4 w-4 shrink-0 items-center justify-center"
      onClick={(e) => {
        e.stopPropagation();
        onToggle();
      }}
    >
      {open ? OPEN_ARROW : CLOSED_ARROW}
    </button>
  );
}

// A row's handlers act on its path through the tree's stable operations, so a row whose shown values
// are unchanged need not render again when the tree is rebuilt.
const same_row = (a, b) =>
  Object.keys(a).every((k) => typeof a[k] === 'function' || a[k] === b[k]) &&
  Object.keys(b).every((k) => typeof b[k] === 'function' || k in a) &&
  (typeof a.onPlay === 'function') === (typeof b.onPlay === 'function');

// A row of the tree: clicking, Enter or Space act on it; the play control only with an operation.
const Row = memo(function Row({ depth, label, title, count, selected, open, hasChildren, onToggle, onSelect, playLabel, onPlay, testId }) {
  const { config } = useTheme();
  return (
    <div
      role="treeitem"
      aria-selected={selected}
      aria-expanded={hasChildren ? open : undefined}
      tabIndex={0}
      data-testid={testId}
      className={cn(
        // Rows out of sight are skipped by layout and paint: a library's tree has hundreds.
        'group flex h-7 cursor-pointer items-center gap-1 rounded-md pr-2 text-sm outline-none focus-visible:ring-2 [contain-intrinsic-size:auto_28px] [content-visibility:auto]',
        selected ? cn(config.sidebarActiveBg, config.sidebarActiveText) : cn(config.sidebarText, config.hoverBg),
      )}
      style={{ paddingLeft: 8 + 12 * depth }}
      onClick={onSelect}
      onDoubleClick={onPlay}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSelect();
        } else if (hasChildren && (e.key === 'ArrowRight') !== open && (e.key === 'ArrowRight' || e.key === 'ArrowLeft')) {
          // The arrow is no tab stop of its own: the keyboard opens and closes a row with these keys.
          e.preventDefault();
          onToggle();
        }
      }}
    >
      {hasChildren ? <Arrow open={open} onToggle={onToggle} /> : <span className="inline-block h-4 w-4 shrink-0" />}
      {FOLDER_ICON}
      <span className="min-w-0 flex-1 truncate" title={title}>
        {label}
      </span>
      {playLabel ? (
        <button
          type="button"
          title={playLabel}
          aria-label={playLabel}
          className="invisible shrink-0 rounded p-0.5 group-hover:visible group-focus-within:visible"
          onClick={(e) => {
            e.stopPropagation();
            onPlay();
          }}
          onDoubleClick={(e) => e.stopPropagation()}
        >
          {PLAY_ICON}
        </button>
      ) : null}
      <span className={cn('shrink-0 text-xs', config.textMuted)}>{count}</span>
    </div>
  );
}, same_row);

// `playCount(node)` gives the number of tracks a node's play takes (null node: the root row); with no
// `onPlay` there is no play control. With `countsLoading` (the library on its way) the root's count
// shows as loading.
// Memoised: a page, sort or selection change of the list leaves it as it is.
export const DirectoryTree = memo(function DirectoryTree({
  nodes,
  selectedDir,
  expandedDirs,
  onToggleExpanded,
  onSelectRoot,
  onSelectNode,
  onPlay,
  playCount,
  countsLoading = false,
}) {
  const rootOpen = expandedDirs.has(ROOT_ROW_KEY);
  const total = tree_total(nodes);
  const play_label = (n) => `播放该目录 (${n}首)`;
  const renderNodes = (list, depth) =>
    list.map((node) => {
      const open = expandedDirs.has(node.path);
      const n = onPlay ? playCount(node) : 0;
      return (
        <div key={node.path === '' ? '\u0000loose' : node.path} role="group">
          <Row
            depth={depth}
            label={node.name}
            title={node.path}
            count={node.count}
            selected={is_node_selected(node, selectedDir)}
            open={open}
            hasChildren={node.children.length > 0}
            onToggle={() => onToggleExpanded(node.path)}
            onSelect={() => onSelectNode(node)}
            playLabel={onPlay && n > 0 ? play_label(n) : null}
            onPlay={onPlay ? () => n > 0 && onPlay(node) : undefined}
            testId={`dir-${node.path}`}
          />
          {open && node.children.length > 0 ? renderNodes(node.children, depth + 1) : null}
        </div>
      );
    });
  return (
    <div role="tree" aria-label="目录" aria-busy={countsLoading || undefined}>
      <Row
        depth={0}
        label={ROOT_ROW_NAME}
        title={ROOT_ROW_NAME}
        count={countsLoading ? LOADING_COUNT : total}
        selected={!selectedDir || selectedDir.kind === 'root'}
        open={rootOpen}
        hasChildren
        onToggle={() => onToggleExpanded(ROOT_ROW_KEY)}
        onSelect={() => {
          onToggleExpanded(ROOT_ROW_KEY);
          onSelectRoot();
        }}
        playLabel={onPlay && total > 0 ? play_label(playCount(null)) : null}
        onPlay={onPlay ? () => total > 0 && onPlay(null) : undefined}
        testId="dir-root"
      />
      {rootOpen ? renderNodes(nodes, 1) : null}
    </div>
  );
});
