import { useRef } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { useModalFocus } from './focus.js';

// The frame of every modal layer, rendered only while it is shown: a backdrop over the whole window
// and a panel that never grows past the window, its header (the title, then `headerEnd`) always in
// view. The children fill the rest: a body that scrolls (min-h-0 overflow-y-auto) and parts that stay
// (shrink-0). Keyboard and focus come with it (see useModalFocus); the element to be focused first
// can carry autoFocus; `returnFocusTo` answers where focus goes on closing when its opener has gone.
export function DialogFrame({
  title,
  headerEnd,
  onEscape,
  onBackdropPress,
  returnFocusTo,
  backdropClassName,
  className,
  children,
  ...props
}) {
  const { config } = useTheme();
  const panel = useRef(null);
  useModalFocus(panel, { open: true, onEscape, returnTo: returnFocusTo });
  return (
    <div
      className={cn('fixed inset-0 z-50 flex items-center justify-center bg-black/30 p-4', backdropClassName)}
      onMouseDown={onBackdropPress}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={typeof title === 'string' ? title : undefined}
        tabIndex={-1}
        className={cn(
          'flex max-h-full flex-col overflow-hidden rounded-2xl border outline-none',
          config.cardBg,
          config.border,
          config.text,
          className,
        )}
        onMouseDown={(e) => e.stopPropagation()}
        {...props}
      >
        <div className={cn('flex shrink-0 items-center justify-between border-b px-5 py-3 short:py-2', config.border)}>
          <h2 className="text-base font-semibold">{title}</h2>
          {headerEnd}
        </div>
        {children}
      </div>
    </div>
  );
}
