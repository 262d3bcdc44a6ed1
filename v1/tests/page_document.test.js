// @vitest-environment node
// The desktop program embeds dist/index.html as the whole page: it must stay one self-contained
// document whatever the interface grows into. The check builds into a folder of its own so that it
// neither depends on nor disturbs dist/.
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const root = fileURLToPath(new URL('..', import.meta.url));
let outDir;
let html;
let doc;

beforeAll(async () => {
  outDir = await mkdtemp(join(tmpdir(), 'audiary-page-'));
  await build({
    root,
    configFile: join(root, 'vite.config.js'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
  html = await readFile(join(outDir, 'index.html'), 'utf8');
  doc = new JSDOM(html).window.document;
}, 120_000);

afterAll(async () => {
  if (outDir) await rm(outDir, { recursive: true, force: true });
});

describe('built page document', () => {
  it('is an HTML5 document in English with UTF-8, the viewport and the title', () => {
    expect(html.trimStart().slice(0, 15).toLowerCase()).toBe('<!doctype html>');
    expect(doc.documentElement.getAttribute('lang')).toBe('en');
    const charset = doc.head.querySelectorAll('meta[charset]');
    expect(charset).toHaveLength(1);
    expect(charset[0].getAttribute('charset').toLowerCase()).toBe('utf-8');
    expect(doc.head.querySelector('meta[name="viewport"]')?.getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0',
    );
    expect(doc.title).toBe('Lumetra · 个人的本地音乐标签化管理播放器');
  });

  it('carries the early requests, then one inline module script, and one inline style sheet, all in the head', () => {
    const scripts = doc.querySelectorAll('script');
    expect(scripts).toHaveLength(2);
    for (const s of scripts) {
      expect(s.parentElement).toBe(doc.head);
      expect(s.hasAttribute('src')).toBe(false);
    }
    // The plain script comes first, right after the character set, so its requests leave before
    // the module is parsed.
    expect(scripts[0].hasAttribute('type')).toBe(false);
    expect(scripts[0].previousElementSibling).toBe(doc.head.querySelector('meta[charset]'));
    expect(scripts[0].textContent).toContain('send_early_requests(window)');
    expect(scripts[1].getAttribute('type')).toBe('module');
    expect(scripts[1].textContent.length).toBeGreaterThan(1000);

    const styles = doc.querySelectorAll('style');
    expect(styles).toHaveLength(1);
    expect(styles[0].parentElement).toBe(doc.head);
    expect(styles[0].textContent).toContain('background:');
  });

  // The inlined script stands alone: run in the built document, it sends the requests with the
  // last start's root and leaves them for the module. The first page is asked for in the locale of
  // the list's collator (here the engine's own).
  const LOCALE = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true }).resolvedOptions().locale;
  it.each([
    [
      'a remembered root',
      '/lib',
      [
        'load_settings {}',
        'read_tag_state {"libraryRoot":"/lib"}',
        `load_library_first_page {"libraryRoot":"/lib","locale":"${LOCALE}","count":50}`,
        'load_library_cache {"libraryRoot":"/lib"}',
      ],
    ],
    ['none', null, ['load_settings {}']],
  ])('sends the early requests from its head: %s', async (_, root, sent) => {
    const calls = [];
    const page = new JSDOM(html, {
      url: 'http://127.0.0.1/',
      runScripts: 'dangerously',
      beforeParse(window) {
        if (root) window.localStorage.setItem('zqv.lastLibraryRoot', root);
        window.__AUDIARY__ = {
          invoke: (cmd, args) => {
            calls.push(`${cmd} ${JSON.stringify(args)}`);
            return cmd === 'load_settings' ? Promise.reject('read settings failed: x') : Promise.resolve(null);
          },
        };
      },
    }).window;
    expect(calls).toEqual(sent);
    const early = page.__audiaryEarlyRequests;
    expect(early.root).toBe(root ?? '');
    await expect(early.settings).rejects.toBe('read settings failed: x');
    if (root) {
      await expect(early.tags).resolves.toBeNull();
      await expect(early.cache).resolves.toBeNull();
      // A first page that is not one counts as none.
      await expect(early.first).resolves.toBeNull();
    } else {
      expect(early.cache).toBeNull();
    }
    page.close();
  });

  it('has a body holding only the mount element', () => {
    const children = [...doc.body.childNodes].filter(
      (n) => !(n.nodeType === n.TEXT_NODE && n.textContent.trim() === ''),
    );
    expect(children).toHaveLength(1);
    expect(children[0].nodeType).toBe(children[0].ELEMENT_NODE);
    expect(children[0].outerHTML).toBe('<div id="root"></div>');
  });

  it('loads nothing from outside and sets no security policy or icon', () => {
    expect(doc.querySelectorAll('link')).toHaveLength(0);
    expect(doc.querySelectorAll('[src], [href], iframe, object, embed, base')).toHaveLength(0);
    expect(doc.querySelectorAll('meta[http-equiv]')).toHaveLength(0);
    const css = doc.querySelector('style').textContent;
    expect(css).not.toMatch(/@import/);
    expect(css).not.toMatch(/url\(\s*['"]?(https?:)?\/\//i);
  });

  it('emits nothing but the page and the public files', async () => {
    const emitted = (await readdir(outDir)).sort();
    const extra = emitted.filter((f) => !['index.html', 'LOGO.png', 'README.md'].includes(f));
    expect(extra).toEqual([]);
    expect(emitted).toContain('index.html');
  });
});
