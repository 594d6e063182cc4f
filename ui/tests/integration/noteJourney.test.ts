// @vitest-environment jsdom
// The whole way of a note through the store on the real back end: a vault folder picked in
// the folder dialog, a plain notebook created and selected, a note created and typed into
// through the editor and its autosave, then a fresh store (as after a restart) that lists
// the note, loads its body and finds it by search. Then the other note actions on that
// notebook: duplicate, reload of a row changed elsewhere, delete.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import { call } from '../../client/invoke';
import { resetVaultPrefsCache, saveVaultPrefsPatch } from '../../client/vaultPrefs';
import { notesDbOpen, setSessionClock } from '../../client/sessions';
import { NoteEditor } from '../../editor/noteEditor';
import { loadLanguage, translate } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { searchServices } from '../../storage/search';
import { editorStorePorts, selectedEditorNote, SELECT_NOTEBOOK_TEXT } from '../../storage/noteActions';
import { saveWindowOf } from '../../storage/save';
import { noteKey } from '../../storage/saveBase';
import type { Notebook } from '../../vault/registry';
import { pressKey, stubLayout, typeText } from '../editorTyping';
import { manualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { scaled } from '../timeouts';
import { quietEditorPorts } from '../editorPortsStub';

// The stored form ends with an empty paragraph.
const TYPED_BODY = '<h1>Groceries</h1><p>buy <strong>saffron</strong></p><p></p>';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'a note from creation to a restarted window through quillmar --serve',
  () => {
    let host: ServeHandle;
    const root = mkdtempSync(join(tmpdir(), 'quillmar-journey-'));
    const vault = join(root, 'vault');
    let notebook: Notebook;
    let noteId: string;

    beforeAll(async () => {
      plugQuietVaultLoadPorts();
      stubLayout();
      mkdirSync(vault);
      await loadLanguage('ja');
      host = await startServe({ barePages: ['index.html'], input: true });
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: root });
    });
    afterAll(async () => {
      setSessionClock(null);
      setBridge(null);
      await host?.stop();
      rmSync(root, { recursive: true, force: true });
    });

    const newStore = (): AppStore => {
      resetVaultPrefsCache();
      return createAppStore({ ...quietStorePorts, writeVaultPrefs: saveVaultPrefsPatch }, null);
    };
    const notesOf = (store: AppStore) => store.getState().notes as NoteEntry[];

    it('creates a note, saves what is typed and finds it again after a restart', async () => {
      const store = newStore();
      const asked = host.nextOutput((l) => l.kind === 'open');
      const picking = store.getState().selectVault();
      host.send({ dialog: (await asked).dialog, answer: vault });
      await picking;
      expect(store.getState()).toMatchObject({ vaultPath: vault, isLoaded: true, error: null });

      // No notebook selected yet: nothing is created.
      expect(await store.getState().createNewNote('x')).toBeNull();
      expect(store.getState().error).toBe(SELECT_NOTEBOOK_TEXT);
      store.getState().clearError();

      notebook = (await store.getState().createNewNotebook('Kitchen'))!;
      await store.getState().selectNotebook(notebook.id);
      expect(store.getState()).toMatchObject({ selectedNotebookId: notebook.id, notes: [], error: null });

      const created = (await store.getState().createNewNote(''))!;
      noteId = created.id;
      expect(store.getState().selectedNoteId).toBe(noteId);
      expect(notesOf(store)).toEqual([expect.objectContaining({ id: noteId, notebookId: notebook.id, content: '<p></p>', shardNum: 1 })]);
      const folder = join(notebook.path, 'shard_0001', noteId);
      expect(JSON.parse(readFileSync(join(folder, '._data', '.noteinfo'), 'utf8'))).toMatchObject({
        id: noteId,
        title: '',
        notebookId: notebook.id,
      });
      expect(existsSync(join(folder, 'resources'))).toBe(true);

      // The editor types; its autosave, 2 s after the last change, goes through the save pipeline.
      const clock = manualClock();
      const ports = editorStorePorts(store, created);
      let saving: Promise<void> | null = null;
      const element = document.createElement('div');
      document.body.append(element);
      const ed = new NoteEditor({
        element,
        clock,
        ports: {
          ...quietEditorPorts(),
          onContentChange: ports.onContentChange,
          onSave: (trigger) => void (saving = ports.onSave(trigger)),
        },
      });
      // The window's store reads what was typed through the editor, as the editor pane plugs it in.
      saveWindowOf(store).hooks.editorInput = () => ed.commitInput();
      ed.showNote(selectedEditorNote(store));
      ed.setEditable(true);
      ed.editor.commands.focus('end');
      store.getState().updateNoteTitle(noteId, 'Shopping');
      typeText(ed, '# Groceries');
      pressKey(ed, 'Enter');
      typeText(ed, 'buy **saffron**');
      // The keys only mark the body changed; the timed save hands it over.
      expect(notesOf(store)[0]).toMatchObject({ content: '<p></p>' });
      expect(saving).toBeNull();
      await clock.advance(2_000);
      expect(notesOf(store)[0]).toMatchObject({ content: TYPED_BODY, preview: 'Groceries buy saffron' });
      await saving;
      saveWindowOf(store).hooks.editorInput = undefined;
      ed.destroy();
      expect(store.getState()._getNoteSaveState(noteId, notebook.id)).toBe('saved');
      await notesDbOpen(notebook.path);
      expect(await notesDbLoadNoteContent(notebook.path, { noteId })).toBe(TYPED_BODY);
      expect((await notesDbLoadNoteMeta(notebook.path, { noteId }))?.title).toBe('Shopping');
      // The save's history file is written after the save has answered.
      const historyFiles = () => (existsSync(join(folder, '._history')) ? readdirSync(join(folder, '._history')).length : 0);
      await expect.poll(historyFiles, { timeout: scaled(15_000) }).toBeGreaterThan(0);

      // A fresh store, as after a restart: first the notebook chosen by hand, then the session
      // the preferences remember, which selects the notebook and the note itself.
      const fresh = newStore();
      await fresh.getState().initVault();
      expect(fresh.getState()).toMatchObject({ vaultPath: vault, selectedNotebookId: null });
      await fresh.getState().selectNotebook(notebook.id);
      expect(notesOf(fresh)).toEqual([expect.objectContaining({ id: noteId, title: 'Shopping', content: '' })]);
      expect(fresh.getState().notesPagination).toMatchObject({ notebookId: notebook.id, total: 1, hasMore: false });
      await fresh.getState().selectNote(noteId);
      expect(notesOf(fresh)[0]!.content).toBe(TYPED_BODY);

      await saveVaultPrefsPatch({ lastActiveNotebookId: notebook.id, lastSession: { [notebook.id]: { noteId } } });
      const again = newStore();
      await again.getState().initVault();
      expect(again.getState()).toMatchObject({ selectedNotebookId: notebook.id, selectedNoteId: noteId });
      expect(notesOf(again)).toEqual([expect.objectContaining({ id: noteId, title: 'Shopping', content: TYPED_BODY })]);
      const key = noteKey(notebook.id, noteId);
      expect(again.getState()._savedContentMap[key]).toBe(TYPED_BODY);
      expect(again.getState()._noteBodyLoadError).toEqual({});
      // The shown body is the save base (its row's revision may follow from the check against
      // the database that runs behind a body shown from the cache).
      expect(saveWindowOf(again).registry.epochOf(key)).toBeGreaterThan(0);
      expect(existsSync(join(folder, '.content_cache'))).toBe(true);

      const found = await searchServices(again).searchNotes('saffron');
      expect(found.map((r) => [r.note.id, r.matchType])).toEqual([[noteId, 'content']]);
    });

    it('duplicates, reloads a row changed elsewhere and deletes', async () => {
      const store = newStore();
      await store.getState().initVault();
      await store.getState().selectNotebook(notebook.id);
      await store.getState().selectNote(noteId);

      const copy = (await store.getState().duplicateNote(noteId))!;
      // The copy's title is the catalogue's, in the window's language.
      expect(copy).toMatchObject({
        title: translate(store.getState().appLanguage, 'notelist.copy_title', { title: 'Shopping' }),
        notebookId: notebook.id,
      });
      expect(copy.id).not.toBe(noteId);
      await notesDbOpen(notebook.path);
      expect(await notesDbLoadNoteContent(notebook.path, { noteId: copy.id })).toBe(TYPED_BODY);
      expect(
        notesOf(store)
          .map((n) => n.id)
          .sort(),
      ).toEqual([noteId, copy.id].sort());
      // The copy is listed without its body until something needs it.
      expect(notesOf(store).find((n) => n.id === copy.id)?.content).toBe('');
      await store.getState().ensureNoteContent(copy.id);
      expect(notesOf(store).find((n) => n.id === copy.id)).toMatchObject({ content: TYPED_BODY, preview: 'Groceries buy saffron' });
      expect(store.getState()._savedContentMap[noteKey(notebook.id, copy.id)]).toBe(TYPED_BODY);
      expect(saveWindowOf(store).registry.revOf(noteKey(notebook.id, copy.id))).toBe(copy.createdAtMs);

      // After a restart, a note clicked while the notebook loads stays shown: the window's return
      // to the remembered note does not take the selection back.
      await saveVaultPrefsPatch({ lastActiveNotebookId: notebook.id, lastSession: { [notebook.id]: { noteId } } });
      const restarted = newStore();
      let clicked = false;
      const click = restarted.subscribe((s) => {
        if (clicked || s.selectedNoteId !== null || !s.notes.some((n) => n.id === copy.id)) return;
        clicked = true;
        void restarted.getState().selectNote(copy.id);
      });
      await restarted.getState().initVault();
      click();
      expect(restarted.getState()).toMatchObject({ selectedNotebookId: notebook.id, selectedNoteId: copy.id });

      // Another window stores a newer body: the reload takes it and makes it the base.
      const meta = (await notesDbLoadNoteMeta(notebook.path, { noteId }))!;
      const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = meta;
      await notesDbUpsertNote(notebook.path, { row: { ...row, content: '<p>from elsewhere</p>', updated_at: meta.updated_at + 5_000 } });
      expect(await store.getState().reloadNoteFromDb(noteId, { notNewer: 'keep' })).toBeUndefined();
      expect(notesOf(store).find((n) => n.id === noteId)?.content).toBe('<p>from elsewhere</p>');
      expect(saveWindowOf(store).registry.revOf(noteKey(notebook.id, noteId))).toBe(meta.updated_at + 5_000);

      // An edit not yet saved against a row no newer than the base stays, kept also as history.
      store.getState().updateNoteContent(noteId, notebook.id, '<p>local edit</p>', { fromEditor: true, userInput: true });
      await notesDbUpsertNote(notebook.path, { row: { ...row, content: '<p>older</p>', updated_at: meta.updated_at + 1_000 } });
      expect(await store.getState().reloadNoteFromDb(noteId, { notNewer: 'keep' })).toBe('kept-not-newer');
      expect(notesOf(store).find((n) => n.id === noteId)?.content).toBe('<p>local edit</p>');
      const history = readdirSync(join(notebook.path, 'shard_0001', noteId, '._history'));
      expect(history.some((f) => f.startsWith('conflict_local_'))).toBe(true);

      // Without the guard the row is taken as it is; a later edit is saved before the delete.
      expect(await store.getState().reloadNoteFromDb(noteId)).toBeUndefined();
      expect(notesOf(store).find((n) => n.id === noteId)?.content).toBe('<p>older</p>');
      store.getState().updateNoteContent(noteId, notebook.id, '<p>last words</p>', { fromEditor: true, userInput: true });
      expect(await store.getState().deleteCurrentNote()).toBe(true);
      expect(store.getState()).toMatchObject({ selectedNoteId: null, error: null });
      expect(notesOf(store).map((n) => n.id)).toEqual([copy.id]);
      const trashed = (await notesDbLoadNoteMeta(notebook.path, { noteId }))!;
      expect(trashed.trashed_at).toBeTypeOf('number');
      expect(await notesDbLoadNoteContent(notebook.path, { noteId })).toBe('<p>last words</p>');
    });

    it('writes an edit of the open note before another notebook is selected', async () => {
      const store = newStore();
      await store.getState().initVault();
      const other = (await store.getState().createNewNotebook('Garden'))!;
      await store.getState().selectNotebook(notebook.id);
      const [note] = notesOf(store);
      await store.getState().selectNote(note!.id);
      store.getState().updateNoteContent(note!.id, notebook.id, '<p>unsaved when leaving</p>', { fromEditor: true, userInput: true });
      await store.getState().selectNotebook(other.id);
      expect(store.getState()).toMatchObject({ selectedNotebookId: other.id, selectedNoteId: null, notes: [] });
      await notesDbOpen(notebook.path);
      expect(await notesDbLoadNoteContent(notebook.path, { noteId: note!.id })).toBe('<p>unsaved when leaving</p>');
    });
  },
);
