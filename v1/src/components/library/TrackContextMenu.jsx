import { useLayoutEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { MenuEntry, return_focus_from, useMenuFocus } from '../ui/index.js';

// A small menu at the pointer; `entries` are [label, action]. It works as menus do (arrow keys, Home,
// End, Escape, Tab; a press outside closes it; the active entry is highlighted). Focus then goes to
// `returnFocusTo` (a control of the row), also from a dialog an entry opened.
export function TrackContextMenu({ x, y, entries, onClose, returnFocusTo }) {
  const { config } = useTheme();
  const box = useRef(null);
  useLayoutEffect(() => {
    return_focus_from(box.current, returnFocusTo);
  }, [returnFocusTo]);
  useMenuFocus({ open: true, onClose, menuRef: box, returnTo: returnFocusTo });
  const left = Math.min(x, window.innerWidth - 168);
  const top = Math.min(y, window.innerHeight - 8 - entries.length * 34);
  return createPortal(
    <div
      ref={box}
      role="menu"
      className={cn('fixed z-40 w-40 overflow-hidden rounded-lg border py-1 shadow-lg', config.cardBg, config.border)}
      style={{ left: Math.max(8, left), top: Math.max(8, top) }}
    >
      {entries.map(([label, action]) => (
        <MenuEntry
          key={label}
          className="block"
          onClick={() => {
            onClose();
            action();
          }}
        >
          {label}
        </MenuEntry>
      ))}
    </div>,
    document.body,
  );
}
