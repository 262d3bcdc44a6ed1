// The three colour themes. Every screen takes its colours from the current record.
//
// Tailwind only generates the classes it finds written out in the sources, so each field holds the
// whole class text, never one assembled at run time. Fields ending in Color, plus `accent` and
// `volumeSlider`, are bare colours for inline styles.

export const THEME_KEYS = ['light', 'dark', 'netease'];
export const DEFAULT_THEME = 'light';
export const THEME_STORAGE_KEY = 'zqv.theme';

export const THEME_LABELS = {
  light: '雾蓝白',
  dark: '科技黑',
  netease: '可爱粉',
};

export const THEMES = {
  light: {
    background: 'bg-[#f8fafc]',
    sidebarBg: 'bg-[#f1f5f9]',
    cardBg: 'bg-[#ffffff]',
    inputBg: 'bg-[#ffffff]',
    text: 'text-[#334155]',
    textSecondary: 'text-[#64748b]',
    textMuted: 'text-[#94a3b8]',
    sidebarText: 'text-[#475569]',
    sidebarActiveText: 'text-[#64748b]',
    paginationText: 'text-[#64748b]',
    paginationDisabled: 'text-[#cbd5e1]',
    accent: '#64748b',
    accentText: 'text-[#64748b]',
    border: 'border-[#e2e8f0]',
    divideColor: 'divide-[#e2e8f0]',
    sidebarBorder: 'border-[#e2e8f0]',
    borderLight: 'border-[#f1f5f9]',
    inputBorder: 'border-[#cbd5e1]',
    paginationBorder: 'border-[#e2e8f0]',
    hoverBg: 'hover:bg-[#e2e8f0]',
    sidebarActiveBg: 'bg-[#e2e8f0]',
    trackActiveBg: 'bg-[#e2e8f0]',
    trackSelectedBg: 'bg-[#e8eef4]',
    trackHoverBg: 'hover:bg-[#f1f5f9]',
    zebraBg: 'bg-[#f8fafc]',
    trackEvenBg: 'bg-[#ffffff]',
    playerProgressBg: 'bg-[#e2e8f0]',
    playerProgressBgColor: '#e2e8f0',
    playerProgressFill: 'bg-[#64748b]',
    playerButton: 'text-[#64748b]',
    playerButtonHover: 'hover:text-[#475569]',
    volumeSlider: '#64748b',
    checkboxBorder: 'border-[#cbd5e1]',
    checkboxBg: 'bg-[#64748b]',
    checkboxText: 'text-white',
    buttonPrimaryBg: 'bg-[#64748b]',
    buttonPrimaryHover: 'hover:bg-[#475569]',
    buttonPrimaryText: 'text-white',
    buttonSecondaryBg: 'bg-[#e2e8f0]',
    buttonSecondaryHover: 'hover:bg-[#cbd5e1]',
    buttonSecondaryText: 'text-[#475569]',
    paginationHoverBg: 'hover:bg-[#e2e8f0]',
    paginationActiveBg: 'bg-[#64748b]',
    paginationActiveText: 'text-white',
    disabledOpacity: 'opacity-40',
    scrollbarTrackColor: '#e2e8f0',
    scrollbarThumbColor: '#94a3b8',
    scrollbarThumbHoverColor: '#64748b',
  },
  dark: {
    background: 'bg-[#0B0E14]',
    sidebarBg: 'bg-[#06080B]',
    cardBg: 'bg-[#151A24]',
    inputBg: 'bg-[#11161F]',
    text: 'text-[#ffffff]',
    textSecondary: 'text-[#94A3B8]',
    textMuted: 'text-[#64748B]',
    sidebarText: 'text-[#94A3B8]',
    sidebarActiveText: 'text-[#00E5FF]',
    paginationText: 'text-[#94A3B8]',
    paginationDisabled: 'text-[#475569]',
    accent: '#00E5FF',
    accentText: 'text-[#00E5FF]',
    border: 'border-[#1E293B]',
    divideColor: 'divide-[#1E293B]',
    sidebarBorder: 'border-[#1E293B]',
    borderLight: 'border-[#11161F]',
    inputBorder: 'border-[#334155]',
    paginationBorder: 'border-[#1E293B]',
    hoverBg: 'hover:bg-[#1E293B]',
    sidebarActiveBg: 'bg-[#1E293B]',
    trackActiveBg: 'bg-[#1E293B]',
    trackSelectedBg: 'bg-[#151A24]',
    trackHoverBg: 'hover:bg-[#11161F]',
    zebraBg: 'bg-[#0B0E14]',
    trackEvenBg: 'bg-[#11161F]',
    playerProgressBg: 'bg-[#334155]',
    playerProgressBgColor: '#334155',
    playerProgressFill: 'bg-[#00E5FF]',
    playerButton: 'text-[#94A3B8]',
    playerButtonHover: 'hover:text-[#00E5FF]',
    volumeSlider: '#00E5FF',
    checkboxBorder: 'border-[#334155]',
    checkboxBg: 'bg-[#00E5FF]',
    checkboxText: 'text-[#0B0E14]',
    buttonPrimaryBg: 'bg-[#00E5FF]',
    buttonPrimaryHover: 'hover:bg-[#00B8CC]',
    buttonPrimaryText: 'text-[#0B0E14]',
    buttonSecondaryBg: 'bg-[#151A24]',
    buttonSecondaryHover: 'hover:bg-[#1E293B]',
    buttonSecondaryText: 'text-[#94A3B8]',
    paginationHoverBg: 'hover:bg-[#1E293B]',
    paginationActiveBg: 'bg-[#00E5FF]',
    paginationActiveText: 'text-[#0B0E14]',
    disabledOpacity: 'opacity-40',
    scrollbarTrackColor: '#11161F',
    scrollbarThumbColor: '#334155',
    scrollbarThumbHoverColor: '#475569',
  },
  netease: {
    background: 'bg-[#f8f5f5]',
    sidebarBg: 'bg-[#f0e8e8]',
    cardBg: 'bg-[#ffffff]',
    inputBg: 'bg-[#ffffff]',
    text: 'text-[#333333]',
    textSecondary: 'text-[#666666]',
    textMuted: 'text-[#999999]',
    sidebarText: 'text-[#4a4a4a]',
    sidebarActiveText: 'text-[#c62f2f]',
    paginationText: 'text-[#666666]',
    paginationDisabled: 'text-[#cccccc]',
    accent: '#c62f2f',
    accentText: 'text-[#c62f2f]',
    border: 'border-[#e8e0e0]',
    divideColor: 'divide-[#e8e0e0]',
    sidebarBorder: 'border-[#e0d5d5]',
    borderLight: 'border-[#f5f0f0]',
    inputBorder: 'border-[#ddd5d5]',
    paginationBorder: 'border-[#e0d5d5]',
    hoverBg: 'hover:bg-[#e8e0e0]',
    sidebarActiveBg: 'bg-[#e8e0e0]',
    trackActiveBg: 'bg-[#fff0f0]',
    trackSelectedBg: 'bg-[#e8f0f8]',
    trackHoverBg: 'hover:bg-[#f8f3f3]',
    zebraBg: 'bg-[#faf7f7]',
    trackEvenBg: 'bg-[#ffffff]',
    playerProgressBg: 'bg-[#e0d5d5]',
    playerProgressBgColor: '#e0d5d5',
    playerProgressFill: 'bg-[#c62f2f]',
    playerButton: 'text-[#666666]',
    playerButtonHover: 'hover:text-[#c62f2f]',
    volumeSlider: '#999999',
    checkboxBorder: 'border-[#d0c8c8]',
    checkboxBg: 'bg-[#c62f2f]',
    checkboxText: 'text-white',
    buttonPrimaryBg: 'bg-[#c62f2f]',
    buttonPrimaryHover: 'hover:bg-[#d64545]',
    buttonPrimaryText: 'text-white',
    buttonSecondaryBg: 'bg-[#f5f0f0]',
    buttonSecondaryHover: 'hover:bg-[#e8e0e0]',
    buttonSecondaryText: 'text-[#4a4a4a]',
    paginationHoverBg: 'hover:bg-[#e8e0e0]',
    paginationActiveBg: 'bg-[#666666]',
    paginationActiveText: 'text-white',
    disabledOpacity: 'opacity-40',
    scrollbarTrackColor: '#f0e8e8',
    scrollbarThumbColor: '#d0c8c8',
    scrollbarThumbHoverColor: '#b0a8a8',
  },
};

// The stored theme key; "white" and "red" are former names of two themes. Anything unreadable is the
// default.
export function read_theme_key(storage) {
  let value = null;
  try {
    value = storage ? storage.getItem(THEME_STORAGE_KEY) : null;
  } catch {
    return DEFAULT_THEME;
  }
  if (value === 'white') return 'light';
  if (value === 'red') return 'netease';
  return THEME_KEYS.includes(value) ? value : DEFAULT_THEME;
}

export function write_theme_key(storage, key) {
  try {
    storage?.setItem(THEME_STORAGE_KEY, key);
  } catch {
    // A full or blocked storage only costs the choice at the next start.
  }
}
