// One metadata field change flushed into a `.metaindex` of 10,000 notes (read, merge,
// serialise, write by compare-and-swap) against the floor: `JSON.parse` plus
// `JSON.stringify` of the same text and one bare `meta_index_write_cas` of it, on a plain
// notebook served by `quillmar --serve`; the two are interleaved in one run.
//
//   npm --prefix ui run bench:meta-flush        (QUILLMAR_BENCH_RUNS, default 40)
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and asserts nothing.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { flushMetaIndex, recordMetaIndexField } from '../client/indexFiles';
import { call } from '../client/invoke';
import { startServe } from '../tests/serveHost';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 40);
const NOTES = 10_000;

function percentile(xs: number[], p: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

function metaindexText(): string {
  const metas = [];
  for (let i = 0; i < NOTES; i++) {
    metas.push({
      noteId: `note-${String(i).padStart(6, '0')}`,
      fields: [
        { field: 'folio_id', value: `folio-${i % 50}`, changedAt: 1_700_000_000_000 + i },
        { field: 'is_liked', value: i % 2, changedAt: 1_700_000_000_000 + i },
        { field: 'tags', value: '["tag"]', changedAt: 1_700_000_000_000 + i },
        { field: 'title', value: `A note title number ${i}`, changedAt: 1_700_000_000_000 + i },
      ],
    });
  }
  return JSON.stringify({ version: 1, metas }, null, 2);
}

it('one field flushed into a .metaindex of 10,000 notes against parse, stringify and a bare write', { timeout: 600_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-meta-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    const nb = join(dir, 'nb');
    mkdirSync(nb);
    writeFileSync(join(nb, '.notebookinfo'), '{}');
    await call('grant_fs_scope', { path: dir });
    writeFileSync(join(nb, '.metaindex'), metaindexText());
    const flush: number[] = [];
    const floor: number[] = [];
    for (let i = 0; i < RUNS + 5; i++) {
      recordMetaIndexField(nb, false, { noteId: 'note-005000', field: 'title', value: `changed ${i}` });
      let t = performance.now();
      await flushMetaIndex(nb);
      const f = performance.now() - t;

      const text = readFileSync(join(nb, '.metaindex'), 'utf8');
      const { tag } = await call('meta_index_read', { notebookPath: nb });
      t = performance.now();
      const out = JSON.stringify(JSON.parse(text), null, 2);
      await call('meta_index_write_cas', { notebookPath: nb, content: out, expectedTag: tag, rotateBak: true });
      const b = performance.now() - t;
      if (i >= 5) {
        flush.push(f);
        floor.push(b);
      }
    }
    const ms = (x: number) => x.toFixed(1);
    const f50 = percentile(flush, 50);
    const b50 = percentile(floor, 50);
    console.log(
      `metaindex flush bench, ${NOTES} notes (${(readFileSync(join(nb, '.metaindex')).length / 1e6).toFixed(2)} MB), ${RUNS} runs each (ms): ` +
        `flush p50 ${ms(f50)} p95 ${ms(percentile(flush, 95))}; floor p50 ${ms(b50)} p95 ${ms(percentile(floor, 95))}; p50 ratio ${(f50 / b50).toFixed(2)}x (goal 2x)`,
    );
  } finally {
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
