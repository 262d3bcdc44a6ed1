import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';

// A pill in one colour (#rrggbb): filled while active, tinted otherwise. `as` draws it as another
// element (a chip that holds controls of its own cannot be a button).
export function TagChip({ as: Element = 'button', color, active = false, className, style, type = 'button', ...props }) {
  const { theme, config } = useTheme();
  const base = color || config.accent;
  const dark = theme === 'dark';
  const colors = active
    ? { backgroundColor: base, color: '#ffffff' }
    : { backgroundColor: base + (dark ? '30' : '15'), color: dark ? base : base + '90' };
  return (
    <Element
      data-tag-chip=""
      type={Element === 'button' ? type : undefined}
      className={cn(
        'inline-flex items-center gap-1 rounded-full px-3 py-1 text-xs font-medium transition-colors',
        className,
      )}
      style={{ ...colors, ...style }}
      {...props}
    />
  );
}
