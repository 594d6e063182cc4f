// The settings screen's orphan scan of an encrypted notebook of 2,000 notes with 10 resources
// each (20,000 files): every note's list decrypted, its expected files worked out and its
// data folder listed, against the floor: one bare `scan_data_dir_deep` of the whole notebook
// folder over the same bridge to `quillmar --serve`. Both are measured in turns within one run.
//
//   npx vitest run --config bench/vitest.config.ts bench/orphanScan.ts   (QUILLMAR_BENCH_ROUNDS, default 5)
//
// It runs under vitest only to load TypeScript; it prints medians and asserts nothing.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { withConcurrency } from '../client/helpers';
import { call, guardedDbCall } from '../client/invoke';
import type { NoteRow } from '../client/records';
import * as S from '../client/sessions';
import { prepareEncryptedResourceJobs } from '../storage/resources';
import { readEncryptedResourceListsForScan, saveEncryptedNoteResources, updateEncryptedResourcesMirror } from '../storage/resourceList';
import { scanOrphanResources } from '../storage/resourceOrphans';
import { startServe } from '../tests/serveHost';
import { openKeyedNotebook } from '../tests/encryptedFixture';

const ROUNDS = Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 5);
const NOTES = 2000;
const PER_NOTE = 10;
const NB = 'benchScan1';
const EXT = '.dat';

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const id8 = (i: number) => `s${String(i).padStart(7, '0')}`;

it(
  'orphan scan of an encrypted notebook of 2,000 notes and 20,000 resources against bare scan_data_dir_deep',
  { timeout: 1_800_000 },
  async () => {
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-scan-'));
    const host = await startServe({ barePages: ['index.html'] });
    try {
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: dir });
      const root = join(dir, 'NB');
      mkdirSync(root, { recursive: true });
      await openKeyedNotebook(root, NB, EXT);

      const built = performance.now();
      const src = join(dir, 'src');
      mkdirSync(src);
      const sources = Array.from({ length: PER_NOTE }, (_, i) => {
        const p = join(src, `file${i}.bin`);
        writeFileSync(p, Buffer.alloc(1024, i));
        return { path: p, relativePath: `file${i}.bin`, size: 1024 };
      });
      const now = Date.now();
      const rows: NoteRow[] = Array.from({ length: NOTES }, (_, i) => ({
        id: id8(i),
        title: `Note ${i}`,
        content: '<p>x</p>',
        tags: '[]',
        theme: '',
        is_pinned: false,
        folio_id: null,
        sort_order: null,
        thumbnail_src: null,
        created_at: now,
        updated_at: now,
        shard_num: 1,
      }));
      for (let i = 0; i < rows.length; i += 500) await guardedDbCall('notes_db_bulk_insert', root, { rows: rows.slice(i, i + 500) });
      await withConcurrency(rows, 8, async (row) => {
        const folder = join(root, 'shard_0001', row.id);
        mkdirSync(join(folder, '._data'), { recursive: true });
        const { jobs, metas } = await prepareEncryptedResourceJobs(
          { id: row.id, folderPath: folder, encryptedResources: [], encryptedResourceFolders: [] },
          sources,
          EXT,
          '/',
        );
        await call('batch_encrypt_files', { jobs, notebookId: NB });
        const saved = await saveEncryptedNoteResources(folder, metas, [], EXT, NB);
        await updateEncryptedResourcesMirror(root, row.id, folder, saved);
      });
      console.log(`[bench] fixture of ${NOTES} notes x ${PER_NOTE} resources made in ${((performance.now() - built) / 1000).toFixed(1)} s`);

      const time = async <T>(fn: () => Promise<T>): Promise<[number, T]> => {
        const t = performance.now();
        const v = await fn();
        return [performance.now() - t, v];
      };
      const floor: number[] = [];
      const full: number[] = [];
      for (let round = 0; round <= ROUNDS; round++) {
        const [f, bare] = await time(() => call('scan_data_dir_deep', { dataDirPath: root, notebookPath: root }));
        const [a, scan] = await time(() => scanOrphanResources(root, NB, true, EXT));
        if (scan.scanIncomplete || scan.orphanFiles.length > 0 || scan.missingFiles.length > 0)
          throw new Error(
            `unexpected scan result: ${JSON.stringify({ incomplete: scan.scanIncomplete, orphans: scan.orphanFiles.length, missing: scan.missingFiles.length })}`,
          );
        if (round === 0) {
          console.log(`[bench] bare listing: ${bare.files.length} files`);
          continue;
        }
        floor.push(f);
        full.push(a);
      }
      // Where the scan's time goes: the rows, the lists, and the listing of the shard folder.
      const [tRows, rowsNow] = await time(() =>
        guardedDbCall('notes_db_load_all_meta', root, { limit: null, offset: null, deriveThumbnails: false, orderBy: null, ids: null }),
      );
      const [tLists] = await time(() =>
        readEncryptedResourceListsForScan(
          rowsNow.map((r) => join(root, 'shard_0001', r.id)),
          EXT,
          NB,
        ),
      );
      const [tShard] = await time(() => call('scan_data_dir_deep', { dataDirPath: join(root, 'shard_0001'), notebookPath: root }));
      console.log(`[bench] parts: rows ${tRows.toFixed(0)} ms, lists ${tLists.toFixed(0)} ms, shard listing ${tShard.toFixed(0)} ms`);
      const mf = median(floor);
      const ma = median(full);
      console.log(
        `[bench] orphan scan ${NOTES} notes / ${NOTES * PER_NOTE} resources encrypted: median ${ma.toFixed(0)} ms; bare scan_data_dir_deep ${mf.toFixed(0)} ms; ratio ${(ma / mf).toFixed(2)}x (goal 2x); rounds ${ROUNDS}; load ${loadavg()
          .map((x) => x.toFixed(1))
          .join(' ')} on ${cpus().length} cores`,
      );
    } finally {
      S.registerNotesDbKeyProvider(null);
      setBridge(null);
      await host.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  },
);
