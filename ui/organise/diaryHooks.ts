// The data both diary windows show: the entries of the notebook's loaded notes, the calendar
// model with its refresh, the keyword search, the day query, and the loading of bodies and
// pages as the timeline is scrolled. Every asynchronous load carries a sequence number and
// is dropped when a newer one started.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  notesDbLoadDiaryCalendarMeta,
  notesDbLoadDiaryCalendarMetaSince,
  notesDbLoadDiaryDayIds,
  notesDbSearchNoteIds,
} from '../client/commands';
import type { KeyContext } from '../client/invoke';
import { whenNotebookOpened } from '../client/notebookSelection';
import type { AppStore } from '../state/store';
import { useAppStore } from '../state/store';
import { openNotebookDb } from '../storage/noteBodies';
import {
  applyCalendarRows,
  calendarFromRows,
  dayQueryBounds,
  deriveEntries,
  detailMarkOf,
  diarySearchPatterns,
  followDetail,
  timelineOrder,
  type CalendarModel,
  type CalendarRow,
  type DetailMark,
  type DiaryEntry,
} from './diaryModel';
import type { NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook, type ListNotebook } from '../storage/paging';

export const SEARCH_DELAY_MS = 250;
export const BODY_BATCH = 10;
/** Cards drawn at a time as a timeline scrolls. */
export const DRAWN_STEP = 50;

const keyOf = (nb: ListNotebook): KeyContext => (isEncryptedNotebook(nb) ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });
const refOf = (nb: ListNotebook) => ({ id: nb.id, path: nb.path, isEncrypted: isEncryptedNotebook(nb) });

/** The timeline entries of a notebook's loaded notes, newest first (reposts by their time). */
export function useDiaryEntries(
  notebookId: string | null,
  window: 'main' | 'compact',
  reposts: ReadonlyMap<string, number>,
): { entries: DiaryEntry[]; notes: NoteEntry[] } {
  const all = useAppStore((s) => s.notes as NoteEntry[]);
  const notes = useMemo(() => all.filter((n) => n.notebookId === notebookId), [all, notebookId]);
  const entries = useMemo(
    () =>
      timelineOrder(
        notes.flatMap((n) => deriveEntries(n, { window })),
        reposts,
      ),
    [notes, window, reposts],
  );
  return { entries, notes };
}

export interface EntryDetailHandle {
  /** The entry shown alone, if any. */
  entry: DiaryEntry | undefined;
  open(entry: DiaryEntry): void;
  close(): void;
}

/**
 * The entry a window shows alone. It follows its entry through reloads and edits, and closes
 * once the entry is deleted or its note leaves the window.
 */
export function useEntryDetail(entries: readonly DiaryEntry[]): EntryDetailHandle {
  const [mark, setMark] = useState<DetailMark | null>(null);
  const followed = useMemo(() => followDetail(mark, entries), [mark, entries]);
  useEffect(() => {
    if (followed !== mark) setMark(followed);
  }, [followed, mark]);
  const entry = followed ? entries.find((e) => e.id === followed.id) : undefined;
  // Stable, so that effects which close the view need not run again on every render.
  const close = useCallback(() => setMark(null), []);
  return useMemo(
    () => ({
      entry,
      open: (e: DiaryEntry) => setMark(detailMarkOf(e, entries)),
      close,
    }),
    [entry, entries, close],
  );
}

export interface CalendarHandle {
  model: CalendarModel | null;
  /** The whole model again. */
  reload(): Promise<void>;
  /** The rows changed since the watermark. */
  refresh(): Promise<void>;
  /** A row known before any refresh (a post just made here). */
  addRow(row: CalendarRow): void;
  patchRow(id: string, patch: Partial<CalendarRow>): void;
}

/** The calendar model of one notebook: loaded when the notebook is readable, refreshed on request. */
export function useCalendarModel(store: AppStore, notebookId: string | null, enabled: boolean): CalendarHandle {
  const [model, setModel] = useState<CalendarModel | null>(null);
  const seq = useRef(0);
  const current = useRef<CalendarModel | null>(null);
  current.current = model;
  const handle = useMemo<CalendarHandle>(() => {
    const nbNow = () => (notebookId ? findNotebook(store, notebookId) : null);
    const usable = (nb: ListNotebook) => !isEncryptedNotebook(nb) || store.getState().isNotebookUnlocked(nb.id);
    const h: CalendarHandle = {
      model: null,
      async reload() {
        const nb = nbNow();
        if (!nb || !usable(nb)) return;
        const mine = ++seq.current;
        try {
          // A notebook just made gets its database while its selection opens it.
          await whenNotebookOpened(nb.path);
          await openNotebookDb(refOf(nb));
          const rows = await notesDbLoadDiaryCalendarMeta(nb.path, keyOf(nb));
          if (mine === seq.current) setModel(calendarFromRows(nb.id, rows));
        } catch (err) {
          console.warn('[diary] calendar not loaded:', err);
        }
      },
      async refresh(): Promise<void> {
        const nb = nbNow();
        const m = current.current;
        if (!nb || !usable(nb)) return;
        if (!m || m.notebookId !== nb.id) return h.reload();
        const mine = ++seq.current;
        try {
          await openNotebookDb(refOf(nb));
          const rows = await notesDbLoadDiaryCalendarMetaSince(nb.path, { sinceTs: m.watermark }, keyOf(nb));
          if (mine !== seq.current) return;
          setModel((now) => (now && now.notebookId === nb.id ? applyCalendarRows(now, rows) : now));
          dropTrashedNotes(
            store,
            nb.id,
            rows.filter((r) => r.trashed_at != null).map((r) => r.id),
          );
        } catch (err) {
          console.warn('[diary] calendar not refreshed:', err);
        }
      },
      addRow(row) {
        setModel((now) => (now ? { ...now, entries: [...now.entries.filter((e) => e.id !== row.id), row] } : now));
      },
      patchRow(id, patch) {
        setModel((now) => (now ? { ...now, entries: now.entries.map((e) => (e.id === id ? { ...e, ...patch } : e)) } : now));
      },
    };
    return h;
  }, [store, notebookId]);
  useEffect(() => {
    setModel(null);
    if (enabled && notebookId) void handle.reload();
  }, [handle, enabled, notebookId]);
  return { ...handle, model: model && model.notebookId === notebookId ? model : null };
}

/**
 * Notes moved to the trash elsewhere leave the window's timeline (and a post shown alone
 * closes with them). One holding text not yet saved here stays, so that nothing typed is lost.
 */
export function dropTrashedNotes(store: AppStore, notebookId: string, ids: readonly string[]): void {
  if (ids.length === 0) return;
  const s = store.getState();
  const gone = new Set(ids.filter((id) => s._getNoteSaveState(id, notebookId) !== 'unsaved'));
  const notes = s.notes as NoteEntry[];
  if (notes.some((n) => n.notebookId === notebookId && gone.has(n.id)))
    store.setState({ notes: notes.filter((n) => n.notebookId !== notebookId || !gone.has(n.id)) });
}

/** The ids a keyword search finds (the union of both patterns), 250 ms after the last change; null without a search. */
export function useDiarySearch(store: AppStore, notebookId: string | null, text: string): { ids: Set<string> | null; searching: boolean } {
  const [result, setResult] = useState<{ for: string; ids: Set<string> } | null>(null);
  const seq = useRef(0);
  const q = text.trim();
  useEffect(() => {
    const mine = ++seq.current;
    if (q === '' || !notebookId) return;
    const timer = setTimeout(() => {
      void (async () => {
        const nb = findNotebook(store, notebookId);
        if (!nb) return;
        try {
          await openNotebookDb(refOf(nb));
          const found = new Set<string>();
          for (const pattern of diarySearchPatterns(q))
            for (const id of await notesDbSearchNoteIds(nb.path, { keyword: pattern }, keyOf(nb))) found.add(id);
          if (mine !== seq.current) return;
          await store.getState().loadDiaryNotesByIds(notebookId, [...found]);
          for (const id of found) {
            if (mine !== seq.current) return;
            await store.getState().ensureNoteContent(id);
          }
          if (mine === seq.current) setResult({ for: q, ids: found });
        } catch (err) {
          console.warn('[diary] search failed:', err);
        }
      })();
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [store, notebookId, q]);
  if (q === '') return { ids: null, searching: false };
  return { ids: result?.for === q ? result.ids : null, searching: result?.for !== q };
}

/** Loads the notes of a chosen day (its local bounds) into the store. */
export function useDiaryDay(store: AppStore, notebookId: string | null, day: string | null): void {
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    if (!day || !notebookId) return;
    void (async () => {
      const nb = findNotebook(store, notebookId);
      if (!nb) return;
      try {
        await openNotebookDb(refOf(nb));
        const ids = await notesDbLoadDiaryDayIds(nb.path, dayQueryBounds(day), keyOf(nb));
        if (mine === seq.current) await store.getState().loadDiaryNotesByIds(notebookId, ids);
      } catch (err) {
        console.warn('[diary] day not loaded:', err);
      }
    })();
  }, [store, notebookId, day]);
}

/** Loads the bodies of the first entries still known only from their rows, ten at a time. */
export function useDiaryBodies(store: AppStore, notes: readonly NoteEntry[], order: readonly DiaryEntry[], enabled: boolean): void {
  const running = useRef(false);
  useEffect(() => {
    if (!enabled || running.current) return;
    const byId = new Map(notes.map((n) => [n.id, n]));
    const wanted = [...new Set(order.filter((e) => byId.get(e.noteId)?.content === '').map((e) => e.noteId))].slice(0, BODY_BATCH);
    if (wanted.length === 0) return;
    running.current = true;
    void Promise.all(
      wanted.map((id) =>
        store
          .getState()
          .ensureNoteContent(id)
          .catch(() => undefined),
      ),
    ).finally(() => {
      running.current = false;
      // The store's change runs this again for the next batch.
    });
  }, [store, notes, order, enabled]);
}

/**
 * Calls `onNear` when `ref` comes within `margin` pixels of the visible area; a new `round`
 * (the list grew) asks again while it stays there.
 */
export function useNearEnd(ref: React.RefObject<Element | null>, onNear: () => void, round: unknown = 0, margin = 600): void {
  const cb = useRef(onNear);
  cb.current = onNear;
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver((items) => items.some((i) => i.isIntersecting) && cb.current(), { rootMargin: `${margin}px` });
    io.observe(el);
    return () => io.disconnect();
  }, [ref, margin, round]);
}

/**
 * How many cards of a timeline to draw: more as the end of the list comes near, which also
 * loads the notebook's next page. `loaded` is the number of entries loaded so far.
 */
export function useDrawnCards(store: AppStore, sentinel: React.RefObject<Element | null>, shown: number, loaded: number): number {
  const [drawn, setDrawn] = useState(DRAWN_STEP * 2);
  const drawable = Math.min(drawn, shown);
  useNearEnd(
    sentinel,
    () => {
      if (drawn < shown) setDrawn((n) => n + DRAWN_STEP);
      void store.getState().loadMoreDiaryTimeline();
    },
    `${loaded}:${drawable}`,
  );
  return drawn;
}
