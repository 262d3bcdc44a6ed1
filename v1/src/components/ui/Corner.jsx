import { createPortal } from 'react-dom';
import { cn } from '../../lib/cn.js';

// The bottom right corner of the window holds the toast, and the shrunken windows when the page has no
// dock for them (Dock.jsx), at times several at once: each goes into one column there, so that none
// covers another. `order` sorts them from the top; the column itself lets the pointer through between
// them.
let column = null;
function corner_column() {
  if (!column?.isConnected) {
    column = document.createElement('div');
    column.setAttribute('data-corner', '');
    column.className = 'pointer-events-none fixed bottom-4 right-4 z-[1000] flex flex-col items-end gap-2';
    document.body.append(column);
  }
  return column;
}

export function CornerItem({ order, className, style, children, ...props }) {
  return createPortal(
    <div className={cn('pointer-events-auto', className)} style={{ order, ...style }} {...props}>
      {children}
    </div>,
    corner_column(),
  );
}
