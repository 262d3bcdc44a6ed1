import { useRef } from 'react';
import { X } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { DialogFrame } from './DialogFrame.jsx';

// The page's dialog: closed by Escape, its close button and a press on the backdrop. It fits any
// window (header and footer in view, the body scrolling) and works by keyboard (see DialogFrame);
// `returnFocusTo` answers where focus goes on closing when the control that opened it has gone.
// `keepPlace`: the dialog keeps its place while its content grows (see DialogFrame).
export function ModalDialog({ open, onClose, title, children, footer, className, returnFocusTo, keepPlace = false }) {
  const { config } = useTheme();
  // The latest handler, so the window listener need not be renewed on every render.
  const close = useRef(onClose);
  close.current = onClose;
  const closeNow = () => close.current?.();

  if (!open) return null;
  return (
    <DialogFrame
      title={title}
      onEscape={closeNow}
      onBackdropPress={closeNow}
      returnFocusTo={returnFocusTo}
      keepPlace={keepPlace}
      className={cn('w-full max-w-3xl shadow-xl', className)}
      headerEnd={
        <button
          type="button"
          data-dialog-close=""
          className={cn('rounded-md p-1', config.textMuted, config.hoverBg)}
          onClick={closeNow}
        >
          <X size={18} aria-hidden="true" />
          <span className="sr-only">Close</span>
        </button>
      }
    >
      <div className="max-h-[70vh] min-h-0 overflow-y-auto px-5 py-4">{children}</div>
      {footer ? (
        <div className={cn('flex shrink-0 items-center justify-end gap-2 border-t px-5 py-3', config.border)}>
          {footer}
        </div>
      ) : null}
    </DialogFrame>
  );
}
