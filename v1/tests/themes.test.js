import { describe, expect, it } from 'vitest';
import { THEMES, THEME_KEYS, THEME_LABELS, read_theme_key } from '../src/theme/themes.js';

const storage_with = (value) => ({ getItem: () => value });

describe('stored theme key', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['netease', 'netease'],
    ['white', 'light'],
    ['red', 'netease'],
    ['blue', 'light'],
    ['Dark', 'light'],
    ['', 'light'],
    [null, 'light'],
  ])('%j reads as %s', (stored, expected) => {
    expect(read_theme_key(storage_with(stored))).toBe(expected);
  });

  it('falls back to light when the storage throws or is missing', () => {
    expect(
      read_theme_key({
        getItem() {
          throw new Error('denied');
        },
      }),
    ).toBe('light');
    expect(read_theme_key(null)).toBe('light');
  });
});

describe('theme records', () => {
  const fields = Object.keys(THEMES.light);

  it('has the three themes with the same fields in the same order', () => {
    expect(Object.keys(THEMES)).toEqual(THEME_KEYS);
    expect(fields).toHaveLength(48);
    for (const key of THEME_KEYS) expect(Object.keys(THEMES[key])).toEqual(fields);
    expect(THEME_LABELS).toEqual({ light: '雾蓝白', dark: '科技黑', netease: '可爱粉' });
  });

  // Every class must be written out whole in the source for the style sheet to contain it.
  it('holds whole utility classes of the right kind, and bare colours for inline styles', () => {
    const inline = ['accent', 'playerProgressBgColor', 'volumeSlider', 'scrollbarTrackColor', 'scrollbarThumbColor', 'scrollbarThumbHoverColor'];
    const kind = (name) =>
      inline.includes(name)
        ? /^#[0-9a-fA-F]{6}$/
        : /^((bg|text|border|divide|hover:bg|hover:text)-\[#[0-9a-fA-F]{6}\]|text-white|opacity-40)$/;
    for (const key of THEME_KEYS) {
      for (const name of fields) expect(THEMES[key][name], `${key}.${name}`).toMatch(kind(name));
    }
  });

  it.each([
    ['light', 'background', 'bg-[#f8fafc]'],
    ['light', 'hoverBg', 'hover:bg-[#e2e8f0]'],
    ['light', 'checkboxText', 'text-white'],
    ['dark', 'text', 'text-[#ffffff]'],
    ['dark', 'buttonPrimaryHover', 'hover:bg-[#00B8CC]'],
    ['dark', 'buttonPrimaryText', 'text-[#0B0E14]'],
    ['dark', 'scrollbarTrackColor', '#11161F'],
    ['netease', 'accent', '#c62f2f'],
    ['netease', 'volumeSlider', '#999999'],
    ['netease', 'playerButtonHover', 'hover:text-[#c62f2f]'],
    ['netease', 'trackHoverBg', 'hover:bg-[#f8f3f3]'],
    ['netease', 'paginationActiveBg', 'bg-[#666666]'],
  ])('%s.%s is %s', (key, field, value) => {
    expect(THEMES[key][field]).toBe(value);
  });
});
