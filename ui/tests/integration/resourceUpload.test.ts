// Adding dropped files and folders through the store's `addResource`, against the real back
// end (`quillmar --serve`): an encrypted notebook with a key the back end made, a plain one,
// and the files checked on disk.

import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { type StorePorts } from '../../state/store';
import { loadLanguage, translate } from '../../i18n/translator';
import {
  readEncryptedNoteResources,
  resetResourceListState,
  saveEncryptedNoteResources,
  setDeviceInstallIdSource,
} from '../../storage/resourceList';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';
import { migrateResourcesToResShardStructure, resetShardMigrationMemory } from '../../storage/resourceUpload';
import { ADD_FAILED_TEXT } from '../../storage/resourceNoteActions';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { notebookRecord, noteRecord } from '../storeRecords';
import { POLL, scaled } from '../timeouts';

const NB = 'nbUpl001';
const PLAIN = 'nbUpl002';
const EXT = '.dat';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const ports: StorePorts = {
  writeVaultPrefs: async () => undefined,
  writeSettings: async () => undefined,
  emitAll: async () => undefined,
  setWindowTheme: async () => undefined,
  localStorage: null,
};

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'resource adding and actions through quillmar --serve',
  () => {
    let host: ServeHandle;
    let dir: string;
    let root: string;
    let plainRoot: string;
    const sent: string[] = [];
    // A hook run when a command is sent, and a hold on a command's reply.
    let onSend: ((cmd: string) => void) | null = null;
    let holdReply: ((cmd: string) => Promise<void> | null) | null = null;
    let notes = 0;

    beforeAll(async () => {
      await loadLanguage('ja');
      dir = mkdtempSync(join(tmpdir(), 'quillmar-upload-'));
      root = join(dir, 'vault', 'NB');
      plainRoot = join(dir, 'vault', 'Plain');
      mkdirSync(root, { recursive: true });
      mkdirSync(plainRoot, { recursive: true });
      host = await startServe({ barePages: ['index.html'] });
      const real = await host.connect('/');
      const bridge: HostBridge = {
        async invoke(cmd, args) {
          sent.push(cmd);
          const answer = real.invoke(cmd, args);
          onSend?.(cmd);
          const hold = holdReply?.(cmd);
          if (hold) {
            const value = await answer;
            await hold;
            return value;
          }
          return answer;
        },
        listen: (e, h) => real.listen(e, h),
        emit: (e, p, t) => real.emit(e, p, t),
      };
      setBridge(bridge);
      await call('grant_fs_scope', { path: dir });
      const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
      writeFileSync(
        join(root, '.notebookinfo'),
        JSON.stringify({ id: NB, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: EXT } }),
      );
      writeFileSync(join(plainRoot, '.notebookinfo'), JSON.stringify({ id: PLAIN }));
      setDeviceInstallIdSource(() => 'device-upload');
      S.installNotesDbSessions();
      S.registerNotesDbKeyProvider((path) => (path === root ? { kind: 'unlocked-notebook', notebookId: NB } : { kind: 'plain' }));
      await S.notesDbOpenForNotebook(root, NB, undefined, { allowCreate: true });
      await S.notesDbOpen(plainRoot, { allowCreate: true });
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
      onSend = null;
      holdReply = null;
    });

    async function noteIn(nbRoot: string) {
      const id = `upl${String(++notes).padStart(5, '0')}`;
      const folder = join(nbRoot, 'shard_0001', id);
      mkdirSync(folder, { recursive: true });
      const now = Date.now();
      await guardedDbCall('notes_db_upsert_note', nbRoot, {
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
    }
    function storeFor(note: { id: string; folder: string }, encrypted: boolean) {
      const store = createAppStore(ports, null);
      const nb = encrypted
        ? notebookRecord({ id: NB, path: root, encryption: { file_extension: EXT } })
        : notebookRecord({ id: PLAIN, path: plainRoot });
      store.setState({
        notebooks: [nb],
        unlockedKeys: encrypted ? { [NB]: true } : {},
        notes: [
          noteRecord({
            id: note.id,
            notebookId: nb.id,
            title: note.id,
            content: '<p></p>',
            path: note.folder,
            isEncrypted: encrypted,
            encryptedResources: encrypted ? [] : undefined,
            encryptedResourceFolders: encrypted ? [] : undefined,
          }),
        ],
        selectedNotebookId: nb.id,
        selectedNoteId: note.id,
      });
      return store;
    }
    const record = (store: ReturnType<typeof storeFor>) =>
      (
        store.getState().notes as {
          encryptedResources?: EncryptedResourceEntry[];
          encryptedResourceFolders?: { path: string }[];
          resources?: unknown;
        }[]
      )[0]!;
    // Every file below a note's data folder except the list's own files.
    const dataFiles = (folder: string) =>
      existsSync(join(folder, '._data'))
        ? (readdirSync(join(folder, '._data'), { recursive: true, withFileTypes: true }) as { name: string; isFile(): boolean }[])
            .filter((e) => e.isFile() && !e.name.startsWith('resources') && !e.name.startsWith('.resguard'))
            .map((e) => e.name)
        : [];
    const source = (name: string, bytes: Buffer | number) => {
      const p = join(dir, 'src', `${notes}-${name}`);
      mkdirSync(join(p, '..'), { recursive: true });
      if (typeof bytes === 'number') {
        writeFileSync(p, '');
        truncateSync(p, bytes);
      } else writeFileSync(p, bytes);
      return p;
    };

    it('refuses a drop with a 6 GB file on an encrypted note before any job, naming the file and the limit', async () => {
      const note = await noteIn(root);
      const store = storeFor(note, true);
      const small = source('small.png', PNG);
      const huge = source('huge.bin', 6_000_000_000);
      await store.getState().addResource(note.id, [small, huge], '/');
      expect(store.getState().error).toBe(
        translate('ja', 'resource.fileTooLarge', { fileName: huge.split('/').pop()!, sizeMB: '5.6GB', limitMB: '5GB' }),
      );
      expect(sent).not.toContain('batch_encrypt_files');
      expect(dataFiles(note.folder)).toEqual([]);
      expect(record(store).encryptedResources).toEqual([]);
      expect(store.getState().uploadProgress).toBeNull();
    });

    it.each([
      ['an encrypted', true],
      ['a plain', false],
    ])(
      'a drop on %s note whose notebook folder lost its settings file is refused with the root error, writing nothing',
      async (_kind, encrypted) => {
        const nbRoot = encrypted ? root : plainRoot;
        const note = await noteIn(nbRoot);
        const store = storeFor(note, encrypted);
        const png = source('root.png', PNG);
        renameSync(join(nbRoot, '.notebookinfo'), join(nbRoot, 'notebookinfo.aside'));
        try {
          await store.getState().addResource(note.id, [png], encrypted ? '/' : join(note.folder, 'resources'));
        } finally {
          renameSync(join(nbRoot, 'notebookinfo.aside'), join(nbRoot, '.notebookinfo'));
        }
        expect(store.getState().error).toBe(`${ADD_FAILED_TEXT}: ${translate('ja', 'error.opNotebookFolderIncomplete')}`);
        expect(sent.filter((c) => c.startsWith('batch_'))).toEqual([]);
        expect(readdirSync(note.folder)).toEqual([]);
        expect(record(store).resources).toEqual({ files: 0, images: 0 });
        expect(store.getState()).toMatchObject({ uploadProgress: null, uploadCancelled: false });
      },
    );

    it('encrypts dropped files with their thumbnails into the shard folder and lists them, in the record with its counts', async () => {
      const note = await noteIn(root);
      const store = storeFor(note, true);
      const progress: unknown[] = [];
      store.subscribe((s) => s.uploadProgress && progress.push(s.uploadProgress));
      await store.getState().addResource(note.id, [source('a.png', PNG), source('b.txt', Buffer.from('hello'))], '/');
      expect(store.getState().error).toBeNull();
      const list = await readEncryptedNoteResources(note.folder, EXT, NB);
      expect(list.resources.map((r) => r.name).sort()).toEqual([`${notes}-a.png`, `${notes}-b.txt`]);
      const image = list.resources.find((r) => r.mimeType === 'image/png')!;
      expect(existsSync(join(note.folder, '._data', 'res_0001', `${image.id}${EXT}`))).toBe(true);
      expect(existsSync(join(note.folder, '._data', 'res_0001', `${image.id}_th${EXT}`))).toBe(true);
      expect(record(store).resources).toEqual({ files: 1, images: 1 });
      expect(progress.length).toBeGreaterThan(0);
      expect(store.getState().uploadProgress).toBeNull();
    });

    it('a cancel during batch_encrypt_files leaves no destination or thumbnail file and the lists unchanged', async () => {
      const note = await noteIn(root);
      const store = storeFor(note, true);
      const files = Array.from({ length: 12 }, (_, i) => source(`p${i}.png`, PNG));
      onSend = (cmd) => {
        if (cmd === 'batch_encrypt_files') void store.getState().cancelUpload();
      };
      await store.getState().addResource(note.id, files, '/');
      expect(sent).toContain('batch_encrypt_files');
      const shard = join(note.folder, '._data', 'res_0001');
      expect(existsSync(shard) ? readdirSync(shard) : []).toEqual([]);
      expect((await readEncryptedNoteResources(note.folder, EXT, NB)).resources).toEqual([]);
      expect(record(store).encryptedResources).toEqual([]);
      expect(store.getState()).toMatchObject({ uploadProgress: null, uploadCancelled: false });
    });

    it('nested empty folders dropped on an encrypted note become folder entries, with no file added', async () => {
      const note = await noteIn(root);
      const store = storeFor(note, true);
      const top = join(dir, 'src', `tree${notes}`);
      mkdirSync(join(top, 'inner', 'deepest'), { recursive: true });
      await store.getState().addResource(note.id, [top], '/');
      expect(store.getState().error).toBeNull();
      const list = await readEncryptedNoteResources(note.folder, EXT, NB);
      expect(list.resources).toEqual([]);
      expect(list.resourceFolders.map((f) => f.path).sort()).toEqual([
        `/tree${notes}`,
        `/tree${notes}/inner`,
        `/tree${notes}/inner/deepest`,
      ]);
      expect(
        record(store)
          .encryptedResourceFolders!.map((f) => f.path)
          .sort(),
      ).toEqual(list.resourceFolders.map((f) => f.path).sort());
    });

    it('an empty drop on any note shows "resource.empty_folder_drop"', async () => {
      for (const encrypted of [true, false]) {
        const note = await noteIn(encrypted ? root : plainRoot);
        const store = storeFor(note, encrypted);
        await store.getState().addResource(note.id, [], '/');
        expect(store.getState().error, String(encrypted)).toBe(translate('ja', 'resource.empty_folder_drop'));
      }
    });

    it('a plain copy whose reply is held finishes on the last progress event, and the folders are made', async () => {
      const note = await noteIn(plainRoot);
      const store = storeFor(note, false);
      const top = join(dir, 'src', `plain${notes}`);
      mkdirSync(join(top, 'empty'), { recursive: true });
      writeFileSync(join(top, 'c.txt'), 'c');
      let release: () => void = () => undefined;
      const held = new Promise<void>((r) => (release = r));
      holdReply = (cmd) => (cmd === 'batch_copy_files' ? held : null);
      const done = store.getState().addResource(note.id, [source('a.png', PNG), top], join(note.folder, 'resources'));
      await done;
      release();
      const res = join(note.folder, 'resources');
      expect(readdirSync(res).sort()).toEqual([`${notes}-a.png`, `plain${notes}`]);
      expect(readdirSync(join(res, `plain${notes}`)).sort()).toEqual(['c.txt', 'empty']);
      expect(store.getState().plainResourceCount).toBe(2);
      expect(store.getState().uploadProgress).toBeNull();
    });
    it("the plain delete removes only a regular file inside the note's resources folder, and a cover it was loses its name", async () => {
      const note = await noteIn(plainRoot);
      const store = storeFor(note, false);
      const res = join(note.folder, 'resources');
      mkdirSync(join(res, 'dir'), { recursive: true });
      writeFileSync(join(res, 'cover.png'), PNG);
      writeFileSync(join(note.folder, 'outside.txt'), 'keep');
      writeFileSync(join(dir, 'target.txt'), 'keep');
      symlinkSync(join(dir, 'target.txt'), join(res, 'link.txt'));
      store.setState({ notes: store.getState().notes.map((n) => ({ ...n, thumbnailSrc: 'resources/cover.png' })) });
      for (const refused of [join(note.folder, 'outside.txt'), join(res, 'dir'), join(res, 'link.txt'), join(res, '..', 'outside.txt')]) {
        store.setState({ error: null });
        await store.getState().removeResource(note.id, refused);
        expect(store.getState().error, refused).toMatch(/^リソースの削除に失敗しました: /);
      }
      expect([
        existsSync(join(note.folder, 'outside.txt')),
        existsSync(join(res, 'dir')),
        readFileSync(join(dir, 'target.txt'), 'utf8'),
      ]).toEqual([true, true, 'keep']);
      store.setState({ error: null });
      await store.getState().removeResource(note.id, join(res, 'cover.png'));
      expect(store.getState().error).toBeNull();
      expect(existsSync(join(res, 'cover.png'))).toBe(false);
      expect((store.getState().notes as { thumbnailSrc?: string }[])[0]!.thumbnailSrc).toBeUndefined();
    });

    it('the plain move takes a numbered name when the name is taken, and refuses, overwriting nothing, when all 99 are', async () => {
      const note = await noteIn(plainRoot);
      const store = storeFor(note, false);
      const res = join(note.folder, 'resources');
      mkdirSync(join(res, 'full'), { recursive: true });
      mkdirSync(join(res, 'half'), { recursive: true });
      writeFileSync(join(res, 'a.png'), PNG);
      writeFileSync(join(res, 'half', 'a.png'), 'other');
      for (const n of ['a.png', ...Array.from({ length: 99 }, (_, i) => `a_${i + 1}.png`)]) writeFileSync(join(res, 'full', n), n);
      await store.getState().moveResourceAndRewriteRefs(note.id, join(res, 'a.png'), join(res, 'full'));
      expect(store.getState().error).toMatch(/^リソースの移動に失敗しました: /);
      expect(existsSync(join(res, 'a.png'))).toBe(true);
      expect(readdirSync(join(res, 'full')).every((n) => readFileSync(join(res, 'full', n), 'utf8') === n)).toBe(true);
      store.setState({ error: null });
      await store.getState().moveResourceAndRewriteRefs(note.id, join(res, 'a.png'), join(res, 'half'));
      expect(readdirSync(join(res, 'half')).sort()).toEqual(['a.png', 'a_1.png']);
      expect(readFileSync(join(res, 'half', 'a.png'), 'utf8')).toBe('other');
    });
    it("the shown note's shard numbers follow the shard folders its files are in, in the list and the record", async () => {
      const note = await noteIn(root);
      const store = storeFor(note, true);
      await store.getState().addResource(note.id, [source('s.txt', Buffer.from('s'))], '/');
      const [r] = (await readEncryptedNoteResources(note.folder, EXT, NB)).resources;
      expect(r!.resShardNum).toBe(1);
      mkdirSync(join(note.folder, '._data', 'res_0002'));
      renameSync(join(note.folder, '._data', 'res_0001', `${r!.id}${EXT}`), join(note.folder, '._data', 'res_0002', `${r!.id}${EXT}`));
      expect(await store.getState().syncResourceShardNumbers(note.id)).toBe(1);
      expect((await readEncryptedNoteResources(note.folder, EXT, NB)).resources[0]!.resShardNum).toBe(2);
      expect(record(store).encryptedResources![0]!.resShardNum).toBe(2);
      expect(await store.getState().syncResourceShardNumbers(note.id)).toBe(0);
    });

    it('the shard migration asks the back end about numbered notes, remembers the ones it did, and migrates unnumbered ones', async () => {
      resetShardMigrationMemory();
      const note = await noteIn(root);
      const store = storeFor(note, true);
      await store.getState().addResource(note.id, [source('m.txt', Buffer.from('m'))], '/');
      const listed = (await readEncryptedNoteResources(note.folder, EXT, NB)).resources;
      const nb = { path: root, id: NB, encrypted: true, ext: EXT };
      const progress: number[] = [];
      sent.length = 0;
      await migrateResourcesToResShardStructure(nb, [{ id: note.id, path: note.folder, encryptedResources: listed }], (done) =>
        progress.push(done),
      );
      expect(sent[0]).toBe('res_shard_migration_needed');
      sent.length = 0;
      await migrateResourcesToResShardStructure(nb, [{ id: note.id, path: note.folder, encryptedResources: listed }]);
      expect(sent.filter((c) => c.startsWith('migrate_resources') || c === 'res_shard_migration_needed')).toEqual([]);
      // An entry without a shard number sends the note to the back end.
      const unnumbered = listed.map(({ resShardNum: _n, ...r }) => r);
      await migrateResourcesToResShardStructure(nb, [{ id: note.id, path: note.folder, encryptedResources: unnumbered }]);
      expect(sent).toContain('migrate_resources_to_res_shard');
      expect(progress).toEqual([1]);
      expect(existsSync(join(note.folder, '._data', 'res_0001', `${listed[0]!.id}${EXT}`))).toBe(true);
    });
    it('an encrypted move between folders rewrites the shown body, and an insert reference that reaches another resource is renamed first', async () => {
      const note = await noteIn(root);
      const store = storeFor(note, true);
      for (const f of ['x', 'y'])
        expect(await store.getState().createEncryptedResourceFolder(note.id, f, '/')).toMatchObject({ path: `/${f}` });
      const png = source('a.png', PNG);
      await store.getState().addResource(note.id, [png], '/x');
      await store.getState().addResource(note.id, [png], '/y');
      const [inX, inY] = ['/x', '/y'].map((f) => record(store).encryptedResources!.find((r) => r.folder === f)!);
      const name = png.split('/').pop()!;
      store.setState({ notes: store.getState().notes.map((n) => ({ ...n, content: `<p><img src="resources/x/${name}"></p>` })) });
      await store.getState().moveResourceAndRewriteRefs(note.id, inX!.id, '/y');
      const moved = record(store).encryptedResources!.find((r) => r.id === inX!.id)!;
      expect(moved.folder).toBe('/y');
      expect(moved.name).not.toBe(name);
      expect((store.getState().notes as { content: string }[])[0]!.content).toBe(`<p><img src="resources/y/${moved.name}"></p>`);
      expect(inY!.name).toBe(name);

      // Two entries of one name in a folder (as another device may write them): the later one is renamed for its insert.
      const twin = { ...inY!, id: 'twin0001', createdAt: new Date().toISOString() };
      await saveEncryptedNoteResources(note.folder, [twin], [], EXT, NB);
      store.setState({ notes: store.getState().notes.map((n) => ({ ...n, encryptedResources: undefined })) });
      const ref = await store.getState().prepareEncryptedInsertRef(note.id, 'twin0001');
      const listed = (await readEncryptedNoteResources(note.folder, EXT, NB)).resources.find((r) => r.id === 'twin0001')!;
      expect(listed.name).not.toBe(name);
      expect(ref).toBe(`resources/y/${listed.name}`);
      expect(await store.getState().prepareEncryptedInsertRef(note.id, inY!.id)).toBe(`resources/y/${name}`);
    });
    it('a pending addition shows in the record at once and reaches the list file and the row after its flush', async () => {
      const note = await noteIn(root);
      const store = storeFor(note, true);
      const now = new Date().toISOString();
      const entry: EncryptedResourceEntry = {
        id: 'pend0001',
        name: 'p.png',
        mimeType: 'image/png',
        size: 1,
        createdAt: now,
        updatedAt: now,
        folder: '/new',
        resShardNum: 1,
      };
      store.getState().addEncryptedResourceToNote(note.id, entry, { id: 'fold0001', name: 'new', path: '/new', parent: null });
      expect(record(store).encryptedResources!.map((r) => r.id)).toEqual(['pend0001']);
      expect(record(store).resources).toEqual({ files: 0, images: 1 });
      await vi.waitFor(
        async () => expect((await readEncryptedNoteResources(note.folder, EXT, NB)).resources.map((r) => r.id)).toEqual(['pend0001']),
        POLL,
      );
      const rowFolders = async () =>
        JSON.parse((await guardedDbCall('notes_db_load_note_meta', root, { noteId: note.id }))!.encrypted_resource_folders ?? '[]').map(
          (f: { path: string }) => f.path,
        );
      await vi.waitFor(async () => expect(await rowFolders()).toEqual(['/new']), POLL);
    });
  },
);
