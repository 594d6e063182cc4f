// A note window's saves and close on a real notebook through `quillmar --serve`: the
// results of a save, one save at a time, the close's discard question and the relays, and
// the main window's record that never empties a body the window already holds.

import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { notesDbLoadNoteContentRev, notesDbUpsertNote } from '../../client/commands';
import { getBridge, setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { resetVaultPrefsCache, saveVaultPrefsPatch, writeVaultSettings } from '../../client/vaultPrefs';
import { translate } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { noteKey } from '../../storage/saveBase';
import { buildNoteRow } from '../../storage/saveStorage';
import { NoteWindowSession, READ_ONLY_CLOSE_ERROR, type NoteWindowPorts } from '../../editor/noteWindowSession';
import { id8, seedNotebook } from '../noteSeed';
import { quietStorePorts } from '../unit/recordingBridge';
import { serveVaultStores } from '../vaultStores';
import { holdingBridge } from '../holdingBridge';
import { settleUntil } from '../manualClock';
import { mkdirSync, writeFileSync } from 'node:fs';
import { scaled } from '../timeouts';

const served = serveVaultStores('quillmar-notewin-');
let vaults = 0;

interface Seen {
  sent: { event: string; payload: unknown }[];
  asked: string[];
  destroyed: number;
  answer: boolean;
}

/** A note window's store and session on a fresh vault whose notebook holds three notes. */
async function windowOn(): Promise<{ store: AppStore; session: NoteWindowSession; seen: Seen; nb: string }> {
  const vault = join(served.root, `v${++vaults}`);
  const nb = join(vault, 'NB1');
  mkdirSync(vault, { recursive: true });
  await seedNotebook(nb, 3);
  await call('notes_db_close', { notebookPath: nb });
  writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB1', name: 'Book' }));
  resetVaultPrefsCache();
  await writeVaultSettings({ vaultPath: vault });
  const store = createAppStore({ ...quietStorePorts, writeVaultPrefs: saveVaultPrefsPatch }, { pathname: '/note-window.html', search: '' });
  const seen: Seen = { sent: [], asked: [], destroyed: 0, answer: false };
  const ports: NoteWindowPorts = {
    send: async (event, payload) => void seen.sent.push({ event, payload }),
    ask: async (message) => (seen.asked.push(message), seen.answer),
    destroyWindow: async () => void seen.destroyed++,
    frame: { waitEncryptedResourceWrites: async () => undefined, flushIndexWrites: async () => undefined },
    storage: null,
  };
  const session = new NoteWindowSession(store, { noteId: id8(0), notebookId: 'NB1', label: `note-${id8(0)}`, encrypted: false }, ports);
  await store.getState().initVaultForWindow(null, 'NB1');
  await session.afterVaultPlain();
  return { store, session, seen, nb };
}

/** Types into the window's note as its editor would: the store takes it, the counter moves. */
function type(store: AppStore, session: NoteWindowSession, body: string): void {
  if (store.getState().updateNoteContent(id8(0), 'NB1', body, { fromEditor: true, userInput: true })) session.edited();
}

const stored = async (nb: string) => (await notesDbLoadNoteContentRev(nb, { noteId: id8(0) }, { overrideKey: 'plain' }))?.content;

describe('a note window session', () => {
  it('saves by its counters: clean, saved (and the main window told), unknown for an empty body, refused once revoked', async () => {
    const { store, session, seen, nb } = await windowOn();
    expect((store.getState().notes as NoteEntry[]).map((n) => n.id)).toEqual([id8(0)]);
    expect(await session.save()).toBe('clean');

    type(store, session, '<p>first</p>');
    expect(session.dirty()).toBe(true);
    expect(await session.save('autosave')).toBe('saved');
    expect(session.dirty()).toBe(false);
    expect(await stored(nb)).toBe('<p>first</p>');
    expect(seen.sent).toEqual([{ event: 'note-window-updated', payload: { notebookId: 'NB1', noteId: id8(0) } }]);

    // Two saves asked at once run one after the other: the second finds nothing left.
    type(store, session, '<p>second</p>');
    expect(await Promise.all([session.save(), session.save()])).toEqual(['saved', 'clean']);

    session.edited();
    store.setState({ notes: (store.getState().notes as NoteEntry[]).map((n) => ({ ...n, content: '' })) });
    expect(await session.save()).toBe('unknown');
    store.setState({ notes: (store.getState().notes as NoteEntry[]).map((n) => ({ ...n, content: '<p>second</p>' })) });

    type(store, session, '<p>never written</p>');
    session.keyRevoked({ notebookId: 'other' });
    expect(session.revoked).toBe(false);
    session.keyRevoked({ notebookId: 'NB1' });
    expect(store.getState().error).toBe(translate('en', 'noteWindow.notebookKeyRevoked'));
    expect(store.getState().lockingNotebookIds.NB1).toBeTypeOf('number');
    expect(await session.save()).toBe('refused');
    expect(await stored(nb)).toBe('<p>second</p>');
  });

  it('closes at once after a good save, and after a refused one asks: declined it stays, confirmed it goes', async () => {
    const clean = await windowOn();
    type(clean.store, clean.session, '<p>closing</p>');
    expect(await clean.session.close({ fromButton: false, showInfo: true })).toBe(true);
    expect([clean.seen.asked, clean.seen.destroyed, await stored(clean.nb)]).toEqual([[], 1, '<p>closing</p>']);

    const { store, session, seen, nb } = await windowOn();
    type(store, session, '<p>kept out</p>');
    session.keyRevoked({ notebookId: 'NB1' });
    const logged: unknown[] = [];
    const original = console.error;
    console.error = (...a: unknown[]) => void logged.push(a);
    try {
      expect(await session.close({ fromButton: false, showInfo: true })).toBe(false);
      expect(seen.destroyed).toBe(0);
      seen.answer = true;
      expect(await session.close({ fromButton: false, showInfo: true })).toBe(true);
    } finally {
      console.error = original;
    }
    expect(seen.asked).toEqual([translate('en', 'nw.save_failed_discard_body'), translate('en', 'nw.save_failed_discard_body')]);
    expect(logged[0]).toEqual(['save on close failed', READ_ONLY_CLOSE_ERROR]);
    expect([seen.destroyed, await stored(nb)]).toEqual([1, '<p>body 0</p>']);
  });

  it('closes without asking when the last keys typed reach the note while the close saves it', async () => {
    const { store, session, seen, nb } = await windowOn();
    type(store, session, '<p>typed</p>');
    const save = store.getState().saveNoteById;
    let late = true;
    store.setState({
      saveNoteById: async (...args: Parameters<typeof save>) => {
        const result = await save(...args);
        if (late) type(store, session, '<p>typed, and the last keys</p>');
        late = false;
        return result;
      },
    } as never);
    expect(await session.close({ fromButton: false, showInfo: true })).toBe(true);
    expect([seen.asked, seen.destroyed, await stored(nb)]).toEqual([[], 1, '<p>typed, and the last keys</p>']);
  });

  it('reloads the note after the main window saved it or another process changed the database, unless it holds unsaved work', async () => {
    const { store, session, nb } = await windowOn();
    const held = () => (store.getState().notes as NoteEntry[]).find((n) => n.id === id8(0))?.content;
    const writeElsewhere = async (content: string, rev: number) =>
      notesDbUpsertNote(
        nb,
        {
          row: buildNoteRow(
            { id: id8(0), notebookId: 'NB1', title: 'Note 0', content, tags: [], path: join(nb, 'shard_0001', id8(0)) },
            false,
            rev,
          ),
        },
        { overrideKey: 'plain' },
      );
    await writeElsewhere('<p>from main</p>', 20_000_000);
    await session.mainSaved({ notebookId: 'NB1', noteId: id8(1) });
    expect(held()).toBe('<p>body 0</p>');
    await session.mainSaved({ notebookId: 'NB1', noteId: id8(0) });
    expect(held()).toBe('<p>from main</p>');

    // Another process: the body is held for checking, and reloaded a second after the last news.
    await writeElsewhere('<p>from outside</p>', 21_000_000);
    session.outsideChange({ notebookId: 'NB1' });
    expect(store.getState()._bodyVerifyPending).toEqual({ [noteKey('NB1', id8(0))]: true });
    await expect.poll(held, { timeout: scaled(5_000) }).toBe('<p>from outside</p>');
    expect(store.getState()._bodyVerifyPending).toEqual({});

    // Unsaved typing here is never replaced.
    type(store, session, '<p>typed here</p>');
    await writeElsewhere('<p>later</p>', 22_000_000);
    await session.mainSaved({ notebookId: 'NB1', noteId: id8(0) });
    expect(held()).toBe('<p>typed here</p>');
  });

  it('shows the second of two main window saves whose news came while the first was being reloaded', async () => {
    const { store, session, nb } = await windowOn();
    const held = () => (store.getState().notes as NoteEntry[]).find((n) => n.id === id8(0))?.content;
    const writeElsewhere = async (content: string, rev: number) =>
      notesDbUpsertNote(
        nb,
        {
          row: buildNoteRow(
            { id: id8(0), notebookId: 'NB1', title: 'Note 0', content, tags: [], path: join(nb, 'shard_0001', id8(0)) },
            false,
            rev,
          ),
        },
        { overrideKey: 'plain' },
      );
    const real = getBridge();
    const holding = holdingBridge(real);
    setBridge(holding.bridge);
    try {
      const first = holding.hold('notes_db_load_note_content_rev', 'reply');
      const next = holding.hold('notes_db_load_note_content_rev', 'reply');
      const news = { notebookId: 'NB1', noteId: id8(0) };
      await writeElsewhere('<p>from main, first</p>', 20_000_000);
      const one = session.mainSaved(news);
      await first.held;
      await writeElsewhere('<p>from main, second</p>', 21_000_000);
      const two = session.mainSaved(news);
      // The first reload lands; then whatever reads the second save's row does.
      first.release();
      await settleUntil(() => held() === '<p>from main, first</p>');
      expect(held()).toBe('<p>from main, first</p>');
      await next.held;
      next.release();
      await Promise.all([one, two]);
      expect(held()).toBe('<p>from main, second</p>');
    } finally {
      setBridge(real);
    }
  });

  it('takes the main window record unless it is empty while the window holds a body', async () => {
    const { store, session } = await windowOn();
    const held = () => (store.getState().notes as NoteEntry[]).find((n) => n.id === id8(0))?.content;
    expect(held()).toBe('<p>body 0</p>');
    session.receive({ id: id8(0), notebookId: 'NB1', title: 'Note 0', content: '', tags: [], memberFolioIds: [] });
    expect(held()).toBe('<p>body 0</p>');
    session.receive({ id: id8(0), notebookId: 'NB1', title: 'Note 0', content: '<p>from main</p>', tags: [], memberFolioIds: [] });
    expect(held()).toBe('<p>from main</p>');
    // A record of another note is not this window's.
    session.receive({ id: id8(1), notebookId: 'NB1', title: 'Note 1', content: '<p>other</p>', tags: [], memberFolioIds: [] });
    expect((store.getState().notes as NoteEntry[]).map((n) => n.id)).toEqual([id8(0)]);
  });
});

describe('a note window whose save does not go in', () => {
  it('rescues the body on close and tells the main window, without asking', async () => {
    const { store, session, seen } = await windowOn();
    type(store, session, '<p>only in the history</p>');
    // The save pipeline answers nothing: the body is not in the database afterwards.
    store.setState({ saveNoteById: async () => undefined } as never);
    expect(await session.close({ fromButton: false, showInfo: true })).toBe(true);
    expect(seen.asked).toEqual([]);
    expect(seen.destroyed).toBe(1);
    expect(seen.sent).toEqual([{ event: 'subwindow-note-rescued', payload: { kind: 'rescued', title: 'Note 0', notebookId: 'NB1' } }]);
  });
});
