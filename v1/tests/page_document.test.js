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

  it('carries exactly one inline module script and one inline style sheet, both in the head', () => {
    const scripts = doc.querySelectorAll('script');
    expect(scripts).toHaveLength(1);
    expect(scripts[0].parentElement).toBe(doc.head);
    expect(scripts[0].getAttribute('type')).toBe('module');
    expect(scripts[0].hasAttribute('src')).toBe(false);
    expect(scripts[0].textContent.length).toBeGreaterThan(1000);

    const styles = doc.querySelectorAll('style');
    expect(styles).toHaveLength(1);
    expect(styles[0].parentElement).toBe(doc.head);
    expect(styles[0].textContent).toContain('background:');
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
