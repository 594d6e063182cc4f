// The note list's store side against the real back end through `quillmar --serve`: pages,
// pinned notes outside the first page, full loads, custom orders with their mirror record,
// the debounced view settings, the one-time migration and the search index.

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import * as S from '../../client/sessions';
import {
  grantFsScope,
  notesDbBulkInsert,
  notesDbDeleteNote,
  notesDbGetMetaValue,
  notesDbLoadFolios,
  notesDbUpsertFolio,
} from '../../client/commands';
import { createAppStore } from '../../frame/store';
import { type AppStore, type StorePorts } from '../../state/store';
import { pagingServices, type NotesPagination } from '../../storage/paging';
import { noteCountShown } from '../../storage/noteCountShown';
import type { NoteEntry } from '../../state/noteEntry';
import { notesDbLoadAllMeta, notesDbUpdateFolioViewSettings } from '../../client/commandWrappers';
import { setListPorts } from '../../organise/listPorts';
import { loadCustomOrder, saveCustomOrder } from '../../storage/customOrders';
import {
  loadResolvedViewSettings,
  migrateViewSettingsFromLocalStorage,
  reapplyLocalViewSettings,
  saveViewSetting,
} from '../../organise/settings';
import { searchServices, type SearchIndexEntry } from '../../storage/search';
import { CustomOrder } from '../../organise/customOrder';
import { runBulk, type BulkContext, type Overlay } from '../../storage/bulk';
import { sortEntries } from '../../storage/order';
import { loadLanguage } from '../../i18n/translator';
import { manualClock, settle, type ManualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { notebookRecord } from '../storeRecords';

const storePorts: StorePorts = {
  writeVaultPrefs: async () => undefined,
  writeSettings: async () => undefined,
  emitAll: async () => undefined,
  setWindowTheme: async () => undefined,
  localStorage: null,
};

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the note list over quillmar --serve', () => {
  let host: ServeHandle;
  let clock: ManualClock;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-notelist-'));
  let count = 0;
  const sent: string[] = [];
  const mirrors: string[] = [];
  /** Holds a call back until the promise it returns settles (none: the call goes at once). */
  let gate: ((cmd: string, args: unknown) => Promise<void> | undefined) | null = null;

  beforeAll(async () => {
    await loadLanguage('en');
    host = await startServe({ barePages: ['index.html'] });
    const real = await host.connect('/');
    const recording: HostBridge = {
      async invoke(cmd, args) {
        sent.push(cmd);
        await gate?.(cmd, args);
        return real.invoke(cmd, args);
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    };
    setBridge(recording);
    S.installNotesDbSessions(() => undefined);
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: dir });
    setListPorts({
      syncFolioMirror: async (path) => void mirrors.push(path),
    });
  });
  afterAll(async () => {
    S.setSessionClock(null);
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(() => {
    clock = manualClock();
    S.setSessionClock(clock);
    mirrors.length = 0;
  });

  /** A notebook with `n` notes, its database open through the session layer. */
  async function notebook(n: number, theme = '', content?: (i: number) => string): Promise<string> {
    const nb = join(dir, `nb${++count}`);
    await seedNotebook(nb, n, { theme, content, tags: (i) => (i % 2 === 0 ? ['even'] : []) });
    return nb;
  }

  function storeFor(nb: string, extra: Record<string, unknown> = {}): AppStore {
    const store = createAppStore(storePorts, null);
    store.setState({ notebooks: [notebookRecord({ id: 'NB', path: nb, name: 'Book', ...extra })], selectedNotebookId: 'NB' });
    return store;
  }
  /** The orders of the notebook's `.orderindex` file on disk, by scope. */
  function ordersOnDisk(nb: string): Record<string, string[]> {
    const file = join(nb, '.orderindex');
    if (!existsSync(file)) return {};
    const doc = JSON.parse(readFileSync(file, 'utf8')) as { orders: { scope: string; noteIds: string[] }[] };
    return Object.fromEntries(doc.orders.map((o) => [o.scope, o.noteIds]));
  }
  const nbRef = (nb: string) => ({ notebookPath: nb, notebookId: 'NB' });
  const notes = (store: AppStore) => store.getState().notes as NoteEntry[];
  const page = (store: AppStore) => store.getState().notesPagination as NotesPagination;

  it('pages 200 at a time, loads pins outside the first page by id, and counts', async () => {
    const nb = await notebook(450);
    await notesDbUpsertFolio(nb, {
      row: {
        id: 'folio1',
        notebook_id: 'NB',
        name: 'F',
        parent_id: null,
        emoji: null,
        color: null,
        pinned_note_ids: JSON.stringify([id8(3), 7]),
        encrypted_name_nonce: null,
        encrypted_name_ciphertext: null,
        encrypted_emoji_nonce: null,
        encrypted_emoji_ciphertext: null,
        sort_order: 0,
        created_at: '1',
        updated_at: '1',
      },
    });
    const store = storeFor(nb, { pinnedNoteIds: [id8(1), id8(449)] });
    const svc = pagingServices(store);
    await svc.loadFirstPage('NB');
    // The first page is the 200 last updated (the oldest created here), newest created first.
    const ids = notes(store).map((e) => e.id);
    expect(ids.slice(0, 3)).toEqual([id8(199), id8(198), id8(197)]);
    expect(ids.length).toBe(201);
    expect(ids[200]).toBe(id8(449));
    expect(page(store)).toEqual({ notebookId: 'NB', offset: 200, total: 450, hasMore: true, isLoadingMore: false });
    expect((store.getState().notebooks[0] as { noteCount: number }).noteCount).toBe(450);
    await svc.loadMoreNotes();
    await svc.loadMoreNotes();
    expect(page(store)).toMatchObject({ offset: 450, hasMore: false });
    expect(new Set(notes(store).map((e) => e.id)).size).toBe(450);
    expect(notes(store).length).toBe(450);
    const e = notes(store).find((x) => x.id === id8(2))!;
    expect([e.tags, e.preview, e.createdAt, e.shardNum, e.path]).toEqual([
      ['even'],
      'preview 2',
      new Date(1_002_000).toISOString(),
      1,
      `${nb}/shard_0001/${id8(2)}`,
    ]);
  });

  it('takes a first page read by the notebook selection, with the pins it lacks', async () => {
    const nb = await notebook(300);
    // A registry record: pins of unknown shape are read as a list of ids.
    const store = storeFor(nb, { pinnedNoteIds: [id8(299), 5], isLocked: false });
    const rows = await notesDbLoadAllMeta(nb, { limit: 200 });
    await pagingServices(store).adoptFirstPage('NB', rows, 300);
    expect(notes(store).length).toBe(201);
    expect(notes(store)[0]!.id).toBe(id8(199));
    expect(notes(store)[200]!.id).toBe(id8(299));
    expect(page(store)).toEqual({ notebookId: 'NB', offset: 200, total: 300, hasMore: true, isLoadingMore: false });
  });

  it('a diary notebook pages 50 by creation time', async () => {
    const nb = await notebook(60, 'diary');
    const store = storeFor(nb, { theme: 'diary' });
    await pagingServices(store).loadFirstPage('NB');
    expect(notes(store).length).toBe(50);
    expect(notes(store)[0]!.id).toBe(id8(59));
    expect(page(store)).toMatchObject({ offset: 50, total: 60, hasMore: true });
  });

  it('one full load per notebook keeps the bodies held in memory and closes paging', async () => {
    const nb = await notebook(250);
    const store = storeFor(nb);
    const svc = pagingServices(store);
    await svc.loadFirstPage('NB');
    store.setState({ notes: notes(store).map((e) => (e.id === id8(10) ? { ...e, content: '<p>edited</p>', title: 'Edited' } : e)) });
    const a = svc.promoteCurrentNotebookToFullLoad();
    expect(svc.promoteCurrentNotebookToFullLoad()).toBe(a);
    expect(store.getState().fullLoadState).toEqual({ NB: { loading: true, error: false } });
    expect(await a).toBe(true);
    expect(notes(store).length).toBe(250);
    expect(notes(store)[0]!.id).toBe(id8(249));
    expect(notes(store).find((e) => e.id === id8(10))).toMatchObject({ content: '<p>edited</p>', title: 'Edited' });
    expect([store.getState().isFullyLoaded.get('NB'), store.getState().fullLoadState, page(store).hasMore, page(store).offset]).toEqual([
      true,
      {},
      false,
      250,
    ]);
    sent.length = 0;
    expect(await svc.promoteCurrentNotebookToFullLoad()).toBe(true);
    expect(sent).toEqual([]);
  });

  it('a full load takes held bodies, then saved texts, over the loaded row', async () => {
    const nb = await notebook(250);
    const store = storeFor(nb);
    const svc = pagingServices(store);
    await svc.loadFirstPage('NB');
    // [note, held body and title (first-page notes: the first page is by update time), saved body, saved title, expected content, expected title]
    const cases: [number, [string, string] | null, string | null, string | null, string, string][] = [
      [10, ['<p>held</p>', 'Held'], '<p>saved</p>', 'Saved', '<p>held</p>', 'Held'],
      [11, ['', 'Held'], '<p>saved</p>', 'Saved', '<p>saved</p>', 'Saved'],
      [12, ['', 'Held'], null, null, '', 'Note 12'],
      [248, null, '<p>saved</p>', null, '<p>saved</p>', 'Note 248'],
      [247, null, null, 'Saved', '', 'Saved'],
      [246, null, null, null, '', 'Note 246'],
    ];
    const held = new Map(cases.filter((c) => c[1]).map((c) => [id8(c[0]), c[1]!]));
    const bodies = Object.fromEntries(cases.filter((c) => c[2] !== null).map((c) => [id8(c[0]), c[2]!]));
    const titles = Object.fromEntries(cases.filter((c) => c[3] !== null).map((c) => [id8(c[0]), c[3]!]));
    store.setState({
      notes: notes(store).map((e) => (held.has(e.id) ? { ...e, content: held.get(e.id)![0], title: held.get(e.id)![1] } : e)),
      _savedContentMap: bodies,
      _savedTitleMap: titles,
    });
    expect(await svc.promoteCurrentNotebookToFullLoad()).toBe(true);
    const got = (i: number) => notes(store).find((e) => e.id === id8(i))!;
    expect(cases.map(([i]) => [got(i).content, got(i).title])).toEqual(cases.map((c) => [c[4], c[5]]));
  });

  it('a full load started before an invalidation reports false; a locked notebook is not loaded', async () => {
    const nb = await notebook(5);
    const store = storeFor(nb);
    const svc = pagingServices(store);
    const p = svc.promoteCurrentNotebookToFullLoad();
    svc.invalidateFullLoad('NB');
    expect(await p).toBe(false);
    expect(store.getState().isFullyLoaded.has('NB')).toBe(false);
    const locked = storeFor(nb, { isEncrypted: true });
    expect(await pagingServices(locked).promoteCurrentNotebookToFullLoad()).toBe(false);
  });

  it('a first page that lands after a full load leaves the notebook to be loaded in full again', async () => {
    const nb = await notebook(250);
    const store = storeFor(nb);
    const svc = pagingServices(store);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    gate = (cmd, args) => (cmd === 'notes_db_load_all_meta' && JSON.stringify(args).includes('"limit":200') ? held : undefined);
    sent.length = 0;
    const first = svc.loadFirstPage('NB');
    await expect.poll(() => sent.includes('notes_db_load_all_meta')).toBe(true);
    gate = null;
    expect(await svc.promoteCurrentNotebookToFullLoad()).toBe(true);
    expect(notes(store).length).toBe(250);
    release();
    await first;
    // The page's 200 rows replaced the full set: the notebook no longer counts as loaded in
    // full, so the next caller that needs every note reads it again.
    expect([notes(store).length, store.getState().isFullyLoaded.get('NB')]).toEqual([200, undefined]);
    expect(await svc.promoteCurrentNotebookToFullLoad()).toBe(true);
    expect(notes(store).length).toBe(250);
  });

  it('the count shown settles on the database after a change, whichever order it and a first page land in', async () => {
    const nb = await notebook(3);
    const store = storeFor(nb);
    const svc = pagingServices(store);
    const shown = () => (store.getState().notebooks[0] as { noteCount: number }).noteCount;
    const counts = noteCountShown(store);
    // A page whose count is read before a note is deleted lands after the change counted itself.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    gate = (cmd) => (cmd === 'notes_db_load_folios' ? held : undefined);
    sent.length = 0;
    const first = svc.loadFirstPage('NB');
    await expect.poll(() => sent.includes('notes_db_load_folios')).toBe(true);
    gate = null;
    await notesDbDeleteNote(nb, { noteId: id8(0) });
    counts.changed({ id: 'NB', path: nb }, -1);
    await counts.settled('NB');
    release();
    await first;
    expect(shown()).toBe(2);
    // A page that reads the count after a delete but lands before that delete's change.
    await notesDbDeleteNote(nb, { noteId: id8(1) });
    await svc.loadFirstPage('NB');
    expect(shown()).toBe(1);
    counts.changed({ id: 'NB', path: nb }, -1);
    expect(shown()).toBe(0);
    await counts.settled('NB');
    expect(shown()).toBe(1);
  });

  it('a full load far short of what is held is taken when the count agrees', async () => {
    const nb = await notebook(240);
    const store = storeFor(nb);
    const svc = pagingServices(store);
    await svc.loadFirstPage('NB');
    for (let i = 0; i < 100; i++) await notesDbDeleteNote(nb, { noteId: id8(i) });
    sent.length = 0;
    expect(await svc.promoteCurrentNotebookToFullLoad()).toBe(true);
    expect(sent.filter((c) => c === 'notes_db_count_notes').length).toBe(1);
    expect(notes(store).length).toBe(140);
  });

  it('a custom order is saved and mirrored, and read back', async () => {
    const nb = await notebook(3);
    await saveCustomOrder(nbRef(nb), 'nb:NB', [id8(2), id8(0), id8(1)]);
    await saveCustomOrder(nbRef(nb), 'folio:F', [id8(1)]);
    expect(await loadCustomOrder(nb, 'nb:NB')).toEqual([id8(2), id8(0), id8(1)]);
    expect(ordersOnDisk(nb)).toEqual({ 'nb:NB': [id8(2), id8(0), id8(1)], 'folio:F': [id8(1)] });
  });

  it('view settings are written 2,000 ms after the last change, merged, and read back', async () => {
    const nb = await notebook(1);
    const first = saveViewSetting(nb, null, 'compact', undefined, 'NB');
    await clock.advance(1500);
    const second = saveViewSetting(nb, null, undefined, 'titleAsc', 'NB');
    await clock.advance(1999);
    expect(await notesDbGetMetaValue(nb, { key: 'default_view_mode' })).toBeNull();
    // A read meanwhile gets the changes that wait, not what the database still holds.
    expect(await loadResolvedViewSettings(nb, null, null)).toEqual({ viewMode: 'compact', sortMode: 'titleAsc' });
    await clock.advance(1);
    await Promise.all([first, second]);
    expect(await loadResolvedViewSettings(nb, null, null)).toEqual({ viewMode: 'compact', sortMode: 'titleAsc' });
    expect(await loadResolvedViewSettings(nb, 'f', { viewMode: 'thumbnail', sortMode: null })).toEqual({
      viewMode: 'thumbnail',
      sortMode: 'titleAsc',
    });
    expect(await loadResolvedViewSettings(join(dir, 'absent'), 'f', { viewMode: 'thumbnail', sortMode: 'bogus' })).toEqual({
      viewMode: 'thumbnail',
      sortMode: 'newest',
    });
    expect(mirrors).toEqual([nb]);
  });

  it.each([
    { name: 'a local change newer than the stored one is written again', ahead: true, want: 'compact' },
    { name: 'an older local change is not', ahead: false, want: 'thumbnail' },
  ])('$name', async ({ ahead, want }) => {
    clock = manualClock(ahead ? Date.now() + 864_000_000 : 1_000_000);
    S.setSessionClock(clock);
    const nb = await notebook(1);
    const saved = saveViewSetting(nb, null, 'compact', undefined, 'NB');
    await clock.advance(2000);
    await saved;
    // Another device's write lands afterwards.
    await notesDbUpdateFolioViewSettings(nb, { viewMode: 'thumbnail' });
    await reapplyLocalViewSettings(nb, 'NB');
    expect(await notesDbGetMetaValue(nb, { key: 'default_view_mode' })).toBe(want);
    // The same through the store, as the refresh after an outside change runs it.
    await notesDbUpdateFolioViewSettings(nb, { viewMode: 'thumbnail' });
    await storeFor(nb).getState().reapplyViewSettingsAfterPull('NB');
    expect(await notesDbGetMetaValue(nb, { key: 'default_view_mode' })).toBe(want);
  });

  it("a folio's own settings are written to its row and win over the notebook's", async () => {
    const nb = await notebook(1);
    await notesDbUpsertFolio(nb, {
      row: {
        id: 'F',
        notebook_id: 'NB',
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
        created_at: '1',
        updated_at: '1',
      },
    });
    const folioWrite = saveViewSetting(nb, 'F', undefined, 'titleDesc', 'NB');
    const notebookWrite = saveViewSetting(nb, null, 'thumbnail', undefined, 'NB');
    expect(await loadResolvedViewSettings(nb, 'F', { viewMode: null, sortMode: 'titleAsc' })).toEqual({
      viewMode: 'thumbnail',
      sortMode: 'titleDesc',
    });
    await clock.advance(2000);
    await Promise.all([folioWrite, notebookWrite]);
    const row = (await notesDbLoadFolios(nb)).find((f) => f.id === 'F')!;
    expect([row.view_mode, row.sort_mode]).toEqual([null, 'titleDesc']);
    expect(await loadResolvedViewSettings(nb, 'F', { viewMode: row.view_mode, sortMode: row.sort_mode })).toEqual({
      viewMode: 'thumbnail',
      sortMode: 'titleDesc',
    });
    expect(mirrors).toEqual([nb, nb]);
  });

  it('moves the old localStorage settings once', async () => {
    const nb = await notebook(1);
    const storage = new Map([
      ['noteListViewMode_nb_NB', 'list-thumb'],
      ['noteListSort', 'oldest'],
    ]);
    setListPorts({ localStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) } });
    try {
      expect(await migrateViewSettingsFromLocalStorage(nb, 'NB')).toBe(true);
      expect(await loadResolvedViewSettings(nb, null, null)).toEqual({ viewMode: 'list-thumb', sortMode: 'oldest' });
      expect(await migrateViewSettingsFromLocalStorage(nb, 'NB')).toBe(false);
    } finally {
      setListPorts({ localStorage: null });
    }
  });

  it('indexes bodies, keeps unchanged texts by updatedAt and ranks results', async () => {
    const nb = await notebook(6, '', (i) => (i === 4 ? '<p>the Quokka &amp; friends</p><pre>quokka</pre>' : `<p>plain ${i}</p>`));
    const store = storeFor(nb);
    const svc = searchServices(store);
    await svc.beginSearchSession();
    const index = store.getState()._searchIndex as SearchIndexEntry[];
    expect(index.length).toBe(6);
    expect(index.find((e) => e.note.id === id8(4))!.plain).toBe('the quokka & friends');
    const results = await svc.searchNotes('quokka');
    expect(results.map((r) => [r.note.id, r.matchType, r.snippet, r.notebookName])).toEqual([
      [id8(4), 'content', 'the quokka & friends', 'Book'],
    ]);
    expect((await svc.searchNotes('even')).map((r) => [r.matchType, r.snippet])).toEqual([
      ['tag', '#even'],
      ['tag', '#even'],
      ['tag', '#even'],
    ]);
    expect((await svc.searchNotes('note 5')).map((r) => r.matchType)).toEqual(['title']);
    sent.length = 0;
    await svc.beginSearchSession();
    expect(sent.filter((c) => c === 'notes_db_load_note_content')).toEqual([]);
    // A body changed in memory is searched by its new text.
    store.setState({ notes: notes(store).map((e) => (e.id === id8(1) ? { ...e, content: '<p>wombat</p>' } : e)) });
    svc.markBodyChanged('NB', id8(1));
    expect((await svc.searchNotes('wombat')).map((r) => r.note.id)).toEqual([id8(1)]);
    await settle();
  });

  it('refreshNotesBackground re-reads only the selected notebook, keeping what the caller keeps', async () => {
    const nb = await notebook(3);
    const store = storeFor(nb);
    await pagingServices(store).loadFirstPage('NB');
    await notesDbDeleteNote(nb, { noteId: id8(0) });
    store.setState({ notes: notes(store).map((e) => (e.id === id8(1) ? { ...e, content: '<p>typed</p>' } : e)) });
    // Another notebook named: the list stays as it is.
    await store.getState().refreshNotesBackground('OTHER');
    expect(
      notes(store)
        .map((e) => e.id)
        .sort(),
    ).toEqual([id8(0), id8(1), id8(2)]);
    // The selected one, as the trash's restore asks: the deleted note goes, and the body held
    // in the window stays though the caller keeps nothing.
    await store.getState().refreshNotesBackground();
    expect(
      notes(store)
        .map((e) => e.id)
        .sort(),
    ).toEqual([id8(1), id8(2)]);
    expect(notes(store).find((e) => e.id === id8(1))!.content).toBe('<p>typed</p>');
    expect(notes(store).find((e) => e.id === id8(2))!.content).toBe('');
    // With the refresh's merge: what the caller keeps is kept.
    store.setState({ notes: notes(store).map((e) => (e.id === id8(1) ? { ...e, content: '<p>typed again</p>', title: 'held' } : e)) });
    await store
      .getState()
      .refreshNotesBackground('NB', { keep: (fresh, held) => ({ ...fresh, content: held.content, title: held.title }) });
    expect(notes(store).find((e) => e.id === id8(1))).toMatchObject({ content: '<p>typed again</p>', title: 'held' });
  });

  it('the search index refreshes one notebook, then all, and drops one no longer readable', async () => {
    const one = await notebook(2);
    const two = await notebook(3);
    const store = createAppStore(storePorts, null);
    store.setState({
      notebooks: [notebookRecord({ id: 'NB', path: one, name: 'One' }), notebookRecord({ id: 'NB2', path: two, name: 'Two' })],
      selectedNotebookId: 'NB',
    });
    const indexed = () => ((store.getState()._searchIndex ?? []) as SearchIndexEntry[]).map((e) => `${e.notebookName}:${e.note.id}`).sort();
    await store.getState()._refreshSearchSegment('NB2');
    expect(indexed()).toEqual([`Two:${id8(0)}`, `Two:${id8(1)}`, `Two:${id8(2)}`]);
    await store.getState()._refreshSearchIndexAll();
    expect(indexed()).toEqual([`One:${id8(0)}`, `One:${id8(1)}`, `Two:${id8(0)}`, `Two:${id8(1)}`, `Two:${id8(2)}`]);
    // The search session starts with the same refresh.
    store.setState({
      notebooks: [
        notebookRecord({ id: 'NB', path: one, name: 'One' }),
        notebookRecord({ id: 'NB2', path: two, name: 'Two', ...({ isEncrypted: true } as Record<string, unknown>) }),
      ],
    });
    await searchServices(store).beginSearchSession();
    expect(indexed()).toEqual([`One:${id8(0)}`, `One:${id8(1)}`]);
  });

  it('the custom order: reconcile once when empty, seed, drop, grow, move, reset, each mirrored', async () => {
    const nb = await notebook(4);
    const store = storeFor(nb);
    await pagingServices(store).loadFirstPage('NB');
    const reconciles: string[] = [];
    setListPorts({ reconcileOrderForNotebook: async (id, o) => void reconciles.push(`${id} ${o.reason} ${o.force}`) });
    const order = new CustomOrder(() => undefined);
    const target = { notebookPath: nb, notebookId: 'NB', scope: 'nb:NB' };
    await order.load(target);
    expect(order.loadedScope).toBeNull();
    await order.ensureLoaded();
    await order.ensureLoaded();
    expect([reconciles, order.loadedScope]).toEqual([['NB customOrderEmpty true'], 'nb:NB']);
    const all = notes(store);
    expect(order.seed(all)).toBe(true);
    await order.saving;
    expect(order.order).toEqual([id8(3), id8(2), id8(1), id8(0)]);
    // Drag the oldest above the second: shown in custom order.
    const shown = () => sortEntries(notes(store), 'custom', { customOrder: order.order, randomOrder: [] }).map((e) => e.id);
    expect(order.drop(shown(), id8(0), id8(2), true)).toBe(true);
    await order.saving;
    expect(await loadCustomOrder(nb, 'nb:NB')).toEqual([id8(3), id8(0), id8(2), id8(1)]);
    expect(ordersOnDisk(nb)).toEqual({ 'nb:NB': [id8(3), id8(0), id8(2), id8(1)] });
    // A new note goes before the first ordered note that is not newer.
    await notesDbBulkInsert(nb, {
      rows: [
        {
          id: 'newnote1',
          title: 'New',
          content: '',
          tags: '[]',
          theme: '',
          is_pinned: false,
          folio_id: null,
          sort_order: null,
          thumbnail_src: null,
          created_at: 1_002_500,
          updated_at: 1,
        },
      ],
    });
    pagingServices(store).invalidateFullLoad('NB');
    await pagingServices(store).promoteCurrentNotebookToFullLoad();
    expect(order.grow(notes(store), notes(store))).toBe(true);
    await order.saving;
    expect(order.order).toEqual([id8(3), 'newnote1', id8(0), id8(2), id8(1)]);
    order.move([id8(1), id8(3)], 'top', []);
    await order.saving;
    expect(order.order).toEqual([id8(1), id8(3), 'newnote1', id8(0), id8(2)]);
    expect(ordersOnDisk(nb)).toEqual({ 'nb:NB': order.order });
    await order.reset();
    expect([order.order, await loadCustomOrder(nb, 'nb:NB'), ordersOnDisk(nb)]).toEqual([[], [], { 'nb:NB': [] }]);
    // An order saved by another writer is taken on the outside-change signal.
    await saveCustomOrder(nbRef(nb), 'nb:NB', [id8(2), id8(1)]);
    await order.externalChange();
    expect(order.order).toEqual([id8(2), id8(1)]);
  });

  it('a bulk run loads every note first, asks above 1,000 targets, and stops when the context moved', async () => {
    const nb = await notebook(1001);
    const store = storeFor(nb);
    await pagingServices(store).loadFirstPage('NB');
    let gen = 0;
    const asked: string[] = [];
    const overlays: Overlay[] = [];
    let answer = true;
    const ctx: BulkContext = {
      store,
      generation: () => gen,
      isSelectAll: () => true,
      endSelectAll: () => undefined,
      getBulkTargetNoteIds: () => notes(store).map((e) => e.id),
      ask: async (m) => (asked.push(m), answer),
      setOverlay: (o) => void overlays.push(o),
    };
    const ran: number[] = [];
    const action = async (ids: string[], progress: (n: number) => void) => {
      ran.push(ids.length);
      progress(ids.length);
    };
    expect(await runBulk(ctx, [id8(0)], action, { fromSelection: true })).toBe(true);
    expect(ran).toEqual([1001]);
    expect(asked).toEqual(['This will act on 1001 notes and may take a while. Continue?']);
    expect(overlays).toEqual([
      { kind: 'loading' },
      null,
      { kind: 'progress', current: 0, total: 1001 },
      { kind: 'progress', current: 1001, total: 1001 },
      null,
    ]);
    answer = false;
    expect(await runBulk(ctx, [id8(0)], action, { fromSelection: true })).toBe(false);
    // Exactly 1,000 targets are not asked about.
    asked.length = 0;
    expect(
      await runBulk(
        {
          ...ctx,
          getBulkTargetNoteIds: () =>
            notes(store)
              .slice(0, 1000)
              .map((e) => e.id),
        },
        [id8(0)],
        action,
        { fromSelection: true },
      ),
    ).toBe(true);
    expect(asked).toEqual([]);
    // A context change during the full load stops the run silently.
    pagingServices(store).invalidateFullLoad('NB');
    const moved = runBulk(ctx, [id8(0)], action);
    gen++;
    expect(await moved).toBe(false);
    expect(ran).toEqual([1001, 1000]);
    expect(store.getState().error).toBeNull();
  });

  it('a bulk run on a notebook that cannot be loaded stops with the load message', async () => {
    const store = storeFor(join(dir, 'missing'));
    const ran: string[][] = [];
    const ctx: BulkContext = {
      store,
      generation: () => 0,
      isSelectAll: () => false,
      endSelectAll: () => undefined,
      ask: async () => true,
      setOverlay: () => undefined,
    };
    const run = runBulk(ctx, ['x'], async (ids) => void ran.push(ids));
    let done = false;
    void run.then(() => (done = true));
    // Three failed attempts with their waits of 500 and 1,500 ms between.
    for (let waited = 0; !done && waited < 10_000; waited += 100) await clock.advance(100);
    expect(await run).toBe(false);
    expect(ran).toEqual([]);
    expect(store.getState().error).toBe('The operation was cancelled because all notes could not be loaded. Please try again.');
    expect(store.getState().fullLoadState).toEqual({ NB: { loading: false, error: true } });
  });
});
