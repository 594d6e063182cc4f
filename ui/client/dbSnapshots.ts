// The protective copies of notes.db the interface asks for: the backup before an open when
// a write-ahead log is waiting, the snapshot on open (at most hourly against the stored
// modification time), and the wait for a file that a sync tool is replacing.

import { joinPath } from './helpers';
import { call } from './invoke';
import { fs } from './shell';
import { sessionNow, sessionSleep, withNotesDbHold } from './sessions';

export const SNAPSHOT_MIN_INTERVAL_MS = 3_600_000;
export const DB_SYNC_WINDOW_MS = 3000;
export const DB_SYNC_POLL_INTERVAL_MS = 250;

const BASELINE_KEY = 'kq-notesdb-mtime';
const memoryBaseline: Record<string, number> = {};

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** Notebook path to the modification time of notes.db at its last open-time snapshot. */
export function getNotesDbMtimeBaseline(): Record<string, number> {
  const raw = storage()?.getItem(BASELINE_KEY);
  if (raw === null || raw === undefined) return { ...memoryBaseline };
  try {
    const parsed: unknown = JSON.parse(raw);
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, number>) : {};
  } catch {
    return {};
  }
}

export function saveNotesDbMtimeBaseline(path: string, mtimeMs: number): void {
  memoryBaseline[path] = mtimeMs;
  storage()?.setItem(BASELINE_KEY, JSON.stringify({ ...getNotesDbMtimeBaseline(), [path]: mtimeMs }));
}

export interface NotesDbStat {
  ok: boolean;
  mtimeMs: number;
  size: number;
}

export async function statNotesDbFile(path: string): Promise<NotesDbStat> {
  try {
    const info = await fs.stat(joinPath(path, 'notes.db'));
    return { ok: true, mtimeMs: info.mtime, size: info.size };
  } catch {
    return { ok: false, mtimeMs: 0, size: 0 };
  }
}

/** Whether an open should take a snapshot, given the file's time and the stored one. */
export function snapshotDue(mtimeMs: number | null, baseline: number | undefined): boolean {
  if (baseline === undefined) return true;
  if (mtimeMs === null || mtimeMs === baseline) return false;
  return mtimeMs < baseline || mtimeMs - baseline >= SNAPSHOT_MIN_INTERVAL_MS;
}

export function snapshotNotesDbFile(path: string) {
  return call('notes_db_snapshot_create', { notebookPath: path });
}

const snapshotsRunning = new Map<string, Promise<void>>();

/** Takes the open-time snapshot (one per path at a time); the time given becomes the baseline. */
export function scheduleNotesDbSnapshot(path: string, mtimeMs: number | null): Promise<void> {
  const running = snapshotsRunning.get(path);
  if (running) return running;
  const run = withNotesDbHold(path, async () => {
    await snapshotNotesDbFile(path);
    if (mtimeMs !== null) saveNotesDbMtimeBaseline(path, mtimeMs);
  })
    .catch((err: unknown) => console.warn('[scheduleNotesDbSnapshot] snapshot failed, will retry next open:', err))
    .finally(() => snapshotsRunning.delete(path));
  snapshotsRunning.set(path, run);
  return run;
}

/** The pre-open backup the store registers: a snapshot while a write-ahead log holds data. */
export async function walSnapshotPreOpenBackup(path: string): Promise<'ok' | 'skipped' | 'failed'> {
  try {
    const wal = await fs.stat(joinPath(path, 'notes.db-wal')).catch(() => null);
    if (!wal || !(wal.size > 0)) return 'skipped';
    await snapshotNotesDbFile(path);
    return 'ok';
  } catch (err) {
    console.warn('[registerNotesDbPreOpenBackup] snapshot failed:', err);
    return 'failed';
  }
}

/**
 * Waits (at most 3000 ms, polling every 250 ms) for a notes.db that differs from `earlier`
 * to stop changing: two equal reads in a row after the change end the wait.
 */
export async function waitForNotesDbReplacement(path: string, earlier: NotesDbStat): Promise<void> {
  const start = sessionNow();
  let last: NotesDbStat | null = null;
  while (sessionNow() - start < DB_SYNC_WINDOW_MS) {
    await sessionSleep(DB_SYNC_POLL_INTERVAL_MS);
    const now = await statNotesDbFile(path);
    if (!now.ok) continue;
    if (last === null) {
      if (now.mtimeMs !== earlier.mtimeMs || now.size !== earlier.size) last = now;
      continue;
    }
    if (now.mtimeMs === last.mtimeMs && now.size === last.size) return;
    last = now;
  }
}
