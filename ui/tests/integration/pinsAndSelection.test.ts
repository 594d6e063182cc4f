// Pins through the store's actions, and what the main window writes and reconciles when a
// notebook or a note is selected, on the real back end with the files checked on disk.

import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { notesDbLoadFolios, notesDbUpsertFolio } from '../../client/commands';
import { resetVaultPrefsCache, saveVaultPrefsPatch } from '../../client/vaultPrefs';
import { joinMainWindow, mainJoinPorts } from '../../frame/layout/mainJoins';
import { createMainView } from '../../window/mainView';
import { INTERVAL_REASON } from '../../frame/mainRefresh';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import { PIN_FAILED_TEXT, PIN_FOLIO_MISSING_TEXT } from '../../organise/pins';
import type { Notebook } from '../../vault/registry';
import { id8, seedNotebook } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { serveVaultStores } from '../vaultStores';
import { folioRecord } from '../storeRecords';

const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
const pinItems = (nb: string) =>
  (readJson(join(nb, '.pinindex')).pins as Record<string, unknown>[]).map(({ scope, folioId, noteId, pinned }) => ({
    scope,
    folioId,
    noteId,
    pinned,
  }));
const A = id8(0);
const B = id8(1);
const C = id8(2);
// Each test's vault has its own store; the database calls name their key themselves.
const plain = { overrideKey: 'plain' } as const;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('pins and the selection through quillmar --serve', () => {
  const served = serveVaultStores('quillmar-pins-');
  let count = 0;

  /** A vault with one plain notebook of three notes, opened in a fresh store. */
  async function openVault(): Promise<{ store: AppStore; vault: string; nb: Notebook }> {
    const vault = join(served.root, `v${++count}`);
    mkdirSync(vault);
    const store = await served.openStore(vault);
    const nb = (await store.getState().createNewNotebook('P'))!;
    await seedNotebook(nb.path, 3);
    return { store, vault, nb };
  }
  const at = '2026-01-01T00:00:00.000Z';
  /** Folio "f1" in the database and in the store. */
  async function addFolio(store: AppStore, nb: Notebook): Promise<void> {
    await notesDbUpsertFolio(
      nb.path,
      {
        row: {
          id: 'f1',
          notebook_id: nb.id,
          name: 'F',
          parent_id: null,
          emoji: null,
          color: null,
          pinned_note_ids: null,
          encrypted_name_nonce: null,
          encrypted_name_ciphertext: null,
          encrypted_emoji_nonce: null,
          encrypted_emoji_ciphertext: null,
          sort_order: 0,
          created_at: at,
          updated_at: at,
        },
      },
      plain,
    );
    store.setState({ folios: [folioRecord({ id: 'f1', notebookId: nb.id, name: 'F' })] });
  }
  const storePins = (store: AppStore, id: string) => (store.getState().notebooks as Notebook[]).find((n) => n.id === id)!.pinnedNoteIds;

  it('notebook pins: single and batch flips reach `.pinindex` first and `.notebookinfo`; a failed write rolls the store back', async () => {
    const { store, nb } = await openVault();
    await store.getState().togglePinNote(A, nb.id);
    expect(storePins(store, nb.id)).toEqual([A]);
    expect(readJson(join(nb.path, '.notebookinfo')).pinnedNoteIds).toEqual([A]);

    // Each note of a batch flips against the pins as they were before it.
    await store.getState().togglePinNotesBatch([A, B, C], nb.id, null);
    expect(storePins(store, nb.id)).toEqual([B, C]);
    expect(readJson(join(nb.path, '.notebookinfo')).pinnedNoteIds).toEqual([B, C]);
    expect(pinItems(nb.path)).toEqual([
      { scope: 'notebook', folioId: null, noteId: A, pinned: false },
      { scope: 'notebook', folioId: null, noteId: B, pinned: true },
      { scope: 'notebook', folioId: null, noteId: C, pinned: true },
    ]);
    expect(store.getState().error).toBeNull();

    // A settings file that no longer parses refuses the write: the store shows the pins as stored.
    // Refused alike when only the backup reads, and when neither does.
    for (const broken of ['.notebookinfo', '.notebookinfo.bak']) {
      writeFileSync(join(nb.path, broken), '{ not json');
      store.getState().clearError();
      await store.getState().togglePinNote(A, nb.id);
      expect(storePins(store, nb.id), broken).toEqual([B, C]);
      expect(store.getState().error, broken).toMatch(new RegExp(`^${PIN_FAILED_TEXT}: `));
    }
  });

  it('folio pins: the folio row and `.pinindex` change; a folio that is gone stops with its text', async () => {
    const { store, nb } = await openVault();
    await addFolio(store, nb);

    await store.getState().togglePinNotesBatch([B, A], nb.id, 'f1');
    const [row] = await notesDbLoadFolios(nb.path, plain);
    expect(row!.pinned_note_ids).toBe(JSON.stringify([B, A]));
    expect(row!.updated_at).not.toBe(at);
    expect((store.getState().folios as { pinnedNoteIds?: string[] }[])[0]!.pinnedNoteIds).toEqual([B, A]);
    expect(pinItems(nb.path)).toEqual([
      { scope: 'folio', folioId: 'f1', noteId: A, pinned: true },
      { scope: 'folio', folioId: 'f1', noteId: B, pinned: true },
    ]);
    expect(readJson(join(nb.path, '.notebookinfo')).pinnedNoteIds).toBeUndefined();

    await store.getState().togglePinNote(A, nb.id, 'gone');
    expect(store.getState().error).toBe(PIN_FOLIO_MISSING_TEXT);
  });

  it('a selected notebook and note are remembered in `.vault-prefs.json`; the notebook is reconciled on selection and every minute', async () => {
    const { store, vault, nb } = await openVault();
    // Another device pinned C in the notebook and A in the folio meanwhile.
    await addFolio(store, nb);
    const folioPin = { scope: 'folio', folioId: 'f1', noteId: A, pinned: true, changedAt: 5 };
    writeFileSync(
      join(nb.path, '.pinindex'),
      JSON.stringify(
        { version: 1, pins: [{ scope: 'notebook', folioId: null, noteId: C, pinned: true, changedAt: 5 }, folioPin] },
        null,
        2,
      ),
    );
    const main = createMainView(store);
    const stop = joinMainWindow(store);
    try {
      await store.getState().selectNotebook(nb.id);
      // A run asked for while one is under way is served after it: this waits for the selection's.
      await store.getState().reconcilePinsForNotebook(nb.id);
      expect(storePins(store, nb.id)).toEqual([C]);
      expect(readJson(join(nb.path, '.notebookinfo')).pinnedNoteIds).toEqual([C]);
      expect((store.getState().folios as { pinnedNoteIds?: string[] }[])[0]!.pinnedNoteIds).toEqual([A]);
      expect((await notesDbLoadFolios(nb.path, plain))[0]!.pinned_note_ids).toBe(JSON.stringify([A]));

      await store.getState().selectNote(B);
      // Preference writes queue one after another: this one lands after the selection's.
      await saveVaultPrefsPatch({});
      const prefs = readJson(join(vault, '.vault-prefs.json'));
      expect(prefs.lastActiveNotebookId).toBe(nb.id);
      expect(prefs.lastSession).toEqual({ [nb.id]: { noteId: B } });
      expect(store.getState().lastSession).toEqual({ [nb.id]: { noteId: B } });

      // And then unpinned it: the minute's reconcile finds the changed file.
      writeFileSync(
        join(nb.path, '.pinindex'),
        JSON.stringify(
          { version: 1, pins: [{ scope: 'notebook', folioId: null, noteId: C, pinned: false, changedAt: 6 }, folioPin] },
          null,
          2,
        ),
      );
      await mainJoinPorts(store, main).reconcileIndexes(nb.id, INTERVAL_REASON);
      expect(storePins(store, nb.id)).toEqual([]);
      expect(readJson(join(nb.path, '.notebookinfo')).pinnedNoteIds).toEqual([]);
    } finally {
      stop();
    }

    // A restarted window opens the remembered notebook and note.
    resetVaultPrefsCache();
    const again = createAppStore({ ...quietStorePorts, writeVaultPrefs: saveVaultPrefsPatch }, null);
    await again.getState().initVault();
    expect([again.getState().selectedNotebookId, again.getState().selectedNoteId]).toEqual([nb.id, B]);
  });
});
