import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { resolve } from 'node:path';

const here = import.meta.dirname;

// Two pages: the main (and compact) window and the note window. The entry chunks are named
// after the windows; shared code and the style sheet land in "index" files that both use;
// modules loaded on demand (each language's texts) are named after their module.
export default defineConfig({
  root: here,
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    rollupOptions: {
      input: {
        main: resolve(here, 'index.html'),
        noteWindow: resolve(here, 'note-window.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: (chunk) => (chunk.isDynamicEntry ? 'assets/[name]-[hash].js' : 'assets/index-[hash].js'),
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // A browser test's page can take seconds to settle while the suite's other files load
    // the machine; a poll that passes early returns at once.
    expect: { poll: { timeout: 20_000 } },
    fileParallelism: true,
  },
});
