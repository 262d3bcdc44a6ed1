import { useRef } from 'react';
import { X } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { useModalFocus } from './focus.js';

// The page's dialog. Keyboard and focus come with it (see useModalFocus): the element to be focused
// first can carry autoFocus. The panel never grows past the window: header and footer stay in view
// and the body scrolls, down to the smallest window.
export function ModalDialog({ open, onClose, title, children, footer, className }) {
  const { config } = useTheme();
  const panel = useRef(null);
  // The latest handler, so the window listener need not be renewed on every render.
  const close = useRef(onClose);
  close.current = onClose;
  useModalFocus(panel, { open, onEscape: () => close.current?.() });

  if (!open) return null;
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/30 p-4"
      onMouseDown={() => close.current?.()}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={typeof title === 'string' ? title : undefined}
        tabIndex={-1}
        className={cn(
          'flex max-h-full w-full max-w-3xl flex-col overflow-hidden rounded-2xl border shadow-xl outline-none',
          config.cardBg,
          config.border,
          config.text,
          className,
        )}
        onMouseDown={(e) => e.stopPropagation()}
      >
        <div className={cn('flex shrink-0 items-center justify-between border-b px-5 py-3', config.border)}>
          <h2 className="text-base font-semibold">{title}</h2>
          <button
            type="button"
            data-dialog-close=""
            className={cn('rounded-md p-1', config.textMuted, config.hoverBg)}
            onClick={() => close.current?.()}
          >
            <X size={18} aria-hidden="true" />
            <span className="sr-only">Close</span>
          </button>
        </div>
        <div className="max-h-[70vh] min-h-0 overflow-y-auto px-5 py-4">{children}</div>
        {footer ? (
          <div className={cn('flex shrink-0 items-center justify-end gap-2 border-t px-5 py-3', config.border)}>
            {footer}
          </div>
        ) : null}
      </div>
    </div>
  );
}
