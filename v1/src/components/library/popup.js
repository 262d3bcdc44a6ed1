// Where a pop-up of the given width goes below (or, with more room there, above) an anchor, kept
// inside the window.
export function place_popup(rect, width, gap = 4, margin = 8) {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const w = Math.min(width, vw - 2 * margin);
  const left = Math.max(margin, Math.min(rect.left, vw - w - margin));
  const below = vh - rect.bottom - gap - margin;
  const above = rect.top - gap - margin;
  if (below >= 240 || below >= above) return { left, top: rect.bottom + gap, width: w, maxHeight: Math.max(120, below) };
  return { left, bottom: vh - rect.top + gap, width: w, maxHeight: Math.max(120, above) };
}
