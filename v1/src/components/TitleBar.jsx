import { useRef, useState } from 'react';
import { CircleHelp, Palette } from 'lucide-react';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { THEME_KEYS, THEME_LABELS } from '../theme/themes.js';
import { cn } from '../lib/cn.js';
import { WindowControls } from './WindowControls.jsx';
import { MenuEntry, useMenuFocus } from './ui/index.js';

// Hover text of the buttons: each theme's `text` colour, written out so that the class exists.
const HOVER_TEXT = {
  light: 'hover:text-[#334155]',
  dark: 'hover:text-[#ffffff]',
  netease: 'hover:text-[#333333]',
};

// The window has no system frame: this row is its title bar. Elements carrying data-drag-region
// themselves move the window (the host's script handles the press); the buttons carry no mark.
export function TitleBar({ className, children, onOpenReadme }) {
  const { theme, config, setTheme } = useTheme();
  const [menuOpen, setMenuOpen] = useState(false);
  const themeButton = useRef(null);
  const menu = useRef(null);

  useMenuFocus({ open: menuOpen, onClose: () => setMenuOpen(false), triggerRef: themeButton, menuRef: menu });

  const button = cn(
    'relative inline-flex h-10 w-12 items-center justify-center transition-colors',
    config.textMuted,
    config.hoverBg,
    HOVER_TEXT[theme],
  );

  return (
    <div
      data-drag-region=""
      data-testid="title-bar"
      className={cn('relative flex h-10 shrink-0 select-none items-center', config.background, className)}
    >
      <div data-drag-region="" aria-hidden="true" className="absolute inset-x-0 top-0 h-10" />
      <div data-drag-region="" className="relative flex h-full min-w-0 flex-1 items-center">
        {children}
      </div>
      <div className="relative flex h-full items-center">
        <div className="relative">
          <button
            ref={themeButton}
            type="button"
            title="换肤"
            aria-label="换肤"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            className={button}
            onClick={() => setMenuOpen((v) => !v)}
          >
            <Palette size={18} />
          </button>
          {menuOpen ? (
            <div
              ref={menu}
              role="menu"
              aria-label="换肤"
              className={cn(
                'absolute right-0 top-full z-50 w-24 overflow-hidden rounded-lg border py-1 shadow-lg',
                config.cardBg,
                config.border,
              )}
            >
              {THEME_KEYS.map((key) => {
                const current = key === theme;
                return (
                  <MenuEntry
                    key={key}
                    role="menuitemradio"
                    aria-checked={current}
                    className={cn('flex items-center justify-between', current && 'font-medium')}
                    idleStyle={current ? { color: config.accent } : undefined}
                    onClick={() => {
                      setTheme(key);
                      setMenuOpen(false);
                    }}
                  >
                    <span>{THEME_LABELS[key]}</span>
                    {current ? <span>√</span> : null}
                  </MenuEntry>
                );
              })}
            </div>
          ) : null}
        </div>
        {onOpenReadme ? (
          <button type="button" title="使用说明" aria-label="使用说明" className={button} onClick={onOpenReadme}>
            <CircleHelp size={16} />
          </button>
        ) : null}
        <WindowControls buttonClassName={button} closeClassName="hover:bg-red-500 hover:text-white" />
      </div>
    </div>
  );
}
