// The virtual drive from the store, against the real back end (`quillmar --serve`) and a
// real FUSE mount: mount, files and folder renames made on the drive coming back through
// the poll, the unmount; a mount refused while an unmount runs; a folder rename applied in
// one list write; and the held-events files of the rescue folder.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { type StorePorts } from '../../state/store';
import { driveFlags, type DriveMount } from '../../storage/drive';
import { driveFramePorts, startMainDrive } from '../../storage/driveActions';
import { DRIVE_NOT_MOUNTED, vaultLoadPorts } from '../../vault/loadPorts';
import { NoticeDetailReader } from '../../frame/notices';
import { translate } from '../../i18n/translator';
import { addEncryptedResourceData } from '../../storage/resources';
import {
  listFilePath,
  readEncryptedNoteResources,
  resetResourceListState,
  saveEncryptedNoteResources,
  setDeviceInstallIdSource,
} from '../../storage/resourceList';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../../storage/resourceTypes';
import type { NoteEntry } from '../../state/noteEntry';

// The note records here carry the resource lists of an encrypted note.
type Lists = { encryptedResources: EncryptedResourceEntry[]; encryptedResourceFolders: EncryptedResourceFolderEntry[] };
import { RED_PNG } from '../encryptedFixture';
import { manualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { notebookRecord, noteRecord } from '../storeRecords';
import { scaled } from '../timeouts';

const NB = 'nbDrv001';
const EXT = '.dat';
const ports: StorePorts = {
  writeVaultPrefs: async () => undefined,
  writeSettings: async () => undefined,
  emitAll: async () => undefined,
  setWindowTheme: async () => undefined,
  localStorage: null,
};
const mounted = (dir: string) =>
  readFileSync('/proc/self/mounts', 'utf8')
    .split('\n')
    .some((l) => l.split(' ')[1] === dir);

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the virtual drive through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let root: string;
  let driveRoot: string;
  const sent: { cmd: string; args: unknown }[] = [];
  let notes = 0;
  const releases: (() => void)[] = [];
  let holdReply: ((cmd: string) => Promise<void> | null) | null = null;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-drive-ui-'));
    root = join(dir, 'vault', 'NB');
    driveRoot = join(dir, 'drives');
    mkdirSync(root, { recursive: true });
    host = await startServe({ barePages: ['index.html'], env: { QUILLMAR_DRIVE_ROOT: driveRoot } });
    const real = await host.connect('/');
    const bridge: HostBridge = {
      async invoke(cmd, args) {
        sent.push({ cmd, args });
        const answer = real.invoke(cmd, args);
        const hold = holdReply?.(cmd);
        if (!hold) return answer;
        const value = await answer;
        await hold;
        return value;
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    };
    setBridge(bridge);
    await call('grant_fs_scope', { path: dir });
    await call('grant_fs_scope', { path: host.dataDir });
    const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    writeFileSync(
      join(root, '.notebookinfo'),
      JSON.stringify({ id: NB, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: EXT } }),
    );
    setDeviceInstallIdSource(() => 'device-drive');
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider((path) => (path === root ? { kind: 'unlocked-notebook', notebookId: NB } : { kind: 'plain' }));
    await S.notesDbOpenForNotebook(root, NB, undefined, { allowCreate: true });
  }, scaled(60_000));
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    setDeviceInstallIdSource(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  afterEach(() => {
    for (const r of releases.splice(0)) r();
    holdReply = null;
    S.setSessionClock(null);
    resetResourceListState();
    sent.length = 0;
  });

  async function noteWith(resources: EncryptedResourceEntry[], folders: EncryptedResourceFolderEntry[]) {
    const id = `drv${String(++notes).padStart(5, '0')}`;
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
    const saved = await saveEncryptedNoteResources(folder, resources, folders, EXT, NB);
    const store = createAppStore(ports, null);
    store.setState({
      notebooks: [notebookRecord({ id: NB, path: root, encryption: { file_extension: EXT } })],
      unlockedKeys: { [NB]: true },
      notes: [
        noteRecord({
          id,
          notebookId: NB,
          title: id,
          content: '<p></p>',
          path: folder,
          isEncrypted: true,
          encryptedResources: saved.resources,
          encryptedResourceFolders: saved.resourceFolders,
        }),
      ],
      selectedNotebookId: NB,
      selectedNoteId: id,
    });
    releases.push(await startMainDrive(store));
    return { id, folder, store };
  }
  const record = (store: ReturnType<typeof createAppStore>) => store.getState().notes[0] as Omit<NoteEntry, keyof Lists> & Lists;
  const at = (iso = new Date().toISOString()) => ({ mimeType: 'image/png', size: 1, createdAt: iso, updatedAt: iso });

  it(
    'mounts a note with an image, brings a file written there and a folder renamed back through the poll, and unmounts to idle',
    async () => {
      const note = await noteWith([], [{ id: 'fa', name: 'a', path: '/a', parent: null }]);
      const added = await addEncryptedResourceData(
        {
          id: note.id,
          folderPath: note.folder,
          encryptedResources: [],
          encryptedResourceFolders: record(note.store).encryptedResourceFolders,
        },
        'red.png',
        Buffer.from(RED_PNG, 'base64'),
        'image/png',
        EXT,
        '/a',
        NB,
      );
      const saved = await saveEncryptedNoteResources(note.folder, [added.resource], [], EXT, NB);
      note.store.setState({
        notes: [{ ...record(note.store), encryptedResources: saved.resources, encryptedResourceFolders: saved.resourceFolders }],
      });
      const s = note.store.getState();
      expect(await s.mountWinfspForNote(note.id, 'L')).toBe('mounted');
      const drive = join(driveRoot, 'L');
      expect(s.winfspStatus === 'mounted' || note.store.getState().winfspStatus === 'mounted').toBe(true);
      expect(readdirSync(join(drive, 'a'))).toEqual(['red.png']);
      const pollUntil = async (done: () => boolean) => {
        const end = Date.now() + scaled(20_000);
        while (!done() && Date.now() < end) {
          await new Promise((r) => setTimeout(r, 100));
          await note.store.getState().pollWinfspOnce();
        }
      };
      writeFileSync(join(drive, 'a', 'notes.txt'), 'hello drive');
      await pollUntil(() => record(note.store).encryptedResources.some((r) => r.name === 'notes.txt'));
      renameSync(join(drive, 'a'), join(drive, 'b'));
      await pollUntil(() => record(note.store).encryptedResources.every((r) => r.folder === '/b'));
      expect(
        record(note.store)
          .encryptedResources.map((r) => [r.name, r.folder])
          .sort(),
      ).toEqual([
        ['notes.txt', '/b'],
        ['red.png', '/b'],
      ]);
      const onDisk = await readEncryptedNoteResources(note.folder, EXT, NB);
      expect(onDisk.ok && onDisk.resourceFolders.map((f) => f.path)).toEqual(['/b']);
      expect(await note.store.getState().stopWinfspAndApply({ force: false, reason: 'manual-unmount', mode: 'interactive' })).toBe('ok');
      expect(note.store.getState()).toMatchObject({ winfspStatus: 'idle', winfspMount: null });
      expect(mounted(drive)).toBe(false);
    },
    scaled(60_000),
  );

  it(
    'refuses to delete the note the drive shows, leaving its row and folder as they are',
    async () => {
      const note = await noteWith([], []);
      const s = () => note.store.getState();
      expect(await s().mountWinfspForNote(note.id, 'M')).toBe('mounted');
      expect(await s().deleteNoteById(note.id)).toBe(false);
      expect(s().error).toBe(translate(s().appLanguage, 'note.winfsp_mounted_delete_blocked'));
      expect(s().notes.map((n) => n.id)).toEqual([note.id]);
      expect((await guardedDbCall('notes_db_load_note_meta', root, { noteId: note.id }))?.trashed_at).toBeNull();
      expect(existsSync(join(note.folder, '._data'))).toBe(true);
      expect(await s().stopWinfspAndApply({ force: false, reason: 'manual-unmount', mode: 'interactive' })).toBe('ok');
    },
    scaled(60_000),
  );

  it(
    'while the drive shows the notebook, the vault is told it is held, and stopping it for a lock unmounts with force',
    async () => {
      const note = await noteWith([], []);
      const ports = vaultLoadPorts();
      expect(ports.driveHoldError(NB)).toBeNull();
      expect(await note.store.getState().mountWinfspForNote(note.id, 'N')).toBe('mounted');
      expect(ports.driveHoldError(NB)?.message).toBe('winfsp-mounted');
      expect(ports.driveHoldError('nbOther1')).toBeNull();
      sent.length = 0;
      await ports.stopDriveIfShowing(NB);
      expect(sent.find((c) => c.cmd === 'stop_and_drain_winfsp_drive')?.args).toMatchObject({ force: true });
      expect(note.store.getState()).toMatchObject({ winfspStatus: 'idle', winfspMount: null });
      expect(mounted(join(driveRoot, 'N'))).toBe(false);
      // The exit: no file open, then the stop in shutdown mode.
      expect(await note.store.getState().mountWinfspForNote(note.id, 'N')).toBe('mounted');
      const exitPorts = driveFramePorts(note.store);
      expect(await exitPorts.openDriveFiles()).toEqual([]);
      await exitPorts.stopDrive('shutdown');
      expect(note.store.getState()).toMatchObject({ winfspStatus: 'idle', winfspMount: null });
      expect(mounted(join(driveRoot, 'N'))).toBe(false);
    },
    scaled(30_000),
  );

  it(
    "a start ended while a later one runs leaves the vault the drive's answers, and an end called twice is harmless",
    async () => {
      // The main window's effects may start the drive twice and end the first start late.
      const note = await noteWith([], []);
      const first = releases.pop()!;
      const second = await startMainDrive(note.store);
      releases.push(second);
      first();
      first();
      const ports = vaultLoadPorts();
      expect(ports.driveHoldError(NB)).toBeNull();
      expect(ports.driveMountStarting()).toBe(false);
      expect(await note.store.getState().mountWinfspForNote(note.id, 'H')).toBe('mounted');
      expect(ports.driveHoldError(NB)?.message).toBe('winfsp-mounted');
      await ports.stopDriveIfShowing(NB);
      expect(mounted(join(driveRoot, 'H'))).toBe(false);
      second();
      expect(vaultLoadPorts().driveHoldError).toBe(DRIVE_NOT_MOUNTED.driveHoldError);
    },
    scaled(30_000),
  );

  it('a "resource-encrypt-error" becomes a sticky notice of the notebook at its root, its file name opened only while unlocked', async () => {
    const note = await noteWith([], []);
    const sealed = await call('encrypt_note_data', {
      plaintext: JSON.stringify({ fileName: 'report.pdf', path: '/work/report.pdf' }),
      notebookId: NB,
    });
    await host.emitFromHost('resource-encrypt-error', 'main', { kind: 'rescued', notebookRoot: root, sealed });
    await host.emitFromHost('resource-encrypt-error', 'main', { kind: 'other', notebookRoot: '/elsewhere', sealed: { nonce: 1 } });
    await expect.poll(() => note.store.getState().winfspStickyNotices.length, { timeout: scaled(5_000) }).toBe(2);
    const notices = note.store.getState().winfspStickyNotices;
    expect(notices).toEqual([
      expect.objectContaining({ key: 'resource.encrypt_failed_rescued', notebookId: NB, sealed, fileName: null }),
      expect.objectContaining({ key: 'resource.encrypt_failed', notebookId: null, sealed: null }),
    ]);
    // The lines' reader opens the sealed part with the notebook's key.
    let details = new Map<number, unknown>();
    const reader = new NoticeDetailReader(
      (blob, id) => call('decrypt_note_data', { blob, notebookId: id }),
      (d) => (details = new Map(d)),
    );
    reader.update(notices, [NB]);
    await expect.poll(() => details.get(notices[0]!.seq)).toEqual({ fileName: 'report.pdf', path: '/work/report.pdf' });
    reader.update(notices, []);
    expect(details.size).toBe(0);
  });

  it(
    'a slow mount says so after a minute, and a lock meanwhile discards the fresh mount with force',
    async () => {
      const note = await noteWith([], []);
      const clock = manualClock();
      S.setSessionClock(clock);
      let release!: () => void;
      const held = new Promise<void>((r) => (release = r));
      let replied!: () => void;
      const reached = new Promise<void>((r) => (replied = r));
      holdReply = (cmd) => (cmd === 'mount_winfsp_drive' ? (replied(), held) : null);
      const mounting = note.store.getState().mountWinfspForNote(note.id, 'P');
      await reached;
      await clock.advance(60_000);
      expect(note.store.getState()).toMatchObject({ winfspStatus: 'mounting', winfspError: 'mount_slow' });
      S.bumpAllNotebookLockEpochs();
      release();
      expect(await mounting).toBe('discarded');
      expect(sent.find((c) => c.cmd === 'stop_and_drain_winfsp_drive')?.args).toEqual({ force: true, cleanupTimeoutMs: 0 });
      expect(note.store.getState()).toMatchObject({ winfspStatus: 'idle', winfspMount: null });
      expect(mounted(join(driveRoot, 'P'))).toBe(false);
      expect(driveFlags.mountToken).toBeNull();
    },
    scaled(30_000),
  );

  it('a mount while an unmount waits for the poll lock sets "mount_busy" and changes nothing', async () => {
    const note = await noteWith([], []);
    const clock = manualClock();
    S.setSessionClock(clock);
    driveFlags.pollLock = true;
    const stopping = note.store.getState().stopWinfspAndApply({ force: false, reason: 'manual-unmount', mode: 'interactive' });
    expect(await note.store.getState().mountWinfspForNote(note.id, 'M')).toBe('busy');
    expect(note.store.getState()).toMatchObject({ winfspError: 'mount_busy', winfspMount: null, winfspStatus: 'stopping' });
    expect(sent.some((c) => c.cmd === 'mount_winfsp_drive')).toBe(false);
    driveFlags.pollLock = false;
    await clock.advance(100);
    expect(await stopping).toBe('ok');
    expect(note.store.getState().winfspStatus).toBe('idle');
  });

  it('a folder rename on the drive moves "/a" and "/a/c" with their files in one list write', async () => {
    const note = await noteWith(
      [
        { id: 'r1', name: 'one.png', folder: '/a', ...at() },
        { id: 'r2', name: 'two.png', folder: '/a/c', ...at() },
      ],
      [
        { id: 'fa', name: 'a', path: '/a', parent: null },
        { id: 'fc', name: 'c', path: '/a/c', parent: 'fa' },
      ],
    );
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
    sent.length = 0;
    expect(
      await note.store
        .getState()
        .applyWinfspSessionEvents(mount, [{ type: 'FolderRenamed', seq: 7, old_path: '/a', new_path: '/x', new_name: 'x' }], []),
    ).toBe('applied');
    const list = listFilePath(note.folder, EXT);
    const writes = sent.filter((c) => /write|rename/.test(c.cmd) && JSON.stringify(c.args).includes(JSON.stringify(list).slice(1, -1)));
    expect(writes.length).toBeLessThanOrEqual(1);
    const read = await readEncryptedNoteResources(note.folder, EXT, NB);
    expect(read.ok && read.resources.map((r) => r.folder)).toEqual(['/x', '/x/c']);
    expect(read.ok && read.resourceFolders.map((f) => f.path)).toEqual(['/x', '/x/c']);
    expect(record(note.store).encryptedResources.map((r) => r.folder)).toEqual(['/x', '/x/c']);
  });

  it("a deletion on the drive removes the encrypted file only when it lies inside the note's data folder", async () => {
    const note = await noteWith(
      [
        { id: 'in000001', name: 'in.png', ...at() },
        { id: 'out00001', name: 'out.png', ...at() },
      ],
      [],
    );
    const inside = join(note.folder, '._data', 'res_0001', 'in000001.dat');
    const outside = join(dir, 'outside.dat');
    mkdirSync(join(inside, '..'), { recursive: true });
    writeFileSync(inside, 'x');
    writeFileSync(outside, 'keep');
    const mount: DriveMount = {
      noteId: note.id,
      notePath: note.folder,
      notebookId: NB,
      notebookPath: root,
      fileExt: EXT,
      driveLetter: 'L',
      mountedAt: 2,
      snapshotStale: false,
      legacyMissingFolderPaths: [],
      mountedSource: 'dat',
    };
    const deleted = [
      { type: 'FileDeleted' as const, seq: 1, resource_id: 'in000001', enc_path: inside },
      { type: 'FileDeleted' as const, seq: 2, resource_id: 'out00001', enc_path: `${note.folder}/._data/../../../../../outside.dat` },
    ];
    expect(await note.store.getState().applyWinfspSessionEvents(mount, deleted, [])).toBe('applied');
    expect(existsSync(inside)).toBe(false);
    expect(readFileSync(outside, 'utf8')).toBe('keep');
    expect(record(note.store).encryptedResources).toEqual([]);
  });

  it("a file deleted on the drive leaves the note's waiting additions, so their flush does not list it again", async () => {
    const note = await noteWith([], []);
    const clock = manualClock();
    S.setSessionClock(clock);
    const s = note.store.getState();
    s.addEncryptedResourceToNote(note.id, { id: 'gone0001', name: 'gone.png', resShardNum: 1, ...at() }, null);
    s.addEncryptedResourceToNote(note.id, { id: 'kept0001', name: 'kept.png', resShardNum: 1, ...at() }, null);
    const mount: DriveMount = {
      noteId: note.id,
      notePath: note.folder,
      notebookId: NB,
      notebookPath: root,
      fileExt: EXT,
      driveLetter: 'L',
      mountedAt: 3,
      snapshotStale: false,
      legacyMissingFolderPaths: [],
      mountedSource: 'dat',
    };
    expect(await s.applyWinfspSessionEvents(mount, [{ type: 'FileDeleted', seq: 1, resource_id: 'gone0001', enc_path: '' }], [])).toBe(
      'applied',
    );
    await clock.advance(100);
    await expect
      .poll(async () => (await readEncryptedNoteResources(note.folder, EXT, NB)).resources.map((r) => r.id), { timeout: scaled(5_000) })
      .toEqual(['kept0001']);
    await clock.advance(10_000);
    expect((await readEncryptedNoteResources(note.folder, EXT, NB)).resources.map((r) => r.id)).toEqual(['kept0001']);
    // The drive's write gave the record the list without the waiting entry; its flush brings it back there.
    expect(record(note.store).encryptedResources.map((r) => r.id)).toEqual(['kept0001']);
  });

  it("a held file already applied is deleted unread, and another notebook's file is left as it is", async () => {
    const note = await noteWith([], []);
    const held = join(host.dataDir, 'rescue', 'winfsp-events');
    mkdirSync(held, { recursive: true });
    const outer = (notebookId: string, extra: object) =>
      JSON.stringify({
        v: 2,
        kind: 'winfsp-held-events',
        notebookId,
        sealedAtMs: 5,
        counts: { newFiles: 1, renameEvents: 0 },
        sealed: { nonce: 'AAAA', ciphertext: 'AAAA' },
        ...extra,
      });
    const applied = join(held, '20260101-000000_nbDrv001_1.json');
    const other = join(held, '20260101-000000_nbOther1_1.json');
    writeFileSync(applied, outer(NB, { appliedAt: 9 }));
    writeFileSync(other, outer('nbOther1', {}));
    sent.length = 0;
    await note.store.getState()._applyHeldWinfspEvents(NB, { waitMs: 4_000, forMount: false });
    expect(existsSync(applied)).toBe(false);
    expect(readFileSync(other, 'utf8')).toBe(outer('nbOther1', {}));
    expect(sent.some((c) => c.cmd === 'decrypt_note_data')).toBe(false);
  });
});
