// The view and sort settings (meta values for the notebook, folio columns for a folio), with
// their debounced writes.

import { notesDbGetMetaValue, notesDbLoadFolios, notesDbSetMetaValue } from '../client/commands';
import { notesDbUpdateFolioViewSettings } from '../client/commandWrappers';
import { whenNotebookOpened } from '../client/notebookSelection';
import { sessionNow, sessionSleep } from '../client/sessions';
import { listPorts } from './listPorts';
import { DEFAULT_SORT, DEFAULT_VIEW, isSortMode, isViewMode, type SortMode, type ViewMode } from '../storage/order';

export const VIEW_SETTING_WRITE_DELAY_MS = 2000;

export interface FolioModes {
  viewMode?: string | null;
  sortMode?: string | null;
}

export interface ResolvedViewSettings {
  viewMode: ViewMode;
  sortMode: SortMode;
}

export async function loadResolvedViewSettings(
  notebookPath: string,
  folioId: string | null,
  folio: FolioModes | null,
): Promise<ResolvedViewSettings> {
  // Changes not yet written win over what the database holds, so a read made while a write
  // waits out its delay cannot bring back the setting it replaces. They are looked up once the
  // reads are done, since a change may come meanwhile.
  const folioModes = () => {
    const own = folioModesNow(notebookPath, folioId, folio);
    return { view: isViewMode(own.viewMode) ? own.viewMode : null, sort: isSortMode(own.sortMode) ? own.sortMode : null };
  };
  try {
    // A notebook being opened (a new one gets its database then) is read once it is open.
    await whenNotebookOpened(notebookPath);
    const [v, s] = await Promise.all([
      notesDbGetMetaValue(notebookPath, { key: 'default_view_mode' }),
      notesDbGetMetaValue(notebookPath, { key: 'default_sort_mode' }),
    ]);
    const waiting = pending.get(settingKey(notebookPath, null));
    const view = waiting?.viewMode ?? v;
    const sort = waiting?.sortMode ?? s;
    const own = folioId !== null ? folioModes() : { view: null, sort: null };
    return {
      viewMode: own.view ?? (isViewMode(view) ? view : DEFAULT_VIEW),
      sortMode: own.sort ?? (isSortMode(sort) ? sort : DEFAULT_SORT),
    };
  } catch {
    const own = folioModes();
    return { viewMode: own.view ?? DEFAULT_VIEW, sortMode: own.sort ?? DEFAULT_SORT };
  }
}

/** A folio's own modes as last chosen: a change still waiting to be written over the given row. */
export function folioModesNow(notebookPath: string, folioId: string | null, folio: FolioModes | null): FolioModes {
  const waiting = folioId === null ? undefined : pending.get(settingKey(notebookPath, folioId));
  return { viewMode: waiting?.viewMode ?? folio?.viewMode, sortMode: waiting?.sortMode ?? folio?.sortMode };
}

interface PendingWrite {
  notebookPath: string;
  notebookId: string;
  folioId: string | null;
  viewMode?: string;
  sortMode?: string;
  seq: number;
}

interface LocalChange {
  viewMode?: string;
  sortMode?: string;
  viewAt?: string;
  sortAt?: string;
  at: string;
}

const pending = new Map<string, PendingWrite>();
const localChanges = new Map<string, LocalChange & { notebookPath: string; notebookId: string; folioId: string | null }>();
let writeSeq = 0;

const settingKey = (notebookPath: string, folioId: string | null) => `${notebookPath}::${folioId ? `folio:${folioId}` : 'meta'}`;

async function writeNow(w: Pick<PendingWrite, 'notebookPath' | 'notebookId' | 'folioId' | 'viewMode' | 'sortMode'>): Promise<void> {
  try {
    await notesDbUpdateFolioViewSettings(w.notebookPath, {
      folioId: w.folioId,
      viewMode: w.viewMode ?? null,
      sortMode: w.sortMode ?? null,
    });
    await listPorts().syncFolioMirror(w.notebookPath, w.notebookId);
  } catch (err) {
    console.warn('[viewSettings] not written:', err);
  }
}

/**
 * Queues a view or sort change; the write happens 2,000 ms after the last change for the same
 * notebook or folio. Resolves when that write (or a later one that took it over) is done.
 */
export async function saveViewSetting(
  notebookPath: string,
  folioId: string | null,
  viewMode: string | undefined,
  sortMode: string | undefined,
  notebookId: string,
): Promise<void> {
  const key = settingKey(notebookPath, folioId);
  const prev = pending.get(key);
  const seq = ++writeSeq;
  const next: PendingWrite = {
    notebookPath,
    notebookId,
    folioId,
    viewMode: viewMode ?? prev?.viewMode,
    sortMode: sortMode ?? prev?.sortMode,
    seq,
  };
  pending.set(key, next);
  const at = new Date(sessionNow()).toISOString();
  const local = localChanges.get(key);
  localChanges.set(key, {
    notebookPath,
    notebookId,
    folioId,
    viewMode: viewMode ?? local?.viewMode,
    sortMode: sortMode ?? local?.sortMode,
    viewAt: viewMode !== undefined ? at : local?.viewAt,
    sortAt: sortMode !== undefined ? at : local?.sortAt,
    at,
  });
  await sessionSleep(VIEW_SETTING_WRITE_DELAY_MS);
  if (pending.get(key)?.seq !== seq) return;
  // The change stays readable as waiting until its write has ended.
  try {
    await writeNow(next);
  } finally {
    if (pending.get(key)?.seq === seq) pending.delete(key);
  }
}

/** Writes again the local changes of a notebook that are newer than what its database holds. */
export async function reapplyLocalViewSettings(notebookPath: string, notebookId: string): Promise<void> {
  try {
    const mine = [...localChanges.values()].filter((c) => c.notebookPath === notebookPath && c.notebookId === notebookId);
    if (mine.length === 0) return;
    const folios = await notesDbLoadFolios(notebookPath);
    for (const c of mine) {
      if (c.folioId === null) {
        const [vAt, sAt] = await Promise.all([
          notesDbGetMetaValue(notebookPath, { key: 'default_view_mode_updated_at' }),
          notesDbGetMetaValue(notebookPath, { key: 'default_sort_mode_updated_at' }),
        ]);
        const newer = (local: string | undefined, stored: string | null) =>
          local !== undefined && (stored === null || Date.parse(local) > storedTime(stored));
        const viewMode = newer(c.viewAt, vAt) ? c.viewMode : undefined;
        const sortMode = newer(c.sortAt, sAt) ? c.sortMode : undefined;
        if (viewMode !== undefined || sortMode !== undefined)
          await notesDbUpdateFolioViewSettings(notebookPath, { folioId: null, viewMode: viewMode ?? null, sortMode: sortMode ?? null });
      } else {
        const f = folios.find((x) => x.id === c.folioId);
        if (f && Date.parse(c.at) > storedTime(f.updated_at))
          await notesDbUpdateFolioViewSettings(notebookPath, {
            folioId: c.folioId,
            viewMode: c.viewMode ?? null,
            sortMode: c.sortMode ?? null,
          });
      }
    }
    await listPorts().syncFolioMirror(notebookPath, notebookId);
  } catch (err) {
    console.warn('[viewSettings] not reapplied:', err);
  }
}

/** A stored time is either milliseconds as text or an ISO text. */
function storedTime(v: string): number {
  const n = Number(v);
  if (v.trim() !== '' && Number.isFinite(n)) return n;
  const t = Date.parse(v);
  return Number.isNaN(t) ? 0 : t;
}

/** Moves the old localStorage view and sort keys into the database once; true when it ran. */
export async function migrateViewSettingsFromLocalStorage(notebookPath: string, notebookId: string): Promise<boolean> {
  const storage = listPorts().localStorage;
  const get = (k: string) => {
    try {
      return storage?.getItem(k) ?? null;
    } catch {
      return null;
    }
  };
  if ((await notesDbGetMetaValue(notebookPath, { key: 'view_settings_migrated' })) === '1') return false;
  const view = get(`noteListViewMode_nb_${notebookId}`) ?? get('noteListViewMode');
  const sort = get(`noteListSort_nb_${notebookId}`) ?? get('noteListSort');
  if (view !== null || sort !== null) await notesDbUpdateFolioViewSettings(notebookPath, { folioId: null, viewMode: view, sortMode: sort });
  for (const f of await notesDbLoadFolios(notebookPath)) {
    const fv = get(`noteListViewMode_folio_${f.id}`);
    const fs = get(`noteListSort_folio_${f.id}`);
    if (fv !== null || fs !== null) await notesDbUpdateFolioViewSettings(notebookPath, { folioId: f.id, viewMode: fv, sortMode: fs });
  }
  await notesDbSetMetaValue(notebookPath, { key: 'view_settings_migrated', value: '1' });
  await listPorts().syncFolioMirror(notebookPath, notebookId);
  return true;
}
