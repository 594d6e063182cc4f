// Repair of a damaged notes.db: probe, move the file aside, then restore the newest snapshot
// that passes its check, or rebuild the database from the note folders. Runs only after the
// engine itself reported damage (`isSqliteMalformedError`), under a recovery session.

import { NOTES_DB_KEY_CHECK_UNVERIFIED, NOTES_DB_KEY_MISMATCH, NOTEBOOK_KEY_UNRESOLVED, isNotesDbRecoveringError } from './errors';
import { joinPath, withConcurrency, STORAGE_CONCURRENCY } from './helpers';
import { call, guardedDbCall, type KeyContext } from './invoke';
import type { NoteRow, RecoveryBodyProbe } from './records';
import { fs } from './shell';
import { saveNotesDbMtimeBaseline, statNotesDbFile } from './dbSnapshots';
import { beginNotesDbRecovery, endNotesDbRecovery, notesDbOpen, notesDbOpenForNotebook, sessionNow } from './sessions';
import { UNRECOVERABLE_MARKER, chooseBody, noteFolderFiles } from './noteBody';

export const QUARANTINE_COPIES_KEPT = 3;
export const REBUILD_BATCH = 50;
export const REPAIR_OVERRIDE_MS = 600_000;

const DOT_COPY = /^notes\.db\.corrupt\.(\d+)$/;
const STAMP_COPY = /^notes\.db\.corrupt-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})(?:-(\d+))?$/;

/** Whether a file name is a quarantined copy of notes.db (either naming form). */
export const isQuarantineCopyName = (name: string) => DOT_COPY.test(name) || STAMP_COPY.test(name);

/** The age order of a quarantined copy: the number after the dot, or the UTC stamp plus the number; 0 otherwise. */
export function quarantineCopyOrder(name: string): number {
  const dot = DOT_COPY.exec(name);
  if (dot) return Number(dot[1]);
  const s = STAMP_COPY.exec(name);
  if (!s) return 0;
  const [y, mo, d, h, mi, sec] = s.slice(1, 7).map(Number);
  return Date.UTC(y, mo - 1, d, h, mi, sec) + Number(s[7] ?? 0);
}

/** The quarantined copies among the names, newest first. */
export function quarantineCopiesNewestFirst(names: string[]): string[] {
  return names.filter(isQuarantineCopyName).sort((a, b) => quarantineCopyOrder(b) - quarantineCopyOrder(a));
}

/**
 * The order snapshots are tried in: newest first by the text after the prefix, "localsnap-"
 * before "notes-" on the same stamp; a "notes-" snapshot without its "-wal" goes last.
 */
export function orderSnapshots(names: string[]): string[] {
  const present = new Set(names);
  const rest = (n: string) => (n.startsWith('localsnap-') ? n.slice(10) : n.slice(6));
  const snaps = names.filter((n) => n.endsWith('.db') && (n.startsWith('localsnap-') || n.startsWith('notes-')));
  snaps.sort((a, b) => (rest(a) === rest(b) ? (a.startsWith('localsnap-') ? -1 : 1) : rest(a) < rest(b) ? 1 : -1));
  const lastResort = (n: string) => n.startsWith('notes-') && !present.has(`${n}-wal`);
  return [...snaps.filter((n) => !lastResort(n)), ...snaps.filter(lastResort)];
}

// The user's choice to repair despite a failed or undecided key check, per notebook.
const overrides = new Map<string, number>();
export function grantRepairOverride(notebookKey: string): void {
  overrides.set(notebookKey, sessionNow());
}
export function clearRepairOverride(notebookKey: string): void {
  overrides.delete(notebookKey);
}
function takeRepairOverride(notebookKey: string): boolean {
  const at = overrides.get(notebookKey);
  overrides.delete(notebookKey);
  return at !== undefined && sessionNow() - at < REPAIR_OVERRIDE_MS;
}

// ---- Rebuild ----

const SHARD = /^shard_\d{4,}$/;

async function listNames(dir: string, kind: 'dirs' | 'all'): Promise<string[]> {
  const entries = await fs.readDir(dir);
  return entries.filter((e) => kind === 'all' || e.isDirectory).map((e) => e.name);
}

const millis = (v: unknown, fallback: number) => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string') {
    const t = Date.parse(v);
    if (!Number.isNaN(t)) return t;
  }
  return fallback;
};

/** One note folder's database row; `bodyRead` is false when no file gave a body. */
export async function readNoteFolderRow(
  id: string,
  path: string,
  options: { encrypted: boolean; notebookId: string | null; ext: string },
  now: number = sessionNow(),
): Promise<{ row: NoteRow; bodyRead: boolean }> {
  const files = await noteFolderFiles(path, options);
  const choice = await chooseBody(files.candidates);
  const row = noteRowFromFields(id, files.fields, choice.winner?.body ?? UNRECOVERABLE_MARKER, choice.winner?.mtimeMs ?? now);
  return { row, bodyRead: choice.winner !== null && choice.winner !== undefined };
}

/** Whether a header names its note's update time itself, so no file time is needed for the row. */
export const headerHasUpdateTime = (f: Record<string, unknown>) => !Number.isNaN(millis(f.updated ?? f.updatedAt, Number.NaN));

/** A note's database row from its header fields and chosen body; `fallbackUpdated` when the header names no time. */
export function noteRowFromFields(id: string, f: Record<string, unknown>, content: string, fallbackUpdated: number): NoteRow {
  const tags = Array.isArray(f.tags) ? JSON.stringify(f.tags) : typeof f.tags === 'string' ? f.tags : '[]';
  const updated = millis(f.updated ?? f.updatedAt, fallbackUpdated);
  return {
    id,
    title: typeof f.title === 'string' ? f.title : '',
    content,
    tags,
    theme: typeof f.theme === 'string' ? f.theme : '',
    is_pinned: f.isPinned === true,
    folio_id: null,
    sort_order: null,
    thumbnail_src: null,
    created_at: millis(f.created ?? f.createdAt, updated),
    updated_at: updated,
  };
}

/** The note folders of a notebook: every sub-folder of its shard folders. */
export async function listNoteFolders(notebookPath: string): Promise<{ id: string; path: string }[]> {
  const folders: { id: string; path: string }[] = [];
  for (const shard of (await listNames(notebookPath, 'dirs')).filter((n) => SHARD.test(n))) {
    for (const id of await listNames(joinPath(notebookPath, shard), 'dirs')) folders.push({ id, path: joinPath(notebookPath, shard, id) });
  }
  return folders;
}

/** One database row per note folder, its body chosen from the folder's files. */
export async function readNoteFolderRows(
  notebookPath: string,
  options: { encrypted: boolean; notebookId: string | null; ext: string },
): Promise<NoteRow[]> {
  const folders = await listNoteFolders(notebookPath);
  const now = sessionNow();
  const rows = await withConcurrency(
    folders,
    STORAGE_CONCURRENCY,
    async ({ id, path }) => (await readNoteFolderRow(id, path, options, now)).row,
  );
  return rows.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
}

// ---- The repair ----

export interface RepairTarget {
  notebookPath: string;
  notebookId: string | null;
  encrypted: boolean;
  /** The database is already gone: probe the newest quarantined copy, move nothing. */
  skipQuarantine?: boolean;
  /** The body file's extension (".note" for plain notes). */
  ext?: string;
}

/** The store's follow-ups; each failure is ignored. */
export interface RepairHooks {
  /** After a rebuild: folios and labels back from their mirrors, migration marked complete. */
  afterRebuild?(): Promise<void>;
  /** After a snapshot restore: the database reconciled with the note folders. */
  afterRestore?(): Promise<void>;
  /** The note count needs rewriting. */
  markNoteCountDirty?(path: string): void;
}

export type RepairOutcome =
  | { kind: 'restored'; snapshot: string }
  | { kind: 'rebuilt'; attempted: number; recovered: number; failed: string[] }
  | { kind: 'skipped' };

async function probeTarget(t: RepairTarget, override: boolean): Promise<string | null> {
  if (!t.skipQuarantine) return 'notes.db';
  try {
    const newest = quarantineCopiesNewestFirst(await listNames(t.notebookPath, 'all'))[0];
    if (newest) return newest;
  } catch {
    // Unlisted: no file to probe.
  }
  return override ? 'notes.db' : null;
}

async function probe(t: RepairTarget, token: string, override: boolean): Promise<RecoveryBodyProbe> {
  const targetName = await probeTarget(t, override);
  if (targetName === null) return { kind: 'key-check-undetermined', pages: null, reason: 'quarantine-missing' };
  try {
    return await call('notes_db_probe_recovery_body', {
      notebookPath: t.notebookPath,
      recoveryToken: token,
      targetName,
      notebookId: t.notebookId,
      encrypted: t.encrypted,
      allowKeyCheckOverride: override,
    });
  } catch (err) {
    console.warn('[recover] probe failed:', err);
    return { kind: 'key-check-undetermined', pages: null, reason: 'invoke-failed' };
  }
}

async function pruneQuarantine(path: string): Promise<void> {
  let names: string[];
  try {
    names = await listNames(path, 'all');
  } catch {
    return;
  }
  for (const old of quarantineCopiesNewestFirst(names).slice(QUARANTINE_COPIES_KEPT)) {
    for (const f of [old, `${old}-wal`, `${old}-shm`]) if (names.includes(f)) await fs.remove(joinPath(path, f)).catch(() => undefined);
  }
}

async function restoreSnapshot(t: RepairTarget, token: string): Promise<string | null> {
  let names: string[];
  try {
    names = await listNames(joinPath(t.notebookPath, '.snapshots'), 'all');
  } catch {
    return null;
  }
  for (const name of orderSnapshots(names)) {
    try {
      if (!(await call('notes_db_integrity_check', { notebookPath: t.notebookPath, snapshotFilename: name, notebookId: t.notebookId })))
        continue;
      await call('notes_db_restore_snapshot_file', { notebookPath: t.notebookPath, snapshotFilename: name, recoveryToken: token });
    } catch {
      continue;
    }
    if (name.startsWith('notes-') && !names.includes(`${name}-wal`))
      console.warn('[dbRecovery] restored from a snapshot without -wal (last resort)');
    return name;
  }
  return null;
}

async function rebuild(t: RepairTarget, token: string, hooks: RepairHooks): Promise<RepairOutcome> {
  const path = t.notebookPath;
  if (!t.encrypted) {
    await call('repair_plaintext_note_structure', { notebookPath: path }).catch((err: unknown) =>
      console.warn('[dbRecovery] repair_plaintext_note_structure failed:', err),
    );
  }
  const rows = await readNoteFolderRows(path, { encrypted: t.encrypted, notebookId: t.notebookId, ext: t.ext ?? '.note' });
  let key: KeyContext;
  if (t.encrypted) {
    if (!t.notebookId) throw new Error(NOTEBOOK_KEY_UNRESOLVED);
    await notesDbOpenForNotebook(path, t.notebookId, token, { allowCreate: true });
    key = { overrideNotebookId: t.notebookId, recoveryToken: token };
  } else {
    await notesDbOpen(path, { recoveryToken: token, allowCreate: true });
    key = { overrideKey: 'plain', recoveryToken: token };
  }
  const failed: string[] = [];
  for (let i = 0; i < rows.length; i += REBUILD_BATCH) {
    const batch = rows.slice(i, i + REBUILD_BATCH);
    try {
      await guardedDbCall('notes_db_bulk_insert', path, { rows: batch, recoveryToken: token }, key);
    } catch {
      failed.push(...batch.map((r) => r.id));
    }
  }
  const recovered = rows.length - failed.length;
  console.error(`[dbRecovery] rebuildNotesDbCoreFromDisk: attempted=${rows.length}, recovered=${recovered}, failed=${failed.length}`);
  hooks.markNoteCountDirty?.(path);
  return { kind: 'rebuilt', attempted: rows.length, recovered, failed };
}

/**
 * Repairs the notebook's database. Stops early on a refusing key check the user did not
 * override (its two codes) and when the damaged file cannot be moved aside
 * ("db_quarantine_failed: ...").
 */
export async function repairNotesDb(t: RepairTarget, hooks: RepairHooks = {}): Promise<RepairOutcome> {
  const path = t.notebookPath;
  await call('unwatch_notebook_dir', {}).catch(() => undefined);
  let token: string;
  try {
    token = await beginNotesDbRecovery(path);
  } catch (err) {
    if (!isNotesDbRecoveringError(err)) throw err;
    console.warn('[recover] another notes.db recovery is in progress; skipping this attempt:', path);
    return { kind: 'skipped' };
  }
  let halt: string | null = null;
  let outcome: RepairOutcome = { kind: 'skipped' };
  try {
    const override = takeRepairOverride(t.notebookId ?? path);
    const probed = await probe(t, token, override);
    const proceeds = ['not-encrypted', 'body-readable', 'body-unreadable'].includes(probed.kind) || override;
    if (!proceeds) halt = probed.kind === 'key-mismatch' ? NOTES_DB_KEY_MISMATCH : NOTES_DB_KEY_CHECK_UNVERIFIED;
    else {
      if (!t.skipQuarantine) await call('notes_db_quarantine_malformed', { notebookPath: path, recoveryToken: token });
      if (!override) await pruneQuarantine(path);
      const restored = await restoreSnapshot(t, token);
      outcome = restored !== null ? { kind: 'restored', snapshot: restored } : await rebuild(t, token, hooks);
    }
  } finally {
    await endNotesDbRecovery(path, token);
    if (halt !== NOTES_DB_KEY_MISMATCH && t.notebookId)
      await call('watch_notebook_dir', { notebookId: t.notebookId, dirPath: path }).catch(() => undefined);
  }
  if (halt) throw new Error(halt);
  const follow = outcome.kind === 'restored' ? hooks.afterRestore : hooks.afterRebuild;
  await follow?.().catch(() => undefined);
  const stat = await statNotesDbFile(path);
  if (stat.ok) saveNotesDbMtimeBaseline(path, stat.mtimeMs);
  return outcome;
}
