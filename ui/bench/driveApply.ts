// Applying 10,000 queued drive events (5,000 new files, then a rename of each) to an
// encrypted note's list through the store's `applyWinfspSessionEvents` (the write gate, the
// merge under the list lock, the list and row writes), against the floor: the decrypted list
// read, the same merge by a bare loop over it, and the one list write, over the same bridge
// to `quillmar --serve`. Both run in turns within one run, each on a fresh note.
//
//   npm --prefix ui run bench:drive-apply   (QUILLMAR_BENCH_ROUNDS, default 5)
//
// It runs under vitest only to load TypeScript; it prints medians and asserts nothing.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { getMimeType } from '../client/helpers';
import { call, guardedDbCall } from '../client/invoke';
import type { RenameEvent } from '../client/records';
import * as S from '../client/sessions';
import { createAppStore } from '../frame/store';
import { type StorePorts } from '../state/store';
import type { DriveMount } from '../storage/drive';
import type { DriveNewFile } from '../storage/driveEvents';
import { readEncryptedNoteResources, saveEncryptedNoteResources } from '../storage/resourceList';
import type { EncryptedResourceEntry } from '../storage/resourceTypes';
import { startServe } from '../tests/serveHost';
import { notebookRecord, noteRecord } from '../tests/storeRecords';

const ROUNDS = Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 5);
const FILES = 5000;
const NB = 'benchDrv1';
const EXT = '.dat';
const ports: StorePorts = {
  writeVaultPrefs: async () => undefined,
  writeSettings: async () => undefined,
  emitAll: async () => undefined,
  setWindowTheme: async () => undefined,
  localStorage: null,
};
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

const newFiles: DriveNewFile[] = Array.from({ length: FILES }, (_, i) => ({
  id: `d${String(i).padStart(7, '0')}`,
  name: `file${i}.png`,
  size: 100,
  folder: '/',
  resShardNum: 1,
  seq: i + 1,
}));
const renames: RenameEvent[] = newFiles.map((f, i) => ({
  type: 'FileRenamed',
  seq: FILES + i + 1,
  resource_id: f.id,
  new_name: `renamed${i}.png`,
  old_name: f.name,
  old_folder: '/',
}));

// The floor's merge: one loop over the list and the events, no folders, no checks.
function bareMerge(list: EncryptedResourceEntry[], now: string): EncryptedResourceEntry[] {
  const out = [...list];
  const index = new Map(out.map((r, i) => [r.id, i]));
  for (const f of newFiles) {
    if (index.has(f.id)) continue;
    index.set(f.id, out.length);
    out.push({
      id: f.id,
      name: f.name,
      mimeType: getMimeType(f.name),
      size: f.size,
      createdAt: now,
      updatedAt: now,
      resShardNum: f.resShardNum,
    });
  }
  for (const e of renames) {
    if (e.type !== 'FileRenamed') continue;
    const i = index.get(e.resource_id);
    if (i !== undefined) out[i] = { ...out[i]!, name: e.new_name };
  }
  return out;
}

it('applyWinfspSessionEvents of 10,000 queued events against a bare merge loop', { timeout: 900_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-drive-'));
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
    let notes = 0;
    const newNote = async () => {
      const id = `bench${String(++notes).padStart(4, '0')}`;
      const folder = join(root, 'shard_0001', id);
      mkdirSync(join(folder, '._data'), { recursive: true });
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
      await saveEncryptedNoteResources(folder, [], [], EXT, NB);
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
      const f = await time(async () => {
        const read = await readEncryptedNoteResources(bare.folder, EXT, NB);
        if (!read.ok) throw new Error('list unreadable');
        await saveEncryptedNoteResources(bare.folder, bareMerge(read.resources, new Date().toISOString()), read.resourceFolders, EXT, NB);
      });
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
      });
      const mount: DriveMount = {
        noteId: note.id,
        notePath: note.folder,
        notebookId: NB,
        notebookPath: root,
        fileExt: EXT,
        driveLetter: 'L',
        mountedAt: 1,
        snapshotStale: false,
        legacyMissingFolderPaths: [],
        mountedSource: 'dat',
      };
      let outcome = '';
      const log = console.log;
      console.log = () => undefined;
      const a = await time(async () => (outcome = await store.getState().applyWinfspSessionEvents(mount, renames, newFiles)));
      console.log = log;
      if (outcome !== 'applied') throw new Error(`applyWinfspSessionEvents: ${outcome}`);
      // The first round warms both paths and is not counted.
      if (round === 0) continue;
      floor.push(f);
      full.push(a);
    }
    const mf = median(floor);
    const ma = median(full);
    console.log(
      `[bench] applyWinfspSessionEvents ${FILES} new files + ${FILES} renames: median ${ma.toFixed(0)} ms; bare merge loop with the list read and write ${mf.toFixed(0)} ms; ratio ${(ma / mf).toFixed(2)}x (goal 2x); rounds ${ROUNDS}`,
    );
  } finally {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
