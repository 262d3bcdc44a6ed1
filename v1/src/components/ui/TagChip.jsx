import { useTheme } from '../../theme/ThemeProvider.jsx';
import { chip_colors } from '../../theme/chip_colors.js';
import { cn } from '../../lib/cn.js';

// A pill in one colour (#rrggbb): filled while active, tinted otherwise, its text legible on either.
// `as` draws it as another element (a chip that holds controls of its own cannot be a button).
export function TagChip({ as: Element = 'button', color, active = false, className, style, type = 'button', ...props }) {
  const { theme, config } = useTheme();
  const colors = chip_colors(color || config.accent, active, theme);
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
