// The desktop host's object, which the host's own script defines before any page script runs: the one
// place the page looks for it. bridge.js reaches the host through it, and so do the first requests of
// early_requests.js, which the document's head sends before the page's module runs.
//
// This file is inlined into the head with early_requests.js, as it stands and without its exports: it
// must use nothing but its own names.

// The name under which the host's script defines its object on the window.
export const HOST_OBJECT_NAME = '__AUDIARY__';

// The host's object, or null where the page runs outside the desktop host.
export function find_host(win) {
  const candidate = win?.[HOST_OBJECT_NAME];
  return candidate && typeof candidate.invoke === 'function' ? candidate : null;
}
