import { useLayoutEffect, useRef, useState } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';
import { useModalFocus } from './focus.js';

// The frame of every modal layer, rendered only while it is shown: a backdrop over the whole window
// and a panel that never grows past the window, its header (the title, then `headerEnd`) always in
// view. The children fill the rest: a body that scrolls (min-h-0 overflow-y-auto) and parts that stay
// (shrink-0). Keyboard and focus come with it (see useModalFocus); the element to be focused first
// can carry autoFocus; `returnFocusTo` answers where focus goes on closing when its opener has gone.
// With `keepPlace` the panel opens centred and then keeps its top where it is while its content grows
// or shrinks (so that a control aimed at does not move away from the pointer), its body scrolling
// once it reaches the window's foot; a resized window centres it again.
export function DialogFrame({
  title,
  headerEnd,
  onEscape,
  onBackdropPress,
  returnFocusTo,
  backdropClassName,
  className,
  keepPlace = false,
  children,
  ...props
}) {
  const { config } = useTheme();
  const panel = useRef(null);
  useModalFocus(panel, { open: true, onEscape, returnTo: returnFocusTo });
  const top = useKeptTop(panel, keepPlace);
  return (
    <div
      className={cn(
        'fixed inset-0 z-50 flex justify-center bg-black/30 p-4',
        top == null ? 'items-center' : 'items-start',
        backdropClassName,
      )}
      onMouseDown={onBackdropPress}
    >
      <div
        ref={panel}
        style={top == null ? undefined : { marginTop: top, maxHeight: `calc(100% - ${top}px)` }}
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

// The panel's distance below the top of its backdrop's padding as it was first laid out centred
// (null while it is being laid out centred); again at each resize of the window.
function useKeptTop(panel, keepPlace) {
  const [top, setTop] = useState(null);
  useLayoutEffect(() => {
    if (!keepPlace || top != null || !panel.current) return;
    const el = panel.current;
    const padding = parseFloat(getComputedStyle(el.parentElement).paddingTop) || 0;
    setTop(Math.max(0, el.offsetTop - padding));
  }, [keepPlace, top, panel]);
  useLayoutEffect(() => {
    if (!keepPlace) return undefined;
    const again = () => setTop(null);
    window.addEventListener('resize', again);
    return () => window.removeEventListener('resize', again);
  }, [keepPlace]);
  return keepPlace ? top : null;
}
