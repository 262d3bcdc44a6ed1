import { useEffect, useRef } from 'react';

// A mark at the end of what a list has on screen: when it comes within `margin` of the scroller's view,
// the list is asked for `step` more. A new observer for every stretch (`shown`): it reports at once
// whether the end is still in reach. Without IntersectionObserver everything is asked for at once.
export function MoreMark({ shown, step, onMore, scroller, margin, testId }) {
  const mark = useRef(null);
  useEffect(() => {
    if (typeof IntersectionObserver !== 'function') {
      onMore(Infinity);
      return undefined;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) onMore(step);
      },
      { root: scroller?.current ?? null, rootMargin: `${margin}px 0px` },
    );
    observer.observe(mark.current);
    return () => observer.disconnect();
  }, [shown, step, onMore, scroller, margin]);
  return <div ref={mark} aria-hidden="true" data-testid={testId} className="h-px" />;
}
