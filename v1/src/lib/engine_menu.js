// A desktop window shows no browser menu: the web engine's own context menu (Back, Reload, ...) is
// kept out everywhere but in text fields, where it offers cut, copy and paste. The page's own menus
// (a row's) open from their own handlers.

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);

// Whether `target` is, or lies in, a field that takes typed text.
export function in_text_field(target) {
  const el = target instanceof Element ? target : target?.parentElement;
  if (!el) return false;
  const editable = el.closest('[contenteditable]');
  if (editable && editable.getAttribute('contenteditable') !== 'false') return true;
  const field = el.closest('input, textarea');
  if (!field) return false;
  return field.tagName === 'TEXTAREA' || TEXT_INPUT_TYPES.has(field.type);
}

function keep_engine_menu_out(e) {
  if (!in_text_field(e.target)) e.preventDefault();
}

// Installed once by the page's entry, ahead of every other listener (capture on the window), so that
// no handler that stops the event lets the engine's menu through. Answers the function that removes it.
export function suppress_engine_menu(win = window) {
  win.addEventListener('contextmenu', keep_engine_menu_out, true);
  return () => win.removeEventListener('contextmenu', keep_engine_menu_out, true);
}
