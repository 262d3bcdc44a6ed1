import { createContext, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { local_storage } from '../storage.js';
import { THEMES, read_theme_key, write_theme_key } from './themes.js';

const ThemeContext = createContext(null);

export function ThemeProvider({ children }) {
  const [theme, setThemeKey] = useState(() => read_theme_key(local_storage()));

  const setTheme = useCallback((key) => {
    if (!THEMES[key]) return;
    setThemeKey(key);
    write_theme_key(local_storage(), key);
  }, []);

  const config = THEMES[theme];

  // The page's style sheet draws the scroll bars from these.
  useEffect(() => {
    const style = document.documentElement.style;
    style.setProperty('--scrollbar-track', config.scrollbarTrackColor);
    style.setProperty('--scrollbar-thumb', config.scrollbarThumbColor);
    style.setProperty('--scrollbar-thumb-hover', config.scrollbarThumbHoverColor);
  }, [config]);

  const value = useMemo(() => ({ theme, config, setTheme }), [theme, config, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme() {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}
