import { useState } from 'react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { cn } from '../../lib/cn.js';

export function TextField({ before, after, className, inputClassName, onFocus, onBlur, ...props }) {
  const { config } = useTheme();
  const [focused, setFocused] = useState(false);
  return (
    <div
      className={cn('flex h-10 items-center gap-2 rounded-lg border px-3', config.inputBg, config.inputBorder, className)}
      style={focused ? { borderColor: config.accent } : undefined}
    >
      {before}
      <input
        className={cn('h-full min-w-0 flex-1 bg-transparent text-sm outline-none', config.text, inputClassName)}
        onFocus={(e) => {
          setFocused(true);
          onFocus?.(e);
        }}
        onBlur={(e) => {
          setFocused(false);
          onBlur?.(e);
        }}
        {...props}
      />
      {after}
    </div>
  );
}
