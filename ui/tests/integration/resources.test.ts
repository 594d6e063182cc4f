// Resources of an encrypted notebook against the real back end (`quillmar --serve`): a key
// made and registered by the back end, real files in a temporary notebook, checked on disk.

import {
  copyFileSync,
  existsSync,
  renameSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import { getOpLogEntries } from '../../client/oplog';
import {
  addEncryptedResourceData,
  buildAllNotesResources,
  deleteEncryptedResourceFile,
  loadResources,
  prepareEncryptedResourceJobs,
  sweepOrphanThumbCache,
  sweepOrphanVcache,
} from '../../storage/resources';
import {
  clearDecryptedResourceCache,
  createResourceViewContext,
  decryptResourceToDataUrl,
  isCancelledError,
  vcacheWritesSettled,
} from '../../storage/resourceDisplay';
import {
  previewEncryptedResourcesBackup,
  readEncryptedNoteResources,
  resetResourceListState,
  restoreEncryptedResourcesFromBackup,
  rollbackCheckIdle,
  saveEncryptedNoteResources,
  setDeviceInstallIdSource,
  updateEncryptedResourcesMirror,
} from '../../storage/resourceList';
import { recoverResourcesFromDisk, resolveNameCollisionsForNote } from '../../storage/resourceFolders';
import { RES_SHARD_CAP } from '../../storage/resourcePaths';
import { restoreOrphanNoteFolders, reviveOrphanResources, scanOrphanResources } from '../../storage/resourceOrphans';
import * as S from '../../client/sessions';
import {
  conflictAbsorbIdle,
  enqueueResourcesConflictAbsorb,
  resetResourceAbsorbState,
  setResourceAbsorbPorts,
} from '../../storage/resourceConflicts';
import { manualClock } from '../manualClock';
import type { EncryptedResourceEntry, ResourceNote } from '../../storage/resourceTypes';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { createAppStore } from '../../frame/store';
import { type StorePorts } from '../../state/store';
import { translate } from '../../i18n/translator';
import { notebookRecord, noteRecord } from '../storeRecords';
import { scaled } from '../timeouts';

const NB = 'nbRes001';
const EXT = '.dat';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('encrypted resources through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let root: string;
  const sent: string[] = [];
  let notes = 0;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-res-'));
    root = join(dir, 'vault', 'NB');
    mkdirSync(root, { recursive: true });
    host = await startServe({ barePages: ['index.html'] });
    const real = await host.connect('/');
    const recording: HostBridge = {
      invoke(cmd, args) {
        sent.push(cmd);
        return real.invoke(cmd, args);
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    };
    setBridge(recording);
    await call('grant_fs_scope', { path: dir });
    const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: NB, encryption: { recovery_wrapped_key: key.recovery_wrapped_key } }));
    await call('oplog_set_enabled', { enabled: true });
    setDeviceInstallIdSource(() => 'device-one');
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider(() => ({ kind: 'unlocked-notebook', notebookId: NB }));
    await S.notesDbOpenForNotebook(root, NB, undefined, { allowCreate: true });
  }, scaled(60_000));
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    setDeviceInstallIdSource(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(() => {
    resetResourceListState();
    sent.length = 0;
  });

  function newNote(shard = 1): ResourceNote {
    const id = `note${String(++notes).padStart(4, '0')}`;
    const folderPath = join(root, `shard_${String(shard).padStart(4, '0')}`, id);
    mkdirSync(folderPath, { recursive: true });
    return { id, folderPath, encryptedResources: [], encryptedResourceFolders: [] };
  }
  const data = (note: ResourceNote, ...rest: string[]) => join(note.folderPath, '._data', ...rest);
  const fileOf = (note: ResourceNote, r: EncryptedResourceEntry) => data(note, `res_${String(r.resShardNum).padStart(4, '0')}`, r.id + EXT);
  const opCount = async (op: string) => (await getOpLogEntries()).filter((e) => e.op === op).length;

  it('adds a chunk-format resource that decrypts back, and writes the list with its backup and journal', async () => {
    const note = newNote();
    const { resource } = await addEncryptedResourceData(note, 'red.png', PNG, 'image/png', EXT, '/', NB);
    expect(resource).toMatchObject({ name: 'red.png', mimeType: 'image/png', size: PNG.length, resShardNum: 1 });
    expect(resource.folder).toBeUndefined();
    const bytes = readFileSync(fileOf(note, resource));
    expect(bytes.subarray(0, 2).toString('latin1')).toBe('KQ');
    expect([2, 3, 4]).toContain(bytes[2]);
    const view = createResourceViewContext();
    expect(await decryptResourceToDataUrl(view, fileOf(note, resource), 'application/octet-stream', NB)).toBe(
      `data:image/png;base64,${PNG.toString('base64')}`,
    );

    await saveEncryptedNoteResources(note.folderPath, [resource], [], EXT, NB);
    const first = readFileSync(data(note, 'resources.dat'), 'utf8');
    const envelope = JSON.parse(first);
    expect(Object.keys(envelope).sort()).toEqual(['ciphertext', 'nonce', 'recovery_key_backup']);
    expect(envelope.recovery_key_backup).toMatchObject({ v: 1, notebook_id: NB });
    expect(existsSync(data(note, 'resources.dat.bak'))).toBe(false);
    const second = { ...resource, name: 'renamed.png' };
    await saveEncryptedNoteResources(note.folderPath, [second], [], EXT, NB);
    expect(readFileSync(data(note, 'resources.dat.bak'), 'utf8')).toBe(first);
    expect(existsSync(data(note, '.resguard.device-one.dat'))).toBe(true);
    const read = await readEncryptedNoteResources(note.folderPath, EXT, NB);
    expect(read).toMatchObject({ ok: true, source: 'dat', resources: [second] });
  });

  it('puts the next resource into the second shard once the first holds 5,000', async () => {
    const note = newNote();
    const now = new Date().toISOString();
    note.encryptedResources = Array.from({ length: RES_SHARD_CAP }, (_, i) => ({
      id: `full${String(i).padStart(4, '0')}`,
      name: `f${i}.txt`,
      mimeType: 'text/plain',
      size: 1,
      createdAt: now,
      updatedAt: now,
      resShardNum: 1,
    }));
    const { resource } = await addEncryptedResourceData(note, 'next.txt', Buffer.from('x'), 'text/plain', EXT, null, NB);
    expect(resource.resShardNum).toBe(2);
    expect(existsSync(data(note, 'res_0002', resource.id + EXT))).toBe(true);
  });

  it('brings back a resource a restored older list lost, with one quarantine copy and one report', async () => {
    const note = newNote();
    const a = (await addEncryptedResourceData(note, 'a.png', PNG, 'image/png', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(note.folderPath, [a], [], EXT, NB);
    const yesterday = join(dir, `${note.id}-yesterday.dat`);
    copyFileSync(data(note, 'resources.dat'), yesterday);
    const b = (await addEncryptedResourceData(note, 'b.png', PNG, 'image/png', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(note.folderPath, [b], [], EXT, NB);
    copyFileSync(yesterday, data(note, 'resources.dat'));
    const before = await opCount('RESOURCES_DAT_ROLLBACK_DETECTED');
    // The main window's store takes the report, for its banner (its deep check of conflict copies is not wanted here).
    const store = storeWith(note);
    setResourceAbsorbPorts(null);

    const read = await readEncryptedNoteResources(note.folderPath, EXT, NB);
    expect(read.resources.map((r) => r.id)).toEqual([a.id]);
    await rollbackCheckIdle(note.folderPath);
    const again = await readEncryptedNoteResources(note.folderPath, EXT, NB);
    await rollbackCheckIdle(note.folderPath);
    expect(again.resources.map((r) => r.id)).toEqual([a.id, b.id]);
    expect(again.resources[1]).toEqual(b);
    const quarantine = readdirSync(data(note)).filter((n) => n.startsWith('.resguard-quarantine.'));
    expect(quarantine.map((n) => n.replace(/\d+/, 'T')).sort()).toEqual(['.resguard-quarantine.T.bak', '.resguard-quarantine.T.dat']);
    expect(await opCount('RESOURCES_DAT_ROLLBACK_DETECTED')).toBe(before + 1);
    expect(store.getState().rollbackDetections).toEqual([{ notebookId: NB, noteId: note.id, count: 1, detectedAt: expect.any(String) }]);
  });

  it('never overwrites a list it cannot read', async () => {
    const note = newNote();
    mkdirSync(data(note), { recursive: true });
    writeFileSync(data(note, 'resources.dat'), '{"nonce":"00","ciphertext":"zz"}');
    await expect(saveEncryptedNoteResources(note.folderPath, [], [], EXT, NB)).rejects.toThrow('RESOURCE_SCAN_INCOMPLETE');
    expect(readFileSync(data(note, 'resources.dat'), 'utf8')).toBe('{"nonce":"00","ciphertext":"zz"}');
  });

  it('shows a legacy blob, then serves it from the vcache without decrypting the blob again', async () => {
    const note = newNote();
    const blob = await call('encrypt_note_data', { plaintext: JSON.stringify({ base64: PNG.toString('base64') }), notebookId: NB });
    mkdirSync(data(note, 'le'), { recursive: true });
    const path = data(note, 'le', 'legacy01.dat');
    writeFileSync(path, JSON.stringify(blob));
    const expected = `data:image/png;base64,${PNG.toString('base64')}`;
    expect(await decryptResourceToDataUrl(createResourceViewContext(), path, 'image/png', NB)).toBe(expected);
    expect(sent).toContain('decrypt_note_data');
    await vcacheWritesSettled();
    expect(existsSync(join(root, '.vcache', 'legacy01.dat.bin'))).toBe(true);
    sent.length = 0;
    expect(await decryptResourceToDataUrl(createResourceViewContext(), path, 'image/png', NB)).toBe(expected);
    expect(sent).toContain('load_resource_vcache');
    expect(sent).not.toContain('decrypt_note_data');
  });

  it('rejects the queued decrypts of a closed view with CANCELLED', async () => {
    const note = newNote();
    const paths: string[] = [];
    for (let i = 0; i < 56; i++) {
      const r = (await addEncryptedResourceData(note, `t${i}.txt`, Buffer.from(`text ${i}`), 'text/plain', EXT, null, NB)).resource;
      paths.push(fileOf(note, r));
    }
    const view = createResourceViewContext();
    const all = paths.map((p) =>
      decryptResourceToDataUrl(view, p, 'text/plain', NB).then(
        () => 'done',
        (e) => (isCancelledError(e) ? 'cancelled' : `failed: ${e}`),
      ),
    );
    clearDecryptedResourceCache(view);
    const outcome = await Promise.all(all);
    expect(outcome.filter((o) => o === 'cancelled')).toHaveLength(50);
    expect(outcome.filter((o) => o === 'done')).toHaveLength(6);
    await vcacheWritesSettled();
  });

  it('refuses to delete or read outside the note data folder', async () => {
    const note = newNote();
    const outside = join(dir, 'keep.txt');
    writeFileSync(outside, 'keep');
    for (const path of [outside, `${data(note)}/../../../../keep.txt`, `${note.folderPath}/keep.txt`]) {
      expect(await deleteEncryptedResourceFile(path)).toBe(false);
      await expect(decryptResourceToDataUrl(createResourceViewContext(), path, 'text/plain', NB)).rejects.toThrow('unsafe_resource_path');
    }
    expect(readFileSync(outside, 'utf8')).toBe('keep');
  });

  async function noteRow(note: ResourceNote, title: string, shard = 1) {
    const now = Date.now();
    const row = {
      id: note.id,
      title,
      tags: '[]',
      theme: '',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: now,
      updated_at: now,
      content: '<p></p>',
      shard_num: shard,
    };
    await guardedDbCall('notes_db_upsert_note', root, { row });
  }

  it.each([
    ['complete', false],
    ['truncated', true],
  ])('an orphan scan whose listing is %s', async (_label, truncated) => {
    const note = newNote();
    await noteRow(note, `scan ${note.id}`);
    const kept = (await addEncryptedResourceData(note, 'kept.png', PNG, 'image/png', EXT, null, NB)).resource;
    const lost = (await addEncryptedResourceData(note, 'lost.txt', Buffer.from('x'), 'text/plain', EXT, null, NB)).resource;
    const stray = (await addEncryptedResourceData(note, 'stray.txt', Buffer.from('y'), 'text/plain', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(note.folderPath, [kept, lost], [], EXT, NB);
    rmSync(fileOf(note, lost));
    if (truncated) mkdirSync(data(note, 'd1', 'd2', 'd3', 'd4', 'd5', 'd6', 'd7'), { recursive: true });
    const orphanFolder = join(root, 'shard_0001', 'zzOrphanNote');
    mkdirSync(orphanFolder, { recursive: true });
    writeFileSync(join(orphanFolder, 'x.txt'), 'abc');

    const result = await scanOrphanResources(root, NB, true, EXT);
    const mine = (path: string) => path.startsWith(note.folderPath + '/');
    expect(result.scanIncomplete).toBe(truncated);
    expect(result.orphanFiles.filter((f) => mine(f.path))).toEqual([
      {
        path: fileOf(note, stray),
        size: readFileSync(fileOf(note, stray)).length,
        noteId: note.id,
        shardNum: 1,
        noteTitle: `scan ${note.id}`,
      },
    ]);
    expect(result.missingFiles.filter((f) => mine(f.path))).toEqual(
      truncated
        ? []
        : [
            {
              path: fileOf(note, lost),
              noteTitle: `scan ${note.id}`,
              originalFileName: 'lost.txt',
              noteId: note.id,
              resourceId: lost.id,
              shardNum: 1,
            },
          ],
    );
    expect(result.orphanNoteFolders).toContainEqual({ path: orphanFolder, name: 'zzOrphanNote', size: 3 });
    rmSync(orphanFolder, { recursive: true });
  });

  it.each([
    ['in its list file in the first shard folder', 1, false],
    ['in its body file, where older versions kept it', 1, true],
    ['in its list file in a second shard folder', 2, false],
  ])('an orphan scan finds the stray and the missing file of a note whose list is %s', async (_label, shard, inBody) => {
    const note = newNote(shard);
    await noteRow(note, `kept ${note.id}`, shard);
    const kept = (await addEncryptedResourceData(note, 'kept.png', PNG, 'image/png', EXT, null, NB)).resource;
    const lost = (await addEncryptedResourceData(note, 'lost.txt', Buffer.from('x'), 'text/plain', EXT, null, NB)).resource;
    const stray = (await addEncryptedResourceData(note, 'stray.txt', Buffer.from('y'), 'text/plain', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(note.folderPath, [kept, lost], [], EXT, NB);
    if (inBody) {
      const list = await call('encrypt_note_data', {
        plaintext: JSON.stringify({ resources: [kept, lost], resourceFolders: [] }),
        notebookId: NB,
      });
      writeFileSync(data(note, `note${EXT}`), JSON.stringify(list));
      rmSync(data(note, `resources${EXT}`));
    }
    rmSync(fileOf(note, lost));
    // Files named like resources but outside the note's data folder belong to no list.
    for (const outside of [note.folderPath, join(note.folderPath, '._data.old')]) {
      mkdirSync(outside, { recursive: true });
      writeFileSync(join(outside, `outside1${EXT}`), 'o');
    }
    // A folder with no row whose list names a file it lacks: only the folder itself is reported.
    const orphan = newNote(shard);
    const listedThere = (await addEncryptedResourceData(orphan, 'gone.txt', Buffer.from('z'), 'text/plain', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(orphan.folderPath, [listedThere], [], EXT, NB);
    rmSync(fileOf(orphan, listedThere));

    const result = await scanOrphanResources(root, NB, true, EXT);
    const under = (n: ResourceNote) => (f: { path: string }) => f.path.startsWith(n.folderPath + '/');
    expect(result.orphanFiles.filter(under(note))).toEqual([
      {
        path: fileOf(note, stray),
        size: readFileSync(fileOf(note, stray)).length,
        noteId: note.id,
        shardNum: 1,
        noteTitle: `kept ${note.id}`,
      },
    ]);
    expect(result.missingFiles.filter(under(note))).toEqual([
      {
        path: fileOf(note, lost),
        noteTitle: `kept ${note.id}`,
        originalFileName: 'lost.txt',
        noteId: note.id,
        resourceId: lost.id,
        shardNum: 1,
      },
    ]);
    expect([...result.orphanFiles, ...result.missingFiles].filter(under(orphan))).toEqual([]);
    expect(result.orphanNoteFolders.map((f) => f.path)).toContain(orphan.folderPath);
    rmSync(orphan.folderPath, { recursive: true });
  });

  /** Runs `body` on a manual clock with fresh absorption state (and these ports, when given). */
  async function onAbsorbClock(withPorts: boolean, body: (clock: ReturnType<typeof manualClock>) => Promise<void>): Promise<void> {
    const clock = manualClock(Date.now());
    S.setSessionClock(clock);
    resetResourceAbsorbState();
    if (withPorts)
      setResourceAbsorbPorts({ isMainWindow: () => true, notebook: () => ({ encrypted: true, unlocked: true, readOnly: false }) });
    try {
      await body(clock);
    } finally {
      S.setSessionClock(null);
      setResourceAbsorbPorts(null);
    }
  }

  it('absorbs a conflict copy once it has been stable for ten minutes, leaving what this window deleted', async () => {
    await onAbsorbClock(true, async (clock) => {
      const note = newNote();
      const added: EncryptedResourceEntry[] = [];
      for (const name of ['a.txt', 'c.txt', 'd.txt'])
        added.push((await addEncryptedResourceData(note, name, Buffer.from(name), 'text/plain', EXT, null, NB)).resource);
      const [ra, rc, rd] = added;
      await saveEncryptedNoteResources(note.folderPath, [ra, rd], [], EXT, NB);
      const blob = await call('encrypt_note_data', {
        plaintext: JSON.stringify({ resources: [ra, rc, rd], resourceFolders: [] }),
        notebookId: NB,
      });
      const copy = data(note, 'resources (conflicted copy).dat');
      writeFileSync(copy, JSON.stringify(blob));
      const absorb = () => enqueueResourcesConflictAbsorb(note.folderPath, EXT, NB, { trigger: 'open' });
      const listed = async () => (await readEncryptedNoteResources(note.folderPath, EXT, NB)).resources.map((r) => r.id);

      expect(await absorb()).toEqual({ status: 'deferred' });
      await clock.advance(60_000);
      await saveEncryptedNoteResources(note.folderPath, [], [], EXT, NB, { excludedResourceIds: [rd.id] });
      expect(await absorb()).toEqual({ status: 'deferred' });
      expect(await listed()).toEqual([ra.id]);

      await clock.advance(9 * 60_000 + 100);
      await conflictAbsorbIdle();
      expect(await listed()).toEqual([ra.id, rc.id]);
      expect(existsSync(copy)).toBe(true);
      expect(await absorb()).toMatchObject({ status: 'nothingToAdd' });
    });
  });

  it('with an empty extension, a stray resources.dat stands in for a missing list; another copy does not', async () => {
    await onAbsorbClock(true, async (clock) => {
      const cases = [
        { stray: 'resources.dat', first: 'deferred', listed: true },
        { stray: 'resources (conflicted copy)', first: 'datUnusable', listed: false },
      ];
      for (const c of cases) {
        const note = newNote();
        const r = (await addEncryptedResourceData(note, 'a.txt', Buffer.from('a'), 'text/plain', '', null, NB)).resource;
        rmSync(data(note, 'resources'), { force: true });
        const blob = await call('encrypt_note_data', {
          plaintext: JSON.stringify({ resources: [r], resourceFolders: [] }),
          notebookId: NB,
        });
        writeFileSync(data(note, c.stray), JSON.stringify(blob));
        expect(existsSync(data(note, 'resources')), c.stray).toBe(false);

        expect(await enqueueResourcesConflictAbsorb(note.folderPath, '', NB, { trigger: 'open' }), c.stray).toEqual({ status: c.first });
        await clock.advance(10 * 60_000 + 100);
        await conflictAbsorbIdle();
        expect(existsSync(data(note, 'resources')), c.stray).toBe(c.listed);
        if (c.listed) expect((await readEncryptedNoteResources(note.folderPath, '', NB)).resources.map((x) => x.id)).toEqual([r.id]);
        expect(existsSync(data(note, c.stray)), `${c.stray} stays`).toBe(true);
      }
    });
  });

  const storePorts: StorePorts = {
    writeVaultPrefs: async () => undefined,
    writeSettings: async () => undefined,
    emitAll: async () => undefined,
    setWindowTheme: async () => undefined,
    localStorage: null,
  };
  /** A main-window store listing the notebook and this note. */
  function storeWith(note: ResourceNote, fields: Record<string, unknown> = {}) {
    const store = createAppStore(storePorts, null);
    store.setState({
      notebooks: [notebookRecord({ id: NB, path: root, encryption: {} })],
      unlockedKeys: { [NB]: true },
      notes: [noteRecord({ id: note.id, notebookId: NB, path: note.folderPath, encryptedResources: [] })],
      ...fields,
    });
    return store;
  }
  const recordOf = (store: ReturnType<typeof storeWith>) =>
    (store.getState().notes as { encryptedResources?: EncryptedResourceEntry[]; resources?: unknown }[])[0];
  const columnIds = async (note: ResourceNote) => {
    const meta = await guardedDbCall('notes_db_load_note_meta', root, { noteId: note.id });
    return (JSON.parse(meta?.encrypted_resources ?? '[]') as { id: string }[]).map((r) => r.id);
  };

  it('the store rescans a note folder into the list, the row and the record, only when the notebook may be written', async () => {
    const cases = [
      { name: 'unlocked', fields: {}, added: true, error: null },
      { name: 'locked', fields: { unlockedKeys: {} }, added: false, error: null },
      {
        name: 'view-only',
        fields: { readOnlyFutureVersionByNotebook: { [NB]: 19 } },
        added: false,
        error: translate('ja', 'error.notesDbReadOnlyFuture'),
      },
    ];
    try {
      for (const c of cases) {
        const note = newNote();
        await noteRow(note, `rescan ${note.id}`);
        mkdirSync(data(note, 'res_0003'), { recursive: true });
        writeFileSync(data(note, 'res_0003', `found${notes}.dat`), 'x');
        const store = storeWith(note, c.fields);
        expect(await store.getState().rescanEncryptedResources(note.id, NB), c.name).toBe(c.added);
        const want = c.added ? [`found${notes}`] : [];
        expect(
          (await readEncryptedNoteResources(note.folderPath, EXT, NB)).resources.map((r) => r.id),
          c.name,
        ).toEqual(want);
        expect(await columnIds(note), c.name).toEqual(want);
        expect(
          (recordOf(store).encryptedResources ?? []).map((r) => r.id),
          c.name,
        ).toEqual(want);
        expect(recordOf(store).resources, c.name).toEqual({ files: c.added ? 1 : 0, images: 0 });
        expect(store.getState().error, c.name).toBe(c.error);
      }
    } finally {
      setResourceAbsorbPorts(null);
    }
  });

  it('opening a note absorbs its conflict copy into the list, the row and the record', async () => {
    await onAbsorbClock(false, async (clock) => {
      const note = newNote();
      await noteRow(note, 'opened');
      const [a, b] = [
        (await addEncryptedResourceData(note, 'a.png', PNG, 'image/png', EXT, null, NB)).resource,
        (await addEncryptedResourceData(note, 'b.txt', Buffer.from('b'), 'text/plain', EXT, null, NB)).resource,
      ];
      await saveEncryptedNoteResources(note.folderPath, [a], [], EXT, NB);
      const blob = await call('encrypt_note_data', {
        plaintext: JSON.stringify({ resources: [a, b], resourceFolders: [] }),
        notebookId: NB,
      });
      writeFileSync(data(note, 'resources (conflicted copy).dat'), JSON.stringify(blob));
      const store = storeWith(note);

      store.setState({ selectedNotebookId: NB, selectedNoteId: note.id });
      await conflictAbsorbIdle();
      expect((await readEncryptedNoteResources(note.folderPath, EXT, NB)).resources.map((r) => r.id)).toEqual([a.id]);
      await clock.advance(10 * 60_000 + 100);
      await conflictAbsorbIdle();
      expect((await readEncryptedNoteResources(note.folderPath, EXT, NB)).resources.map((r) => r.id)).toEqual([a.id, b.id]);
      expect(await columnIds(note)).toEqual([a.id, b.id]);
      expect((recordOf(store).encryptedResources ?? []).map((r) => r.id)).toEqual([a.id, b.id]);
      expect(recordOf(store).resources).toEqual({ files: 2, images: 1 });
    });
  });

  const entry = (id: string, name: string, extra: Partial<EncryptedResourceEntry> = {}): EncryptedResourceEntry => ({
    id,
    name,
    mimeType: 'text/plain',
    size: 1,
    createdAt: 't',
    updatedAt: 't',
    resShardNum: 1,
    ...extra,
  });
  async function writeListDirectly(note: ResourceNote, resources: EncryptedResourceEntry[]) {
    const blob = await call('encrypt_note_data', { plaintext: JSON.stringify({ resources, resourceFolders: [] }), notebookId: NB });
    writeFileSync(data(note, 'resources.dat'), JSON.stringify(blob));
  }

  it('restores the list from its backup only when nothing changed since the preview', async () => {
    const note = newNote();
    await saveEncryptedNoteResources(note.folderPath, [entry('aaaaaaaa', 'a.txt')], [], EXT, NB);
    await saveEncryptedNoteResources(note.folderPath, [entry('bbbbbbbb', 'b.txt')], [], EXT, NB);
    const bak = readFileSync(data(note, 'resources.dat.bak'), 'utf8');
    writeFileSync(data(note, 'resources.dat'), 'damaged');
    const first = await previewEncryptedResourcesBackup(note.folderPath, EXT, NB);
    expect(first).toMatchObject({ list: 'corrupt', backup: 'ok', backupCount: 1 });
    writeFileSync(data(note, 'resources.dat'), 'damaged again');
    expect(await restoreEncryptedResourcesFromBackup(note.folderPath, EXT, NB, first)).toEqual({ status: 'changed' });
    expect(readFileSync(data(note, 'resources.dat'), 'utf8')).toBe('damaged again');

    const second = await previewEncryptedResourcesBackup(note.folderPath, EXT, NB);
    expect(await restoreEncryptedResourcesFromBackup(note.folderPath, EXT, NB, second)).toMatchObject({
      status: 'restored',
      resources: [{ id: 'aaaaaaaa' }],
    });
    expect(readFileSync(data(note, 'resources.dat'), 'utf8')).toBe(bak);
    expect(readdirSync(data(note)).filter((n) => n.startsWith('.resguard-quarantine.'))).toHaveLength(2);
    const again = await previewEncryptedResourcesBackup(note.folderPath, EXT, NB);
    expect(await restoreEncryptedResourcesFromBackup(note.folderPath, EXT, NB, again)).toEqual({ status: 'not_needed' });
  });

  it('keeps the listed entry over a stale copy of it and over an unasked move into or out of the trash', async () => {
    const note = newNote();
    const a = entry('aaaaaaaa', 'a.txt');
    const t = entry('tttttttt', 't.txt', { folder: '/.trash', trashedFrom: '/' });
    await saveEncryptedNoteResources(note.folderPath, [a, t], [], EXT, NB);
    // Another device renames a and leaves the list; this window still holds its old copy.
    await writeListDirectly(note, [{ ...a, name: 'renamed.txt' }, t]);
    const untrashed = { ...t, folder: undefined, trashedFrom: undefined };
    const saved = await saveEncryptedNoteResources(note.folderPath, [a, untrashed], [], EXT, NB);
    expect(saved.resources).toEqual([{ ...a, name: 'renamed.txt' }, t]);
    const allowed = await saveEncryptedNoteResources(note.folderPath, [untrashed], [], EXT, NB, { trashMoveIds: [t.id] });
    expect(allowed.resources[1]).toEqual(untrashed);
  });

  it('mirrors the list into the note row, keeping entries only the row holds', async () => {
    const note = newNote();
    await noteRow(note, 'mirror');
    const other = entry('zzzzzzzz', 'other-device.txt', { resShardNum: 2 });
    await guardedDbCall('notes_db_update_encrypted_resources', root, {
      noteId: note.id,
      encryptedResources: JSON.stringify([other, entry('aaaaaaaa', 'a.txt', { resShardNum: 5 })]),
      encryptedResourceFolders: '[]',
    });
    const written = { resources: [entry('aaaaaaaa', 'a.txt', { resShardNum: undefined })], resourceFolders: [] };
    const result = await updateEncryptedResourcesMirror(root, note.id, note.folderPath, written);
    expect(result).toMatchObject({ ok: true, keptColumnOnly: 1 });
    const row = await guardedDbCall('notes_db_load_note_meta', root, { noteId: note.id });
    expect(JSON.parse(row!.encrypted_resources!)).toEqual([{ ...written.resources[0], resShardNum: 5 }, other]);
    await updateEncryptedResourcesMirror(root, note.id, note.folderPath, written, { resourceIds: [other.id] });
    const after = await guardedDbCall('notes_db_load_note_meta', root, { noteId: note.id });
    expect(JSON.parse(after!.encrypted_resources!).map((r: EncryptedResourceEntry) => r.id)).toEqual(['aaaaaaaa']);
  });

  it('renames exact name repeats and leaves names that differ only in case', async () => {
    const note = newNote();
    await noteRow(note, 'collisions');
    await saveEncryptedNoteResources(
      note.folderPath,
      [entry('p1p1p1p1', 'p.png'), entry('p2p2p2p2', 'p.png'), entry('q1q1q1q1', 'Q.png'), entry('q2q2q2q2', 'q.png')],
      [],
      EXT,
      NB,
    );
    const outcome = await resolveNameCollisionsForNote(note.folderPath, EXT, NB, { notebookPath: root, noteId: note.id }, 'p2p2p2p2');
    expect(outcome).toMatchObject({ ok: true, renamed: 1 });
    const names = (await readEncryptedNoteResources(note.folderPath, EXT, NB)).resources.map((r) => r.name);
    expect(names).toEqual(['p_1.png', 'p.png', 'Q.png', 'q.png']);
  });

  it('rebuilds a lost list from the files of the note', async () => {
    const note = newNote();
    for (const [dirName, file] of [
      ['res_0003', 'imgimgim.dat'],
      ['res_0003', 'imgimgim_th.dat'],
      ['res_0003', 'docdocdo.dat'],
      ['res_0003', 'note.tmp'],
      ['folder01', 'infolder.dat'],
      ['in', 'infolde2.dat'],
    ]) {
      mkdirSync(data(note, dirName), { recursive: true });
      writeFileSync(data(note, dirName, file), 'x');
    }
    const lists = await recoverResourcesFromDisk(note.folderPath, EXT);
    const brief = lists.resources.map((r) => [r.id, r.mimeType, r.resShardNum ?? null, r.folder ?? null]).sort();
    expect(brief).toEqual([
      ['docdocdo', 'application/octet-stream', 3, null],
      ['imgimgim', 'image/jpeg', 3, null],
      ['infolde2', 'application/octet-stream', null, null],
      ['infolder', 'application/octet-stream', null, '/復元フォルダ 1'],
    ]);
    expect(lists.resourceFolders).toMatchObject([{ name: '復元フォルダ 1', path: '/復元フォルダ 1', parent: null, diskName: 'folder01' }]);
  });

  it('revives an orphan resource file into its note list under the name its header holds', async () => {
    const note = newNote();
    await noteRow(note, 'revive');
    const listed = (await addEncryptedResourceData(note, 'listed.txt', Buffer.from('l'), 'text/plain', EXT, null, NB)).resource;
    const lost = (await addEncryptedResourceData(note, 'Lost Name.txt', Buffer.from('lost'), 'text/plain', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(note.folderPath, [listed], [], EXT, NB);
    const scan = await scanOrphanResources(root, NB, true, EXT);
    const mine = scan.orphanFiles.filter((f) => f.noteId === note.id);
    expect(mine.map((f) => f.path)).toEqual([fileOf(note, lost)]);
    const result = await reviveOrphanResources(root, NB, EXT, [
      ...mine,
      { ...mine[0], path: data(note, 'res_0001', 'zzzzzzzz.txt') },
      { ...mine[0], noteId: null },
    ]);
    expect(result).toMatchObject({ revivedCount: 1, failedCount: 2 });
    expect(result.failures.map((f) => f.reason).sort()).toEqual(['no-owner-note', 'not-a-resource-file']);
    const after = await readEncryptedNoteResources(note.folderPath, EXT, NB);
    expect(after.resources.map((r) => [r.id, r.name, r.size, r.resShardNum])).toEqual([
      [listed.id, 'listed.txt', 1, 1],
      [lost.id, 'Lost Name.txt', 4, 1],
    ]);
    const row = await guardedDbCall('notes_db_load_note_meta', root, { noteId: note.id });
    expect(JSON.parse(row!.encrypted_resources!).map((r: EncryptedResourceEntry) => r.id)).toEqual([listed.id, lost.id]);
  });

  it('restores orphan note folders as notes, refusing folders outside the notebook and known ids', async () => {
    const folder = join(root, 'shard_0001', 'orphan01');
    mkdirSync(join(folder, '._data'), { recursive: true });
    const body = await call('encrypt_note_data', {
      plaintext: JSON.stringify({ title: 'Back again', content: '<p>restored body</p>' }),
      notebookId: NB,
    });
    writeFileSync(join(folder, '._data', 'note.dat'), JSON.stringify(body));
    writeFileSync(join(folder, '._data', '.noteinfo'), JSON.stringify({ memberFolioIds: ['fo1'], lineSpacing: 'wide' }));
    const known = newNote();
    await noteRow(known, 'known');
    const outside = { path: join(dir, 'elsewhere', 'orphan02'), name: 'orphan02', size: 0 };
    const result = await restoreOrphanNoteFolders(
      root,
      NB,
      [{ path: folder, name: 'orphan01', size: 0 }, { path: known.folderPath, name: known.id, size: 0 }, outside],
      true,
      EXT,
    );
    expect(result).toMatchObject({ restoredCount: 1, partialCount: 0, alreadyExistsCount: 1, failedCount: 1 });
    expect(result.failures).toMatchObject([{ id: 'orphan02', reason: 'path-mismatch' }]);
    const row = await guardedDbCall('notes_db_load_note_meta', root, { noteId: 'orphan01' });
    expect(row).toMatchObject({ title: 'Back again', member_folio_ids: '["fo1"]', line_spacing: 'wide', shard_num: 1 });
    expect(await guardedDbCall('notes_db_load_note_content', root, { noteId: 'orphan01' })).toBe('<p>restored body</p>');
  });

  it('builds jobs for dropped files with unique names per folder, their folders and shards', async () => {
    const note = newNote();
    note.encryptedResourceFolders = [{ id: 'fold0001', name: 'pics', path: '/pics', parent: null, diskName: '' }];
    const files = [
      { path: '/src/a.png', relativePath: 'a.png', size: 10 },
      { path: '/src2/a.png', relativePath: 'a.png', size: 11 },
      { path: '/src/sub/b.txt', relativePath: 'sub/b.txt', size: 12 },
    ];
    const progress: number[] = [];
    const out = await prepareEncryptedResourceJobs(note, files, EXT, '/pics', ['/pics/empty'], (done) => progress.push(done));
    expect(out.metas.map((m) => [m.name, m.folder, m.resShardNum])).toEqual([
      ['a.png', '/pics', 1],
      ['a_1.png', '/pics', 1],
      ['b.txt', '/pics/sub', 1],
    ]);
    expect(out.newFolders.map((f) => [f.path, f.parent]).sort()).toEqual([
      ['/pics/empty', 'fold0001'],
      ['/pics/sub', 'fold0001'],
    ]);
    expect(out.jobs[0]).toMatchObject({
      source_path: '/src/a.png',
      dest_path: data(note, 'res_0001', `${out.metas[0].id}${EXT}`),
      mime_type: 'image/png',
      original_name: 'a.png',
      thumb_max_size: 300,
      file_size: 10,
    });
    expect(out.jobs[2]).toMatchObject({ thumb_path: null, thumb_max_size: null });
    expect(progress).toEqual([1, 2, 3]);
    expect(existsSync(data(note, 'res_0001'))).toBe(true);
  });

  it('answers a shallow listing from memory while the folder time holds', async () => {
    const note = newNote();
    mkdirSync(join(note.folderPath, 'resources'));
    writeFileSync(join(note.folderPath, 'resources', 'one.png'), 'x');
    expect((await loadResources(note.folderPath)).map((e) => [e.name, e.type, e.size])).toEqual([['one.png', 'image', '1 B']]);
    sent.length = 0;
    await loadResources(note.folderPath);
    expect(sent).toEqual(['plugin:fs|exists', 'get_folder_mtime']);
    writeFileSync(join(note.folderPath, 'resources', 'two.pdf'), 'xy');
    // The kernel stamps folder times at its tick, so two writes a few milliseconds apart can
    // share one; move the folder's time on so the change is seen however fast this runs.
    const resDir = join(note.folderPath, 'resources');
    const later = new Date(statSync(resDir).mtimeMs + 5000);
    utimesSync(resDir, later, later);
    expect((await loadResources(note.folderPath)).map((e) => e.name).sort()).toEqual(['one.png', 'two.pdf']);
  });

  it.each([
    ['every row filled', true],
    ['a row not yet filled', false],
  ])('sweeps the vcache of a notebook with %s', async (_label, filled) => {
    const nb = join(dir, 'vault', filled ? 'SWEEP1' : 'SWEEP2');
    mkdirSync(join(nb, '.vcache'), { recursive: true });
    writeFileSync(join(nb, '.notebookinfo'), '{}');
    await S.notesDbOpenForNotebook(nb, NB, undefined, { allowCreate: true });
    const now = Date.now();
    const row = {
      id: 'sweepnt1',
      title: '',
      tags: '[]',
      theme: '',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: now,
      updated_at: now,
      content: '',
      thumbnail_resource_id: 'thumbthu',
    };
    await guardedDbCall('notes_db_upsert_note', nb, { row });
    if (filled)
      await guardedDbCall('notes_db_update_encrypted_resources', nb, {
        noteId: 'sweepnt1',
        encryptedResources: JSON.stringify([{ id: 'keepkeep' }]),
        encryptedResourceFolders: '[]',
      });
    const names = ['keepkeep.dat.bin', 'keepkeep_th.dat.bin', 'thumbthu.dat.bin', 'gonegone.dat.bin'];
    for (const n of names) writeFileSync(join(nb, '.vcache', n), 'x');
    await sweepOrphanVcache(nb, join(nb, '.vcache'), EXT);
    expect(readdirSync(join(nb, '.vcache')).sort()).toEqual((filled ? names.slice(0, 3) : names).sort());
    mkdirSync(join(nb, '.cache'));
    for (const n of ['sweepnt1_22ci_thumbs.jpg', 'gonegone_22ci_thumbs.jpg', 'gonegone_other.jpg'])
      writeFileSync(join(nb, '.cache', n), 'x');
    await sweepOrphanThumbCache(nb);
    expect(readdirSync(join(nb, '.cache')).sort()).toEqual(['gonegone_other.jpg', 'sweepnt1_22ci_thumbs.jpg']);
  });

  it.each([
    ['flat in the data folder', (id: string) => [id + EXT]],
    ['in another shard folder', (id: string) => ['res_0007', id + EXT]],
  ])('still shows a resource an older layout left %s', async (_label, place) => {
    const note = newNote();
    const r = (await addEncryptedResourceData(note, 'moved.txt', Buffer.from('moved'), 'text/plain', EXT, null, NB)).resource;
    const moved = data(note, ...place(r.id));
    mkdirSync(join(moved, '..'), { recursive: true });
    renameSync(fileOf(note, r), moved);
    expect(await decryptResourceToDataUrl(createResourceViewContext(), fileOf(note, r), 'text/plain', NB)).toBe(
      `data:text/plain;base64,${Buffer.from('moved').toString('base64')}`,
    );
    await vcacheWritesSettled();
  });

  it('builds the resource tree of several notes, reading a list the record lacks and leaving out notes without resources', async () => {
    const [withList, withoutList, empty, unreadable] = [newNote(), newNote(), newNote(), newNote()];
    const failed: string[] = [];
    const common = { notebookEncrypted: true, notebookId: NB, fileExtension: EXT };
    const a = entry('aaaaaaaa', 'a.png', { folder: '/pics' });
    const b = entry('bbbbbbbb', 'b.pdf', { size: 2048 });
    const tree = await buildAllNotesResources(
      [
        {
          ...withList,
          ...common,
          title: 'Listed',
          encryptedResources: [a],
          encryptedResourceFolders: [{ id: 'p', name: 'Pictures', path: '/pics', parent: null }],
        },
        { ...withoutList, ...common, title: '', encryptedResources: null },
        { ...empty, ...common, title: 'Empty', encryptedResources: [] },
        { ...unreadable, ...common, title: 'Unreadable', encryptedResources: null },
      ],
      async (n) => {
        if (n.id === unreadable.id) throw new Error('list unreadable');
        return n.id === withoutList.id ? { resources: [b], resourceFolders: [] } : null;
      },
      (n) => failed.push(n.title!),
    );
    expect(tree.map((n) => n.name)).toEqual(['Listed', '無題']);
    expect(failed).toEqual(['Unreadable']);
    // The files are where the shard folders keep them.
    expect(tree[1].children![0]!.path).toBe(fileOf(withoutList, b));
    expect(tree[0].children).toMatchObject([
      { kind: 'folder', name: 'Pictures', children: [{ kind: 'file', name: 'a.png', type: 'image', size: '1 B' }] },
    ]);
    expect(tree[1].children).toMatchObject([{ kind: 'file', name: 'b.pdf', type: 'pdf', size: '2.0 KB' }]);
  });
});
