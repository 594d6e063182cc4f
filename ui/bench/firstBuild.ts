// The first database build of a plain notebook of 10,000 notes (`migrateNotebookToSqlite`:
// reading every note folder, inserting in batches, validating) against the floor: the same
// rows sent with `notes_db_bulk_insert` in batches of 50 over the same bridge, into a fresh
// database, in the same run served by `quillmar --serve`.
//
//   npm --prefix ui run bench:first-build        (QUILLMAR_BENCH_NOTES, default 10000)
//
// It runs under vitest only to load TypeScript; it prints both times and asserts nothing.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { call } from '../client/invoke';
import { migrateNotebookToSqlite } from '../vault/noteMigrations';
import type { NoteRow } from '../client/records';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../client/sessions';
import { startServe } from '../tests/serveHost';

const NOTES = Number(process.env.QUILLMAR_BENCH_NOTES ?? 10_000);

it('migrateNotebookToSqlite against bare batched inserts', { timeout: 1_800_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-firstbuild-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await call('grant_fs_scope', { path: dir });
    const built = join(dir, 'built');
    const floor = join(dir, 'floor');
    const rows: NoteRow[] = [];
    for (const nb of [built, floor]) {
      mkdirSync(nb);
      writeFileSync(join(nb, '.notebookinfo'), '{}');
    }
    for (let i = 0; i < NOTES; i++) {
      const id = `n${String(i).padStart(7, '0')}`;
      const body = `<p>note ${i} ${'text '.repeat(40)}</p>`;
      const folder = join(built, `shard_${String(1 + Math.floor(i / 1000)).padStart(4, '0')}`, id, '._data');
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'note.note'), `---\ntitle: "Note ${i}"\ncreated: 1700000000000\nupdated: 1700000000000\n---\n${body}`);
      rows.push({
        id,
        title: `Note ${i}`,
        content: body,
        tags: '[]',
        theme: '',
        is_pinned: false,
        folio_id: null,
        sort_order: null,
        thumbnail_src: null,
        created_at: 1_700_000_000_000,
        updated_at: 1_700_000_000_000,
      });
    }

    let t = performance.now();
    await notesDbOpen(floor, { allowCreate: true });
    for (let i = 0; i < rows.length; i += 50) await call('notes_db_bulk_insert', { notebookPath: floor, rows: rows.slice(i, i + 50) });
    const floorMs = performance.now() - t;

    t = performance.now();
    await migrateNotebookToSqlite(built, 'bench', false, '');
    const buildMs = performance.now() - t;

    const count = await call('notes_db_count_notes', { notebookPath: built });
    console.log(
      `first build bench, ${NOTES} notes (${count} stored): migrateNotebookToSqlite ${buildMs.toFixed(0)} ms; bare batched inserts ${floorMs.toFixed(0)} ms; ratio ${(buildMs / floorMs).toFixed(2)}x (goal 3x)`,
    );
  } finally {
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
