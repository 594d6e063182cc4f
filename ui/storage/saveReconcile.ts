// After a notebook's database was restored from a snapshot, some note folders hold bodies
// newer than their restored rows (the cache file, the body file, history). Those bodies
// are written back into the rows; the row's own body is kept in history first.

import { notesDbUpsertNoteIfAbsent } from '../client/commandWrappers';
import {
  notesDbLoadNoteContentRev,
  notesDbReadLiveSnapshot,
  notesDbUpdateContentAndCacheIfUnchanged,
  notesDbUpdateContentIfUnchanged,
} from '../client/commands';
import { listNoteFolders, readNoteFolderRow } from '../client/dbRepair';
import { ensureDirUnderRoot, relativePathUnderRoot } from '../client/errors';
import { joinPath, withConcurrency } from '../client/helpers';
import { UNRECOVERABLE_MARKER, chooseBody, isEmptyBody, isMeaningfulBody, noteFolderFiles } from '../client/noteBody';
import { appendOpLog } from '../client/oplog';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import {
  HISTORY_DIR,
  historyText,
  listHistory,
  pruneHistory,
  readHistoryBody,
  writeHistoryNamed,
  type HistoryGate,
  writeHistory,
} from './history';
import { buildNoteCacheText, noteCachePath } from './saveCache';
import { rootFs } from './saveStorage';

export const RECONCILE_CONCURRENCY = 8;
const NEWER_MARGIN_MS = 2000;
const EVACUATION_ATTEMPTS = 5;
const ORDINARY = new Set(['', 'conflict_cloud_', 'pre_rollback_local_']);

export interface ReconcileTarget {
  notebookPath: string;
  notebookId: string | null;
  encrypted: boolean;
  /** The body file's extension (".note" for plain notes). */
  ext?: string;
}

export interface ReconcileCounts {
  checked: number;
  updated: number;
  casSkipped: number;
  excludedOpen: number;
  cacheFailed: number;
  evacuated: number;
  evacuationFailed: number;
  errors: number;
}

type Outcome = 'unchanged' | 'excluded-open' | 'evacuation-failed' | 'updated' | 'cas-skipped' | 'updated-cache-failed';

/** The thumbnail columns of a body: its first image (plain), or the resource it names (encrypted). */
function thumbnailOf(body: string, encrypted: boolean): { thumbnailSrc: string | null; thumbnailResourceId: string | null } {
  const src = /<img\b[^>]*?\bsrc\s*=\s*["']([^"']*)["']/i.exec(body)?.[1] ?? null;
  if (!encrypted) return { thumbnailSrc: src, thumbnailResourceId: null };
  const res = src ? /[?&]res=([^&#]+)/.exec(src)?.[1] : undefined;
  let id: string | null = null;
  if (res) {
    try {
      id = decodeURIComponent(res).replace(/\.[^.]*$/, '');
    } catch {
      id = null;
    }
  }
  return { thumbnailSrc: null, thumbnailResourceId: id };
}

async function reconcileOne(
  t: ReconcileTarget,
  gate: HistoryGate,
  noteId: string,
  folder: string,
  isOpen: (noteId: string) => boolean,
  counts: ReconcileCounts,
): Promise<Outcome> {
  const path = t.notebookPath;
  const key = t.encrypted ? { overrideNotebookId: t.notebookId ?? undefined } : { overrideKey: 'plain' };
  const row = await notesDbLoadNoteContentRev(path, { noteId }, key);
  if (!row || row.trashed) return 'unchanged';
  const threshold = row.updated_at + NEWER_MARGIN_MS;
  const files = await noteFolderFiles(folder, { encrypted: t.encrypted, notebookId: t.notebookId, ext: t.ext ?? '.note' });
  const history = (await listHistory(folder)).filter((h) => h.encrypted === t.encrypted);
  const newestHistory = history.slice(0, 3);
  const newestOrdinary = history.filter((h) => ORDINARY.has(h.prefix)).slice(0, 3);
  const mtime = async (p: string, fallback: number | null) => (await fs.stat(p).catch(() => null))?.mtime ?? fallback;
  const cachePath = noteCachePath(folder, t.encrypted);
  const times = [
    ...files.candidates.filter((c) => c.source === 'body' || c.source === 'cache').map((c) => c.mtimeMs),
    ...(await Promise.all([...newestHistory, ...newestOrdinary].map((h) => mtime(h.path, h.stamp)))),
  ];
  if (!times.some((m) => m !== null && m > threshold)) return 'unchanged';
  const choice = await chooseBody(files.candidates);
  const winner = choice.winner;
  if (!winner || winner.mtimeMs === null || winner.source === 'prefixed-backup') return 'unchanged';
  if (isEmptyBody(winner.body) || winner.body === UNRECOVERABLE_MARKER || winner.mtimeMs <= threshold || winner.body === row.content)
    return 'unchanged';
  if (isOpen(noteId)) return 'excluded-open';

  const historyBodies = await Promise.all(newestHistory.map((h) => readHistoryBody(h.path, t.notebookId).catch(() => null)));
  const cacheCandidate = files.candidates.find((c) => c.source === 'cache');
  let winnerIsCache = winner.source === 'cache';
  if (cacheCandidate && (await fs.exists(cachePath).catch(() => false))) {
    const cacheBody = await cacheCandidate.load().catch(() => null);
    if (cacheBody !== null && cacheCandidate.mtimeMs === winner.mtimeMs && cacheBody === winner.body) winnerIsCache = true;
    // A cache that none of the known bodies explains: nothing is touched.
    const explained =
      cacheBody === null ||
      isEmptyBody(cacheBody) ||
      cacheBody === UNRECOVERABLE_MARKER ||
      cacheBody === winner.body ||
      cacheBody === row.content ||
      historyBodies.includes(cacheBody);
    if (!winnerIsCache && !explained) return 'unchanged';
  }

  if (isMeaningfulBody(row.content) && !historyBodies.includes(row.content)) {
    const note = { id: noteId, path: folder, encrypted: t.encrypted, notebookId: t.notebookId };
    try {
      const rel = relativePathUnderRoot(path, joinPath(folder, HISTORY_DIR));
      if (rel === null) throw new Error('history_outside_notebook');
      const dir = await ensureDirUnderRoot(rootFs, path, rel);
      const text = await historyText(note, row.content);
      const now = sessionNow();
      if ((await writeHistoryNamed(dir, '', t.encrypted ? '.enc' : '.html', text, now, row.updated_at, EVACUATION_ATTEMPTS)) === null)
        throw new Error('history_name_unavailable');
    } catch {
      return 'evacuation-failed';
    }
    counts.evacuated++;
    await pruneHistory(folder);
  }

  const thumb = thumbnailOf(winner.body, t.encrypted);
  if (winnerIsCache) {
    const r = await notesDbUpdateContentIfUnchanged(
      path,
      { noteId, content: winner.body, updatedAt: winner.mtimeMs, expectedUpdatedAt: row.updated_at, ...thumb },
      key,
    );
    return r === 'written' ? 'updated' : 'cas-skipped';
  }
  const cacheText = await buildNoteCacheText(winner.body, t.encrypted ? t.notebookId : null);
  const r = await notesDbUpdateContentAndCacheIfUnchanged(
    path,
    { noteId, content: winner.body, expectedUpdatedAt: row.updated_at, ...thumb, cachePath, cacheText },
    key,
  );
  if (r.result === 'skipped') return 'cas-skipped';
  if (r.result === 'written') return 'updated';
  if (r.cacheFutureMtime) void appendOpLog('NOTESDB_CACHE_FUTURE_MTIME', `removed=${r.cacheRemoved}`, { id: noteId });
  if (!historyBodies.includes(winner.body)) {
    await writeHistory(gate, { id: noteId, path: folder, encrypted: t.encrypted, notebookId: t.notebookId }, winner.body, {
      notebookRoot: path,
      force: true,
    }).catch((err: unknown) => console.warn('[dbRecovery] the chosen body was not written to history:', err));
  }
  return 'updated-cache-failed';
}

/**
 * Brings the restored database in line with the note folders: rows for folders it lacks,
 * then the newer bodies, eight notes at a time. `isOpen` names the notes left alone (open
 * in an editor or holding unsaved changes).
 */
export async function reconcileNotesDbAfterSnapshotRestore(
  t: ReconcileTarget,
  gate: HistoryGate,
  isOpen: (noteId: string) => boolean,
): Promise<ReconcileCounts & { reinserted: number; ambiguous: number }> {
  const path = t.notebookPath;
  const key = t.encrypted ? { overrideNotebookId: t.notebookId ?? undefined } : { overrideKey: 'plain' };
  const byId = new Map<string, string[]>();
  for (const f of await listNoteFolders(path)) byId.set(f.id, [...(byId.get(f.id) ?? []), f.path]);
  let ambiguous = 0;
  let reinserted = 0;
  for (const [id, folders] of byId) {
    if (folders.length > 1) {
      ambiguous++;
      continue;
    }
    // Only a row known to be absent is inserted; a failed read leaves the folder alone.
    if ((await notesDbLoadNoteContentRev(path, { noteId: id }, key).catch(() => 'unread' as const)) !== null) continue;
    try {
      const { row } = await readNoteFolderRow(id, folders[0], { encrypted: t.encrypted, notebookId: t.notebookId, ext: t.ext ?? '.note' });
      if (await notesDbUpsertNoteIfAbsent(path, row, key)) reinserted++;
    } catch (err) {
      console.warn('[dbRecovery] a note folder could not be read back into the database:', err);
    }
  }
  const live = (await notesDbReadLiveSnapshot({ notebookPath: path })).live_ids.filter((id) => byId.get(id)?.length === 1);
  const counts: ReconcileCounts = {
    checked: 0,
    updated: 0,
    casSkipped: 0,
    excludedOpen: 0,
    cacheFailed: 0,
    evacuated: 0,
    evacuationFailed: 0,
    errors: 0,
  };
  const results = await withConcurrency(live, RECONCILE_CONCURRENCY, (id) => reconcileOne(t, gate, id, byId.get(id)![0], isOpen, counts));
  for (const r of results) {
    counts.checked++;
    if (r.status === 'rejected') counts.errors++;
    else if (r.value === 'updated') counts.updated++;
    else if (r.value === 'cas-skipped') counts.casSkipped++;
    else if (r.value === 'excluded-open') counts.excludedOpen++;
    else if (r.value === 'evacuation-failed') counts.evacuationFailed++;
    else if (r.value === 'updated-cache-failed') {
      counts.updated++;
      counts.cacheFailed++;
    }
  }
  console.info(`[dbRecovery] reconcileNotesDbAfterSnapshotRestore: ${JSON.stringify({ ...counts, reinserted, ambiguous })}`);
  return { ...counts, reinserted, ambiguous };
}
