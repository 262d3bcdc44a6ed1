import { describe, expect, it } from 'vitest';
import { MIN_CHIP_CONTRAST, blend, chip_colors, contrast_ratio, parse_hex, theme_surfaces } from '../src/theme/chip_colors.js';
import { THEME_KEYS } from '../src/theme/themes.js';
import { PALETTE } from '../src/tags/tag_state.js';

// Every colour a chip can come in: the palette, the untagged chip's grey, the extremes a colour
// picker gives, and a short hex text.
const COLOURS = [...PALETTE.map((c) => c.activeBg), '#94a3b8', '#ffffff', '#000000', '#ffff00', '#808080', '#0ff'];

// What the browser paints behind an idle chip's text: its rgba background over one surface.
function painted_idle(background, surface) {
  const alpha = parseInt(background.slice(7, 9), 16) / 255;
  return blend(parse_hex(background.slice(0, 7)), surface, alpha);
}

describe('tag chip colours', () => {
  it.each(THEME_KEYS)('read at least 4.5 : 1 on every surface of the %s theme, active or idle', (theme) => {
    const surfaces = theme_surfaces(theme);
    expect(surfaces.length).toBeGreaterThan(5);
    const low = [];
    for (const colour of COLOURS) {
      const active = chip_colors(colour, true, theme);
      const ratio = contrast_ratio(parse_hex(active.color), parse_hex(active.backgroundColor));
      if (ratio < MIN_CHIP_CONTRAST) low.push(`${colour} active: ${ratio.toFixed(2)}`);
      const idle = chip_colors(colour, false, theme);
      for (const s of surfaces) {
        const r = contrast_ratio(parse_hex(idle.color), painted_idle(idle.backgroundColor, s));
        if (r < MIN_CHIP_CONTRAST) low.push(`${colour} idle on ${JSON.stringify(s)}: ${r.toFixed(2)}`);
      }
    }
    expect(low).toEqual([]);
  });

  it('keep the colour itself as the fill and a tint of it when idle', () => {
    expect(chip_colors('#eab308', true, 'light').backgroundColor).toBe('#eab308');
    expect(chip_colors('#eab308', false, 'light').backgroundColor).toBe('#eab30815');
    expect(chip_colors('#eab308', false, 'dark').backgroundColor).toBe('#eab30830');
    expect(chip_colors('#0ff', true, 'netease').backgroundColor).toBe('#00ffff');
  });

  // A chip's text keeps its colour's hue: it is not simply black or white.
  it.each([
    ['#eab308', false, 'light'],
    ['#06b6d4', false, 'netease'],
    ['#6366f1', false, 'dark'],
    ['#f59e0b', true, 'light'],
  ])('%s (active %s) in %s keeps its hue', (colour, active, theme) => {
    const { r, g, b } = parse_hex(chip_colors(colour, active, theme).color);
    expect(new Set([r, g, b]).size).toBeGreaterThan(1);
  });

  it('draws a colour text it cannot read in slate', () => {
    expect(chip_colors('brown', true, 'light')).toEqual(chip_colors('#64748b', true, 'light'));
    expect(parse_hex('#12345')).toBeNull();
    expect(parse_hex('#11223380')).toEqual({ r: 0x11, g: 0x22, b: 0x33 });
  });
});
