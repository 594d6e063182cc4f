// The open note's body against the real back end (`quillmar --serve`) while the list around it
// is read again: a note restored from the trash beside it, or the notebook's first page taken
// in while the note is opened, leaves its body (and an edit not yet saved) in place; a save of
// a record whose body was never loaded writes nothing into the row or the cache; and a fresh
// cache that holds no body is not shown as the note's at start.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { getBridge, setBridge, type HostBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import type { AppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import type { TrashItem } from '../../organise/trashStorage';
import { refreshNoteCache } from '../../storage/saveCache';
import { prewarmNotebookBodies } from '../../vault/actions';
import type { Notebook } from '../../vault/registry';
import { holdingBridge } from '../holdingBridge';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { WAIT } from '../timeouts';
import { serveVaultStores } from '../vaultStores';

const record = (store: AppStore, id: string) => (store.getState().notes as NoteEntry[]).find((n) => n.id === id);
const cachePath = (note: NoteEntry) => join(note.path, '.content_cache');
const cachedBody = (note: NoteEntry) =>
  existsSync(cachePath(note)) ? (JSON.parse(readFileSync(cachePath(note), 'utf8')) as { content: string }).content : null;
const storedBody = async (nb: Notebook, noteId: string) => {
  await call('notes_db_open', { notebookPath: nb.path }).catch(() => undefined);
  return call('notes_db_load_note_content', { notebookPath: nb.path, noteId });
};

/** The real bridge, with every cache text the page sends on its way kept in `texts`. */
function hearCacheWrites(real: HostBridge): { bridge: HostBridge; texts: string[] } {
  const texts: string[] = [];
  return {
    texts,
    bridge: {
      invoke: (cmd, args) => {
        if (cmd === 'note_cache_write') texts.push(String((args as { text?: unknown }).text));
        return real.invoke(cmd, args);
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    },
  };
}

/** Runs `run` with `bridge` in place of the one set, which comes back afterwards. */
async function through<T>(bridge: HostBridge, run: () => Promise<T>): Promise<T> {
  const real = getBridge();
  setBridge(bridge);
  try {
    return await run();
  } finally {
    setBridge(real);
  }
}

/** The open note saved: its row and its cache hold `body`. */
async function savedEverywhere(store: AppStore, nb: Notebook, note: NoteEntry, body: string) {
  await store.getState().saveCurrentNote();
  expect(await storedBody(nb, note.id)).toBe(body);
  await expect.poll(() => cachedBody(note), WAIT).toBe(body);
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the open note while its list is read again', () => {
  const { root, openStore } = serveVaultStores('quillmar-opennote-');
  // One store for the file: the first store of a module registers the database key provider.
  let shared: AppStore | null = null;
  let notebooks = 0;

  /** The store with a new notebook selected and a note "Open" saved with `body`, open. */
  async function openNote(body: string) {
    if (!shared) {
      const vault = join(root, 'vault');
      mkdirSync(vault);
      shared = await openStore(vault);
    }
    const store = shared;
    const nb = (await store.getState().createNewNotebook(`Walk ${++notebooks}`))!;
    await store.getState().selectNotebook(nb.id);
    const open = (await store.getState().createNewNote('Open'))!;
    store.getState().updateNoteContent(open.id, nb.id, body, { fromEditor: true, userInput: true });
    await store.getState().saveCurrentNote();
    await expect.poll(() => cachedBody(open), WAIT).toBe(body);
    return { store, nb, open };
  }

  it('keeps the open body and its unsaved edit through a restore from the trash, and saves the edit', async () => {
    const { store, nb, open } = await openNote('<p>the first text</p>');
    const other = (await store.getState().createNewNote('Other'))!;
    expect(await store.getState().deleteNoteById(other.id)).toBe(true);
    await store.getState().selectNote(open.id);
    await expect.poll(() => record(store, open.id)?.content, WAIT).toBe('<p>the first text</p>');
    // An edit the editor handed over, not yet written when the restore reads the list again.
    store.getState().updateNoteContent(open.id, nb.id, '<p>the first text and more</p>', { fromEditor: true, userInput: true });
    await store.getState().loadTrash();
    const item = (store.getState().trashItems as TrashItem[]).find((i) => i.originalFolderName === other.id)!;
    expect(await store.getState().restoreTrashNote(item)).toBe(true);
    expect(record(store, other.id)).toBeDefined();
    expect(store.getState().selectedNoteId).toBe(open.id);
    expect(record(store, open.id)?.content).toBe('<p>the first text and more</p>');

    await savedEverywhere(store, nb, open, '<p>the first text and more</p>');
  });

  it('keeps the body of a note opened while the notebook it is in takes in its first page, as after an import', async () => {
    const { store, nb, open } = await openNote('<p>opened early</p>');
    const holding = holdingBridge(getBridge());
    await through(holding.bridge, async () => {
      // The notebook shown again, as an import ends: the page is listed, its folios still unread.
      const folios = holding.hold('notes_db_load_folios', 'request');
      const selecting = store.getState().selectNotebook(nb.id);
      await folios.held;
      expect(record(store, open.id)?.content).toBe('');
      await store.getState().selectNote(open.id);
      expect(record(store, open.id)?.content).toBe('<p>opened early</p>');
      store.getState().updateNoteContent(open.id, nb.id, '<p>opened early, typed into</p>', { fromEditor: true, userInput: true });
      folios.release();
      await selecting;
    });
    expect(store.getState().selectedNoteId).toBe(open.id);
    expect(record(store, open.id)?.content).toBe('<p>opened early, typed into</p>');
    await savedEverywhere(store, nb, open, '<p>opened early, typed into</p>');
  });

  it('writes neither row nor cache for a selected record whose body was never loaded', async () => {
    const { store, nb, open } = await openNote('<p>kept in the row</p>');
    const heard = hearCacheWrites(getBridge());
    const withBody = (content: string) =>
      store.setState({ notes: (store.getState().notes as NoteEntry[]).map((n) => (n.id === open.id ? { ...n, content } : n)) });
    await through(heard.bridge, async () => {
      // The record as a list read gives it: no body, while the saved body is still known.
      withBody('');
      await store.getState().saveCurrentNote();
      // The saved body stays the one the row holds; the cache writer refuses the empty text too.
      expect(store.getState()._getNoteSaveState(open.id, nb.id)).toBe('unknown');
      await refreshNoteCache(open.path, '', null);
      // A later save of a body: the cache writes go out in the order asked, so once this one
      // landed every earlier one was sent.
      withBody('<p>typed later</p>');
      await savedEverywhere(store, nb, open, '<p>typed later</p>');
    });
    expect(heard.texts.map((t) => (JSON.parse(t) as { content: string }).content)).toEqual(['<p>typed later</p>']);
  });

  it.each([
    ['an empty text', ''],
    ['an empty paragraph', '<p></p>'],
  ])('does not take a fresh cache holding %s for the body at start; the row gives it', async (_, cached) => {
    const { store, nb, open } = await openNote('<p>the row holds this</p>');
    await store.getState().selectNote(null);
    writeFileSync(cachePath(open), JSON.stringify({ version: 1, content: cached }));
    // The notebook shown again, as a window that starts does: the list, then its bodies from the caches.
    await store.getState().selectNotebook(nb.id);
    await expect.poll(() => record(store, open.id)?.content, WAIT).toBe('');
    await prewarmNotebookBodies(store, (store.getState().notebooks as Notebook[]).find((n) => n.id === nb.id)!, () => true);
    expect(record(store, open.id)?.content).toBe('');
    await store.getState().selectNote(open.id);
    await expect.poll(() => record(store, open.id)?.content, WAIT).toBe('<p>the row holds this</p>');
  });
});
