// The colours of a tag chip: a pill in the tag's own colour whose text reads at least 4.5 : 1 on
// whatever the chip is drawn over. An active chip is filled with the colour; an idle one is a light
// tint of it over the theme's surfaces, its text the colour darkened (light themes) or lightened
// (dark theme) just as far as needed, so that a yellow chip stays yellow and stays legible.
import { THEMES } from './themes.js';

export const MIN_CHIP_CONTRAST = 4.5;
// Above the bound, so that rounding to whole colour steps and blending in the browser cannot take a
// chip below it.
const TARGET = MIN_CHIP_CONTRAST + 0.15;

// The tint of an idle chip: the share of the tag's colour over the surface.
export const IDLE_TINT = { light: 0x15 / 255, dark: 0x30 / 255 };

const WHITE = { r: 255, g: 255, b: 255 };
const BLACK = { r: 0, g: 0, b: 0 };
const SLATE = '#64748b';

// #rgb or #rrggbb, also with an alpha digit or pair (which is ignored); null for anything else.
export function parse_hex(text) {
  const m = /^#(?:([0-9a-f]{3})[0-9a-f]?|([0-9a-f]{6})(?:[0-9a-f]{2})?)$/i.exec(String(text ?? '').trim());
  if (!m) return null;
  const h = m[1] ? [...m[1]].map((c) => c + c).join('') : m[2];
  return { r: parseInt(h.slice(0, 2), 16), g: parseInt(h.slice(2, 4), 16), b: parseInt(h.slice(4, 6), 16) };
}

export const to_hex = ({ r, g, b }) => `#${[r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;

function luminance({ r, g, b }) {
  const lin = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast_ratio(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// `share` of `top` over `bottom`, rounded to whole colour steps as the browser paints it.
export const blend = (top, bottom, share) => ({
  r: Math.round(top.r * share + bottom.r * (1 - share)),
  g: Math.round(top.g * share + bottom.g * (1 - share)),
  b: Math.round(top.b * share + bottom.b * (1 - share)),
});

// The colour moved towards `toward` by the smallest step that reads on every one of `backs`.
function readable(colour, backs, toward) {
  for (let step = 0; step <= 50; step += 1) {
    const c = blend(toward, colour, step / 50);
    if (backs.every((b) => contrast_ratio(c, b) >= TARGET)) return c;
  }
  return toward;
}

// The surfaces of a theme that chips are drawn on: the sidebar, the rows in each of their states,
// cards and pop-ups, the page.
const SURFACE_FIELDS = ['background', 'sidebarBg', 'cardBg', 'trackEvenBg', 'zebraBg', 'trackSelectedBg', 'trackActiveBg', 'trackHoverBg', 'sidebarActiveBg'];

export function theme_surfaces(themeKey) {
  const config = THEMES[themeKey] ?? THEMES.light;
  return SURFACE_FIELDS.map((f) => parse_hex(/#[0-9a-fA-F]{3,8}/.exec(config[f] ?? '')?.[0])).filter(Boolean);
}

const cache = new Map();

// { backgroundColor, color } of a chip in `colour` (a #rrggbb text), active or idle, in a theme.
export function chip_colors(colour, active, themeKey) {
  const key = `${themeKey}|${colour}|${active ? 1 : 0}`;
  const known = cache.get(key);
  if (known) return known;
  const base = parse_hex(colour) ?? parse_hex(SLATE);
  let out;
  if (active) {
    const text = contrast_ratio(WHITE, base) >= TARGET ? WHITE : readable(base, [base], BLACK);
    out = { backgroundColor: to_hex(base), color: to_hex(text) };
  } else {
    const dark = themeKey === 'dark';
    const share = dark ? IDLE_TINT.dark : IDLE_TINT.light;
    const tints = theme_surfaces(themeKey).map((s) => blend(base, s, share));
    out = {
      backgroundColor: to_hex(base) + Math.round(share * 255).toString(16).padStart(2, '0'),
      color: to_hex(readable(base, tints, dark ? WHITE : BLACK)),
    };
  }
  cache.set(key, out);
  return out;
}
