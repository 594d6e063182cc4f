// The editor benchmarks' steps (tests/browser/editorPage/benchFunctions.ts) built from the
// current sources as one classic script, the editor framework inside, for a page that did not
// load them itself: run in a page, it defines `quillmarEditorBench`, whose
// `installEditorBench()` puts the steps on the window.

import { resolve } from 'node:path';
import { build, type Rollup } from 'vite';

export async function editorStepsScript(): Promise<string> {
  const ui = resolve(import.meta.dirname, '../..');
  const built = (await build({
    configFile: false,
    root: ui,
    // The component library's "use client" notes say nothing to a bundle for one page.
    logLevel: 'error',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: true,
      lib: { entry: resolve(ui, 'tests/browser/editorPage/benchFunctions.ts'), formats: ['iife'], name: 'quillmarEditorBench' },
    },
  })) as Rollup.RollupOutput[] | Rollup.RollupOutput;
  const outputs = (Array.isArray(built) ? built : [built]).flatMap((b) => b.output);
  const chunk = outputs.find((o): o is Rollup.OutputChunk => o.type === 'chunk' && o.isEntry);
  if (!chunk) throw new Error('the benchmark steps built to no script');
  return chunk.code;
}
