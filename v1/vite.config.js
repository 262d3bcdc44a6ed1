import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { viteSingleFile } from 'vite-plugin-singlefile';
import { readFileSync } from 'node:fs';

// The page's first requests leave from a plain script right after the document's character set,
// before the half-megabyte module is received and parsed: src/library/early_requests.js and the one
// file it imports, src/host.js, inlined without their imports and exports.
function early_requests() {
  const files = ['./src/host.js', './src/library/early_requests.js'].map((f) => new URL(f, import.meta.url));
  const charset = /<meta charset="UTF-8" \/>/;
  const importLine = /^import .* from '(.+)';$/gm;
  const inlined = (file) =>
    readFileSync(file, 'utf8')
      .replace(importLine, (_, from) => {
        // Anything else the script used would be missing from the document.
        if (!files.some((f) => f.href === new URL(from, file).href)) throw new Error(`${file.pathname} imports ${from}, which is not inlined`);
        return '';
      })
      .replace(/^export /gm, '');
  return {
    name: 'audiary-early-requests',
    transformIndexHtml(html) {
      const source = files.map(inlined).join('\n');
      const script = `<script>(() => {\n${source}\nwindow[EARLY_REQUESTS_NAME] = send_early_requests(window);\n})();</script>`;
      if (!charset.test(html)) throw new Error('index.html lost its character set declaration');
      return html.replace(charset, (tag) => `${tag}\n    ${script}`);
    },
  };
}

// The desktop program embeds the page as one self-contained document: every script and style sheet is
// inlined, so the build yields dist/index.html plus the verbatim files of public/.
export default defineConfig({
  plugins: [react(), tailwindcss(), early_requests(), viteSingleFile()],
  server: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    // Nothing is ever fetched as a separate module, so the preload helper would be dead weight.
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['src/**/*.test.{js,jsx}', 'tests/**/*.test.{js,jsx}'],
    // The suite runs beside the native tests on a shared machine: a slow first render there is load,
    // not a fault. A test cut off by its bound runs on in the background and spoils every later test
    // of its file, so the bound is set far above what any test takes even on a busy machine.
    testTimeout: 120_000,
  },
});
