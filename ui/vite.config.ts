import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { availableParallelism } from 'node:os';
import { resolve } from 'node:path';
import { scaled } from './tests/timeouts';
import { testRunId } from './tests/artifacts';

const here = import.meta.dirname;
// One name for this run's artifact folder (tests/artifacts.ts), taken by every file's worker.
process.env.QUILLMAR_TEST_RUN_ID = testRunId();

// Two pages: the main (and compact) window and the note window. The entry chunks are named
// after the windows; shared code and the style sheet land in "index" files that both use;
// modules loaded on demand (each language's texts, the main layout, the editor) are named
// after their module. Two libraries get chunks of their own, so that no file grows past
// what a window fetches at once: the component library, which every window starts with,
// and the editor framework, which only comes with the editor.
const LIBRARY_CHUNKS = [
  { name: 'react', test: /[\\/]node_modules[\\/](?:react|react-dom|scheduler)[\\/]/ },
  {
    name: 'editorFramework',
    test: /[\\/]node_modules[\\/](?:@tiptap|prosemirror-[a-z-]+|linkifyjs|rope-sequence|orderedmap|w3c-keyname)[\\/]/,
  },
];
const LIBRARY_NAMES = new Set(LIBRARY_CHUNKS.map((c) => c.name));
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
        chunkFileNames: (chunk) =>
          chunk.isDynamicEntry || LIBRARY_NAMES.has(chunk.name) ? 'assets/[name]-[hash].js' : 'assets/index-[hash].js',
        codeSplitting: { groups: LIBRARY_CHUNKS },
        // A module script taken in as a file (the PDF reader's worker, an ".mjs") is named
        // ".js": the program serves its scripts by that extension.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.mjs')) ? 'assets/index-[hash].js' : 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // The folder of the browser tests' shared builds of the interface.
    globalSetup: ['./tests/uiBuildRoot.ts'],
    // Scaled by the one factor of every test deadline (tests/timeouts.ts).
    testTimeout: scaled(30_000),
    hookTimeout: scaled(60_000),
    // A browser test's page can take seconds to settle while the suite's other files load
    // the machine; a poll that passes early returns at once.
    expect: { poll: { timeout: scaled(20_000) } },
    fileParallelism: true,
    // One file per core, never fewer than two: vitest's own default leaves a core free, which
    // on a two-core machine runs the files one at a time, while most of them spend their time
    // waiting on the program and the browser.
    maxWorkers: Math.max(2, availableParallelism()),
  },
});
