import { useCallback, useEffect, useRef, useState } from 'react';
import { CornerItem } from './ui/index.js';

// The one toast line. A newer toast replaces the text and the timer: an older timer never blanks it.
export function useToast() {
  const [toastText, setToastText] = useState('');
  const timer = useRef(null);

  const show_toast = useCallback((text, duration = 2000) => {
    if (timer.current) clearTimeout(timer.current);
    setToastText(text);
    timer.current = setTimeout(() => {
      timer.current = null;
      setToastText('');
    }, duration);
  }, []);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    },
    [],
  );

  return { toastText, show_toast };
}

// Above the scan card when both are shown. A long path or address in it wraps inside the box.
export function Toast({ text }) {
  if (!text) return null;
  return (
    <CornerItem
      order={0}
      role="status"
      className="max-w-md rounded-lg bg-slate-800 px-4 py-2 text-sm text-white shadow-lg [overflow-wrap:anywhere]"
    >
      {text}
    </CornerItem>
  );
}
