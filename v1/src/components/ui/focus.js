import { useEffect, useRef } from 'react';

// Keyboard and focus behaviour of the page's dialogs and menus, written once so that every dialog
// built on these gets it.

const CANDIDATES =
  'a[href], button, input, select, textarea, summary, iframe, audio[controls], video[controls], [tabindex], [contenteditable="true"]';

// The elements Tab can reach inside `root`, in document order.
function focusable_elements(root) {
  return [...root.querySelectorAll(CANDIDATES)].filter(
    (el) =>
      !el.disabled &&
      el.tabIndex >= 0 &&
      el.type !== 'hidden' &&
      !el.closest('[hidden], [inert]') &&
      // Layout-less documents (the unit tests) cannot tell; there every candidate counts.
      (typeof el.checkVisibility !== 'function' || el.checkVisibility({ visibilityProperty: true })),
  );
}

// Back to the element that had focus before, unless the user has since put focus somewhere else.
// `openers` may list fall-backs after it, for when the first has gone.
function restore_focus(openers, left) {
  const now = document.activeElement;
  const lost = !now || now === document.body || (left && left.contains(now));
  if (!lost) return;
  const back = [openers]
    .flat()
    .find((el) => el && el !== document.body && el.isConnected && typeof el.focus === 'function');
  back?.focus();
}

// The open modal layers, the last one on top: only the top one answers keys and holds focus.
const modal_stack = [];

// Elements that name where focus goes when they leave the page with it: a context menu names a
// control of the row it was opened on.
const focus_returns = new WeakMap();

export function return_focus_from(container, target) {
  if (container && target) focus_returns.set(container, target);
}

// The element that has focus, what the elements around it name for focus, then the elements the
// layer holding it gives focus back to: a dialog opened from a menu entry or from another dialog
// that closes in the same moment (the editor's delete confirmation) returns focus to where that one
// would have.
function openers_of(active) {
  const named = [];
  for (let el = active; el; el = el.parentElement) {
    const target = focus_returns.get(el);
    if (target) named.push(target);
  }
  const holder = modal_stack.findLast((l) => l.container.contains(active));
  return [active, ...named, ...(holder?.openers ?? [])];
}

// Focus to `target` when it was left with nothing or lies in `leaving`, which is about to go.
export function focus_if_lost(target, leaving) {
  restore_focus([target], leaving);
}

// The first element of a modal to take focus: one that already has it (React's autoFocus), else the
// first reachable element that is not the header's close button, else the close button, else the
// layer itself (it needs tabIndex -1).
function focus_first(container) {
  if (container.contains(document.activeElement)) return;
  const items = focusable_elements(container);
  const target = items.find((el) => !el.hasAttribute('data-dialog-close')) ?? items[0] ?? container;
  target.focus();
}

// While `open`, the element of `ref` is a modal layer: focus moves into it, Tab and Shift+Tab cycle
// inside it, focus that lands outside it comes back, Escape calls `onEscape`, and on closing focus
// returns to the element that had it before. Layers opened over it take over until they close.
// `returnTo` may answer an element for when that one has gone (a layer shown again from a control
// that has since left the page).
export function useModalFocus(ref, { open, onEscape, returnTo }) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const fallback = useRef(returnTo);
  fallback.current = returnTo;
  // Taken while rendering the opening: by the time effects run, an autoFocus element has focus.
  const opener = useRef(null);
  const shown = useRef(false);
  if (open !== shown.current) {
    shown.current = open;
    if (open) opener.current = openers_of(document.activeElement);
  }

  useEffect(() => {
    const container = ref.current;
    if (!open || !container) return undefined;
    const before = opener.current;
    const layer = { container, openers: before };
    modal_stack.push(layer);
    const on_top = () => modal_stack.at(-1) === layer;
    focus_first(container);

    const onKey = (e) => {
      if (!on_top() || e.defaultPrevented) return;
      if (e.key === 'Escape') {
        if (!escape.current) return;
        e.preventDefault();
        escape.current();
      } else if (e.key === 'Tab') {
        const items = focusable_elements(container);
        const active = document.activeElement;
        if (items.length === 0) {
          e.preventDefault();
          container.focus();
        } else if (!container.contains(active)) {
          e.preventDefault();
          (e.shiftKey ? items.at(-1) : items[0]).focus();
        } else if (e.shiftKey && (active === items[0] || active === container)) {
          e.preventDefault();
          items.at(-1).focus();
        } else if (!e.shiftKey && active === items.at(-1)) {
          e.preventDefault();
          items[0].focus();
        }
      }
    };
    const onFocusIn = (e) => {
      if (on_top() && !container.contains(e.target)) focus_first(container);
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('focusin', onFocusIn);
      modal_stack.splice(modal_stack.indexOf(layer), 1);
      restore_focus([...before, fallback.current?.()], container);
    };
  }, [open, ref]);
}

const MENU_ITEMS = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

// While `open`, the element of `menuRef` is a menu, opened by the button of `triggerRef` or, without
// one, at the pointer: focus moves to its checked item (else the first), the arrow keys, Home and End
// move between its items, Escape closes it and returns focus to the button (or to `returnTo`), Tab
// closes it and moves on, and a press outside the button and the menu closes it.
export function useMenuFocus({ open, onClose, triggerRef, menuRef, returnTo }) {
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const menu = menuRef.current;
    if (!open || !menu) return undefined;
    const opener = triggerRef?.current ?? null;
    const back = returnTo ?? opener;
    const items = () => [...menu.querySelectorAll(MENU_ITEMS)].filter((el) => !el.disabled);
    (items().find((el) => el.getAttribute('aria-checked') === 'true') ?? items()[0])?.focus();

    const onKey = (e) => {
      if (!menu.contains(e.target) && !opener?.contains(e.target)) return;
      const list = items();
      const at = list.indexOf(document.activeElement);
      const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: list.length - 1 }[e.key];
      if (move !== undefined && list.length > 0) {
        e.preventDefault();
        list[(move + list.length) % list.length].focus();
      } else if (e.key === 'Escape') {
        // Taken here, so that a dialog around the menu stays open.
        e.preventDefault();
        close.current?.();
        back?.focus();
      } else if (e.key === 'Tab') {
        close.current?.();
      }
    };
    const onDown = (e) => {
      if (opener?.contains(e.target) || menu.contains(e.target)) return;
      close.current?.();
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onDown);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onDown);
      restore_focus(back, menu);
    };
  }, [open, triggerRef, menuRef, returnTo]);
}
