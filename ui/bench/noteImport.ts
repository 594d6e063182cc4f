// Importing 1,000 Markdown files, each with one image beside it, into a plain notebook in
// Debian's Chromium (the files read and parsed as the dialog does, then `importNotes`)
// against the floor: the same rows sent with `notes_db_bulk_insert` in batches of 50 over the
// same page's bridge, plus one `cp` of the image folder, in the same run served by
// `quillmar --serve`.
//
//   npm --prefix ui run bench:note-import        (QUILLMAR_BENCH_NOTES, default 1000)
//
// It runs under vitest only to load TypeScript; it prints both times and the machine's load
// and asserts nothing. The page is driven over a bare DevTools connection (lib/bareChromium.ts).
// Each imported note writes at least two files of its own (`.noteinfo` and the body) through
// the file service, whose writes are answered one after another, so those writes bound the
// import from below whatever the page does.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { build } from 'vite';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { call } from '../client/invoke';
import { startServe } from '../tests/serveHost';
import { launchBareChromium } from './lib/bareChromium';

const NOTES = Number(process.env.QUILLMAR_BENCH_NOTES ?? 1000);
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const load = () => loadavg().map((n) => n.toFixed(2)).join(' ');

interface RunOutcome {
  parseMs: number;
  importMs: number;
  result: { importedCount: number; attachmentsImported: number; errors: string[] };
}

it('importNotes of Markdown files with images against bare batched inserts and cp', { timeout: 1_800_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-import-'));
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({ configFile: false, mode: 'production', root: resolve(import.meta.dirname, 'noteImportPage'), logLevel: 'warn', build: { outDir: join(dir, 'dist'), emptyOutDir: true } });
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
  const host = await startServe({ uiDir: join(dir, 'dist') });
  const browser = await launchBareChromium(join(dir, 'profile'));
  try {
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    const source = join(dir, 'source');
    mkdirSync(join(source, 'pics'), { recursive: true });
    const paths: string[] = [];
    for (let i = 0; i < NOTES; i++) {
      // each image differs, so that nothing is shared between the copies
      writeFileSync(join(source, 'pics', `p${i}.png`), Buffer.concat([PNG, Buffer.from(`image ${i} ${'x'.repeat(2000)}`)]));
      const path = join(source, `note${i}.md`);
      writeFileSync(path, `---\ntitle: Note ${i}\ndate: 2024-03-${String(1 + (i % 28)).padStart(2, '0')}\ntags: [bench, "n${i % 10}"]\n---\n# Note ${i}\n\n${'Some **text** with a [link](https://example.com). '.repeat(8)}\n\n![p](pics/p${i}.png)\n\n- one\n- two #tag${i % 5}\n`);
      paths.push(path);
    }
    const imported = join(dir, 'imported');
    const floor = join(dir, 'floor');
    for (const nb of [imported, floor]) {
      mkdirSync(nb);
      writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'nb-bench' }));
    }
    const page = await browser.newPage();
    await page.navigate(host.url);
    while (!(await page.evaluate<boolean>('!!window.noteImportBench'))) await new Promise((r) => setTimeout(r, 20));
    const loadBefore = load();

    const run = await page.evaluate<RunOutcome>(`window.noteImportBench.run(${JSON.stringify(paths)}, ${JSON.stringify(imported)})`);
    const insertMs = await page.evaluate<number>(`window.noteImportBench.floor(${JSON.stringify(imported)}, ${JSON.stringify(floor)})`);
    const t = performance.now();
    execFileSync('cp', ['-r', join(source, 'pics'), join(floor, 'pics')]);
    const floorMs = insertMs + (performance.now() - t);

    const { result } = run;
    console.log(
      `note import bench, ${NOTES} Markdown files with ${NOTES} images (${result.importedCount} imported, ${result.attachmentsImported} attachments, ${result.errors.length} errors ${JSON.stringify(result.errors)}): ` +
        `read and parse ${run.parseMs.toFixed(0)} ms, whole import ${run.importMs.toFixed(0)} ms; bare batched inserts ${insertMs.toFixed(0)} ms and cp, ${floorMs.toFixed(0)} ms; ratio ${(run.importMs / floorMs).toFixed(2)}x (goal 3x); ` +
        `load average before ${loadBefore}, after ${load()}`,
    );
    await page.close();
  } finally {
    setBridge(null);
    await browser.close();
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
