// Adding 1,000 files of 10 KB to an encrypted note through the store's `addResource` (the
// size checks, the job list, the batch encryption with its progress, the list and row
// writes), against the floor: the bare `batch_encrypt_files` of the same jobs over the same
// bridge to `quillmar --serve`. Both are measured in turns within one run, each on a fresh note.
//
//   npm --prefix ui run bench:add-resource   (QUILLMAR_BENCH_ROUNDS, default 5)
//
// It runs under vitest only to load TypeScript; it prints medians and asserts nothing.

import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { call, guardedDbCall } from '../client/invoke';
import * as S from '../client/sessions';
import { createAppStore } from '../frame/store';
import { type StorePorts } from '../state/store';
import { prepareEncryptedResourceJobs } from '../storage/resources';
import { startServe } from '../tests/serveHost';
import { notebookRecord, noteRecord } from '../tests/storeRecords';

const ROUNDS = Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 5);
const FILES = 1000;
const SIZE = 10 * 1024;
const NB = 'benchAdd1';
const EXT = '.dat';
const ports: StorePorts = {
  writeVaultPrefs: async () => undefined,
  writeSettings: async () => undefined,
  emitAll: async () => undefined,
  setWindowTheme: async () => undefined,
  localStorage: null,
};

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

it('addResource of 1,000 files of 10 KB on an encrypted note against bare batch_encrypt_files', { timeout: 900_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-add-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    const root = join(dir, 'NB');
    mkdirSync(root, { recursive: true });
    const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    writeFileSync(
      join(root, '.notebookinfo'),
      JSON.stringify({ id: NB, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: EXT } }),
    );
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider(() => ({ kind: 'unlocked-notebook', notebookId: NB }));
    await S.notesDbOpenForNotebook(root, NB, undefined, { allowCreate: true });
    const src = join(dir, 'src');
    mkdirSync(src);
    const paths = Array.from({ length: FILES }, (_, i) => {
      const p = join(src, `file${String(i).padStart(4, '0')}.bin`);
      writeFileSync(p, randomBytes(SIZE));
      return p;
    });
    let notes = 0;
    const newNote = async () => {
      const id = `bench${String(++notes).padStart(4, '0')}`;
      const folder = join(root, 'shard_0001', id);
      mkdirSync(folder, { recursive: true });
      const now = Date.now();
      await guardedDbCall('notes_db_upsert_note', root, {
        row: {
          id,
          title: id,
          tags: '[]',
          theme: '',
          is_pinned: false,
          folio_id: null,
          sort_order: null,
          thumbnail_src: null,
          created_at: now,
          updated_at: now,
          content: '<p></p>',
          shard_num: 1,
        },
      });
      return { id, folder };
    };
    const time = async (fn: () => Promise<unknown>) => {
      const t = performance.now();
      await fn();
      return performance.now() - t;
    };
    const floor: number[] = [];
    const full: number[] = [];
    for (let round = 0; round <= ROUNDS; round++) {
      const bare = await newNote();
      const { jobs } = await prepareEncryptedResourceJobs(
        { id: bare.id, folderPath: bare.folder, encryptedResources: [], encryptedResourceFolders: [] },
        paths.map((p) => ({ path: p, relativePath: p.split('/').pop()!, size: SIZE })),
        EXT,
        '/',
      );
      const f = await time(() => call('batch_encrypt_files', { jobs, notebookId: NB }));
      const note = await newNote();
      const store = createAppStore(ports, null);
      store.setState({
        notebooks: [notebookRecord({ id: NB, path: root, encryption: { file_extension: EXT } })],
        unlockedKeys: { [NB]: true },
        notes: [
          noteRecord({
            id: note.id,
            notebookId: NB,
            title: note.id,
            content: '<p></p>',
            path: note.folder,
            isEncrypted: true,
            encryptedResources: [],
            encryptedResourceFolders: [],
          }),
        ],
        selectedNotebookId: NB,
        selectedNoteId: note.id,
      });
      const a = await time(() => store.getState().addResource(note.id, paths, '/'));
      const error = store.getState().error;
      if (error) throw new Error(`addResource failed: ${error}`);
      // The first round warms both paths and is not counted.
      if (round === 0) continue;
      floor.push(f);
      full.push(a);
    }
    const mf = median(floor);
    const ma = median(full);
    console.log(
      `[bench] addResource ${FILES} x ${SIZE / 1024} KB encrypted: median ${ma.toFixed(0)} ms; bare batch_encrypt_files ${mf.toFixed(0)} ms; ratio ${(ma / mf).toFixed(2)}x (goal 1.3x); rounds ${ROUNDS}`,
    );
  } finally {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
