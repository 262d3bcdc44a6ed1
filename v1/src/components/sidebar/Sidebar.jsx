import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { Copy, FolderOpen, ScanLine, Settings } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { ActionButton, Dock, IconButton } from '../ui/index.js';
import { DirectoryTree } from './DirectoryTree.jsx';
import { TagFilterPanel } from './TagFilterPanel.jsx';
import { cn } from '../../lib/cn.js';
// The one logo file, inlined into the page by the build.
import logo from '../../../public/LOGO.png?inline';

export const SIDEBAR_MIN_WIDTH = 180;
export const SIDEBAR_MAX_WIDTH = 400;
// The width the list keeps beside the sidebar while the window allows it.
const LIST_MIN_WIDTH = 460;

export const clamp_sidebar_width = (x) => Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, x));

// A section header that sticks to the top of the scrolling area and casts a shadow while it does.
function StickyHeader({ stuck, headerRef, children }) {
  const { config } = useTheme();
  return (
    <div
      ref={headerRef}
      className={cn(
        'sticky top-0 z-10 flex items-center justify-between px-3 py-2 text-xs font-semibold',
        config.sidebarBg,
        config.sidebarText,
        stuck && 'shadow-sm',
      )}
    >
      {children}
    </div>
  );
}

// While the handle is held, every mouse move sets the width; the document shows the resize cursor
// and selects no text until the button is released.
export function useSidebarResize(setSidebarWidth) {
  const [isResizing, setIsResizing] = useState(false);
  useEffect(() => {
    if (!isResizing) return undefined;
    const body = document.body.style;
    const saved = [body.cursor, body.userSelect];
    body.cursor = 'col-resize';
    body.userSelect = 'none';
    const onMove = (e) => setSidebarWidth(clamp_sidebar_width(e.clientX));
    const onUp = () => setIsResizing(false);
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
    return () => {
      [body.cursor, body.userSelect] = saved;
      document.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseup', onUp);
    };
  }, [isResizing, setSidebarWidth]);
  const start_resize = useCallback(() => setIsResizing(true), []);
  return { isResizing, start_resize };
}

// Memoised: the player's state and the list's page, sort and selection leave it as it is.
export const Sidebar = memo(function Sidebar({
  desktop,
  sidebarWidth,
  onResizeStart,
  dirTree,
  selectedDir,
  expandedDirs,
  toggle_expanded,
  select_root,
  select_node,
  play_directory,
  play_count,
  tagState,
  scannedTracks,
  countsLoading = false,
  tagsLoading = false,
  selectedTagIds,
  filterUntagged,
  toggle_tag,
  toggle_untagged,
  clear_tag_filter,
  open_library_settings,
  start_library_scan,
  open_duplicate_review,
  open_tag_manager,
  open_library_folder,
  libraryRoot,
}) {
  const { config } = useTheme();
  const scroller = useRef(null);
  const tagHeader = useRef(null);
  const dirHeader = useRef(null);
  const [stuck, setStuck] = useState({ dir: false, tag: false });

  const onScroll = () => {
    const area = scroller.current;
    if (!area) return;
    const top = (header) => (header.current ? header.current.offsetTop - area.scrollTop : Infinity);
    const tagTop = top(tagHeader);
    setStuck({ dir: area.scrollTop > 0 && top(dirHeader) <= 1 && tagTop > 1, tag: area.scrollTop > 0 && tagTop <= 1 });
  };

  return (
    <aside
      data-testid="sidebar"
      className={cn('relative flex h-full shrink-0 flex-col border-r', config.sidebarBg, config.sidebarBorder, config.sidebarText)}
      // A narrow window keeps the list its room: the sidebar gives way down to its least width.
      style={{ width: sidebarWidth, maxWidth: `max(${SIDEBAR_MIN_WIDTH}px, calc(100vw - ${LIST_MIN_WIDTH}px))` }}
    >
      <div data-drag-region="" className="flex shrink-0 select-none items-center gap-3 px-4 pb-3 pt-4 short:py-2">
        <img src={logo} alt="Lumetra" width={40} height={40} className="h-10 w-10 rounded-lg" draggable={false} />
        <div className="pointer-events-none min-w-0">
          <div className={cn('truncate text-base font-bold', config.text)}>Lumetra</div>
          <div className={cn('truncate text-xs', config.textMuted)}>本地音乐标签化管理</div>
        </div>
      </div>
      <div className="shrink-0 space-y-1.5 px-3 pb-3 short:space-y-1 short:pb-2">
        <div className={cn('px-1 pb-1 text-xs font-semibold', config.textMuted)}>推荐</div>
        {desktop ? (
          <ActionButton size="sm" className="w-full justify-start short:h-8" onClick={open_library_settings}>
            <Settings size={14} />
            设置曲库
          </ActionButton>
        ) : null}
        <ActionButton size="sm" className="w-full justify-start short:h-8" onClick={start_library_scan}>
          <ScanLine size={14} />
          扫描文件夹
        </ActionButton>
        {open_duplicate_review ? (
          <ActionButton size="sm" className="w-full justify-start short:h-8" title="查找重复音乐" onClick={open_duplicate_review}>
            <Copy size={14} />
            音乐去重
          </ActionButton>
        ) : null}
      </div>
      <div ref={scroller} className="relative min-h-0 flex-1 overflow-y-auto pb-3" onScroll={onScroll} data-testid="sidebar-scroll">
        {/* A shrunken window waits here, above the tree: in a low window it scrolls away with it
            rather than taking the tree's room. */}
        <Dock className="px-3 pb-2" />
        <StickyHeader stuck={stuck.dir} headerRef={dirHeader}>
          <span>目录</span>
          {libraryRoot && open_library_folder ? (
            <IconButton label="打开曲库目录" onClick={open_library_folder}>
              <FolderOpen size={14} />
            </IconButton>
          ) : null}
        </StickyHeader>
        <div className="px-2 pb-2">
          <DirectoryTree
            nodes={dirTree}
            selectedDir={selectedDir}
            expandedDirs={expandedDirs}
            onToggleExpanded={toggle_expanded}
            onSelectRoot={select_root}
            onSelectNode={select_node}
            onPlay={play_directory}
            playCount={play_count}
            countsLoading={countsLoading}
          />
        </div>
        <StickyHeader stuck={stuck.tag} headerRef={tagHeader}>
            <span>标签</span>
            <span className="flex items-center gap-2 font-normal">
              {selectedTagIds.size > 0 ? (
                <button type="button" className={cn('rounded px-1', config.hoverBg)} onClick={clear_tag_filter}>
                  清空筛选
                </button>
              ) : null}
              <button type="button" className={cn('rounded px-1', config.hoverBg)} onClick={open_tag_manager}>
                管理
              </button>
            </span>
        </StickyHeader>
        <div className="px-3">
          <TagFilterPanel
            tagState={tagState}
            scannedTracks={scannedTracks}
            countsLoading={countsLoading}
            groupsLoading={tagsLoading}
            selectedTagIds={selectedTagIds}
            filterUntagged={filterUntagged}
            onToggleTag={toggle_tag}
            onToggleUntagged={toggle_untagged}
          />
        </div>
      </div>
      <div
        title="拖动调整宽度"
        aria-hidden="true"
        data-testid="sidebar-resize"
        className={cn('absolute inset-y-0 right-0 w-1 cursor-col-resize', config.buttonPrimaryHover)}
        onMouseDown={(e) => {
          e.preventDefault();
          onResizeStart();
        }}
      />
    </aside>
  );
});
