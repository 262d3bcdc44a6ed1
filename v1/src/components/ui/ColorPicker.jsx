import { useRef } from 'react';
import { RotateCcw } from 'lucide-react';
import { cn } from '../../lib/cn.js';

const NO_COLOR = '#64748b';

// A swatch that opens the system colour chooser; `onChange` gets #rrggbb, or null from the reset.
export function ColorPicker({ value, onChange, allowReset = false, className }) {
  const input = useRef(null);
  const shown = value && value.startsWith('#') ? value : NO_COLOR;
  return (
    <span className={cn('inline-flex items-center gap-1', className)}>
      <button
        type="button"
        title="选择颜色"
        aria-label="选择颜色"
        className="h-4 w-4 rounded-full border border-black/10"
        style={{ backgroundColor: value || NO_COLOR }}
        onClick={() => input.current?.click()}
      />
      <input
        ref={input}
        type="color"
        className="sr-only"
        tabIndex={-1}
        value={/^#[0-9a-fA-F]{6}$/.test(shown) ? shown : NO_COLOR}
        onChange={(e) => onChange?.(e.target.value.toLowerCase())}
      />
      {allowReset && value ? (
        <button
          type="button"
          title="恢复默认（使用标签组颜色）"
          aria-label="恢复默认（使用标签组颜色）"
          className="inline-flex h-4 w-4 items-center justify-center rounded-full text-slate-400 hover:text-slate-600"
          onClick={() => onChange?.(null)}
        >
          <RotateCcw size={10} />
        </button>
      ) : null}
    </span>
  );
}
