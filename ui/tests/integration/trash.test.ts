// The trash on the real back end: notes moved in through the store's delete (plain and
// encrypted), with their bodies made durable in the trashed folder and their rows marked;
// a row that cannot be marked brings the folder back.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { getBridge, setBridge } from '../../client/bridge';
import { decryptNoteData } from '../../client/commandWrappers';
import { notesDbLoadNoteMeta, notesDbLoadTrashedMeta, notesDbUpsertNote } from '../../client/commands';
import { call } from '../../client/invoke';
import { parseNoteFile } from '../../client/noteBody';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import { noteEntryFromMeta, type NoteEntry } from '../../state/noteEntry';
import type { ListNotebook } from '../../storage/paging';
import { createNote, type NotebookRef } from '../../storage/noteBodies';
import { encryptedResourcePath } from '../../storage/resourcePaths';
import { saveEncryptedNoteResources } from '../../storage/resourceList';
import { openKeyedNotebook } from '../encryptedFixture';
import { manualClock, type ManualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { PERMANENT_DELETE_BLOCKED_TEXT, restoreNoteFromTrash, type TrashItem } from '../../organise/trashStorage';
import { firstBuildPrecheck } from '../../vault/noteMigrations';
import { translate } from '../../i18n/translator';
import { TRASH_CONFLICT_FILE_TTL_MS } from '../../vault/trashNames';
import { mainWindowVaultPorts } from '../../vault/windowVaultPorts';
import { createNotebook, type Notebook } from '../../vault/registry';
import { notebookRecord } from '../storeRecords';
import { scaled } from '../timeouts';

const ENC = 'nbEncTrs';
const PLAIN = 'nbPlnTrs';
const EXT = '.dat';
const T0 = 1_760_000_000_000;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the trash through quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-trash-'));
  const vault = join(dir, 'vault');
  const trash = join(vault, '.trash');
  const encRoot = join(vault, ENC);
  const plainRoot = join(vault, PLAIN);
  const encNb = notebookRecord({ id: ENC, path: encRoot, isLocked: true, encryption: { file_extension: EXT }, name: 'Enc', noteCount: 5 });
  const plainNb = notebookRecord({ id: PLAIN, path: plainRoot, name: 'Plain', noteCount: 5 });
  let clock: ManualClock;
  let ids = 0;

  beforeAll(async () => {
    plugQuietVaultLoadPorts();
    mkdirSync(encRoot, { recursive: true });
    mkdirSync(plainRoot, { recursive: true });
    writeFileSync(join(plainRoot, '.notebookinfo'), JSON.stringify({ id: PLAIN, name: 'Plain' }));
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await openKeyedNotebook(encRoot, ENC, EXT);
    await S.notesDbOpen(plainRoot, { allowCreate: true });
    clock = manualClock(T0);
    S.setSessionClock(clock);
  }, scaled(60_000));
  afterAll(async () => {
    S.setSessionClock(null);
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const isEnc = (nb: ListNotebook) => nb.id === ENC;
  const ref = (nb: ListNotebook): NotebookRef => ({ id: nb.id, path: nb.path, isEncrypted: isEnc(nb) });
  function newStore(selected: ListNotebook, notes: NoteEntry[]): AppStore {
    const store = createAppStore(quietStorePorts, null);
    store.setState({
      vaultPath: vault,
      notebooks: [{ ...encNb }, { ...plainNb }],
      unlockedKeys: { [ENC]: true },
      selectedNotebookId: selected.id,
      notes,
    });
    return store;
  }
  async function made(nb: ListNotebook, body: string, title: string): Promise<NoteEntry> {
    const note = await createNote(ref(nb), title, { drawId: () => `trs${String(++ids).padStart(5, '0')}` });
    const meta = (await notesDbLoadNoteMeta(nb.path, { noteId: note.id }))!;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = meta;
    await notesDbUpsertNote(nb.path, {
      row: {
        ...row,
        content: body,
        tags: '["kept"]',
        folio_id: 'fo1',
        sort_order: 3,
        is_pinned: true,
        member_folio_ids: '["fo1"]',
        updated_at: T0,
      },
    });
    return noteEntryFromMeta((await notesDbLoadNoteMeta(nb.path, { noteId: note.id }))!, ref(nb));
  }
  /** Runs `run` while the back end refuses `command` with `message`. */
  async function whileFailing(command: string, message: string, run: () => Promise<void>): Promise<void> {
    const real = getBridge();
    setBridge({
      invoke: async (cmd, args) => {
        if (cmd === command) throw new Error(message);
        return real.invoke(cmd, args);
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    });
    try {
      await run();
    } finally {
      setBridge(real);
    }
  }
  const scopeIds = (nb: ListNotebook, scope: string) => call('notes_db_load_custom_order', { notebookPath: nb.path, scope });

  it('moves plain and encrypted notes into the trash with their bodies, marks their rows and takes them out of every custom order', async () => {
    const plain = await made(plainNb, '<p>plain body</p>', 'Plain one');
    const enc = await made(encNb, '<p>secret body</p>', 'Enc one');
    await saveEncryptedNoteResources(
      enc.path,
      [{ id: 'resaaaa1', name: 'a.png', mimeType: 'image/png', size: 1, createdAt: '', updatedAt: '' }],
      [],
      EXT,
      ENC,
    );
    await call('notes_db_update_encrypted_resources', {
      notebookPath: encRoot,
      noteId: enc.id,
      encryptedResources: JSON.stringify([{ id: 'resaaaa1', name: 'a.png', mimeType: 'image/png', size: 1, createdAt: '', updatedAt: '' }]),
      encryptedResourceFolders: '[]',
    });
    const resFile = encryptedResourcePath(enc.path, { id: 'resaaaa1' }, [], EXT);
    const vcacheFile = join(encRoot, '.vcache', `${resFile.slice(resFile.lastIndexOf('/') + 1)}.bin`);
    mkdirSync(join(encRoot, '.vcache'), { recursive: true });
    writeFileSync(vcacheFile, 'decrypted view');
    for (const [nb, note] of [
      [plainNb, plain],
      [encNb, enc],
    ] as const) {
      await call('notes_db_save_custom_order', { notebookPath: nb.path, scope: 'folio:fo1', noteIds: ['other001', note.id] });
      await call('notes_db_save_custom_order', { notebookPath: nb.path, scope: 'all', noteIds: [note.id] });
    }

    for (const [nb, note, body] of [
      [plainNb, plain, '<p>plain body</p>'],
      [encNb, enc, '<p>secret body</p>'],
    ] as const) {
      const store = newStore(nb, [note]);
      expect(await store.getState().deleteNoteById(note.id), nb.id).toBe(true);
      expect(store.getState().error, nb.id).toBeNull();
      expect((store.getState().notes as NoteEntry[]).map((n) => n.id)).toEqual([]);
      expect(existsSync(note.path), nb.id).toBe(false);
      const entries = readdirSync(trash).filter((n) => n.includes(note.id));
      expect(entries, nb.id).toHaveLength(1);
      const entry = entries[0]!;
      expect(entry, nb.id).toMatch(isEnc(nb) ? new RegExp(`^enc_${ENC}_${note.id}_\\d{13}$`) : new RegExp(`^${note.id}_\\d{13}$`));
      const ms = Number(/(\d{13})$/.exec(entry)![1]);
      const data = join(trash, entry, '._data');
      if (isEnc(nb)) {
        const blob = JSON.parse(readFileSync(join(data, `note${EXT}`), 'utf8'));
        const inner = JSON.parse(await decryptNoteData(blob, ENC));
        expect({ id: inner.id, title: inner.title, content: inner.content, tags: inner.tags }).toEqual({
          id: note.id,
          title: 'Enc one',
          content: body,
          tags: ['kept'],
        });
        const info = JSON.parse(await decryptNoteData(JSON.parse(readFileSync(join(data, '.noteinfo'), 'utf8')), ENC));
        expect({ id: info.id, notebookId: info.notebookId, memberFolioIds: info.memberFolioIds }).toEqual({
          id: note.id,
          notebookId: ENC,
          memberFolioIds: ['fo1'],
        });
        expect(existsSync(vcacheFile)).toBe(false);
      } else {
        const file = parseNoteFile(readFileSync(join(data, 'note.note'), 'utf8'));
        expect(file.body).toBe(body);
        expect({ id: file.fields.id, title: file.fields.title, tags: file.fields.tags }).toEqual({
          id: note.id,
          title: 'Plain one',
          tags: ['kept'],
        });
        const info = JSON.parse(readFileSync(join(data, '.noteinfo'), 'utf8'));
        expect({
          id: info.id,
          title: info.title,
          notebookId: info.notebookId,
          tags: info.tags,
          memberFolioIds: info.memberFolioIds,
        }).toEqual({ id: note.id, title: 'Plain one', notebookId: PLAIN, tags: ['kept'], memberFolioIds: ['fo1'] });
      }
      const trashed = await notesDbLoadTrashedMeta(nb.path, isEnc(nb) ? { overrideNotebookId: ENC } : { overrideKey: 'plain' });
      expect(trashed.find((r) => r.id === note.id)?.trashed_at, nb.id).toBe(ms);
      expect(await scopeIds(nb, 'folio:fo1'), nb.id).toEqual(['other001']);
      expect(await scopeIds(nb, 'all'), nb.id).toEqual([]);
    }
  });

  it('brings the folder back when the row cannot be marked trashed', async () => {
    const note = await made(plainNb, '<p>stays</p>', 'Stays');
    const store = newStore(plainNb, [note]);
    await whileFailing('notes_db_set_note_trashed', 'disk I/O error', async () =>
      expect(await store.getState().deleteNoteById(note.id)).toBe(false),
    );
    expect(store.getState().error).toContain('disk I/O error');
    expect(existsSync(join(note.path, '._data', '.noteinfo'))).toBe(true);
    expect(readdirSync(trash).filter((n) => n.includes(note.id))).toEqual([]);
    expect((store.getState().notes as NoteEntry[]).map((n) => n.id)).toEqual([note.id]);
    expect((await notesDbLoadNoteMeta(plainRoot, { noteId: note.id }))?.trashed_at ?? null).toBeNull();
  });

  const itemOf = (store: AppStore, noteId: string) => (store.getState().trashItems as TrashItem[]).find((i) => i.parsedNoteId === noteId)!;
  const trashedIds = async (nb: ListNotebook) => (await notesDbLoadTrashedMeta(nb.path, { overrideKey: 'plain' })).map((r) => r.id);

  it('lists the trashed notes with their owners, restores one (under a new id when its old one is taken), and deletes one for good', async () => {
    const [kept, again, gone, rowless] = [
      await made(plainNb, '<p>kept</p>', 'Kept'),
      await made(plainNb, '<p>again</p>', 'Again'),
      await made(plainNb, '<p>gone</p>', 'Gone'),
      await made(plainNb, '<p>rowless</p>', 'Rowless'),
    ];
    const store = newStore(plainNb, [kept, again, gone, rowless]);
    for (const n of [kept, again, gone, rowless]) expect(await store.getState().deleteNoteById(n.id)).toBe(true);
    // A folder whose row was lost is still listed, from its information file.
    await call('notes_db_delete_trashed_note', { notebookPath: plainRoot, noteId: rowless.id });
    // A new notebook's first build is not held up by notes of another notebook in the trash.
    mkdirSync(join(vault, 'nbFresh01'));
    expect(await firstBuildPrecheck(join(vault, 'nbFresh01'), 'nbFresh01', vault, '')).toEqual({ kind: 'empty' });
    rmSync(join(vault, 'nbFresh01'), { recursive: true });
    await store.getState().loadTrash();
    expect(store.getState().trashLoadState).toBe('loaded');
    for (const [n, title] of [
      [kept, 'Kept'],
      [again, 'Again'],
      [gone, 'Gone'],
      [rowless, 'Rowless'],
    ] as const) {
      const item = itemOf(store, n.id);
      expect({ name: item.displayName, owner: item.noteInfo?.notebookId, isNotebook: item.isNotebook }, title).toEqual({
        name: title,
        owner: PLAIN,
        isNotebook: false,
      });
    }

    const count = (store.getState().notebooks as ListNotebook[]).find((n) => n.id === PLAIN)!.noteCount!;
    expect(await store.getState().restoreTrashNote(itemOf(store, kept.id))).toBe(true);
    expect(store.getState().error).toBeNull();
    expect(readFileSync(join(plainRoot, 'shard_0001', kept.id, '._data', 'note.note'), 'utf8')).toContain('<p>kept</p>');
    const back = (await notesDbLoadNoteMeta(plainRoot, { noteId: kept.id }))!;
    expect({
      trashed: back.trashed_at,
      folio: back.folio_id,
      order: back.sort_order,
      pinned: back.is_pinned,
      folios: back.member_folio_ids,
      tags: back.tags,
    }).toEqual({
      trashed: null,
      folio: 'fo1',
      order: 3,
      pinned: true,
      folios: '["fo1"]',
      tags: '["kept"]',
    });
    expect(await call('notes_db_load_note_content', { notebookPath: plainRoot, noteId: kept.id })).toBe('<p>kept</p>');
    expect((store.getState().notebooks as ListNotebook[]).find((n) => n.id === PLAIN)!.noteCount).toBe(count + 1);
    expect(itemOf(store, kept.id)).toBeUndefined();

    // The old folder name is taken again: the note comes back under a new id, the old trashed row goes.
    mkdirSync(join(plainRoot, 'shard_0001', again.id));
    expect(await store.getState().restoreTrashNote(itemOf(store, again.id))).toBe(true);
    expect(await trashedIds(plainNb)).not.toContain(again.id);
    const restored = readdirSync(join(plainRoot, 'shard_0001')).filter(
      (id) =>
        existsSync(join(plainRoot, 'shard_0001', id, '._data', 'note.note')) &&
        readFileSync(join(plainRoot, 'shard_0001', id, '._data', 'note.note'), 'utf8').includes('<p>again</p>'),
    );
    expect(restored).toHaveLength(1);
    expect(restored[0]).not.toBe(again.id);
    expect(await call('notes_db_load_note_content', { notebookPath: plainRoot, noteId: restored[0]! })).toBe('<p>again</p>');

    // The row-less folder comes back with its body from its note file.
    expect(await store.getState().restoreTrashNote(itemOf(store, rowless.id))).toBe(true);
    expect(await call('notes_db_load_note_content', { notebookPath: plainRoot, noteId: rowless.id })).toBe('<p>rowless</p>');

    const gonePath = itemOf(store, gone.id).trashPath;
    expect(await store.getState().permanentDeleteTrash(gonePath)).toBe(true);
    expect(existsSync(gonePath)).toBe(false);
    expect(await trashedIds(plainNb)).not.toContain(gone.id);
    expect(itemOf(store, gone.id)).toBeUndefined();
  });

  it('deletes for good only direct entries of the vault trash, and never through a link', async () => {
    const store = newStore(plainNb, []);
    const outside = join(dir, 'outside');
    mkdirSync(join(outside, 'inner'), { recursive: true });
    writeFileSync(join(outside, 'inner', 'keep.txt'), 'keep');
    const cases = [join(vault, 'x', '.trash', 'y'), `${trash}/../y`];
    for (const p of cases) mkdirSync(p.replace('/../', '/'), { recursive: true });
    mkdirSync(join(vault, 'y'), { recursive: true });
    for (const p of cases) {
      store.setState({ error: null });
      expect(await store.getState().permanentDeleteTrash(p), p).toBe(false);
      expect(store.getState().error, p).toContain(PERMANENT_DELETE_BLOCKED_TEXT);
    }
    expect(existsSync(join(vault, 'x', '.trash', 'y'))).toBe(true);
    expect(existsSync(join(vault, 'y'))).toBe(true);

    // An entry that is a link goes as a link; an entry holding a link leaves the linked folder alone.
    symlinkSync(outside, join(trash, `linked01_${T0}`));
    mkdirSync(join(trash, `holder01_${T0}`, '._data'), { recursive: true });
    symlinkSync(join(outside, 'inner'), join(trash, `holder01_${T0}`, '._data', 'link'));
    for (const name of [`linked01_${T0}`, `holder01_${T0}`]) {
      store.setState({ error: null });
      expect(await store.getState().permanentDeleteTrash(join(trash, name)), name).toBe(true);
      expect(existsSync(join(trash, name)), name).toBe(false);
    }
    expect(readFileSync(join(outside, 'inner', 'keep.txt'), 'utf8')).toBe('keep');
  });

  it('purges conflict files of the trash once they are 7 days old, through the vault-open port', async () => {
    const store = newStore(plainNb, []);
    const now = T0 + 30 * 86_400_000;
    await clock.advance(now - clock.now());
    const names = {
      due: `conflict_${now - TRASH_CONFLICT_FILE_TTL_MS}_a.json`,
      older: `conflict_${now - TRASH_CONFLICT_FILE_TTL_MS - 1}_b`,
      young: `conflict_${now - TRASH_CONFLICT_FILE_TTL_MS + 1}_c`,
      future: `conflict_${now + 1000}_d`,
      folder: `conflict_${now - 2 * TRASH_CONFLICT_FILE_TTL_MS}_e`,
    };
    for (const [k, n] of Object.entries(names)) k === 'folder' ? mkdirSync(join(trash, n)) : writeFileSync(join(trash, n), k);
    await mainWindowVaultPorts(store).purgeExpiredTrashConflicts(vault);
    expect(Object.fromEntries(Object.entries(names).map(([k, n]) => [k, existsSync(join(trash, n))]))).toEqual({
      due: false,
      older: false,
      young: true,
      future: true,
      folder: true,
    });
  });

  it('moves a notebook into the trash out of the order and restores it under a typed name', async () => {
    const nb = await createNotebook(vault, { name: 'Third' });
    const manifest = () => JSON.parse(readFileSync(join(vault, 'manifest.json'), 'utf8')).order as string[];
    expect(manifest()).toContain(nb.id);
    const store = newStore(plainNb, []);
    store.setState({ notebooks: [...(store.getState().notebooks as Notebook[]), nb] });
    expect(await store.getState().deleteNotebook(nb.id)).toBe(true);
    expect(existsSync(nb.path)).toBe(false);
    expect(readdirSync(trash).filter((n) => new RegExp(`^nb_${nb.id}_\\d{13}$`).test(n))).toHaveLength(1);
    expect(manifest()).not.toContain(nb.id);
    await store.getState().loadTrash();
    const item = (store.getState().trashItems as TrashItem[]).find((i) => i.isNotebook && i.originalFolderName === nb.id)!;
    expect(item.displayName).toBe('Third');
    const back = await store.getState().restoreTrashNotebook(item, 'Typed');
    expect(store.getState().error).toBeNull();
    expect(back).toMatchObject({ id: nb.id, name: 'Typed', emoji: '📓', noteCount: 0, path: nb.path });
    expect(JSON.parse(readFileSync(join(nb.path, '.notebookinfo'), 'utf8')).name).toBe('Typed');
    expect(manifest()).toContain(nb.id);
    expect((store.getState().notebooks as Notebook[]).map((n) => n.id)).toContain(nb.id);
  });

  it("restores an encrypted note into its own notebook only, and empties the trash leaving a newer-version notebook's notes", async () => {
    const enc = await made(encNb, '<p>back again</p>', 'Secret');
    const store = newStore(encNb, [enc]);
    expect(await store.getState().deleteNoteById(enc.id)).toBe(true);
    await store.getState().loadTrash();
    const item = itemOf(store, enc.id);
    expect({ name: item.displayName, owner: item.parsedNotebookId, encrypted: item.encrypted }).toEqual({
      name: 'Secret',
      owner: ENC,
      encrypted: true,
    });
    await expect(
      restoreNoteFromTrash(item.trashPath, {
        id: 'nbOther01',
        path: join(vault, 'nbOther01'),
        isEncrypted: true,
        unlocked: true,
        fileExtension: EXT,
      }),
    ).rejects.toThrow(`restoreNoteFromTrash: 復元先ノートブックが一致しません（エントリ=${ENC} / 指定=nbOther01）`);
    // Locked, the entry shows no title and is not restored.
    store.setState({ unlockedKeys: {} });
    await store.getState().loadTrash();
    expect(itemOf(store, enc.id).noteInfo).toBeUndefined();
    expect(await store.getState().restoreTrashNote(itemOf(store, enc.id))).toBe(false);
    expect(store.getState().error).toBe(translate('en', 'trash.restore_requires_unlock'));
    store.setState({ unlockedKeys: { [ENC]: true }, error: null });
    await store.getState().loadTrash();
    expect(await store.getState().restoreTrashNote(itemOf(store, enc.id))).toBe(true);
    expect(store.getState().error).toBeNull();
    expect(await call('notes_db_load_note_content', { notebookPath: encRoot, noteId: enc.id })).toBe('<p>back again</p>');
    expect(existsSync(join(encRoot, 'shard_0001', enc.id, '._data', `note${EXT}`))).toBe(true);

    const plainLeft = await made(plainNb, '<p>newer</p>', 'Newer');
    const plainStore = newStore(plainNb, [plainLeft]);
    expect(await plainStore.getState().deleteNoteById(plainLeft.id)).toBe(true);
    await plainStore.getState().loadTrash();
    const owned = (plainStore.getState().trashItems as TrashItem[]).filter((i) => i.noteInfo?.notebookId === PLAIN);
    expect(owned.length).toBeGreaterThan(0);
    plainStore.setState({ readOnlyFutureVersionByNotebook: { [PLAIN]: 99 } });
    await plainStore.getState().emptyTrash();
    expect(plainStore.getState().error).toBe(translate('en', 'trash.skipped_future_version', { count: owned.length }));
    expect((plainStore.getState().trashItems as TrashItem[]).map((i) => i.trashPath).sort()).toEqual(owned.map((i) => i.trashPath).sort());
    for (const i of owned) expect(existsSync(i.trashPath)).toBe(true);
    plainStore.setState({ readOnlyFutureVersionByNotebook: {}, error: null });
    await plainStore.getState().emptyTrash();
    expect(plainStore.getState().error).toBeNull();
    expect(plainStore.getState().trashItems).toEqual([]);
    expect(readdirSync(trash, { withFileTypes: true }).filter((e) => e.isDirectory())).toEqual([]);
    expect(await trashedIds(plainNb)).toEqual([]);
  });

  it('puts the folder back into the trash when the restored row cannot be written', async () => {
    const note = await made(plainNb, '<p>held</p>', 'Held');
    const store = newStore(plainNb, [note]);
    expect(await store.getState().deleteNoteById(note.id)).toBe(true);
    await store.getState().loadTrash();
    const item = itemOf(store, note.id);
    await whileFailing('notes_db_upsert_note', 'database is locked', async () =>
      expect(await store.getState().restoreTrashNote(item)).toBe(false),
    );
    expect(store.getState().error).toBe(
      '復元に失敗しました: restoreNoteFromTrash: DB再登録に失敗したためゴミ箱へ復帰しました: database is locked',
    );
    expect(existsSync(join(item.trashPath, '._data', 'note.note'))).toBe(true);
    expect(existsSync(join(plainRoot, 'shard_0001', note.id))).toBe(false);
    expect(await trashedIds(plainNb)).toContain(note.id);
    expect(itemOf(store, note.id)).toBeDefined();
  });

  it('renames an older-format encrypted entry to name its notebook, and restores an empty note from its newest history', async () => {
    const enc = await made(encNb, '<p>old style</p>', 'Old style');
    // The trashed row names its owner once it carries a resource list.
    await call('notes_db_update_encrypted_resources', {
      notebookPath: encRoot,
      noteId: enc.id,
      encryptedResources: '[]',
      encryptedResourceFolders: '[]',
    });
    const encStore = newStore(encNb, [enc]);
    expect(await encStore.getState().deleteNoteById(enc.id)).toBe(true);
    const current = readdirSync(trash).find((n) => n.includes(enc.id))!;
    const older = current.replace(`enc_${ENC}_`, 'enc_');
    renameSync(join(trash, current), join(trash, older));
    await encStore.getState().loadTrash();
    expect(existsSync(join(trash, current))).toBe(true);
    expect(existsSync(join(trash, older))).toBe(false);
    expect(encStore.getState()._trashOwnerResolutions[join(trash, current)]).toBe(ENC);
    expect(itemOf(encStore, enc.id).trashPath).toBe(join(trash, current));
    expect(await encStore.getState().restoreTrashNote(itemOf(encStore, enc.id))).toBe(true);

    const empty = await made(plainNb, '', 'Empty');
    const store = newStore(plainNb, [empty]);
    expect(await store.getState().deleteNoteById(empty.id)).toBe(true);
    await store.getState().loadTrash();
    const item = itemOf(store, empty.id);
    mkdirSync(join(item.trashPath, '._history'), { recursive: true });
    writeFileSync(join(item.trashPath, '._history', '20240101T100000.html'), '<p>older history</p>');
    writeFileSync(join(item.trashPath, '._history', '20240102T100000.html'), '<p>newest history</p>');
    writeFileSync(join(item.trashPath, '._history', '20240103T100000.html'), '<p></p>');
    expect(await store.getState().restoreTrashNote(item)).toBe(true);
    expect(await call('notes_db_load_note_content', { notebookPath: plainRoot, noteId: empty.id })).toBe('<p>newest history</p>');
  });

  it('reports a trash that cannot be listed as a load error', async () => {
    const other = join(dir, 'vault-broken');
    mkdirSync(other);
    writeFileSync(join(other, '.trash'), 'not a folder');
    const store = newStore(plainNb, []);
    store.setState({ vaultPath: other });
    await store.getState().loadTrash();
    expect(store.getState().trashLoadState).toBe('error');
  });
});
