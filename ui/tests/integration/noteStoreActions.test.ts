// The note store actions beyond the plain journey, against the real back end: encrypted notes
// (a key registered by the back end) whose bodies come from the row or the body file and are
// merged 50 ms later with their list and thumbnail; and on a plain notebook the note-window
// loads and bases, a note inserted from the database, the title moved into the body, the
// reload of rows changed elsewhere and the foreground posts. And an encrypted note's image
// added as a resource through the store.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { getBridge, setBridge } from '../../client/bridge';
import { encryptNoteData } from '../../client/commandWrappers';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import { noteEntryFromMeta, type NoteEntry } from '../../state/noteEntry';
import { pagingServices, type ListNotebook } from '../../storage/paging';
import { createNote, type NotebookRef } from '../../storage/noteBodies';
import { readEncryptedNoteResources, saveEncryptedNoteResources } from '../../storage/resourceList';
import { selectedEditorNote } from '../../storage/noteActions';
import { vaultResourceUrl } from '../../client/vaultUrl';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';
import { saveWindowOf } from '../../storage/save';
import { noteKey } from '../../storage/saveBase';
import { RED_PNG, openKeyedNotebook } from '../encryptedFixture';
import { manualClock, settle, type ManualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { notebookRecord } from '../storeRecords';
import { scaled } from '../timeouts';

const ENC = 'nbEncAct';
const PLAIN = 'nbPlnAct';
const EXT = '.dat';
const T0 = 1_700_000_000_000;
const PNG = Buffer.from(RED_PNG, 'base64');

const resource = (id: string, name: string, folder?: string): EncryptedResourceEntry => ({
  id,
  name,
  mimeType: 'image/png',
  size: 10,
  createdAt: '2024-01-01T00:00:00.000Z',
  updatedAt: '2024-01-01T00:00:00.000Z',
  ...(folder ? { folder } : {}),
});

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('note store actions through quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-noteacts-'));
  const encRoot = join(dir, 'vault', 'Enc');
  const plainRoot = join(dir, 'vault', 'Plain');
  const encNb = notebookRecord({ id: ENC, path: encRoot, isLocked: true, encryption: { file_extension: EXT } });
  const plainNb = notebookRecord({ id: PLAIN, path: plainRoot, name: 'Plain', noteCount: 0 });
  let clock: ManualClock;
  let ids = 0;

  beforeAll(async () => {
    mkdirSync(encRoot, { recursive: true });
    mkdirSync(plainRoot, { recursive: true });
    writeFileSync(join(plainRoot, '.notebookinfo'), JSON.stringify({ id: PLAIN }));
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

  function newStore(selected: ListNotebook): AppStore {
    const store = createAppStore(quietStorePorts, null);
    store.setState({
      vaultPath: join(dir, 'vault'),
      notebooks: [{ ...encNb }, { ...plainNb }],
      unlockedKeys: { [ENC]: true },
      selectedNotebookId: selected.id,
    });
    return store;
  }
  const ref = (nb: ListNotebook): NotebookRef => ({ id: nb.id, path: nb.path, isEncrypted: nb === encNb });
  const notesOf = (store: AppStore) => store.getState().notes as NoteEntry[];
  const noteOf = (store: AppStore, id: string) => notesOf(store).find((n) => n.id === id)!;

  /** A note made by the storage routine with `body` in its row at `at`; its list entry record. */
  async function made(nb: ListNotebook, body: string, at = T0, title = 't'): Promise<NoteEntry> {
    const note = await createNote(ref(nb), title, { drawId: () => `act${String(++ids).padStart(5, '0')}` });
    const meta = (await notesDbLoadNoteMeta(nb.path, { noteId: note.id }))!;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = meta;
    await notesDbUpsertNote(nb.path, { row: { ...row, content: body, updated_at: at } });
    return entryOf(nb, note.id);
  }
  async function entryOf(nb: ListNotebook, id: string): Promise<NoteEntry> {
    const meta = (await notesDbLoadNoteMeta(nb.path, { noteId: id }))!;
    return noteEntryFromMeta(meta, { id: nb.id, path: nb.path, isEncrypted: nb === encNb });
  }
  async function rowChangedElsewhere(nb: ListNotebook, id: string, body: string, at: number) {
    const meta = (await notesDbLoadNoteMeta(nb.path, { noteId: id }))!;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = meta;
    await notesDbUpsertNote(nb.path, { row: { ...row, content: body, updated_at: at } });
  }

  describe('encrypted notes', () => {
    const IMG = '<p><img src="resources/images/a.png"><img src="resources/b.png" data-cover-image="true"></p>';

    it('fills a note never opened from its row or its body file, with its list and thumbnail, 50 ms later', async () => {
      const fromRow = await made(encNb, IMG, T0 + 1);
      await saveEncryptedNoteResources(fromRow.path, [resource('resA', 'a.png', '/images'), resource('resB', 'b.png')], [], EXT, ENC);
      // A note whose row is gone (not rebuilt yet): its body file still holds the body.
      const fromFile = await made(encNb, '');
      const fileBody = '<p><img src="resources/images/c.png"></p>';
      writeFileSync(
        join(fromFile.path, '._data', `note${EXT}`),
        JSON.stringify(await encryptNoteData(JSON.stringify({ content: fileBody }), ENC)),
      );
      await saveEncryptedNoteResources(fromFile.path, [resource('resC', 'c.png', '/images')], [], EXT, ENC);
      await call('notes_db_delete_note', { notebookPath: encRoot, noteId: fromFile.id });

      const store = newStore(encNb);
      store.setState({ notes: [fromRow, fromFile].map((n) => ({ ...n, encryptedResources: undefined })) });
      for (const [note, body, thumb, rev] of [
        [fromRow, IMG, 'resB', T0 + 1],
        [fromFile, fileBody, 'resC', undefined],
      ] as const) {
        await store.getState().ensureNoteContent(note.id);
        expect(noteOf(store, note.id).content, note.id).toBe('');
        await clock.advance(50);
        expect(noteOf(store, note.id), note.id).toMatchObject({
          content: body,
          hasImage: true,
          thumbnailResourceId: thumb,
          thumbnailMime: 'image/png',
        });
        expect(noteOf(store, note.id).encryptedResources?.length, note.id).toBeGreaterThan(0);
        const key = noteKey(ENC, note.id);
        expect(store.getState()._savedContentMap[key], note.id).toBe(body);
        expect(saveWindowOf(store).registry.revOf(key), note.id).toBe(rev);
      }
      // A record without a thumbnail gets the derived one in its row too.
      expect((await notesDbLoadNoteMeta(encRoot, { noteId: fromRow.id }))?.thumbnail_resource_id).toBe('resB');
    });

    it('keeps a body edited before the merge, and merges at once when a save asks', async () => {
      const note = await made(encNb, '<p>stored</p>');
      const store = newStore(encNb);
      store.setState({ notes: [note] });
      await store.getState().ensureNoteContent(note.id);
      store.getState().updateNoteContent(note.id, ENC, '<p>typed first</p>', { fromEditor: true, userInput: true });
      await clock.advance(50);
      expect(noteOf(store, note.id).content).toBe('<p>typed first</p>');

      const other = await made(encNb, '<p>other</p>');
      store.setState({ notes: [...notesOf(store), other] });
      await store.getState().ensureNoteContent(other.id);
      store.getState().flushPendingNoteUpdates();
      expect(noteOf(store, other.id).content).toBe('<p>other</p>');
    });

    it('derives the thumbnail from each edit unless one was chosen', async () => {
      const note = await made(encNb, '');
      const list = [resource('r1', 'one.png', '/images'), resource('r2', 'two.png', '/images'), resource('rt', 'gone.png', '/.trash')];
      const store = newStore(encNb);
      const cases = [
        { body: '<p><img src="resources/images/one.png"><img src="resources/images/two.png"></p>', explicit: false, want: 'r1' },
        {
          body: '<p><img src="resources/images/one.png"><img src="resources/images/two.png" data-cover-image="true"></p>',
          explicit: false,
          want: 'r2',
        },
        { body: '<p><img src="resources/.trash/gone.png"><img src="resources/images/two.png"></p>', explicit: false, want: 'r2' },
        { body: '<p>no image</p>', explicit: false, want: undefined },
        { body: '<p><img src="resources/images/two.png"></p>', explicit: true, want: 'chosen' },
      ];
      for (const c of cases) {
        store.setState({
          notes: [
            {
              ...note,
              encryptedResources: list,
              thumbnailResourceId: 'chosen',
              ...(c.explicit ? { thumbnailExplicit: true as const } : {}),
            },
          ],
        });
        expect(store.getState().updateNoteContent(note.id, ENC, c.body, { fromEditor: true, userInput: true })).toBe(true);
        expect(noteOf(store, note.id).thumbnailResourceId, c.body).toBe(c.want);
      }
    });

    it('adds a shown image as a resource: encrypted on disk, in the list file, the row and the record, kept by the next save', async () => {
      const body = '<p><img src="resources/images/img_abcdefgh.png"></p>';
      const note = await made(encNb, body);
      const store = newStore(encNb);
      store.setState({ notes: [note], selectedNoteId: note.id });
      await store.getState().ensureNoteContent(note.id);
      await clock.advance(50);
      const shown = selectedEditorNote(store)!;
      const dataUrl = `data:image/png;base64,${PNG.toString('base64')}`;
      expect(await store.getState().addImageToEncryptedResources(shown, dataUrl, 'resources/images/img_abcdefgh.png')).toBe(true);

      const listed = noteOf(store, note.id).encryptedResources as EncryptedResourceEntry[];
      expect(listed).toEqual([expect.objectContaining({ name: 'img_abcdefgh.png', mimeType: 'image/png', size: PNG.length })]);
      expect(listed[0].folder).toBeUndefined();
      const file = join(note.path, '._data', `res_${String(listed[0].resShardNum).padStart(4, '0')}`, `${listed[0].id}${EXT}`);
      expect(readFileSync(file).includes(PNG)).toBe(false);
      expect(
        Buffer.from(
          ((await call('decrypt_resource_v2', { resourcePath: file, notebookId: ENC })) as { bytes_base64: string }).bytes_base64,
          'base64',
        ),
      ).toEqual(PNG);

      // The save of an edit carries no list: the file and the row's columns keep the resource.
      const edited = `${body}<p>more</p>`;
      store.getState().updateNoteContent(note.id, ENC, edited, { fromEditor: true, userInput: true });
      await store.getState().saveCurrentNote();
      const meta = (await notesDbLoadNoteMeta(encRoot, { noteId: note.id }))!;
      expect(await notesDbLoadNoteContent(encRoot, { noteId: note.id })).toBe(edited);
      expect((JSON.parse(meta.encrypted_resources!) as EncryptedResourceEntry[]).map((r) => r.id)).toEqual([listed[0].id]);
      expect((await readEncryptedNoteResources(note.path, EXT, ENC)).resources.map((r) => [r.id, r.name])).toEqual([
        [listed[0].id, 'img_abcdefgh.png'],
      ]);

      // A vault image already is a resource; a locked notebook adds nothing.
      const vaultSrc = vaultResourceUrl({ res: `${listed[0].id}${EXT}`, k: ENC, n: `shard_0001/${note.id}` });
      expect(await store.getState().addImageToEncryptedResources(shown, vaultSrc, null)).toBe(false);
      store.setState({ unlockedKeys: {} });
      await expect(store.getState().addImageToEncryptedResources(shown, dataUrl, null)).rejects.toThrow('notebook locked');
      expect(noteOf(store, note.id).encryptedResources).toHaveLength(1);
    });
  });

  describe('plain notebook', () => {
    it('loads one note for a note window and keeps its base in step with received bodies', async () => {
      const note = await made(plainNb, '<p>for the window</p>', T0 + 10);
      const empty = await made(plainNb, '', T0 + 11);
      const store = newStore(plainNb);
      store.setState({ selectedNotebookId: null });
      await store.getState().loadSingleNoteForWindow(note.id, PLAIN);
      expect(store.getState()).toMatchObject({ selectedNotebookId: PLAIN, selectedNoteId: note.id });
      expect(noteOf(store, note.id)).toMatchObject({ content: '<p>for the window</p>', preview: 'for the window' });
      const key = noteKey(PLAIN, note.id);
      const reg = saveWindowOf(store).registry;
      expect(reg.revOf(key)).toBe(T0 + 10);
      await store.getState().loadSingleNoteForWindow(empty.id, PLAIN);
      expect(noteOf(store, empty.id).content).toBe('<p></p>');

      // A body received from the main window is the base without a revision until the row agrees.
      store.getState().replaceWindowBaseOnReceive(note.id, PLAIN, '<p>received</p>');
      expect(reg.revOf(key)).toBeUndefined();
      await store.getState().establishWindowBaseFromReceived(note.id, PLAIN, '<p>received</p>');
      expect(reg.revOf(key)).toBeUndefined();
      store.getState().replaceWindowBaseOnReceive(note.id, PLAIN, '<p>for the window</p>');
      await store.getState().establishWindowBaseFromReceived(note.id, PLAIN, '<p>for the window</p>');
      expect(reg.revOf(key)).toBe(T0 + 10);
      store.getState().replaceWindowBaseOnReceive(empty.id, PLAIN, '<p></p>');
      await store.getState().establishWindowBaseFromReceived(empty.id, PLAIN, '<p></p>');
      expect(reg.revOf(noteKey(PLAIN, empty.id))).toBe(T0 + 11);
    });

    it('inserts a note another window created, once, only into its selected notebook', async () => {
      const store = newStore(plainNb);
      const note = await made(plainNb, '<p>elsewhere</p>');
      await store.getState().insertNoteFromDbById(note.id, PLAIN);
      await store.getState().insertNoteFromDbById(note.id, PLAIN);
      expect(notesOf(store).map((n) => n.id)).toEqual([note.id]);
      expect((store.getState().notebooks as ListNotebook[]).find((n) => n.id === PLAIN)?.noteCount).toBe(1);
      const elsewhere = newStore(encNb);
      await elsewhere.getState().insertNoteFromDbById(note.id, PLAIN);
      expect(notesOf(elsewhere)).toEqual([]);
    });

    it('lists a new note once when a reload of the list picked up its row while it was being made', async () => {
      const store = newStore(plainNb);
      const real = getBridge();
      let reloaded = false;
      setBridge({
        invoke: async (cmd, args) => {
          const answer = await real.invoke(cmd, args);
          // The first read of the new note's row: a list reload gets there first.
          if (cmd === 'notes_db_load_note_meta' && answer && !reloaded) {
            reloaded = true;
            await store.getState().insertNoteFromDbById(String((args as { noteId: string }).noteId), PLAIN);
          }
          return answer;
        },
        listen: (e, h) => real.listen(e, h),
        emit: (e, p, t) => real.emit(e, p, t),
      });
      try {
        const note = (await store.getState().createNewNote('raced', { skipSelect: true }))!;
        expect(reloaded).toBe(true);
        expect(notesOf(store).filter((n) => n.id === note.id)).toHaveLength(1);
      } finally {
        setBridge(real);
      }
    });

    it('keeps a note another window made while the list was read again, though the read came before it', async () => {
      const store = newStore(plainNb);
      const real = getBridge();
      let posted: NoteEntry | null = null;
      setBridge({
        invoke: async (cmd, args) => {
          const answer = await real.invoke(cmd, args);
          // The list's rows are read; before they reach the store, another window's post
          // is written and reported here, and taken in from its row.
          if (cmd === 'notes_db_load_all_meta' && posted === null) {
            posted = await made(plainNb, '<p>posted elsewhere</p>');
            await store.getState().insertNoteFromDbById(posted.id, PLAIN);
            expect(notesOf(store).map((n) => n.id)).toContain(posted.id);
          }
          return answer;
        },
        listen: (e, h) => real.listen(e, h),
        emit: (e, p, t) => real.emit(e, p, t),
      });
      try {
        await pagingServices(store).loadFirstPage(PLAIN);
      } finally {
        setBridge(real);
      }
      expect(posted).not.toBeNull();
      expect(notesOf(store).filter((n) => n.id === posted!.id)).toHaveLength(1);
      // The next read lists it from its row, once.
      await pagingServices(store).loadFirstPage(PLAIN);
      expect(notesOf(store).filter((n) => n.id === posted!.id)).toHaveLength(1);
    });

    it('moves the title into the body and saves it', async () => {
      const store = newStore(plainNb);
      const note = await made(plainNb, '<p>body</p>', T0, 'A <b> & "c"');
      const untitled = await made(plainNb, '<p>x</p>', T0, '  ');
      store.setState({ notes: [note, untitled], selectedNoteId: note.id });
      expect(await store.getState().mergeTitleIntoContent('missing')).toBe('skipped');
      expect(await store.getState().mergeTitleIntoContent(untitled.id)).toBe('skipped');
      expect(await store.getState().mergeTitleIntoContent(note.id)).toBe('merged');
      const merged = '<p>A &lt;b&gt; &amp; &quot;c&quot;</p><p>body</p>';
      expect(await notesDbLoadNoteContent(plainRoot, { noteId: note.id })).toBe(merged);
      const meta = (await notesDbLoadNoteMeta(plainRoot, { noteId: note.id }))!;
      expect(meta.title).toBe('');
      expect(noteOf(store, note.id)).toMatchObject({ content: merged, title: '', preview: 'A <b> & "c" body' });
      const key = noteKey(PLAIN, note.id);
      expect(store.getState()._getNoteSaveState(note.id, PLAIN)).toBe('saved');
      expect(saveWindowOf(store).registry.revOf(key)).toBe(meta.updated_at);
      expect(store.getState()._forceEditorRefresh[note.id]).toBe(1);
      // Not in a notebook that only a newer version may write.
      store.setState({ notes: [{ ...untitled, title: 'T' }], readOnlyFutureVersionByNotebook: { [PLAIN]: 99 } });
      expect(await store.getState().mergeTitleIntoContent(untitled.id)).toBe('failed');
      expect(await notesDbLoadNoteContent(plainRoot, { noteId: untitled.id })).toBe('<p>x</p>');
    });

    it('reloads the loaded notes whose rows changed elsewhere, except the one being edited', async () => {
      const store = newStore(plainNb);
      const [a, b, c] = [await made(plainNb, '<p>a</p>', T0), await made(plainNb, '<p>b</p>', T0), await made(plainNb, '<p>c</p>', T0)];
      store.setState({ notes: [a, b, c] });
      for (const n of [a, b, c]) await store.getState().ensureNoteContent(n.id);
      await rowChangedElsewhere(plainNb, a.id, '<p>a2</p>', T0 + 100);
      await rowChangedElsewhere(plainNb, b.id, '<p>b2</p>', T0 + 100);
      await store.getState().forceReloadChangedMaterializedNotes({ excludeDirtyNoteId: b.id });
      expect([a, b, c].map((n) => noteOf(store, n.id).content)).toEqual(['<p>a2</p>', '<p>b</p>', '<p>c</p>']);
      expect(saveWindowOf(store).registry.revOf(noteKey(PLAIN, a.id))).toBe(T0 + 100);
    });

    it('runs foreground posts one at a time per notebook and marks the notes they create', async () => {
      const store = newStore(plainNb);
      const target = { notebookId: PLAIN, notebookPath: plainRoot };
      const order: string[] = [];
      let release!: () => void;
      const gate = new Promise<void>((r) => (release = r));
      let createdId = '';
      const first = store.getState().runForegroundPost(target, async () => {
        order.push('first start');
        const note = (await store.getState().createNewNote('posted', { skipSelect: true }))!;
        createdId = note.id;
        await gate;
        order.push('first end');
      });
      const second = store.getState().runForegroundPost(target, async () => {
        order.push('second');
        return 7;
      });
      const waited = store.getState().waitForForegroundPosts();
      while (createdId === '') await settle(1);
      expect(store.getState().isForegroundPostNote(createdId, PLAIN)).toBe(true);
      expect(order).toEqual(['first start']);
      release();
      await first;
      expect(await second).toBe(7);
      expect(await waited).toBe(true);
      expect(order).toEqual(['first start', 'first end', 'second']);
      expect(store.getState().isForegroundPostNote(createdId, PLAIN)).toBe(false);

      // A post that never ends: waiting gives up after 30 s.
      void store.getState().runForegroundPost(target, () => new Promise<void>(() => {}));
      const giving = store.getState().waitForForegroundPosts();
      await clock.advance(29_999);
      let answer: boolean | null = null;
      void giving.then((v) => (answer = v));
      await settle();
      expect(answer).toBeNull();
      await clock.advance(1);
      expect(await giving).toBe(false);
    });
  });
});
