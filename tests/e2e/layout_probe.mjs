// Measures of the page's layout, run inside the page: installed by `page.addInitScript(install_probes)`
// and called as `window.__layout.<name>(...)`. Everything here reads what the browser laid out and
// painted (bounding boxes, hit tests, computed colours), never the page's own code.
export function install_probes() {
  const EPS = 0.5;
  const SLIVER = 3;
  const CONTROLS = 'button, input, select, textarea, a[href], [role="button"], [role="tab"], [tabindex]:not([tabindex="-1"])';

  const inside = (r, box) => r.top >= box.top - EPS && r.bottom <= box.bottom + EPS && r.left >= box.left - EPS && r.right <= box.right + EPS;

  // What can be seen of an element: its box cut by the window and by the content box of
  // every ancestor that clips. Null when no more than a sliver of it shows (a control at the edge of
  // a scrolled list).
  function visible_rect(el) {
    let { top, bottom, left, right } = el.getBoundingClientRect();
    if (right - left <= 0 || bottom - top <= 0) return null;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none') return null;
    top = Math.max(top, 0);
    left = Math.max(left, 0);
    bottom = Math.min(bottom, window.innerHeight);
    right = Math.min(right, window.innerWidth);
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const r = p.getBoundingClientRect();
      top = Math.max(top, r.top + p.clientTop);
      left = Math.max(left, r.left + p.clientLeft);
      bottom = Math.min(bottom, r.top + p.clientTop + p.clientHeight);
      right = Math.min(right, r.left + p.clientLeft + p.clientWidth);
    }
    return bottom - top >= SLIVER && right - left >= SLIVER ? { top, bottom, left, right } : null;
  }

  const describe = (el) =>
    el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent.trim().slice(0, 24) || el.tagName.toLowerCase();

  const round = (r) => ({ top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right) });

  // The sRGB channels of a computed colour ("rgb(...)", "rgba(...)"), alpha 0..1.
  function rgba(text) {
    const parts = text.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
    return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
  }
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  });
  function luminance({ r, g, b }) {
    const lin = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  }

  // What is painted behind an element's text: its own background over its ancestors' down to the
  // first opaque one (the window's own backdrop counts as white).
  function backdrop(el) {
    const layers = [];
    for (let p = el; p; p = p.parentElement) {
      const c = rgba(getComputedStyle(p).backgroundColor);
      if (c.a > 0) layers.push(c);
      if (c.a >= 1) break;
    }
    let colour = { r: 255, g: 255, b: 255, a: 1 };
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  }

  const hex = ({ r, g, b }) => `#${[r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;

  window.__layout = {
    // How many of `items` (a selector inside `container`) lie wholly inside the container's box.
    whole_inside(containerSelector, itemSelector) {
      const container = document.querySelector(containerSelector);
      if (!container) return null;
      const box = container.getBoundingClientRect();
      const items = [...container.querySelectorAll(itemSelector)];
      const heights = items.map((i) => i.getBoundingClientRect().height).filter((h) => h > 0);
      return {
        whole: items.filter((i) => inside(i.getBoundingClientRect(), box)).length,
        height: Math.round(box.height),
        item: heights.length ? Math.round(Math.min(...heights)) : 0,
      };
    },

    // The texts of the elements matching `selector` that their box cuts off (an ellipsis, a clamp).
    cut_texts(selector) {
      return [...document.querySelectorAll(selector)]
        .filter((el) => el.scrollWidth > el.clientWidth + EPS || el.scrollHeight > el.clientHeight + EPS)
        .map((el) => el.textContent);
    },

    // Heights (or widths) of named parts, for the record.
    sizes(parts) {
      const out = {};
      for (const [name, [selector, dim]] of Object.entries(parts)) {
        const el = document.querySelector(selector);
        out[name] = el ? Math.round(el.getBoundingClientRect()[dim]) : null;
      }
      return out;
    },

    // Controls inside `rootSelector` that can be seen but that a click at the middle of their visible
    // part would not reach: something else lies on top of them.
    covered_controls(rootSelector) {
      const root = rootSelector ? document.querySelector(rootSelector) : document.body;
      if (!root) return ['no element ' + rootSelector];
      const out = [];
      for (const el of root.querySelectorAll(CONTROLS)) {
        const r = visible_rect(el);
        if (!r) continue;
        const x = (r.left + r.right) / 2;
        const y = (r.top + r.bottom) / 2;
        const hit = document.elementFromPoint(x, y);
        if (hit && (el === hit || el.contains(hit))) continue;
        // A control that lets presses through (pointer-events: none) covers nothing and is not hit.
        if (getComputedStyle(el).pointerEvents === 'none') continue;
        out.push(`${describe(el)} at ${JSON.stringify(round(r))} under ${hit ? describe(hit) : 'nothing'}`);
      }
      return out;
    },

    // Controls outside `selector` whose visible part overlaps the element's box.
    overlapped_by(selector) {
      const el = document.querySelector(selector);
      if (!el) return ['no element ' + selector];
      const box = el.getBoundingClientRect();
      const out = [];
      for (const c of document.querySelectorAll(CONTROLS)) {
        if (el.contains(c)) continue;
        const r = visible_rect(c);
        if (!r) continue;
        if (r.left < box.right - EPS && r.right > box.left + EPS && r.top < box.bottom - EPS && r.bottom > box.top + EPS) {
          out.push(`${describe(c)} at ${JSON.stringify(round(r))}`);
        }
      }
      return out;
    },

    // The contrast of each element's text with what is painted behind it, lowest first.
    contrasts(selector) {
      return [...document.querySelectorAll(selector)]
        .filter((el) => visible_rect(el))
        .map((el) => {
          const back = backdrop(el);
          const text = over(rgba(getComputedStyle(el).color), back);
          const [hi, lo] = [luminance(text), luminance(back)].sort((a, b) => b - a);
          return { text: el.textContent.trim(), ratio: (hi + 0.05) / (lo + 0.05), colour: hex(text), back: hex(back) };
        })
        .sort((a, b) => a.ratio - b.ratio);
    },

    // True once the element's box and its scroll position have stayed the same over `frames`
    // animation frames in a row (a smooth scroll has ended); false when that has not come within
    // `bound` frames.
    settled(selector, frames = 5, bound = 1200) {
      return new Promise((resolve) => {
        const el = document.querySelector(selector);
        if (!el) {
          resolve(false);
          return;
        }
        let last = null;
        let same = 0;
        let seen = 0;
        const tick = () => {
          const r = el.getBoundingClientRect();
          const now = `${r.top},${r.height},${el.scrollTop}`;
          same = now === last ? same + 1 : 0;
          last = now;
          seen += 1;
          if (same >= frames) resolve(true);
          else if (seen >= bound) resolve(false);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
    },
  };
}
