// The store side of the list: the first page of a selected notebook, later pages, and the
// full load that operations needing every note wait for. Each store gets one set of these
// services; the counters below stand in for locks (the page has one script thread).

import type { AppStore } from '../state/store';
import { perStore } from './perStore';
import { noteCountShown } from './noteCountShown';
import { notesDbCountNotesForNotebook } from '../client/commandWrappers';
import { notesDbLoadFolios } from '../client/commands';
import { isLockStampCurrent, sessionSleep, takeLockStamp } from '../client/sessions';
import { entriesFromRows, loadNotesFromDb, type NoteEntry } from '../state/noteEntry';
import type * as R from '../client/records';
import type { NotesPagination, FullLoadState } from '../state/records';
export type { NotesPagination, FullLoadState };

export const PAGE_SIZE = 200;
export const DIARY_PAGE_SIZE = 50;
export const FULL_LOAD_ATTEMPTS = 3;
export const FULL_LOAD_WAITS_MS = [500, 1500];
/** A full load that returns this many fewer entries than are held is checked against the count. */
const SHORTFALL_CHECK = 50;
const COUNT_TOLERANCE = 2;

/** What the list reads of a notebook record of the store. */
export interface ListNotebook {
  id: string;
  path: string;
  theme?: string;
  /** The registry marks an encrypted notebook `isLocked`; either flag counts. */
  isEncrypted?: boolean;
  isLocked?: boolean;
  pinnedNoteIds?: unknown;
  noteCount?: number;
  persistentId?: string;
  name?: string;
  emoji?: string;
}

export function findNotebook(store: AppStore, id: string | null): ListNotebook | null {
  if (!id) return null;
  const nb = (store.getState().notebooks as ListNotebook[]).find((n) => n && n.id === id);
  return nb ?? null;
}

export const isEncryptedNotebook = (nb: ListNotebook): boolean => nb.isEncrypted === true || nb.isLocked === true;

/** The notebook's own pins, in pin order. */
export const notebookPins = (nb: ListNotebook | null | undefined): string[] =>
  Array.isArray(nb?.pinnedNoteIds) ? nb.pinnedNoteIds.filter((x): x is string => typeof x === 'string') : [];

export const notesOf = (store: AppStore) => store.getState().notes;

function isLocked(store: AppStore, nb: ListNotebook): boolean {
  return isEncryptedNotebook(nb) && !store.getState().isNotebookUnlocked(nb.id);
}

function parsePinIds(text: string | null): string[] {
  try {
    const v = JSON.parse(text ?? '[]') as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export interface PagingServices {
  /**
   * Loads the first page of the notebook (the selection has already been set to it).
   * `keep` merges each new entry with the entry held for the same note at the moment the
   * page replaces them, so that nothing typed while the page was read is lost. A `quiet`
   * read (a re-read of the list already shown) shows no loading state: the list stays as it
   * is, scrolled where the person left it, until the fresh entries replace its rows.
   */
  loadFirstPage(notebookId: string, options?: { keep?: KeepHeld; quiet?: boolean }): Promise<void>;
  /** Takes a first page the notebook selection has read (rows and count) as the list's first page. */
  adoptFirstPage(notebookId: string, rows: R.NoteMeta[], count: number): Promise<void>;
  loadMoreNotes(): Promise<void>;
  promoteCurrentNotebookToFullLoad(): Promise<boolean>;
  invalidateFullLoad(notebookId?: string): void;
}

/** Merges a freshly read entry with the one the window holds for the same note. */
export type KeepHeld = (fresh: NoteEntry, held: NoteEntry) => NoteEntry;

/**
 * A list read gives entries without bodies. A body the window already holds (loaded, or
 * typed and not yet saved) stays: an entry whose body is gone looks unopened, so the editor
 * would let the note go while it is still selected, and a save would then find no body.
 */
export const keepLoadedBody: KeepHeld = (fresh, held) =>
  fresh.content === '' && held.content !== '' ? { ...fresh, content: held.content } : fresh;

/** `fresh` with every field the window changed on the entry since `was` (same entry, read's start) taken from `held`. */
function changedSinceRead(fresh: NoteEntry, held: NoteEntry, was: NoteEntry | undefined): NoteEntry {
  if (!was || was === held) return fresh;
  const mine: Partial<Record<keyof NoteEntry, unknown>> = {};
  let any = false;
  for (const k of Object.keys(held) as (keyof NoteEntry)[]) {
    if (held[k] !== was[k] && held[k] !== fresh[k]) {
      mine[k] = held[k];
      any = true;
    }
  }
  return any ? { ...fresh, ...(mine as Partial<NoteEntry>) } : fresh;
}

export const pagingServices = perStore((store): PagingServices => createPagingServices(store));

function createPagingServices(store: AppStore): PagingServices {
  let selectionGeneration = 0;
  let fullLoadGeneration = 0;
  const running = new Map<string, Promise<boolean>>();

  const pagination = () => store.getState().notesPagination;
  const stillCurrent = (notebookId: string, gen: number, stamp: ReturnType<typeof takeLockStamp>) =>
    store.getState().selectedNotebookId === notebookId && gen === selectionGeneration && isLockStampCurrent(stamp);

  function setFullLoadState(id: string, state: FullLoadState | null) {
    const next = { ...store.getState().fullLoadState };
    if (state) next[id] = state;
    else delete next[id];
    store.setState({ fullLoadState: next });
  }

  /** The notebook's entries in the store now, by id, for a read that begins. */
  const entriesOf = (notebookId: string): ReadonlyMap<string, NoteEntry> =>
    new Map(notesOf(store).flatMap((n) => (n.notebookId === notebookId ? [[n.id, n] as const] : [])));
  // Every entry these reads have put in the store, by notebook and id.
  const listedByReads = new Set<string>();
  const listedKey = (notebookId: string, id: string) => `${notebookId}\u0000${id}`;
  const markListed = (notebookId: string, entries: readonly NoteEntry[]) =>
    entries.forEach((e) => listedByReads.add(listedKey(notebookId, e.id)));

  // `before`: the notebook's entries when the page's read began. What this window did to
  // them since is newer than the read's rows, which the database may have answered before
  // the window's write landed:
  //  - an entry that came from elsewhere than these reads (a note made here, or another
  //    window's post read from its row) stays beside the page's rows;
  //  - a field the window changed (a label, a tag, a pin) keeps the window's value, so that
  //    it still shows and the next change of it starts from it;
  //  - with `letGo`, an entry the window let go (a note trashed or moved here) does not come
  //    back. Only a first page asks for it: a new selection of the notebook, which also
  //    empties the list, ends a first page still being read, but not a full load.
  // Without a `keep` of the caller's, a body already in the store stays (see `keepLoadedBody`).
  function replaceNotebookEntries(
    notebookId: string,
    entries: NoteEntry[],
    keep: KeepHeld = keepLoadedBody,
    before?: ReadonlyMap<string, NoteEntry>,
    letGo = false,
  ) {
    const all = notesOf(store);
    const others = all.filter((n) => n.notebookId !== notebookId);
    const listed = new Set(entries.map((e) => e.id));
    const arrived = before
      ? all.filter(
          (n) => n.notebookId === notebookId && !before.has(n.id) && !listed.has(n.id) && !listedByReads.has(listedKey(notebookId, n.id)),
        )
      : [];
    markListed(notebookId, entries);
    const held = new Map(all.filter((n) => n.notebookId === notebookId).map((n) => [n.id, n]));
    if (before && letGo) entries = entries.filter((e) => held.has(e.id) || !before.has(e.id));
    entries = entries.map((e) => {
      const h = held.get(e.id);
      return h ? keep(changedSinceRead(e, h, before?.get(e.id)), h) : e;
    });
    store.setState({ notes: [...others, ...arrived, ...entries] });
  }

  /** The pins outside the first page (the notebook's and every folio's) and the paging state. */
  async function finishFirstPage(
    nb: ListNotebook,
    gen: number,
    stamp: ReturnType<typeof takeLockStamp>,
    page: NoteEntry[],
    count: number,
    countTicket: number,
    folios: R.FolioRow[],
    keep?: KeepHeld,
    before?: ReadonlyMap<string, NoteEntry>,
  ) {
    const diary = nb.theme === 'diary';
    const size = diary ? DIARY_PAGE_SIZE : PAGE_SIZE;
    const have = new Set(page.map((e) => e.id));
    const pins = new Set([...notebookPins(nb), ...folios.flatMap((f) => parsePinIds(f.pinned_note_ids))]);
    const missing = [...pins].filter((id) => !have.has(id));
    const pinned =
      missing.length > 0
        ? await loadNotesFromDb(nb.path, nb.id, { isEncrypted: isEncryptedNotebook(nb), ids: missing }).catch(() => [])
        : [];
    if (!stillCurrent(nb.id, gen, stamp)) return;
    const total = typeof count === 'number' ? count : -1;
    const hasMore = total >= 0 ? page.length < total : page.length >= size;
    // A count read before a change made here that already counted itself is older than what shows.
    const counted = noteCountShown(store).accept(nb.id, countTicket);
    const notebooks = store
      .getState()
      .notebooks.map((n) => (n.id === nb.id && counted ? { ...n, noteCount: total >= 0 ? total : page.length } : n));
    // A first page that lands after a full load (or while one runs) replaces its rows with
    // the page's, so the notebook no longer counts as fully loaded: whoever needs every note
    // (the list's sort or filter) loads it again.
    const hadFull = store.getState().isFullyLoaded.get(nb.id) === true || running.has(nb.id);
    replaceNotebookEntries(nb.id, [...page, ...pinned.filter((e) => !have.has(e.id))], keep, before, true);
    store.setState({
      notebooks,
      notesPagination: { notebookId: nb.id, offset: page.length, total, hasMore, isLoadingMore: false } satisfies NotesPagination,
    });
    if (hadFull) invalidateFullLoad(nb.id);
  }

  async function loadFirstPage(notebookId: string, options: { keep?: KeepHeld; quiet?: boolean } = {}) {
    const nb = findNotebook(store, notebookId);
    if (!nb) return;
    const gen = ++selectionGeneration;
    const stamp = takeLockStamp(nb.path);
    const diary = nb.theme === 'diary';
    const size = diary ? DIARY_PAGE_SIZE : PAGE_SIZE;
    if (!options.quiet) store.setState({ isLoadingNotes: true });
    const countTicket = noteCountShown(store).ticket(notebookId);
    const before = entriesOf(notebookId);
    try {
      const [page, count, folios] = await Promise.all([
        loadNotesFromDb(nb.path, nb.id, {
          isEncrypted: isEncryptedNotebook(nb),
          limit: size,
          offset: 0,
          deferNoteinfoBackfill: true,
          ...(diary ? { orderBy: 'created' as const } : {}),
        }),
        notesDbCountNotesForNotebook(nb.path, nb.id).catch(() => -1),
        notesDbLoadFolios(nb.path).catch(() => []),
      ]);
      if (!stillCurrent(notebookId, gen, stamp)) return;
      await finishFirstPage(nb, gen, stamp, page, count, countTicket, folios, options.keep, before);
    } finally {
      if (gen === selectionGeneration) store.setState({ isLoadingNotes: false });
    }
  }

  async function adoptFirstPage(notebookId: string, rows: R.NoteMeta[], count: number) {
    const nb = findNotebook(store, notebookId);
    if (!nb) return;
    const gen = ++selectionGeneration;
    const stamp = takeLockStamp(nb.path);
    const countTicket = noteCountShown(store).ticket(notebookId);
    const page = entriesFromRows(rows, { id: nb.id, path: nb.path, isEncrypted: isEncryptedNotebook(nb) });
    replaceNotebookEntries(nb.id, page);
    const folios = await notesDbLoadFolios(nb.path).catch(() => []);
    if (!stillCurrent(notebookId, gen, stamp)) return;
    await finishFirstPage(nb, gen, stamp, page, count, countTicket, folios);
  }

  async function loadMoreNotes() {
    const p = pagination();
    const selected = store.getState().selectedNotebookId;
    if (!p || p.notebookId !== selected || !p.hasMore || p.isLoadingMore) return;
    const nb = findNotebook(store, selected);
    if (!nb) return;
    const gen = selectionGeneration;
    const stamp = takeLockStamp(nb.path);
    const diary = nb.theme === 'diary';
    const size = diary ? DIARY_PAGE_SIZE : PAGE_SIZE;
    store.setState({ notesPagination: { ...p, isLoadingMore: true } });
    try {
      const page = await loadNotesFromDb(nb.path, nb.id, {
        isEncrypted: isEncryptedNotebook(nb),
        limit: size,
        offset: p.offset,
        ...(diary ? { orderBy: 'created' as const } : {}),
      });
      const now = pagination();
      if (!stillCurrent(nb.id, gen, stamp) || !now || now.notebookId !== nb.id) {
        if (now && now.notebookId === nb.id) store.setState({ notesPagination: { ...now, isLoadingMore: false } });
        return;
      }
      const have = new Set(notesOf(store).map((e) => e.id));
      const fresh = page.filter((e) => !have.has(e.id));
      markListed(nb.id, fresh);
      const offset = now.offset + page.length;
      const hasMore = now.total >= 0 ? offset < now.total : page.length >= size;
      store.setState({ notes: [...notesOf(store), ...fresh], notesPagination: { ...now, offset, hasMore, isLoadingMore: false } });
    } catch {
      const now = pagination();
      if (now) store.setState({ notesPagination: { ...now, isLoadingMore: false } });
    }
  }

  function keepHeldBodies(entries: NoteEntry[], notebookId: string): NoteEntry[] {
    const st = store.getState();
    const held = new Map<string, NoteEntry>();
    for (const n of notesOf(store)) if (n.notebookId === notebookId && n.content !== '') held.set(n.id, n);
    const savedBodies = st._savedContentMap;
    const savedTitles = st._savedTitleMap;
    // Only a held body or a saved text can change an entry: the rest of a large load is
    // passed through without a lookup each.
    const touched = new Set([...held.keys(), ...Object.keys(savedBodies), ...Object.keys(savedTitles)]);
    if (touched.size === 0) return entries;
    return entries.map((e) => {
      if (!touched.has(e.id)) return e;
      const h = held.get(e.id);
      const content = h ? h.content : (savedBodies[e.id] ?? e.content);
      const title = h ? h.title : (savedTitles[e.id] ?? e.title);
      return content === e.content && title === e.title ? e : { ...e, content, title };
    });
  }

  async function fullLoad(nb: ListNotebook): Promise<boolean> {
    const gen = fullLoadGeneration;
    const stamp = takeLockStamp(nb.path);
    setFullLoadState(nb.id, { loading: true, error: false });
    for (let attempt = 1; attempt <= FULL_LOAD_ATTEMPTS; attempt++) {
      let all: NoteEntry[] | null = null;
      const before = entriesOf(nb.id);
      try {
        const got = await loadNotesFromDb(nb.path, nb.id, { isEncrypted: isEncryptedNotebook(nb), deferNoteinfoBackfill: true });
        const held = notesOf(store).filter((n) => n.notebookId === nb.id).length;
        if (held >= got.length + SHORTFALL_CHECK) {
          const count = await notesDbCountNotesForNotebook(nb.path, nb.id).catch(() => -1);
          if (count >= 0 && Math.abs(count - got.length) <= COUNT_TOLERANCE) all = got;
        } else all = got;
      } catch {
        all = null;
      }
      if (gen !== fullLoadGeneration) return false;
      if (!isLockStampCurrent(stamp)) {
        setFullLoadState(nb.id, null);
        return false;
      }
      if (all) {
        if (store.getState().selectedNotebookId !== nb.id) {
          setFullLoadState(nb.id, null);
          return false;
        }
        replaceNotebookEntries(nb.id, keepHeldBodies(all, nb.id), keepLoadedBody, before);
        const isFullyLoaded = new Map(store.getState().isFullyLoaded);
        isFullyLoaded.set(nb.id, true);
        const p = pagination();
        store.setState({
          isFullyLoaded,
          ...(p && p.notebookId === nb.id ? { notesPagination: { ...p, offset: all.length, hasMore: false } } : {}),
        });
        setFullLoadState(nb.id, null);
        return true;
      }
      if (attempt < FULL_LOAD_ATTEMPTS) await sessionSleep(FULL_LOAD_WAITS_MS[attempt - 1]!);
    }
    setFullLoadState(nb.id, { loading: false, error: true });
    return false;
  }

  function promoteCurrentNotebookToFullLoad(): Promise<boolean> {
    const st = store.getState();
    const id = st.selectedNotebookId;
    if (id && st.isFullyLoaded.get(id) === true) return Promise.resolve(true);
    const inFlight = id ? running.get(id) : undefined;
    if (inFlight) return inFlight;
    const nb = findNotebook(store, id);
    if (!nb || isLocked(store, nb)) return Promise.resolve(false);
    const p = fullLoad(nb).finally(() => running.delete(nb.id));
    running.set(nb.id, p);
    return p;
  }

  function invalidateFullLoad(notebookId?: string) {
    fullLoadGeneration++;
    const isFullyLoaded = new Map(store.getState().isFullyLoaded);
    const fls = { ...store.getState().fullLoadState };
    if (notebookId === undefined) {
      isFullyLoaded.clear();
      running.clear();
      for (const k of Object.keys(fls)) delete fls[k];
    } else {
      isFullyLoaded.delete(notebookId);
      running.delete(notebookId);
      delete fls[notebookId];
    }
    store.setState({ isFullyLoaded, fullLoadState: fls });
  }

  return { loadFirstPage, adoptFirstPage, loadMoreNotes, promoteCurrentNotebookToFullLoad, invalidateFullLoad };
}
