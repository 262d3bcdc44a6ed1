import { useState } from 'react';
import { Copy, Minus, Square, X } from 'lucide-react';
import { window_close, window_maximize, window_minimize, window_unmaximize } from '../bridge.js';
import { cn } from '../lib/cn.js';

// Minimise, maximise or restore, and close. The maximised flag follows only this control's own
// clicks: the host does not report maximising done any other way. A parent that outlives the
// control may hold the flag (`maximized`, `onMaximizedChange`).
export function WindowControls({ buttonClassName, closeClassName, maximized: held, onMaximizedChange }) {
  const [own, setOwn] = useState(false);
  const maximized = held ?? own;
  const setMaximized = onMaximizedChange ?? setOwn;
  const toggle = () => {
    if (maximized) window_unmaximize();
    else window_maximize();
    setMaximized(!maximized);
  };
  const label = maximized ? '还原' : '最大化';
  return (
    <>
      <button type="button" title="最小化" aria-label="最小化" className={buttonClassName} onClick={() => window_minimize()}>
        <Minus size={16} aria-hidden="true" />
      </button>
      <button type="button" title={label} aria-label={label} className={buttonClassName} onClick={toggle}>
        {maximized ? <Copy size={14} aria-hidden="true" /> : <Square size={14} aria-hidden="true" />}
      </button>
      <button
        type="button"
        title="关闭"
        aria-label="关闭"
        className={cn(buttonClassName, closeClassName)}
        onClick={() => window_close()}
      >
        <X size={16} aria-hidden="true" />
      </button>
    </>
  );
}
