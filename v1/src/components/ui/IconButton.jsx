import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';

// A small button that shows only an icon; its label is also its tooltip.
export function IconButton({ label, className, type = 'button', children, ...props }) {
  const { config } = useTheme();
  return (
    <button type={type} title={label} aria-label={label} className={cn('rounded p-0.5', config.hoverBg, className)} {...props}>
      {children}
    </button>
  );
}
