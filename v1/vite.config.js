import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { viteSingleFile } from 'vite-plugin-singlefile';

// The desktop program embeds the page as one self-contained document: every script and style sheet is
// inlined, so the build yields dist/index.html plus the verbatim files of public/.
export default defineConfig({
  plugins: [react(), tailwindcss(), viteSingleFile()],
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
    // The suite runs beside the native tests on every core: a first render can take seconds.
    testTimeout: 30000,
  },
});
