// @vitest-environment jsdom
// The title bar in the desktop host: theme menu and persistence, window buttons, drag marks, help.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, renderHook, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import AppView from '../src/AppView.jsx';
import { ThemeProvider, useTheme } from '../src/theme/ThemeProvider.jsx';
import { PRODUCT_URL } from '../src/config.js';
import { install_fake_host, remove_fake_host } from './support/fake_host.js';
import { MIN_HIGHLIGHT_CONTRAST, highlighted_entries } from './support/menu_highlight.js';
import { THEME_KEYS, THEME_LABELS } from '../src/theme/themes.js';

let host;

function renderApp() {
  return render(
    <ThemeProvider>
      <AppView />
    </ThemeProvider>,
  );
}

beforeEach(() => {
  localStorage.clear();
  host = install_fake_host({
    load_settings: () => ({ libraryRoot: '/lib' }),
    media_base_url: () => 'u',
    read_tag_state: () => null,
    load_library_cache: () => null,
    write_tag_state: () => null,
    open_external_link: () => null,
  });
});

afterEach(() => {
  cleanup();
  remove_fake_host();
  document.documentElement.removeAttribute('style');
});

const bar = () => screen.getByTestId('title-bar');
const button = (name) => within(bar()).getByRole('button', { name });
const menuEntries = () => screen.queryAllByRole('menuitemradio');

describe('theme', () => {
  it('is picked from the menu, stored, applied to the scroll bars and kept across a restart', async () => {
    const { container, unmount } = renderApp();
    expect(container.firstChild.className).toMatch(/\bapp-window\b/);
    expect(container.firstChild.className).not.toMatch(/app-window-dark/);
    expect(document.documentElement.style.getPropertyValue('--scrollbar-track')).toBe('#e2e8f0');

    fireEvent.click(button('换肤'));
    expect(menuEntries().map((e) => e.textContent)).toEqual(['雾蓝白√', '科技黑', '可爱粉']);
    fireEvent.click(screen.getByRole('menuitemradio', { name: '科技黑' }));
    expect(menuEntries()).toEqual([]);
    expect(localStorage.getItem('zqv.theme')).toBe('dark');
    const style = document.documentElement.style;
    expect([
      style.getPropertyValue('--scrollbar-track'),
      style.getPropertyValue('--scrollbar-thumb'),
      style.getPropertyValue('--scrollbar-thumb-hover'),
    ]).toEqual(['#11161F', '#334155', '#475569']);
    expect(container.firstChild.className).toMatch(/app-window-dark/);
    expect(container.firstChild.className).toMatch(/bg-\[#0B0E14\]/);

    unmount();
    const again = renderApp();
    expect(again.container.firstChild.className).toMatch(/app-window-dark/);
    fireEvent.click(button('换肤'));
    expect(screen.getByRole('menuitemradio', { name: '科技黑√' }).getAttribute('aria-checked')).toBe('true');
  });

  // The keyboard's entry is the one entry drawn in a fill of its own, at least 3 : 1 against the
  // menu's; the current theme's mark does not count as one.
  it.each(THEME_KEYS)('highlights the entry the keyboard is on in the %s theme', async (theme) => {
    localStorage.setItem('zqv.theme', theme);
    const user = userEvent.setup();
    renderApp();
    button('换肤').focus();
    await user.keyboard('{Enter}');
    const menu = screen.getByRole('menu', { name: '换肤' });
    const seen = [];
    const note = () => seen.push(highlighted_entries(menu).map(({ text, focused, ratio }) => [text, focused, ratio >= MIN_HIGHLIGHT_CONTRAST || ratio]));
    note();
    for (const key of ['{ArrowDown}', '{ArrowDown}', '{ArrowDown}']) {
      await user.keyboard(key);
      note();
    }
    const label = (i) => `${THEME_LABELS[THEME_KEYS[i]]}${THEME_KEYS[i] === theme ? '√' : ''}`;
    const at = THEME_KEYS.indexOf(theme);
    expect(seen).toEqual([0, 1, 2, 3].map((step) => [[label((at + step) % 3), true, true]]));
  });

  it.each([
    ['red', /bg-\[#f8f5f5\]/],
    ['blue', /bg-\[#f8fafc\]/],
  ])('a stored %s opens in the matching theme', (stored, background) => {
    localStorage.setItem('zqv.theme', stored);
    const { container } = renderApp();
    expect(container.firstChild.className).toMatch(background);
  });

  it('closes the menu on a press outside it, not on one inside it', () => {
    renderApp();
    fireEvent.click(button('换肤'));
    fireEvent.mouseDown(screen.getByRole('menu'));
    expect(menuEntries()).toHaveLength(3);
    fireEvent.mouseDown(document.body);
    expect(menuEntries()).toHaveLength(0);
  });

  it('works by keyboard: focus on the current entry, arrow keys, Enter, Escape and Tab', async () => {
    localStorage.setItem('zqv.theme', 'dark');
    const user = userEvent.setup();
    renderApp();
    const focusedEntry = () => document.activeElement.textContent;
    button('换肤').focus();
    await user.keyboard('{Enter}');
    expect(focusedEntry()).toBe('科技黑√');
    const keys = [
      ['{ArrowDown}', '可爱粉'],
      ['{ArrowDown}', '雾蓝白'],
      ['{ArrowUp}', '可爱粉'],
      ['{Home}', '雾蓝白'],
      ['{End}', '可爱粉'],
    ];
    for (const [key, entry] of keys) {
      await user.keyboard(key);
      expect([key, focusedEntry()]).toEqual([key, entry]);
    }
    await user.keyboard('{Escape}');
    expect(menuEntries()).toEqual([]);
    expect(document.activeElement).toBe(button('换肤'));

    await user.keyboard('{Enter}');
    await user.keyboard('{ArrowUp}');
    await user.keyboard('{Enter}');
    expect(localStorage.getItem('zqv.theme')).toBe('light');
    expect(menuEntries()).toEqual([]);
    expect(document.activeElement).toBe(button('换肤'));

    // Tab leaves the menu and closes it.
    await user.keyboard('{Enter}');
    await user.tab();
    expect(menuEntries()).toEqual([]);
  });

  it('fails outside the provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useTheme())).toThrow('useTheme must be used within a ThemeProvider');
  });
});

describe('window buttons', () => {
  it('keep their own maximised flag and call the window operations', async () => {
    renderApp();
    fireEvent.click(button('最大化'));
    await act(async () => {});
    expect(host.maximize).toHaveBeenCalledTimes(1);
    fireEvent.click(button('还原'));
    await act(async () => {});
    expect(host.unmaximize).toHaveBeenCalledTimes(1);
    expect(button('最大化')).toBeTruthy();
    fireEvent.click(button('最小化'));
    fireEvent.click(button('关闭'));
    await act(async () => {});
    expect(host.minimize).toHaveBeenCalledTimes(1);
    expect(host.close).toHaveBeenCalledTimes(1);
    expect(host.toggleMaximize).not.toHaveBeenCalled();
  });

  it('carry no drag mark, while the row does', () => {
    renderApp();
    expect(bar().hasAttribute('data-drag-region')).toBe(true);
    const buttons = within(bar()).getAllByRole('button');
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual(['换肤', '使用说明', '最小化', '最大化', '关闭']);
    for (const b of buttons) {
      expect(b.hasAttribute('data-drag-region')).toBe(false);
      for (const inner of b.querySelectorAll('*')) expect(inner.hasAttribute('data-drag-region')).toBe(false);
    }
  });
});

describe('help', () => {
  it('opens from the title bar with the guide and sends its links to the system', async () => {
    renderApp();
    fireEvent.click(button('使用说明'));
    const dialog = screen.getByRole('dialog', { name: '使用说明' });
    const guide = within(dialog).getByTestId('help-guide');
    expect(within(guide).getByRole('heading', { level: 1 }).textContent).toMatch(/使用说明$/);
    expect(within(guide).getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual([
      '快速开始',
      '标签与筛选',
      '常见提示',
    ]);
    expect(within(dialog).getByText('标签数据保存在曲库根目录的 `_data/audiary.tags.v1.json`。')).toBeTruthy();
    expect(within(dialog).getByText('v0.3.6')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '产品官网' }));
    await act(async () => {});
    expect(host.commands('open_external_link')).toEqual([{ cmd: 'open_external_link', args: { url: PRODUCT_URL } }]);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '使用说明' })).toBeNull();
  });

  it('keeps Tab away from the title bar behind it and gives focus back to the help button', async () => {
    const user = userEvent.setup();
    renderApp();
    const help = button('使用说明');
    await user.click(help);
    const dialog = screen.getByRole('dialog', { name: '使用说明' });
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: '关闭' }));
    for (let i = 0; i < 8; i += 1) {
      await user.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
    await user.keyboard('{Escape}');
    expect(document.activeElement).toBe(help);
  });
});
