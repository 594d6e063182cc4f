// Exporting a notebook of 1,000 notes to Markdown (`exportNotesTo` of ui/features: contents read
// from the database five at a time, one folder and note.md per note, the manifest) in Debian's
// Chromium over the real `quillmar --serve`, against turndown alone with the same rules over
// the same bodies in the same page (the floor); the two alternate within one run. Beside them:
// the bridge calls alone, the folders and files alone (the host makes and writes them one after
// another), the export's calls per note by name, and how long the export left the host without
// a folder or file call to work on.
//
//   npm --prefix ui run bench:notebook-export     (QUILLMAR_BENCH_RUNS, default 8)
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and the machine's load,
// and asserts nothing.

import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { call } from '../client/invoke';
import { id8, seedNotebook } from '../tests/noteSeed';
import { startServe } from '../tests/serveHost';
import { launchBareChromium } from './lib/bareChromium';
import { buildProductionPage } from './lib/productionPage';
import { percentile } from './lib/percentile';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 8);
const WARMUP = 1;
const NOTES = 1000;

// About 1 KB of the kinds of HTML the editor stores: headings, paragraphs with marks, a list,
// a task list, a table, code and a link to the next note.
function body(i: number): string {
  const para = (n: number) =>
    `<p>Paragraph ${n} of note ${i} with <strong>bold</strong>, <em>italic</em>, <del>old</del> and <code>code</code> words that run on for a while.</p>`;
  return (
    `<h1>Note ${i}</h1>${para(1)}${para(2)}<h2>List</h2><ul><li>first</li><li>second</li><li>third</li></ul>` +
    `<ul><li><input type="checkbox" checked>done</li><li><input type="checkbox">open</li></ul>` +
    `<table><thead><tr><th>k</th><th align="right">v</th></tr></thead><tbody><tr><td>a</td><td>${i}</td></tr><tr><td>b</td><td>${i + 1}</td></tr></tbody></table>` +
    `<pre><code>const n = ${i};\nconsole.log(n);</code></pre>${para(3)}` +
    `<p>next: <a href="quillmar://note/PB_1/${id8((i + 1) % NOTES)}">note ${i + 1}</a></p>`
  );
}

interface Measured {
  floor: number;
  exported: number;
  ms: number;
  calls: number;
  files: number;
  perNote: Record<string, number>;
  noFileCall: number;
}

it('exporting a notebook of 1,000 notes against turndown alone', { timeout: 1_800_000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-bench-export-'));
  await buildProductionPage(resolve(import.meta.dirname, 'exportPage'), join(root, 'dist'));
  const host = await startServe({ uiDir: join(root, 'dist') });
  const browser = await launchBareChromium(join(root, 'profile'));
  try {
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    const nb = join(root, 'NB');
    const bodies = Array.from({ length: NOTES }, (_, i) => body(i));
    await seedNotebook(nb, NOTES, { title: (i) => `Note ${i}`, content: (i) => bodies[i]! });
    await call('notes_db_close', { notebookPath: nb });
    const page = await browser.newPage();
    await page.navigate(host.url);
    while (!(await page.evaluate<boolean>('!!window.exportBench'))) await new Promise((r) => setTimeout(r, 20));

    const measure = async ({ nb, out, bodies, floorFirst }: { nb: string; out: string; bodies: string[]; floorFirst: boolean }) => {
      type Bench = {
        call(cmd: string, args: object): Promise<unknown>;
        fs: { mkdir(path: string, o: object): Promise<unknown>; writeTextFile(path: string, data: string): Promise<unknown> };
        gfmConverter(): { turndown(html: string): string };
        exportNotesTo(dest: string, notes: object[], nb: object, folios: object[], o: object): Promise<{ exported: number }>;
        takeCalls(): { calls: Record<string, number>; idleMs: number };
      };
      const b = (window as unknown as { exportBench: Bench }).exportBench;
      await b.call('grant_fs_scope', { path: out });
      await b.call('notes_db_open', { notebookPath: nb, allowCreate: false });
      // The seed's ids (tests/noteSeed.ts).
      const id = (i: number) => `n${String(i).padStart(7, '0')}`;
      const notes = bodies.map((_, i) => ({
        id: id(i),
        notebookId: 'NB',
        title: `Note ${i}`,
        content: '',
        preview: '',
        path: `${nb}/shard_0001/${id(i)}`,
        notePath: '',
        isEncrypted: false,
        memberFolioIds: [],
      }));
      const floor = () => {
        const t = performance.now();
        const converter = b.gfmConverter();
        let chars = 0;
        for (const html of bodies) chars += converter.turndown(html).length;
        if (chars === 0) throw new Error('turndown wrote nothing');
        return performance.now() - t;
      };
      const exportAll = async () => {
        b.takeCalls();
        const t = performance.now();
        const counts = await b.exportNotesTo(out, notes, { id: 'NB', name: 'Bench' }, [], { notebookPath: nb, notebookUnlocked: true });
        const ms = performance.now() - t;
        const taken = b.takeCalls();
        const perNote = Object.fromEntries(Object.entries(taken.calls).map(([cmd, n]) => [cmd, n / notes.length]));
        return { ms, exported: counts.exported, perNote, noFileCall: taken.idleMs };
      };
      // Each note through `fn`, five notes at a time; answers the time taken.
      const fiveAtATime = async (fn: (n: (typeof notes)[number]) => Promise<void>) => {
        const t = performance.now();
        let next = 0;
        const worker = async () => {
          while (next < notes.length) await fn(notes[next++]!);
        };
        await Promise.all(Array.from({ length: 5 }, worker));
        return performance.now() - t;
      };
      // The bridge calls the export cannot do without, five notes at a time: read, folder, file.
      const calls = () =>
        fiveAtATime(async (n) => {
          const dir = `${out}/bare/${n.id}`;
          await b.call('notes_db_load_note_content', { notebookPath: nb, noteId: n.id });
          await b.fs.mkdir(dir, { recursive: true });
          await b.fs.writeTextFile(`${dir}/note.md`, n.title);
        });
      // The folder and file of each note alone, five in flight: the part the host does in turn.
      const files = () =>
        fiveAtATime(async (n) => {
          const dir = `${out}/files/${n.id}`;
          await b.fs.mkdir(dir, { recursive: true });
          await b.fs.writeTextFile(`${dir}/note.md`, n.title);
        });
      const f1 = floorFirst ? floor() : 0;
      const e = await exportAll();
      const f = floorFirst ? f1 : floor();
      return {
        floor: f,
        exported: e.exported,
        ms: e.ms,
        perNote: e.perNote,
        noFileCall: e.noFileCall,
        calls: await calls(),
        files: await files(),
      };
    };

    const floors: number[] = [];
    const exports: number[] = [];
    const bare: number[] = [];
    const fileWork: number[] = [];
    const noFileCall: number[] = [];
    const loads: number[] = [];
    let perNote: Record<string, number> = {};
    for (let run = 0; run < RUNS + WARMUP; run++) {
      const out = join(root, `out${run}`);
      mkdirSync(out);
      const r = await page.evaluate<Measured>(`(${measure.toString()})(${JSON.stringify({ nb, out, bodies, floorFirst: run % 2 === 0 })})`);
      if (r.exported !== NOTES || readdirSync(out).length !== NOTES + 3) throw new Error(`the export wrote ${r.exported} notes`);
      rmSync(out, { recursive: true, force: true });
      if (run >= WARMUP) {
        floors.push(r.floor);
        exports.push(r.ms);
        bare.push(r.calls);
        fileWork.push(r.files);
        noFileCall.push(r.noFileCall);
        loads.push(loadavg()[0]!);
        perNote = r.perNote;
        console.log(
          `run ${run}: turndown ${r.floor.toFixed(0)} ms, export ${r.ms.toFixed(0)} ms, bare calls ${r.calls.toFixed(0)} ms, folders and files ${r.files.toFixed(0)} ms`,
        );
      }
    }
    await page.close();
    const p = (xs: number[], q: number) => percentile(xs, q).toFixed(0);
    const ratio = percentile(exports, 50) / percentile(floors, 50);
    console.log(`[bench] notebook export, ${NOTES} notes of about ${(bodies[0]!.length / 1024).toFixed(1)} KB, ${RUNS} runs`);
    console.log(`  turndown alone: p50 ${p(floors, 50)} ms, p95 ${p(floors, 95)} ms`);
    console.log(`  the bridge calls alone (read, folder, file per note, 5 at a time): p50 ${p(bare, 50)} ms, p95 ${p(bare, 95)} ms`);
    console.log(`  the folders and files alone (5 in flight): p50 ${p(fileWork, 50)} ms, p95 ${p(fileWork, 95)} ms`);
    console.log(
      `  the export's calls per note: ${Object.entries(perNote)
        .map(([cmd, n]) => `${cmd} ${n}`)
        .join(', ')}`,
    );
    console.log(
      `  exportNotesTo:  p50 ${p(exports, 50)} ms, p95 ${p(exports, 95)} ms; of which without a folder or file call in flight: p50 ${p(noFileCall, 50)} ms`,
    );
    console.log(
      `  ratio (p50): ${ratio.toFixed(2)}x (goal 2x); load average ${Math.min(...loads).toFixed(1)} to ${Math.max(...loads).toFixed(1)}`,
    );
  } finally {
    setBridge(null);
    await browser.close();
    await host.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
