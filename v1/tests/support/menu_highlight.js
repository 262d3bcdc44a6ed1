// How a menu shows the keyboard's place, read from the colour classes its elements carry: the
// entries whose fill stands out from the menu's own, and how far each stands out.
import { contrast_ratio, parse_hex } from '../../src/theme/chip_colors.js';

// The least contrast of the active entry's fill against the menu's.
export const MIN_HIGHLIGHT_CONTRAST = 3;

// A plain fill class (bg-[#rrggbb]; not a hover: or focus: one) of an element.
const fill_of = (el) => parse_hex(/(?:^|\s)bg-\[(#[0-9a-fA-F]{6})\]/.exec(el.className)?.[1]);

// [{text, ratio}] of the entries of `menu` drawn in a fill of their own, with its contrast against
// the menu's fill.
export function highlighted_entries(menu) {
  const back = fill_of(menu);
  if (!back) throw new Error(`the menu has no fill of its own: ${menu.className}`);
  return [...menu.querySelectorAll('[role^="menuitem"]')]
    .map((el) => ({ el, fill: fill_of(el) }))
    .filter(({ fill }) => fill && (fill.r !== back.r || fill.g !== back.g || fill.b !== back.b))
    .map(({ el, fill }) => ({ text: el.textContent, focused: el === document.activeElement, ratio: Number(contrast_ratio(fill, back).toFixed(2)) }));
}
