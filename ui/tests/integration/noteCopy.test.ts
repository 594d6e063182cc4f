// Copying notes between notebooks against the real back end (`quillmar --serve`): plain and
// encrypted notebooks in a temporary vault, keys made by the back end, every copy checked
// in its files and its database row.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import { generateShortId } from '../../client/helpers';
import { NotebookRootUnverifiedError } from '../../client/errors';
import { notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import * as S from '../../client/sessions';
import { noteEntryFromMeta, type NoteEntry } from '../../state/noteEntry';
import { createNote, type NotebookRef } from '../../storage/noteBodies';
import { MoveCancelledError, ResourcePathInvalidError, moveNoteToNotebook, type CopyNotebook } from '../../storage/noteCopy';
import {
  readEncryptedNoteResources,
  resetResourceListState,
  saveEncryptedNoteResources,
  setDeviceInstallIdSource,
} from '../../storage/resourceList';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../../storage/resourceTypes';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { RED_PNG } from '../encryptedFixture';
import { quietStorePorts } from '../unit/recordingBridge';
import { refreshNoteThumbnail } from '../../organise/thumbnailRefresh';
import { createAppStore } from '../../frame/store';
import { loadLanguage, translate } from '../../i18n/translator';
import { notebookRecord } from '../storeRecords';
import { scaled } from '../timeouts';
import { madeNoteRow } from '../noteSeed';

const PNG = Buffer.from(RED_PNG, 'base64');
const EXT = '.dat';
const CREATED = Date.UTC(2024, 2, 1, 9, 30);

interface Vault {
  dir: string;
  vault: string;
  plain: (name: string) => CopyNotebook;
  encrypted: (name: string) => Promise<CopyNotebook>;
}

/** A vault folder and the sessions' key answers for the encrypted notebooks made in it. */
function vaultIn(dir: string): Vault {
  const vault = join(dir, 'vault');
  mkdirSync(vault, { recursive: true });
  const keyed = new Map<string, string>();
  const made = new Map<string, CopyNotebook>();
  S.installNotesDbSessions();
  S.registerNotesDbKeyProvider((path) =>
    keyed.has(path) ? { kind: 'unlocked-notebook', notebookId: keyed.get(path)! } : { kind: 'plain' },
  );
  return {
    dir,
    vault,
    plain(name) {
      const path = join(vault, name);
      mkdirSync(path, { recursive: true });
      writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id: `nb${name}` }));
      return { id: `nb${name}`, path, isEncrypted: false };
    },
    // The back end limits how many keys a session makes: each encrypted notebook is made once.
    async encrypted(name) {
      const path = join(vault, name);
      if (made.has(name)) return made.get(name)!;
      mkdirSync(path, { recursive: true });
      const id = `nb${name}`;
      const key = await call('create_and_register_notebook_key', { notebookId: id, password: 'pw' });
      writeFileSync(
        join(path, '.notebookinfo'),
        JSON.stringify({ id, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: EXT } }),
      );
      keyed.set(path, id);
      const nb: CopyNotebook = { id, path, isEncrypted: true, fileExtension: EXT };
      made.set(name, nb);
      return nb;
    },
  };
}

const keyOf = (nb: NotebookRef) => (nb.isEncrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });

/** A note of `nb` with `body`, pinned and in a folio, made the way the app makes notes; its list entry. */
async function seedNote(
  nb: NotebookRef,
  title: string,
  body: string,
  lists?: { resources: EncryptedResourceEntry[]; folders: EncryptedResourceFolderEntry[] },
): Promise<NoteEntry> {
  const made = await createNote(nb, title);
  await notesDbUpsertNote(
    nb.path,
    {
      row: {
        id: made.id,
        title,
        content: body,
        tags: '["t"]',
        theme: 'default',
        is_pinned: true,
        folio_id: 'f1',
        sort_order: null,
        thumbnail_src: null,
        created_at: CREATED,
        updated_at: CREATED,
        member_folio_ids: '["f1"]',
        shard_num: made.shardNum,
      },
    },
    keyOf(nb),
  );
  await guardedDbCall('notes_db_update_created_at', nb.path, { noteId: made.id, createdAtMs: CREATED }, keyOf(nb));
  const meta = (await notesDbLoadNoteMeta(nb.path, { noteId: made.id }, keyOf(nb)))!;
  const entry = noteEntryFromMeta(meta, nb);
  return { ...entry, content: body, ...(lists ? { encryptedResources: lists.resources, encryptedResourceFolders: lists.folders } : {}) };
}

/** Encrypts `bytes` as a resource of an encrypted note's folder (first resource shard) and returns its list entry. */
async function putEncrypted(
  noteFolder: string,
  notebookId: string,
  name: string,
  folder: string | undefined,
  bytes: Buffer,
  mimeType = 'image/png',
): Promise<EncryptedResourceEntry> {
  const id = generateShortId(8);
  const shard = join(noteFolder, '._data', 'res_0001');
  mkdirSync(shard, { recursive: true });
  await call('encrypt_resource_to_v2', {
    destPath: join(shard, id + EXT),
    bytesBase64: bytes.toString('base64'),
    mimeType,
    originalName: name,
    notebookId,
  });
  const now = new Date().toISOString();
  return { id, name, mimeType, size: bytes.length, createdAt: now, updatedAt: now, resShardNum: 1, ...(folder ? { folder } : {}) };
}

/** An encrypted note with the given resources written and listed. */
async function seedEncryptedNote(
  nb: CopyNotebook,
  body: (r: EncryptedResourceEntry[]) => string,
  files: { name: string; folder?: string; bytes: Buffer }[],
  folders: EncryptedResourceFolderEntry[],
): Promise<NoteEntry> {
  const made = await createNote(nb, 'Encrypted');
  const resources: EncryptedResourceEntry[] = [];
  for (const f of files) resources.push(await putEncrypted(made.path, nb.id, f.name, f.folder, f.bytes));
  const saved = await saveEncryptedNoteResources(made.path, resources, folders, EXT, nb.id);
  const text = body(resources);
  await notesDbUpsertNote(
    nb.path,
    {
      row: madeNoteRow(made, { created_at: CREATED, updated_at: CREATED }, 'Encrypted', text),
    },
    keyOf(nb),
  );
  const meta = (await notesDbLoadNoteMeta(nb.path, { noteId: made.id }, keyOf(nb)))!;
  return {
    ...noteEntryFromMeta(meta, nb),
    content: text,
    encryptedResources: saved.resources,
    encryptedResourceFolders: saved.resourceFolders,
  };
}

const noteFolders = (nb: CopyNotebook) => (existsSync(join(nb.path, 'shard_0001')) ? readdirSync(join(nb.path, 'shard_0001')) : []);

async function decrypts(path: string, notebookId: string): Promise<Buffer> {
  const out = await call('decrypt_resource_v2', { resourcePath: path, notebookId });
  return Buffer.from(out.bytes_base64, 'base64');
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'copying notes between notebooks through quillmar --serve',
  () => {
    let host: ServeHandle;
    let v: Vault;

    beforeAll(async () => {
      host = await startServe({ barePages: ['index.html'] });
      setBridge(await host.connect('/'));
      const dir = mkdtempSync(join(tmpdir(), 'quillmar-copy-'));
      await call('grant_fs_scope', { path: dir });
      setDeviceInstallIdSource(() => 'device-copy');
      v = vaultIn(dir);
    }, scaled(60_000));
    afterAll(async () => {
      S.registerNotesDbKeyProvider(null);
      setDeviceInstallIdSource(null);
      setBridge(null);
      await host?.stop();
      if (v) rmSync(v.dir, { recursive: true, force: true });
    });

    it('plain to plain keeps the creation time, drops pin and folios, and copies the resources byte for byte', async () => {
      resetResourceListState();
      const from = v.plain('PlainA');
      const to = v.plain('PlainB');
      const source = await seedNote(from, 'Trip', '<p>x</p><img src="resources/images/a.png">');
      mkdirSync(join(source.path, 'resources', 'images'), { recursive: true });
      writeFileSync(join(source.path, 'resources', 'images', 'a.png'), PNG);
      const progress: number[] = [];
      const made = await moveNoteToNotebook(source, from, to, v.vault, (c) => progress.push(c));

      expect(progress).toEqual([]);
      expect(made.id).not.toBe(source.id);
      expect(readFileSync(join(made.path, 'resources', 'images', 'a.png')).equals(PNG)).toBe(true);
      const row = (await notesDbLoadNoteMeta(to.path, { noteId: made.id }, keyOf(to)))!;
      expect({
        created: row.created_at,
        pinned: row.is_pinned,
        folio: row.folio_id,
        folios: row.member_folio_ids,
        title: row.title,
      }).toEqual({ created: CREATED, pinned: false, folio: null, folios: null, title: 'Trip' });
      expect(row.updated_at).toBeGreaterThan(CREATED);
      const noteFile = readFileSync(join(made.path, '._data', 'note.note'), 'utf8');
      expect(noteFile).toContain(`id: "${made.id}"`);
      expect(noteFile.endsWith('<img src="resources/images/a.png">')).toBe(true);
      expect(JSON.parse(readFileSync(join(made.path, '._data', '.noteinfo'), 'utf8'))).toMatchObject({
        id: made.id,
        notebookId: to.id,
        title: 'Trip',
      });
      // The source is untouched.
      expect((await notesDbLoadNoteMeta(from.path, { noteId: source.id }, keyOf(from)))!.is_pinned).toBe(true);
    });

    it('plain to plain follows no link in the resources folder', async () => {
      const from = v.plain('PlainLinks');
      const to = v.plain('PlainLinksTo');
      const source = await seedNote(from, 'Links', '<p>l</p>');
      const secret = join(v.dir, 'secret.txt');
      writeFileSync(secret, 'outside');
      mkdirSync(join(source.path, 'resources', 'docs'), { recursive: true });
      writeFileSync(join(source.path, 'resources', 'docs', 'kept.txt'), 'kept');
      symlinkSync(secret, join(source.path, 'resources', 'docs', 'link.txt'));
      symlinkSync(v.dir, join(source.path, 'resources', 'outside'));
      const made = await moveNoteToNotebook(source, from, to, v.vault);
      expect(readdirSync(join(made.path, 'resources')).sort()).toEqual(['docs']);
      expect(readdirSync(join(made.path, 'resources', 'docs'))).toEqual(['kept.txt']);
    });

    it('plain to encrypted: the image decrypts with the destination key and the body names it', async () => {
      resetResourceListState();
      const from = v.plain('PlainC');
      const to = await v.encrypted('EncTwo');
      const source = await seedNote(from, 'Cat', '<p>c</p><img src="resources/images/a.png">');
      mkdirSync(join(source.path, 'resources', 'images'), { recursive: true });
      writeFileSync(join(source.path, 'resources', 'images', 'a.png'), PNG);
      const seen: [number, number, string][] = [];
      const made = await moveNoteToNotebook(source, from, to, v.vault, (c, t, n) => seen.push([c, t, n]));

      expect(seen).toEqual([
        [0, 1, 'a.png'],
        [1, 1, 'a.png'],
      ]);
      const list = await readEncryptedNoteResources(made.path, EXT, to.id);
      expect(list.ok).toBe(true);
      expect(list.resources.map((r) => ({ name: r.name, folder: r.folder, mime: r.mimeType, size: r.size }))).toEqual([
        { name: 'a.png', folder: '/images', mime: 'image/png', size: PNG.length },
      ]);
      const file = join(made.path, '._data', 'res_0001', list.resources[0]!.id + EXT);
      expect((await decrypts(file, to.id)).equals(PNG)).toBe(true);
      const row = (await notesDbLoadNoteMeta(to.path, { noteId: made.id }, keyOf(to)))!;
      expect(JSON.parse(row.encrypted_resources!).map((r: EncryptedResourceEntry) => r.id)).toEqual([list.resources[0]!.id]);
      const content = await call('notes_db_load_note_content', { notebookPath: to.path, noteId: made.id });
      expect(content).toContain('src="resources/images/a.png"');
      // The body file holds the encrypted note, not the plain text.
      expect(readFileSync(join(made.path, '._data', `note${EXT}`), 'utf8')).not.toContain('resources/images');
    });

    it('cancelling while the 3rd of 10 attachments is re-encrypted leaves no destination folder', async () => {
      resetResourceListState();
      const from = await v.encrypted('EncOne');
      const to = await v.encrypted('EncTwo');
      const files = Array.from({ length: 10 }, (_, i) => ({ name: `f${i}.png`, folder: '/images', bytes: PNG }));
      const source = await seedEncryptedNote(from, (rs) => rs.map((r) => `<img src="resources/images/${r.name}">`).join(''), files, []);
      const before = noteFolders(to);
      const controller = new AbortController();
      const run = moveNoteToNotebook(
        source,
        from,
        to,
        v.vault,
        (current) => {
          if (current === 2) controller.abort();
        },
        controller.signal,
      );
      await expect(run).rejects.toBeInstanceOf(MoveCancelledError);
      expect(noteFolders(to)).toEqual(before);
      expect(existsSync(source.path)).toBe(true);
    });

    it('encrypted to plain: safe, unique names and references that point at each file', async () => {
      resetResourceListState();
      const from = await v.encrypted('EncOne');
      const to = v.plain('PlainNames');
      const images: EncryptedResourceFolderEntry = { id: 'fimg0001', name: 'images', path: '/images', parent: null };
      const source = await seedEncryptedNote(
        from,
        (rs) =>
          rs
            .map(
              (r) =>
                `<img src="resources/${r.folder === '/.trash' ? '.trash' : 'images'}/${r.name.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}">`,
            )
            .join(''),
        [
          { name: 'Photo.png', folder: '/images', bytes: PNG },
          { name: 'photo.png', folder: '/images', bytes: Buffer.from('second') },
          { name: 'con.', folder: '/images', bytes: Buffer.from('con') },
          { name: 'R&D".png', folder: '/images', bytes: Buffer.from('rd') },
          { name: 'gone.png', folder: '/.trash', bytes: Buffer.from('trash') },
        ],
        [images],
      );
      const made = await moveNoteToNotebook(source, from, to, v.vault);
      const dir = join(made.path, 'resources', 'images');
      expect(readdirSync(dir).sort()).toEqual(['Photo.png', 'R&D_.png', 'con_', 'photo_1.png'].sort());
      expect(readFileSync(join(dir, 'Photo.png')).equals(PNG)).toBe(true);
      expect(readFileSync(join(dir, 'photo_1.png'), 'utf8')).toBe('second');
      const content = (await call('notes_db_load_note_content', { notebookPath: to.path, noteId: made.id })) as string;
      expect(content).toBe(
        '<img src="resources/images/Photo.png"><img src="resources/images/photo_1.png"><img src="resources/images/con_"><img src="resources/images/R&amp;D_.png"><img src="resources/.trash/gone.png">',
      );
      expect(readFileSync(join(made.path, '._data', 'note.note'), 'utf8').endsWith(content)).toBe(true);
    });

    it('an encrypted note with a folder named "a:b" is refused before anything is made in a plain notebook', async () => {
      resetResourceListState();
      const from = await v.encrypted('EncOne');
      const to = v.plain('PlainColon');
      const source = await seedEncryptedNote(
        from,
        () => '<p>x</p>',
        [{ name: 'x.png', folder: '/a:b', bytes: PNG }],
        [{ id: 'fab00001', name: 'a:b', path: '/a:b', parent: null }],
      );
      const before = noteFolders(to);
      const err = await moveNoteToNotebook(source, from, to, v.vault).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(ResourcePathInvalidError);
      expect((err as ResourcePathInvalidError).value).toBe('a:b');
      expect(noteFolders(to)).toEqual(before);
    });

    it('the store action: progress while encrypted, the new record first in a selected destination, failures as messages, a cancel in silence', async () => {
      resetResourceListState();
      await loadLanguage('ja');
      const from = await v.encrypted('EncOne');
      const plainTo = v.plain('PlainStore');
      const encTo = await v.encrypted('EncTwo');
      const good = await seedEncryptedNote(
        from,
        (rs) => `<img src="resources/images/${rs[0]!.name}">`,
        [
          { name: 'a.png', folder: '/images', bytes: PNG },
          { name: 'b.png', folder: '/images', bytes: PNG },
        ],
        [],
      );
      const bad = await seedEncryptedNote(
        from,
        () => '<p>x</p>',
        [{ name: 'x.png', folder: '/a:b', bytes: PNG }],
        [{ id: 'fab00002', name: 'a:b', path: '/a:b', parent: null }],
      );
      const listed = (nb: CopyNotebook) =>
        notebookRecord({
          id: nb.id,
          path: nb.path,
          name: nb.id,
          ...(nb.isEncrypted ? { isLocked: true, encryption: { file_extension: EXT } } : {}),
        });
      const store = createAppStore(quietStorePorts, null);
      // The source's cover is its second image: the copy's cover is the copy of that image.
      const coverOf = (good.encryptedResources as EncryptedResourceEntry[])[1]!;
      const withCover = { ...good, thumbnailResourceId: coverOf.id, thumbnailMime: 'image/png' };
      store.setState({
        vaultPath: v.vault,
        appLanguage: 'ja',
        notebooks: [from, plainTo, encTo].map(listed),
        unlockedKeys: { [from.id]: true, [encTo.id]: true },
        selectedNotebookId: encTo.id,
        notes: [withCover, bad],
      });
      const seen: unknown[] = [];
      const stop = store.subscribe((s, before) => s.moveNoteProgress !== before.moveNoteProgress && seen.push(s.moveNoteProgress));

      await store.getState().moveNoteToNotebook(good.id, encTo.id);
      expect(seen).toEqual([
        { current: 0, total: 0 },
        { current: 0, total: 2, fileName: 'a.png' },
        { current: 1, total: 2, fileName: 'a.png' },
        { current: 1, total: 2, fileName: 'b.png' },
        { current: 2, total: 2, fileName: 'b.png' },
        null,
      ]);
      const first = (store.getState().notes as NoteEntry[])[0]!;
      expect({ notebook: first.notebookId, title: first.title, files: first.encryptedResources?.length }).toEqual({
        notebook: encTo.id,
        title: 'Encrypted',
        files: 2,
      });
      expect(store.getState()._moveNoteAbortController).toBeNull();
      const copiedCover = (first.encryptedResources as EncryptedResourceEntry[]).find((r) => r.name === coverOf.name)!;
      expect(copiedCover.id).not.toBe(coverOf.id);
      expect(first.thumbnailResourceId).toBe(copiedCover.id);
      expect((await notesDbLoadNoteMeta(encTo.path, { noteId: first.id }, keyOf(encTo)))!.thumbnail_resource_id).toBe(copiedCover.id);

      await store.getState().moveNoteToNotebook(bad.id, plainTo.id);
      expect(store.getState().error).toBe(translate('ja', 'note.move_blocked_resource_folder_invalid', { value: 'a:b' }));
      expect(store.getState().moveNoteProgress).toBeNull();

      store.setState({ error: null });
      const before = noteFolders(encTo);
      // The overlay's cancel: pressed once the progress shows.
      const shown = new Promise<void>((resolve) => store.subscribe((s) => s.moveNoteProgress !== null && resolve()));
      const running = store.getState().moveNoteToNotebook(good.id, encTo.id);
      await shown;
      store.getState().cancelMoveNote();
      await running;
      stop();
      expect({ error: store.getState().error, progress: store.getState().moveNoteProgress, folders: noteFolders(encTo) }).toEqual({
        error: null,
        progress: null,
        folders: before,
      });
    });

    it("the row menu's thumbnail refresh: the plain cover made again, the encrypted cover mapped, locked and imageless notes skipped", async () => {
      resetResourceListState();
      const plain = v.plain('PlainThumb');
      const enc = await v.encrypted('EncOne');
      const pic = await seedNote(plain, 'Pic', '<p>p</p><img src="resources/images/a.png">');
      mkdirSync(join(pic.path, 'resources', 'images'), { recursive: true });
      writeFileSync(join(pic.path, 'resources', 'images', 'a.png'), PNG);
      const bare = await seedNote(plain, 'Bare', '<p>no image</p>');
      const cover = await seedEncryptedNote(
        enc,
        (rs) => `<img src="resources/images/${rs[0]!.name}"><img data-cover-image="true" src="resources/images/${rs[1]!.name}">`,
        [
          { name: 'a.png', folder: '/images', bytes: PNG },
          { name: 'b.png', folder: '/images', bytes: PNG },
        ],
        [],
      );
      const store = createAppStore(quietStorePorts, null);
      const listed = [
        notebookRecord({ id: plain.id, path: plain.path }),
        notebookRecord({ id: enc.id, path: enc.path, isLocked: true, encryption: { file_extension: EXT } }),
      ];
      // Bodies not loaded: the refresh reads them from the database.
      store.setState({
        notebooks: listed,
        notes: [pic, bare, cover].map((n) => ({ ...n, content: '' })),
        unlockedKeys: { [enc.id]: true },
      });

      expect(await refreshNoteThumbnail(store, pic.id, plain.id)).toBe(true);
      const rel = (await notesDbLoadNoteMeta(plain.path, { noteId: pic.id }, keyOf(plain)))!.thumbnail_src!;
      expect(rel).toMatch(/^\.cache\//);
      expect(existsSync(join(plain.path, rel))).toBe(true);
      expect((store.getState().notes as NoteEntry[]).find((n) => n.id === pic.id)!.thumbnailSrc).toBe(rel);
      expect(await refreshNoteThumbnail(store, bare.id, plain.id)).toBe(false);

      expect(await refreshNoteThumbnail(store, cover.id, enc.id)).toBe(true);
      const b = cover.encryptedResources!.find((r) => (r as EncryptedResourceEntry).name === 'b.png') as EncryptedResourceEntry;
      expect((await notesDbLoadNoteMeta(enc.path, { noteId: cover.id }, keyOf(enc)))!.thumbnail_resource_id).toBe(b.id);
      store.setState({ unlockedKeys: {} });
      expect(await refreshNoteThumbnail(store, cover.id, enc.id)).toBe(false);
    });

    it('a destination without notes.db gets one only when it holds no notes', async () => {
      const from = v.plain('PlainDbSrc');
      const source = await seedNote(from, 'Db', '<p>d</p>');
      const empty = v.plain('NoDbEmpty');
      const made = await moveNoteToNotebook(source, from, empty, v.vault);
      expect(existsSync(join(empty.path, 'notes.db'))).toBe(true);
      expect(made.path.startsWith(empty.path)).toBe(true);

      const withNotes = v.plain('NoDbNotes');
      mkdirSync(join(withNotes.path, 'shard_0001', 'abcd1234', '._data'), { recursive: true });
      const err = await moveNoteToNotebook(source, from, withNotes, v.vault).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(NotebookRootUnverifiedError);
      expect((err as NotebookRootUnverifiedError).reason).toBe('notes-db-absent');
      expect(existsSync(join(withNotes.path, 'notes.db'))).toBe(false);
      expect(readdirSync(join(withNotes.path, 'shard_0001'))).toEqual(['abcd1234']);
    });
  },
);

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('a plain copy whose resource file cannot be copied', () => {
  let host: ServeHandle;
  let v: Vault;

  beforeAll(async () => {
    // Whole-file writes: the source's .noteinfo, the copy's note file, then its first resource file (which fails).
    host = await startServe({ barePages: ['index.html'], env: { QUILLMAR_FAULTS: 'atomic_write.before_rename=fail@3*1' } });
    setBridge(await host.connect('/'));
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-copyfail-'));
    await call('grant_fs_scope', { path: dir });
    v = vaultIn(dir);
  }, scaled(60_000));
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    if (v) rmSync(v.dir, { recursive: true, force: true });
  });

  it('fails and takes the new note folder away', async () => {
    const from = v.plain('FailSrc');
    const to = v.plain('FailDst');
    const source = await seedNote(from, 'Fail', '<p>f</p>');
    mkdirSync(join(source.path, 'resources'), { recursive: true });
    for (const n of ['a.bin', 'b.bin', 'c.bin']) writeFileSync(join(source.path, 'resources', n), n);
    const before = noteFolders(to);
    await expect(moveNoteToNotebook(source, from, to, v.vault)).rejects.toBeTruthy();
    expect(noteFolders(to)).toEqual(before);
  });
});
