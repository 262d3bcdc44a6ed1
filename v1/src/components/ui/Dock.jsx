import { useCallback, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import { cn } from '../../lib/cn.js';
import { CornerItem } from './Corner.jsx';

// Where a shrunken window waits: a place in the page's own flow (the top of the sidebar's scrolling
// area), so that it lies over no control; floating in the window's corner it covered the page
// navigation and the player's buttons. A screen drawn without the dock (alone, in a test) puts it
// in the corner.
let dock = null;
const watchers = new Set();
const subscribe = (notify) => {
  watchers.add(notify);
  return () => watchers.delete(notify);
};
const current_dock = () => dock;

export function Dock({ className }) {
  const attach = useCallback((el) => {
    dock = el;
    for (const notify of watchers) notify();
  }, []);
  return <div ref={attach} data-dock="" className={cn('flex shrink-0 flex-col gap-2 empty:hidden', className)} />;
}

// `order` sorts the items of the dock from the top.
export function DockItem({ order, className, style, children, ...props }) {
  const node = useSyncExternalStore(subscribe, current_dock, () => null);
  if (!node?.isConnected) {
    return (
      <CornerItem order={order} className={className} style={style} {...props}>
        {children}
      </CornerItem>
    );
  }
  return createPortal(
    <div className={className} style={{ order, ...style }} {...props}>
      {children}
    </div>,
    node,
  );
}
