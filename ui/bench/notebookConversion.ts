// Planning and writing a plain notebook into an encrypted staging copy (the conversion's
// readers and writers of ui/storage), against `cp -r` of the same notebook folder on the same
// disk (the floor), both in the same run of `quillmar --serve`.
//
//   npm --prefix ui run bench:notebook-conversion
//   QUILLMAR_BENCH_NOTES (default 1000), QUILLMAR_BENCH_MB (resource bytes in all, default 2048),
//   QUILLMAR_BENCH_RUNS (default 1), QUILLMAR_BENCH_DIR (where the notebook is made; default the temp folder)
//
// It runs under vitest only to load TypeScript; it prints the times and asserts nothing.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { grantFsScope, notesDbLoadNoteContent, notesDbUpsertNote } from '../client/commands';
import { notesDbLoadAllMeta } from '../client/commandWrappers';
import { call } from '../client/invoke';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../client/sessions';
import { PlainNotebookReader, planNotes, type ConversionNotebook } from '../storage/conversionPlan';
import { EncryptedNotebookWriter } from '../storage/conversionWriters';
import { createNote } from '../storage/noteBodies';
import { setDeviceInstallIdSource } from '../storage/resourceList';
import { startServe } from '../tests/serveHost';

const NOTES = Number(process.env.QUILLMAR_BENCH_NOTES ?? 1000);
const TOTAL_MB = Number(process.env.QUILLMAR_BENCH_MB ?? 2048);
const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 1);
const FILES_PER_NOTE = 2;

it('planning and writing a plain notebook into an encrypted staging copy against cp -r', { timeout: 3_600_000 }, async () => {
  const dir = mkdtempSync(join(process.env.QUILLMAR_BENCH_DIR ?? tmpdir(), 'quillmar-bench-convert-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    await grantFsScope({ path: dir });
    setDeviceInstallIdSource(() => 'bench');
    const vault = join(dir, 'vault');
    const source: ConversionNotebook = { id: 'nbPlain', path: join(vault, 'Plain'), isEncrypted: false };
    mkdirSync(source.path, { recursive: true });
    writeFileSync(join(source.path, '.notebookinfo'), JSON.stringify({ id: source.id }));
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await notesDbOpen(source.path, { allowCreate: true });
    await call('create_and_register_notebook_key', { notebookId: 'nbEnc', password: 'pw' });
    const fileSize = Math.max(1, Math.floor((TOTAL_MB * 1024 * 1024) / (NOTES * FILES_PER_NOTE)));
    const chunk = randomBytes(fileSize);
    for (let i = 0; i < NOTES; i++) {
      const made = await createNote(source, `Note ${i}`);
      const names = Array.from({ length: FILES_PER_NOTE }, (_, k) => `p${k}.jpg`);
      for (const [k, n] of names.entries()) {
        chunk.writeUInt32LE(i * FILES_PER_NOTE + k, 0);
        writeFileSync(join(made.path, 'resources', n), chunk);
      }
      const content = `<p>note ${i}</p>${names.map((n) => `<img src="resources/${n}">`).join('')}`;
      await notesDbUpsertNote(source.path, { row: { id: made.id, title: `Note ${i}`, content, tags: '[]', theme: 'default', is_pinned: false, folio_id: null, sort_order: null, thumbnail_src: null, created_at: made.createdAt, updated_at: made.updatedAt, shard_num: made.shardNum } });
    }
    execFileSync('sync');
    const floors: number[] = [];
    const synced: number[] = [];
    const convs: { plan: number; write: number }[] = [];
    for (let run = 0; run < RUNS; run++) {
      const copy = join(vault, `copy${run}`);
      let t = performance.now();
      execFileSync('cp', ['-r', source.path, copy]);
      floors.push(performance.now() - t);
      // The writers make every file durable; `cp -r` alone does not: the same copy with a sync, for reference.
      t = performance.now();
      execFileSync('sh', ['-c', 'cp -r "$0" "$1" && sync', source.path, `${copy}s`]);
      synced.push(performance.now() - t);
      rmSync(copy, { recursive: true, force: true });
      rmSync(`${copy}s`, { recursive: true, force: true });

      const staging = join(vault, `.pvstage_Enc_${String(Date.now()).padStart(13, '0')}.tmp`);
      mkdirSync(staging);
      t = performance.now();
      const reader = new PlainNotebookReader(source, { rows: () => notesDbLoadAllMeta(source.path) }, async (row) => {
        const c = await notesDbLoadNoteContent(source.path, { noteId: row.id });
        return typeof c === 'string' ? c : null;
      });
      const { notes } = await reader.inventoryNotes();
      const { plans } = await planNotes(reader, notes);
      const planned = performance.now();
      await new EncryptedNotebookWriter({ direction: 'setup', source, destination: { id: 'nbEnc', stagingPath: staging, fileExtension: '.dat' } }).write(plans);
      convs.push({ plan: planned - t, write: performance.now() - planned });
      rmSync(staging, { recursive: true, force: true });
    }
    const mb = ((fileSize * NOTES * FILES_PER_NOTE) / 1024 / 1024).toFixed(0);
    console.log(`[bench] notebook conversion, ${NOTES} notes, ${mb} MB of resources (${FILES_PER_NOTE} files of ${(fileSize / 1024).toFixed(0)} KB per note), ${RUNS} run(s)`);
    for (let i = 0; i < RUNS; i++) {
      const total = convs[i]!.plan + convs[i]!.write;
      console.log(`  run ${i + 1}: cp -r ${floors[i]!.toFixed(0)} ms; plan ${convs[i]!.plan.toFixed(0)} ms + write ${convs[i]!.write.toFixed(0)} ms = ${total.toFixed(0)} ms; ratio ${(total / floors[i]!).toFixed(2)}x (goal 3x); cp -r with sync ${synced[i]!.toFixed(0)} ms, ratio ${(total / synced[i]!).toFixed(2)}x`);
    }
  } finally {
    setBridge(null);
    registerNotesDbKeyProvider(null);
    setDeviceInstallIdSource(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
