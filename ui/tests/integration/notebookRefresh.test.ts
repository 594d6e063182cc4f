// The refresh of the selected notebook over `quillmar --serve`: the database is closed and
// reopened, and the selected note's body is reloaded only when it holds no unsaved edits.

import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import * as S from '../../client/sessions';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta } from '../../client/commands';
import { saveWindowOf } from '../../storage/save';
import type { AppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { createNotebookRefresh } from '../../frame/layout/manualRefresh';
import { settle } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { servedWithHolds } from '../holdingBridge';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the notebook refresh over quillmar --serve', () => {
  // The answers of the database opens sent so far.
  let opens: Promise<unknown>[] = [];
  const served = servedWithHolds('quillmar-refresh-', (cmd, answer) => {
    if (cmd === 'notes_db_open') opens.push(answer.catch(() => undefined));
  });
  const hold = (cmd: string, at: 'request' | 'reply') => served.holding().hold(cmd, at);
  beforeEach(() => void (opens = []));

  const selectedStore = served.selected;
  // The shown note's body (and title, when one was typed) against what was saved of it.
  const edit = (store: AppStore, content: string, saved: string, title: string | null) => {
    const shown = (store.getState().notes as NoteEntry[]).find((n) => n.id === id8(0))!;
    store.setState({
      notes: (store.getState().notes as NoteEntry[]).map((n) => (n.id === id8(0) ? { ...n, content, title: title ?? n.title } : n)),
      _savedContentMap: { [`NB::${id8(0)}`]: saved },
      _savedTitleMap: { [`NB::${id8(0)}`]: shown.title },
    });
  };
  const shownNote = (store: AppStore) => (store.getState().notes as NoteEntry[]).find((n) => n.id === id8(0));

  // The manual refresh waits a few seconds for a replaced database file to settle.
  async function finish(p: Promise<void>): Promise<void> {
    let done = false;
    void p.finally(() => (done = true));
    for (let i = 0; i < 40 && !done; i++) {
      await settle();
      await served.clock().advance(250);
    }
    await p;
  }

  // The title is in the database when the held list lands: the title stays shown, and the
  // body typed next is saved with it.
  async function listLands(store: AppStore, nb: string, release: () => void, running: Promise<void>): Promise<void> {
    const titleInDb = async () => (await notesDbLoadNoteMeta(nb, { noteId: id8(0) }))?.title;
    expect(await titleInDb()).toBe('Typed title');
    release();
    await finish(running);
    expect(shownNote(store)?.title).toBe('Typed title');
    store.getState().updateNoteContent(id8(0), 'NB', '<p>body 0 and more</p>');
    await store.getState().saveCurrentNote();
    expect(await titleInDb()).toBe('Typed title');
  }

  it.each([
    ['unsaved edits stay in the editor', '<p>typed</p>', '<p>body 0</p>', null, '<p>typed</p>', 0],
    ['a saved note is reloaded from the database', '<p>stale</p>', '<p>stale</p>', null, '<p>body 0</p>', 1],
    // A new note's title typed before its body: the body is as saved, the title is not.
    ['a title not yet saved stays in the editor', '<p>body 0</p>', '<p>body 0</p>', 'Typed title', '<p>body 0</p>', 0],
  ])('%s', async (_name, content, saved, title, expectedBody, refreshCount) => {
    const { store } = await selectedStore();
    const dbTitle = shownNote(store)!.title;
    edit(store, content, saved, title);
    const running: boolean[] = [];
    const r = createNotebookRefresh(store, (on) => running.push(on));
    const first = r.refresh();
    // A second request while one runs is dropped.
    const second = r.refresh();
    await finish(Promise.all([first, second]).then(() => undefined));
    expect(running).toEqual([true, false]);
    expect(shownNote(store)?.content).toBe(expectedBody);
    expect(shownNote(store)?.title).toBe(title ?? dbTitle);
    expect(store.getState()._forceEditorRefresh[id8(0)] ?? 0).toBe(refreshCount);
    expect(store.getState().externalNotesDbChangeNonce).toBe(1);
    expect(r.pendingReopen.size).toBe(0);
  });

  it('keeps a typed title saved while the re-read list was on its way, and writes it again with the next save', async () => {
    const { store, nb } = await selectedStore();
    edit(store, '<p>body 0</p>', '<p>body 0</p>', 'Typed title');
    // The list is read from the database before the title is written; its answer arrives after.
    const list = hold('notes_db_load_all_meta', 'reply');
    const r = createNotebookRefresh(store, () => undefined);
    const running = r.outsideChange('NB');
    await list.held;
    await store.getState().saveCurrentNote();
    await listLands(store, nb, list.release, running);
  });

  it('keeps a typed title whose save ran when the list was read, though its write reached the database after the read', async () => {
    const { store, nb } = await selectedStore();
    edit(store, '<p>body 0</p>', '<p>body 0</p>', 'Typed title');
    const r = createNotebookRefresh(store, () => undefined);
    // The save starts while the database is opened again; its write is still on its way.
    const open = hold('notes_db_open', 'reply');
    const running = r.outsideChange('NB');
    await open.held;
    const write = hold('notes_db_save_note_if_base', 'request');
    const saving = store.getState().saveCurrentNote();
    await write.held;
    // The list is read before the write reaches the database; the answer comes after the save.
    const list = hold('notes_db_load_all_meta', 'reply');
    open.release();
    await list.held;
    write.release();
    await saving;
    await listLands(store, nb, list.release, running);
  });

  it('saves the shown note whose conflict check starts while the database is being closed for the reopen, rather than rescuing its body', async () => {
    const { store, nb } = await selectedStore();
    edit(store, '<p>typed while reopening</p>', '<p>body 0</p>', null);
    // As the frame does at an outside change: the shown note's next save compares first.
    saveWindowOf(store).forcedCheck.add(`NB::${id8(0)}`);
    // Each guarded call asks for its key before it opens the database.
    let asked = 0;
    let wanted = Infinity;
    let enough!: () => void;
    const reached = new Promise<void>((r) => (enough = r));
    S.registerNotesDbKeyProvider(() => {
      if (++asked >= wanted) enough();
      return { kind: 'plain' };
    });
    try {
      const close = hold('notes_db_close', 'request');
      const closed = hold('notes_db_close', 'reply');
      const rev = hold('notes_db_load_note_content_rev', 'request');
      const tags = hold('notes_db_load_note_tags', 'request');
      const r = createNotebookRefresh(store, () => undefined);
      const running = r.outsideChange('NB');
      await close.held;
      // The save's check reads both set out while the close is on its way.
      opens = [];
      wanted = asked + 2;
      const saving = store.getState().saveCurrentNote();
      await reached;
      await new Promise<void>((r) => setTimeout(r, 0));
      // Whatever opens went out meanwhile are answered before the close lands, and the
      // reads reach the database after it.
      await Promise.all(opens);
      close.release();
      await closed.held;
      closed.release();
      rev.release();
      tags.release();
      await saving;
      await finish(running);
      const shown = shownNote(store)!;
      expect(await store.getState().ensureSavedOrRescue(shown)).toBeNull();
      expect(store.getState().error).toBeNull();
      expect(await notesDbLoadNoteContent(nb, { noteId: id8(0) })).toBe('<p>typed while reopening</p>');
    } finally {
      S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    }
  });

  it('keeps a label put on a note while the re-read list was on its way, and the next label keeps it too', async () => {
    const { store, nb } = await selectedStore();
    const walks = (await store.getState().createFolio('NB', 'Walks', null, null, null))!;
    const hills = (await store.getState().createFolio('NB', 'Hills', null, null, null))!;
    const ref = { noteId: id8(1), notebookId: 'NB' };
    // The list is read before the label is written; its answer arrives after the label shows.
    const list = hold('notes_db_load_all_meta', 'reply');
    const r = createNotebookRefresh(store, () => undefined);
    const running = r.outsideChange('NB');
    await list.held;
    expect(await store.getState().assignLabel(ref, walks.id)).toBe(true);
    const stored = async () => (await notesDbLoadNoteMeta(nb, { noteId: id8(1) }))?.member_folio_ids;
    expect(await stored()).toBe(JSON.stringify([walks.id]));
    list.release();
    await finish(running);
    const held = () => (store.getState().notes as NoteEntry[]).find((n) => n.id === id8(1))?.memberFolioIds;
    expect(held()).toEqual([walks.id]);
    // A second label starts from what the window shows: the first one stays in the row.
    expect(await store.getState().assignLabel(ref, hills.id)).toBe(true);
    expect((JSON.parse((await stored())!) as string[]).sort()).toEqual([walks.id, hills.id].sort());
  });

  it('does not bring back a note the window let go while the re-read list was on its way', async () => {
    const { store } = await selectedStore();
    const list = hold('notes_db_load_all_meta', 'reply');
    const r = createNotebookRefresh(store, () => undefined);
    const running = r.outsideChange('NB');
    await list.held;
    // As a trash or a move out of the notebook leaves the store once its write is done.
    store.setState({ notes: (store.getState().notes as NoteEntry[]).filter((n) => n.id !== id8(1)) });
    list.release();
    await finish(running);
    expect((store.getState().notes as NoteEntry[]).map((n) => n.id)).toEqual([id8(0)]);
  });

  it('keeps a notebook whose folder is not a notebook any more for the next focus', async () => {
    const { store, nb } = await selectedStore();
    rmSync(join(nb, '.notebookinfo'));
    const r = createNotebookRefresh(store, () => undefined);
    await finish(r.refresh());
    expect([...r.pendingReopen]).toEqual(['NB']);
    expect(store.getState()._forceEditorRefresh[id8(0)]).toBeUndefined();
    expect(store.getState().isLoadingNotes).toBe(false);
  });
});
