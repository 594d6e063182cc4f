// One database command through the interface's session layer (`guardedCall`: open before the
// command, use count, idle timer) against the same command sent bare over the same bridge,
// on an open plain notebook served by `quillmar --serve`; the two are interleaved in one run.
//
//   npm --prefix ui run bench:guarded-call        (QUILLMAR_BENCH_RUNS, default 2000)
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and asserts nothing.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { notesDbBulkInsert, notesDbLoadNoteMeta } from '../client/commands';
import { call } from '../client/invoke';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../client/sessions';
import { startServe } from '../tests/serveHost';
import { percentile } from './lib/percentile';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 2000);

it('notesDbLoadNoteMeta through guardedCall against the bare command', { timeout: 600_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-guarded-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    const nb = join(dir, 'nb');
    mkdirSync(nb);
    writeFileSync(join(nb, '.notebookinfo'), '{}');
    await notesDbOpen(nb, { allowCreate: true });
    await notesDbBulkInsert(nb, {
      rows: [
        {
          id: 'n1',
          title: 't',
          content: '<p>x</p>',
          tags: '[]',
          theme: '',
          is_pinned: false,
          folio_id: null,
          sort_order: null,
          thumbnail_src: null,
          created_at: 1,
          updated_at: 2,
        },
      ],
    });
    const bare: number[] = [];
    const guarded: number[] = [];
    for (let i = 0; i < RUNS + 100; i++) {
      let t = performance.now();
      await call('notes_db_load_note_meta', { notebookPath: nb, noteId: 'n1' });
      const b = performance.now() - t;
      t = performance.now();
      await notesDbLoadNoteMeta(nb, { noteId: 'n1' });
      const g = performance.now() - t;
      if (i >= 100) {
        bare.push(b);
        guarded.push(g);
      }
    }
    const f = (x: number) => x.toFixed(3);
    const b50 = percentile(bare, 50);
    const g50 = percentile(guarded, 50);
    console.log(
      `guardedCall bench, ${RUNS} runs each (ms): bare p50 ${f(b50)} p95 ${f(percentile(bare, 95))}; guarded p50 ${f(g50)} p95 ${f(percentile(guarded, 95))}; p50 ratio ${(g50 / b50).toFixed(2)}x`,
    );
  } finally {
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
