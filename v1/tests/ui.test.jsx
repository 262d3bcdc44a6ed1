// @vitest-environment jsdom
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, renderHook, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { ThemeProvider } from '../src/theme/ThemeProvider.jsx';
import { ActionButton, ColorPicker, ModalDialog, TagChip } from '../src/components/ui/index.js';
import { blend, contrast_ratio, parse_hex } from '../src/theme/chip_colors.js';
import { THEMES } from '../src/theme/themes.js';
import { Toast, useToast } from '../src/components/Toast.jsx';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
});

const themed = (ui) => render(<ThemeProvider>{ui}</ThemeProvider>);

describe('toast', () => {
  it('replaces the text and the timer of an older toast', async () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useToast());
    act(() => result.current.show_toast('first', 2000));
    await act(() => vi.advanceTimersByTimeAsync(1500));
    act(() => result.current.show_toast('second', 2000));
    expect(result.current.toastText).toBe('second');
    // The first toast's timer would have run out here.
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(result.current.toastText).toBe('second');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(result.current.toastText).toBe('');
  });

  it('shows its text as text', () => {
    render(<Toast text={'<b>x</b>'} />);
    expect(screen.getByRole('status').textContent).toBe('<b>x</b>');
    expect(screen.getByRole('status').querySelector('b')).toBeNull();
  });
});

describe('ModalDialog', () => {
  it('closes on Escape, the close button and a press on the backdrop, not on one inside the panel', () => {
    const onClose = vi.fn();
    const { rerender } = themed(
      <ModalDialog open onClose={onClose} title="T" footer={<span>foot</span>}>
        <p>body</p>
      </ModalDialog>,
    );
    const dialog = screen.getByRole('dialog', { name: 'T' });
    fireEvent.mouseDown(screen.getByText('body'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(dialog.parentElement);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(3);

    rerender(
      <ThemeProvider>
        <ModalDialog open={false} onClose={onClose} title="T" />
      </ThemeProvider>,
    );
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

// A page with a button behind the dialogs, the button that opens the first dialog, and a second
// dialog that the first can open over itself.
function Page({ autoFocusSave = false }) {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <ThemeProvider>
      <button type="button">behind</button>
      <button type="button" onClick={() => setOuter(true)}>
        open
      </button>
      <ModalDialog
        open={outer}
        onClose={() => setOuter(false)}
        title="outer"
        footer={
          <button type="button" autoFocus={autoFocusSave}>
            save
          </button>
        }
      >
        <input aria-label="name" />
        <button type="button" onClick={() => setInner(true)}>
          more
        </button>
      </ModalDialog>
      <ModalDialog open={inner} onClose={() => setInner(false)} title="inner">
        <button type="button">ok</button>
      </ModalDialog>
    </ThemeProvider>
  );
}

describe('ModalDialog by keyboard', () => {
  const focused = () => document.activeElement;
  const dialog = (name) => screen.queryByRole('dialog', { name });

  it('takes focus, keeps Tab and Shift+Tab inside, pulls stray focus back and gives focus back on closing', async () => {
    const user = userEvent.setup();
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'open' });
    await user.click(opener);
    const outer = dialog('outer');
    expect(outer.getAttribute('aria-modal')).toBe('true');
    // The first field of the body, not the header's close button.
    expect(focused()).toBe(within(outer).getByRole('textbox', { name: 'name' }));

    const reached = new Set();
    for (let i = 0; i < 6; i += 1) {
      await user.tab();
      reached.add(focused().textContent || focused().getAttribute('aria-label'));
      expect(outer.contains(focused())).toBe(true);
    }
    expect([...reached].sort()).toEqual(['Close', 'more', 'name', 'save']);
    for (let i = 0; i < 6; i += 1) {
      await user.tab({ shift: true });
      expect(outer.contains(focused())).toBe(true);
    }

    screen.getByRole('button', { name: 'behind' }).focus();
    expect(outer.contains(focused())).toBe(true);

    await user.keyboard('{Escape}');
    expect(dialog('outer')).toBeNull();
    expect(focused()).toBe(opener);
  });

  it('focuses the element marked autoFocus', async () => {
    const user = userEvent.setup();
    render(<Page autoFocusSave />);
    await user.click(screen.getByRole('button', { name: 'open' }));
    expect(focused()).toBe(within(dialog('outer')).getByRole('button', { name: 'save' }));
  });

  it('gives a dialog opened over another the keys until it closes', async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole('button', { name: 'open' }));
    const more = within(dialog('outer')).getByRole('button', { name: 'more' });
    await user.click(more);
    const inner = dialog('inner');
    expect(focused()).toBe(within(inner).getByRole('button', { name: 'ok' }));
    for (let i = 0; i < 3; i += 1) {
      await user.tab();
      expect(inner.contains(focused())).toBe(true);
    }
    // One Escape closes the top dialog only.
    await user.keyboard('{Escape}');
    expect(dialog('inner')).toBeNull();
    expect(dialog('outer')).not.toBeNull();
    expect(focused()).toBe(more);
    await user.keyboard('{Escape}');
    expect(dialog('outer')).toBeNull();
  });
});

describe('primitives', () => {
  // The fill is the chip's colour, or a tint of it while idle; its text reads on the fill as the
  // browser paints it over the theme's cards.
  it.each([
    ['light', false, '#ff000015'],
    ['dark', false, '#ff000030'],
    ['netease', false, '#ff000015'],
    ['light', true, '#ff0000'],
    ['dark', true, '#ff0000'],
  ])('a %s chip, active %s, is filled from its colour and its text reads on it', (theme, active, background) => {
    localStorage.setItem('zqv.theme', theme);
    themed(
      <TagChip color="#ff0000" active={active}>
        t
      </TagChip>,
    );
    const chip = screen.getByRole('button', { name: 't' });
    const probe = document.createElement('span');
    probe.style.backgroundColor = background;
    expect(chip.style.backgroundColor).toBe(probe.style.backgroundColor);
    const rgb = (css) => {
      const [r, g, b, a = 1] = css.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const fill = rgb(chip.style.backgroundColor);
    const card = parse_hex(THEMES[theme].cardBg.slice(4, 11));
    const painted = blend(fill, card, fill.a);
    expect(contrast_ratio(rgb(chip.style.color), painted)).toBeGreaterThanOrEqual(4.5);
  });

  it('reports picked colours and the reset', () => {
    const onChange = vi.fn();
    const { container, rerender } = render(<ColorPicker value="#123456" onChange={onChange} allowReset />);
    fireEvent.change(container.querySelector('input[type="color"]'), { target: { value: '#ABCDEF' } });
    fireEvent.click(screen.getByRole('button', { name: '恢复默认（使用标签组颜色）' }));
    expect(onChange.mock.calls).toEqual([['#abcdef'], [null]]);
    rerender(<ColorPicker value={null} onChange={onChange} allowReset />);
    expect(screen.queryByRole('button', { name: '恢复默认（使用标签组颜色）' })).toBeNull();
    expect(screen.getByRole('button', { name: '选择颜色' }).title).toBe('选择颜色');
  });

  it('draws a disabled button that ignores the pointer', () => {
    themed(
      <ActionButton variant="danger" disabled>
        d
      </ActionButton>,
    );
    const b = screen.getByRole('button', { name: 'd' });
    expect(b.disabled).toBe(true);
    expect(b.className).toMatch(/disabled:pointer-events-none/);
    expect(b.className).toMatch(/bg-rose-600/);
  });
});
