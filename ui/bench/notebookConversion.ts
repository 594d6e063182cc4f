// The whole "setup" conversion of a plain notebook into an encrypted one, as the app runs it
// (runPreservationConversion: plan, gate, staging copy, writers, database patch, verification,
// final rename, clean-up), against `cp -r` of the same notebook folder on the same disk (the
// floor) and the same copy followed by a sync, all in the same run of `quillmar --serve`. With
// several runs the three alternate round by round. Each round also prints a rough split taken
// from the run's own progress reports: plan (up to the first write report, so the session and
// the staging folder's creation too), write, patch (the database patch, the settings file and
// the mirrors), verify, and finalize (the final rename and the clean-up after it).
//
//   npm --prefix ui run bench:notebook-conversion
//   QUILLMAR_BENCH_NOTES (default 1000), QUILLMAR_BENCH_MB (resource bytes in all, default 2048),
//   QUILLMAR_BENCH_RUNS (default 1), QUILLMAR_BENCH_DIR (where the notebook is made; default the temp folder)
//
// It runs under vitest only to load TypeScript; it prints the times and asserts nothing.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { createAndRegisterNotebookKey, grantFsScope, notesDbUpsertNote } from '../client/commands';
import { flushAllMetaIndexes } from '../client/indexFiles';
import {
  installNotesDbSessions,
  listedNotebookKeyProvider,
  notesDbClose,
  notesDbOpen,
  registerNotesDbKeyProvider,
} from '../client/sessions';
import { destinationNotebookInfo } from '../storage/conversionNotebookInfo';
import { runPreservationConversion, type ConversionSide } from '../storage/conversionRun';
import { createNote } from '../storage/noteBodies';
import { setDeviceInstallIdSource } from '../storage/resourceList';
import { keyEncryptionFields } from '../vault/encryptionRules';
import { startServe } from '../tests/serveHost';
import { madeNoteRow } from '../tests/noteSeed';

const NOTES = Number(process.env.QUILLMAR_BENCH_NOTES ?? 1000);
const TOTAL_MB = Number(process.env.QUILLMAR_BENCH_MB ?? 2048);
const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 1);
const FILES_PER_NOTE = 2;
const EXT = '.dat';
const DEST_ID = 'nbEnc';

interface Round {
  floor: number;
  synced: number;
  total: number;
  plan: number;
  write: number;
  patch: number;
  verify: number;
  /** The part of the verification the back end spent checking the staging copy's files. */
  verifyFiles: number;
  verifyMiB: number;
  finalize: number;
}

it('the whole "setup" conversion of a plain notebook against cp -r', { timeout: 3_600_000 }, async () => {
  const dir = mkdtempSync(join(process.env.QUILLMAR_BENCH_DIR ?? tmpdir(), 'quillmar-bench-convert-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    await grantFsScope({ path: dir });
    setDeviceInstallIdSource(() => 'bench');
    const vault = join(dir, 'vault');
    const nb = { id: 'nbPlain', path: join(vault, 'Plain'), isEncrypted: false };
    mkdirSync(nb.path, { recursive: true });
    writeFileSync(
      join(nb.path, '.notebookinfo'),
      JSON.stringify({ id: nb.id, name: 'Plain', emoji: '📒', coverColor: '#123456', theme: 'default' }),
    );
    installNotesDbSessions();
    // As in the app: a notebook id the run names decides; any other path is the plain notebook.
    registerNotesDbKeyProvider(
      listedNotebookKeyProvider(
        () => ({ id: nb.id, encrypted: false }),
        () => true,
      ),
    );
    await notesDbOpen(nb.path, { allowCreate: true });
    const key = await createAndRegisterNotebookKey({ notebookId: DEST_ID, password: 'pw' });
    const fileSize = Math.max(1, Math.floor((TOTAL_MB * 1024 * 1024) / (NOTES * FILES_PER_NOTE)));
    const chunk = randomBytes(fileSize);
    for (let i = 0; i < NOTES; i++) {
      const made = await createNote(nb, `Note ${i}`);
      const names = Array.from({ length: FILES_PER_NOTE }, (_, k) => `p${k}.jpg`);
      for (const [k, n] of names.entries()) {
        chunk.writeUInt32LE(i * FILES_PER_NOTE + k, 0);
        writeFileSync(join(made.path, 'resources', n), chunk);
      }
      const content = `<p>note ${i}</p>${names.map((n) => `<img src="resources/${n}">`).join('')}`;
      await notesDbUpsertNote(nb.path, {
        row: madeNoteRow(made, { created_at: made.createdAt, updated_at: made.updatedAt }, `Note ${i}`, content),
      });
    }
    // The app hands the run a notebook whose mirrors are written out and whose database it holds no longer.
    await flushAllMetaIndexes();
    await notesDbClose(nb.path);
    execFileSync('sync');

    const source: ConversionSide = { notebookPath: nb.path, notebookId: nb.id, encoding: { kind: 'plain' } };
    const info = destinationNotebookInfo({
      direction: 'setup',
      source: { info: JSON.parse(readFileSync(join(nb.path, '.notebookinfo'), 'utf8')) as Record<string, unknown>, fromBackup: false },
      destinationId: DEST_ID,
      encryption: keyEncryptionFields(key, EXT),
      maskName: 'Masked',
      maskEmoji: '🔒',
    });
    const rounds: Round[] = [];
    for (let run = 0; run < RUNS; run++) {
      const copy = join(vault, `copy${run}`);
      let t = performance.now();
      execFileSync('cp', ['-r', nb.path, copy]);
      const floor = performance.now() - t;
      // Each copy goes before the next is made (at most one copy beside the notebook on the disk),
      // its removal flushed outside the times.
      rmSync(copy, { recursive: true, force: true });
      execFileSync('sync');
      // The run makes every file durable; `cp -r` alone does not: the same copy with a sync, for reference.
      t = performance.now();
      execFileSync('sh', ['-c', 'cp -r "$0" "$1" && sync', nb.path, `${copy}s`]);
      const synced = performance.now() - t;
      rmSync(`${copy}s`, { recursive: true, force: true });
      execFileSync('sync');

      let firstWrite = 0;
      let lastWrite = 0;
      let verifiedAt = 0;
      let verifyMs = 0;
      let verifyFiles = 0;
      let verifyMiB = 0;
      t = performance.now();
      const result = await runPreservationConversion({
        vaultPath: vault,
        direction: 'setup',
        source,
        destination: { notebookPath: join(vault, DEST_ID), notebookId: DEST_ID, encoding: { kind: 'encrypted', fileExt: EXT } },
        destFolderName: DEST_ID,
        notebookInfo: { set: info.set, removeKeys: info.removeKeys },
        onProgress: (_done, _total, phase) => {
          if (phase !== 'write') return;
          lastWrite = performance.now();
          firstWrite ||= lastWrite;
        },
        onStagingVerified: (stats) => {
          verifiedAt = performance.now();
          verifyMs = stats.totalMs;
          verifyFiles = stats.backend.elapsedMs;
          verifyMiB = stats.backend.bytesRead / 1024 / 1024;
        },
      });
      const end = performance.now();
      if (result.cleanupPending) console.log(`  run ${run + 1}: the clean-up after the final rename did not complete`);
      const total = end - t;
      rounds.push({
        floor,
        synced,
        total,
        plan: firstWrite - t,
        write: lastWrite - firstWrite,
        patch: verifiedAt - verifyMs - lastWrite,
        verify: verifyMs,
        verifyFiles,
        verifyMiB,
        finalize: end - verifiedAt,
      });
      // The next round converts into the same folder name.
      rmSync(result.finalPath, { recursive: true, force: true });
    }
    const mb = ((fileSize * NOTES * FILES_PER_NOTE) / 1024 / 1024).toFixed(0);
    const ms = (v: number) => `${v.toFixed(0)} ms`;
    console.log(
      `[bench] "setup" conversion run, ${NOTES} notes, ${mb} MB of resources (${FILES_PER_NOTE} files of ${(fileSize / 1024).toFixed(0)} KB per note), ${RUNS} run(s)`,
    );
    for (const [i, r] of rounds.entries()) {
      console.log(
        `  run ${i + 1}: cp -r ${ms(r.floor)}; cp -r with sync ${ms(r.synced)}; setup run ${ms(r.total)} ` +
          `(plan ${ms(r.plan)}, write ${ms(r.write)}, patch ${ms(r.patch)}, verify ${ms(r.verify)} of which files ${ms(r.verifyFiles)} reading ${r.verifyMiB.toFixed(0)} MiB, finalize ${ms(r.finalize)}); ` +
          `ratio ${(r.total / r.floor).toFixed(2)}x to cp -r, ${(r.total / r.synced).toFixed(2)}x to cp -r with sync (goal 2x)`,
      );
    }
  } finally {
    setBridge(null);
    registerNotesDbKeyProvider(null);
    setDeviceInstallIdSource(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
