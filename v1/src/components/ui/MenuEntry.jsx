import { useState } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';

// An entry of a menu (a menuitem by default), reached by the arrow keys rather than by Tab. The entry
// that has focus is drawn filled in the theme's primary colours, so that the keyboard's place shows
// as a menu's highlight does; the pointer moves focus to the entry it is over, so one entry is
// highlighted at a time, whichever moved last. `idleStyle` applies while it is not the active one.
export function MenuEntry({ className, idleStyle, onFocus, onBlur, onMouseEnter, ...props }) {
  const { config } = useTheme();
  const [active, setActive] = useState(false);
  return (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      data-active={active ? '' : undefined}
      className={cn(
        'w-full px-3 py-1.5 text-left text-sm outline-none',
        active ? cn(config.buttonPrimaryBg, config.buttonPrimaryText) : config.text,
        className,
      )}
      style={active ? undefined : idleStyle}
      onFocus={(e) => {
        setActive(true);
        onFocus?.(e);
      }}
      onBlur={(e) => {
        setActive(false);
        onBlur?.(e);
      }}
      onMouseEnter={(e) => {
        e.currentTarget.focus();
        onMouseEnter?.(e);
      }}
      {...props}
    />
  );
}
