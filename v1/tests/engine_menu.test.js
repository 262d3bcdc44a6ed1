// @vitest-environment jsdom
// The web engine's own context menu stays out everywhere but in fields that take text.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { suppress_engine_menu } from '../src/lib/engine_menu.js';

let remove;
beforeAll(() => {
  document.body.innerHTML = `
    <div data-track-id="t"><span id="row-text">Title</span><input id="row-box" type="checkbox"></div>
    <button id="button"><svg id="icon"></svg></button>
    <select id="select"><option>a</option></select>
    <input id="range" type="range">
    <input id="plain">
    <input id="search" type="search">
    <input id="password" type="password">
    <input id="number" type="number">
    <input id="readonly" readonly value="path">
    <textarea id="area"></textarea>
    <div id="editable" contenteditable="true"><b id="bold">x</b></div>`;
  remove = suppress_engine_menu(window);
});
afterAll(() => remove());

// Whether a right click on the element leaves the engine's menu to open.
function engine_menu_opens(id) {
  const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
  document.getElementById(id).dispatchEvent(e);
  return !e.defaultPrevented;
}

describe('the engine menu', () => {
  it.each([
    ['row-text', false],
    ['row-box', false],
    ['button', false],
    ['icon', false],
    ['select', false],
    ['range', false],
    ['plain', true],
    ['search', true],
    ['password', true],
    ['number', true],
    ['readonly', true],
    ['area', true],
    ['bold', true],
  ])('on #%s opens: %s', (id, opens) => {
    expect(engine_menu_opens(id)).toBe(opens);
  });

  it('stays out when a handler stops the event on its way', () => {
    const stop = (e) => e.stopPropagation();
    document.body.addEventListener('contextmenu', stop, true);
    try {
      expect(engine_menu_opens('button')).toBe(false);
    } finally {
      document.body.removeEventListener('contextmenu', stop, true);
    }
  });
});
