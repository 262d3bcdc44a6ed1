import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';

const SIZES = {
  md: 'h-10 px-4 text-sm',
  sm: 'h-9 px-3 text-sm',
};

export function ActionButton({ variant = 'secondary', size = 'md', className, type = 'button', ...props }) {
  const { config } = useTheme();
  const variants = {
    primary: cn(config.buttonPrimaryBg, config.buttonPrimaryHover, config.buttonPrimaryText, 'shadow-sm'),
    secondary: cn(config.buttonSecondaryBg, config.buttonSecondaryHover, config.buttonSecondaryText),
    danger: 'bg-rose-600 hover:bg-rose-700 text-white',
    ghost: cn('bg-transparent', config.text, config.hoverBg),
  };
  return (
    <button
      type={type}
      className={cn(
        'inline-flex items-center justify-center gap-2 rounded-lg font-medium transition-colors',
        'disabled:pointer-events-none disabled:opacity-50',
        SIZES[size] ?? SIZES.md,
        variants[variant] ?? variants.secondary,
        className,
      )}
      {...props}
    />
  );
}
