// What the store records of a note it makes, against the real back end: a new note's title
// and tags reach the notebook's meta index, a copy is recorded there as well and joins the
// folios of its source in their order (a folio gone meanwhile is reported, the others still
// take it), and the rollbacks the resource lists' checks find become the store's entries.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { notesDbLoadNoteMeta } from '../../client/commands';
import { flushMetaIndex } from '../../client/indexFiles';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { DUPLICATE_FOLIOS_PARTIAL_TEXT } from '../../storage/noteActions';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { notebookRecord } from '../storeRecords';
import { scaled } from '../timeouts';

const NB = 'nbRecord';
const [HOME, TRIPS, GONE] = ['home0001', 'trip0001', 'gone0001'];

interface MetaDoc {
  metas: { noteId: string; fields: { field: string; value: unknown }[] }[];
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the records of made notes through quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-records-'));
  const root = join(dir, 'vault', 'Plain');
  const nb = notebookRecord({ id: NB, path: root, name: 'Plain' });

  beforeAll(async () => {
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: NB }));
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await S.notesDbOpen(root, { allowCreate: true });
    const at = new Date(1_000_000).toISOString();
    for (const [id, name, order] of [
      [HOME, 'Home', 0],
      [TRIPS, 'Trips', 1],
    ] as const) {
      await call('notes_db_upsert_folio', {
        notebookPath: root,
        row: {
          id,
          notebook_id: NB,
          name,
          parent_id: null,
          emoji: null,
          color: null,
          pinned_note_ids: null,
          encrypted_name_nonce: null,
          encrypted_name_ciphertext: null,
          encrypted_emoji_nonce: null,
          encrypted_emoji_ciphertext: null,
          sort_order: order,
          created_at: at,
          updated_at: at,
        },
      });
    }
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  function newStore(): AppStore {
    const store = createAppStore(quietStorePorts, null);
    store.setState({ vaultPath: join(dir, 'vault'), notebooks: [{ ...nb }], selectedNotebookId: NB });
    return store;
  }
  const noteOf = (store: AppStore, id: string) => (store.getState().notes as NoteEntry[]).find((n) => n.id === id);
  /** The meta index's fields of a note, once the pending changes are written. */
  async function metaFields(noteId: string): Promise<Record<string, unknown>> {
    await flushMetaIndex(root);
    const doc = JSON.parse(readFileSync(join(root, '.metaindex'), 'utf8')) as MetaDoc;
    return Object.fromEntries((doc.metas.find((m) => m.noteId === noteId)?.fields ?? []).map((f) => [f.field, f.value]));
  }
  async function memberFolios(noteId: string): Promise<unknown> {
    const meta = await notesDbLoadNoteMeta(root, { noteId });
    return JSON.parse(meta?.member_folio_ids ?? 'null');
  }

  it("records a new note's title and tags in the meta index", async () => {
    const store = newStore();
    const made = (await store.getState().createNewNote('Groceries', { skipSelect: true }))!;
    expect(made).toMatchObject({ title: 'Groceries', notebookId: NB });
    expect(await metaFields(made.id)).toMatchObject({ title: 'Groceries', tags: '[]' });
  });

  it('a copy joins every folio of its source in its order, and is recorded in the meta index', async () => {
    const store = newStore();
    const source = (await store.getState().createNewNote('Trip plan', { skipSelect: true }))!;
    await call('notes_db_update_noteinfo_field', {
      notebookPath: root,
      noteId: source.id,
      field: 'tags',
      valueText: '["travel"]',
      valueBool: null,
    });
    await call('notes_db_update_noteinfo_field', {
      notebookPath: root,
      noteId: source.id,
      field: 'member_folio_ids',
      valueText: JSON.stringify([TRIPS, HOME]),
      valueBool: null,
    });
    const copy = (await store.getState().duplicateNote(source.id))!;
    expect(copy.id).not.toBe(source.id);
    expect(store.getState().error).toBeNull();
    expect(await memberFolios(copy.id)).toEqual([TRIPS, HOME]);
    expect(noteOf(store, copy.id)?.memberFolioIds).toEqual([TRIPS, HOME]);
    expect(copy.memberFolioIds).toEqual([TRIPS, HOME]);
    // The source keeps its own.
    expect(await memberFolios(source.id)).toEqual([TRIPS, HOME]);
    expect(await metaFields(copy.id)).toMatchObject({
      title: copy.title,
      tags: '["travel"]',
      member_folio_ids: JSON.stringify([TRIPS, HOME]),
    });
  });

  it('a copy whose source lists a folio the notebook no longer has joins the others and says that one failed', async () => {
    const store = newStore();
    const source = (await store.getState().createNewNote('Old plan', { skipSelect: true }))!;
    await call('notes_db_update_noteinfo_field', {
      notebookPath: root,
      noteId: source.id,
      field: 'member_folio_ids',
      valueText: JSON.stringify([HOME, GONE, TRIPS]),
      valueBool: null,
    });
    const copy = (await store.getState().duplicateNote(source.id))!;
    expect(copy).not.toBeNull();
    expect(store.getState().error).toBe(DUPLICATE_FOLIOS_PARTIAL_TEXT);
    expect(await memberFolios(copy.id)).toEqual([HOME, TRIPS]);
    expect(noteOf(store, copy.id)?.memberFolioIds).toEqual([HOME, TRIPS]);
    // A source in no folio gives a copy in none, and no notice.
    store.getState().clearError();
    const loose = (await store.getState().createNewNote('Loose', { skipSelect: true }))!;
    const looseCopy = (await store.getState().duplicateNote(loose.id))!;
    expect(store.getState().error).toBeNull();
    expect(await memberFolios(looseCopy.id)).toBeNull();
  });

  it("keeps one rollback entry per note: a later report takes the earlier one's place, and a clear drops it", () => {
    const store = newStore();
    const s = () => store.getState();
    s().reportRollbackDetection({ notebookId: NB, noteId: 'a', count: 1, detectedAt: '2026-01-01T00:00:00.000Z' });
    s().reportRollbackDetection({ notebookId: NB, noteId: 'b', count: 2, detectedAt: '2026-01-01T00:00:01.000Z' });
    s().reportRollbackDetection({ notebookId: NB, noteId: 'a', count: 3, detectedAt: '2026-01-01T00:00:02.000Z' });
    expect(s().rollbackDetections).toEqual([
      { notebookId: NB, noteId: 'b', count: 2, detectedAt: '2026-01-01T00:00:01.000Z' },
      { notebookId: NB, noteId: 'a', count: 3, detectedAt: '2026-01-01T00:00:02.000Z' },
    ]);
    s().clearRollbackDetection('b');
    expect(s().rollbackDetections.map((d) => d.noteId)).toEqual(['a']);
    s().clearRollbackDetection('nope');
    expect(s().rollbackDetections.map((d) => d.noteId)).toEqual(['a']);
  });
});
