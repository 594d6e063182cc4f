// What one call over the bridge costs, in the program's own desktop window (GTK and
// WebKitGTK under a virtual X server) and from a page of `quillmar --serve`, on the same
// plain notebook of the vault (one the window does not list): a root check (`plugin:fs|exists`, a page service answered off the event
// loop), a read of one row's stored time (a small call each way), the write of a 50 KB row
// (`notes_db_upsert_note`: a large call) and the read of that row (a large answer). The
// cases are interleaved block by block (BLOCK calls of one case); in the window they are
// timed inside the page.
//
//   npm --prefix ui run bench:call-round-trip     (QUILLMAR_BENCH_RUNS, default 300)
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and asserts nothing.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { grantFsScope } from '../client/commands';
import { call } from '../client/invoke';
import { id8 } from '../tests/noteSeed';
import { haveBinary, startServe } from '../tests/serveHost';
import { seedPlainVault } from '../tests/desktop/seedVault';
import { desktopTools, startDesktop, type Desktop } from '../tests/desktop/desktopHost';
import { buildNoteRow } from '../storage/saveStorage';
import { noteRecord } from '../tests/storeRecords';
import { percentile } from './lib/percentile';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 300);
const WARMUP = 5;
// The page's clock in the window counts whole milliseconds: each figure is the mean of a
// block of this many calls of one case, one after another.
const BLOCK = 10;
const CASES = ['root check', 'stored time', '50 KB write', '50 KB read'] as const;
const load = () =>
  loadavg()
    .map((n) => n.toFixed(2))
    .join(' ');

/** About 50 KB of paragraphs, different for each run. */
const body = (i: number) => `<p>${`run ${i} `.padEnd(100, 'x')}</p>`.repeat(500);

/** The row the write case stores, as the save builds it. */
const row = (i: number) =>
  buildNoteRow(noteRecord({ id: 'bench', notebookId: 'BENCHNB', title: 'Bench', content: body(i), path: '' }), false, 1_000_000 + i);

/** The calls of one run, each as [command, arguments], in case order. */
const callsOf = (nb: string, noteId: string, i: number): [string, unknown][] => [
  ['plugin:fs|exists', { path: join(nb, '.notebookinfo') }],
  ['notes_db_load_note_updated_at', { notebookPath: nb, noteId }],
  ['notes_db_upsert_note', { notebookPath: nb, row: row(i) }],
  ['notes_db_load_note_content_rev', { notebookPath: nb, noteId }],
];

// In the page: RUNS + WARMUP rounds of the calls, each timed on its own; the milliseconds by case.
const IN_PAGE = `
const [nb, noteId, runs, warmup, template, block] = arguments;
const q = window.__QUILLMAR__;
const body = (i) => ('<p>' + ('run ' + i + ' ').padEnd(100, 'x') + '</p>').repeat(500);
const row = (i) => ({ ...template, content: body(i), updated_at: 1000000 + i });
const calls = (i) => [
  ['plugin:fs|exists', { path: nb + '/.notebookinfo' }],
  ['notes_db_load_note_updated_at', { notebookPath: nb, noteId }],
  ['notes_db_upsert_note', { notebookPath: nb, row: row(i) }],
  ['notes_db_load_note_content_rev', { notebookPath: nb, noteId }],
];
// A notebook folder of the vault that the window does not list, so that its own sessions
// never close it; made on the first open.
await q.invoke('notes_db_open', { notebookPath: nb, allowCreate: true });
const times = [[], [], [], []];
for (let i = 0; i < runs + warmup; i++) {
  for (let c = 0; c < 4; c++) {
    const t = performance.now();
    for (let k = 0; k < block; k++) {
      const [cmd, args] = calls(i * block + k)[c];
      await q.invoke(cmd, args).catch((e) => { throw 'run ' + i + ' ' + cmd + ': ' + e; });
    }
    if (i >= warmup) times[c].push((performance.now() - t) / block);
  }
}
return times;
`;

const report = (where: string, times: number[][]) =>
  `${where}: ${CASES.map((name, c) => `${name} p50 ${percentile(times[c], 50).toFixed(3)} p95 ${percentile(times[c], 95).toFixed(3)}`).join('; ')}`;

it.skipIf(!haveBinary || desktopTools().length > 0)(
  `one call over the bridge: ${RUNS} blocks of each call in the desktop window, then from a served page`,
  { timeout: 1_200_000 },
  async () => {
    const root = mkdtempSync(join(tmpdir(), 'quillmar-call-bench-'));
    const data = join(root, 'data');
    const vault = join(root, 'vault');
    let desktop: Desktop | null = null;
    try {
      await seedPlainVault(root, data, vault, 1);
      const nb = join(vault, 'BENCHNB');
      mkdirSync(nb);
      writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'BENCHNB', name: 'Bench' }));
      // Its one row: written by the write case, read by the two reads.
      const noteId = 'bench';
      const loadBefore = load();
      desktop = await startDesktop();
      const s = await desktop.launch(['--data-dir', data]);
      // The window is up once its notebook's notes are listed.
      await s.find(`[data-note-id=${id8(0)}]`, 60_000);
      await s.timeouts({ script: 1_000_000 });
      const inWindow = await s.run<number[][]>(IN_PAGE, nb, noteId, RUNS, WARMUP, row(0), BLOCK);
      await desktop.stop();
      desktop = null;

      const host = await startServe({ barePages: ['index.html'] });
      try {
        setBridge(await host.connect('/'));
        await grantFsScope({ path: vault });
        await call('notes_db_open', { notebookPath: nb });
        const served: number[][] = [[], [], [], []];
        for (let i = 0; i < RUNS + WARMUP; i++) {
          for (let c = 0; c < CASES.length; c++) {
            const t = performance.now();
            for (let k = 0; k < BLOCK; k++) {
              const [cmd, args] = callsOf(nb, noteId, i * BLOCK + k)[c];
              await call(cmd as never, args as never);
            }
            if (i >= WARMUP) served[c].push((performance.now() - t) / BLOCK);
          }
        }
        console.log(
          `call round trip bench, ${RUNS} blocks of ${BLOCK} calls each (ms a call):\n  ${report('desktop window', inWindow)}\n  ${report('served page', served)}\n  load average before ${loadBefore}, after ${load()}`,
        );
      } finally {
        setBridge(null);
        await host.stop();
      }
    } finally {
      await desktop?.stop();
      rmSync(root, { recursive: true, force: true });
    }
  },
);
