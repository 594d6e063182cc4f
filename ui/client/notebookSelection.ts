// The database steps of selecting a notebook in the main window: open (or repair, or build
// the first database), load the first page, and turn each failure into the message and the
// banner action the store shows. The store supplies its own parts through the ports.

import {
  NotebookRootUnverifiedError,
  classifyNotebookRootError,
  errorText,
  isNotesDbKeyCheckUnverifiedError,
  isNotesDbKeyMismatchError,
  isNotesDbQuarantinePendingError,
  isNotesDbSchemaUnreadableError,
  isSqliteMalformedError,
} from './errors';
import { call, type KeyContext } from './invoke';
import { notesDbLoadAllMeta } from './commandWrappers';
import type { NoteMeta } from './records';
import { fs } from './shell';
import { clearRepairOverride, grantRepairOverride, isQuarantineCopyName, repairNotesDb, type RepairHooks } from './dbRepair';
import { getNotesDbMtimeBaseline, scheduleNotesDbSnapshot, snapshotDue, statNotesDbFile, waitForNotesDbReplacement } from './dbSnapshots';
import { checkNotesDbRollback, type NonRevivableNote } from './rollbackCheck';
import {
  awaitNotesDbIdle,
  getNotesDbReadOnlyVersion,
  guardedCall,
  isLockStampCurrent,
  notesDbClose,
  notesDbOpen,
  notesDbOpenForNotebook,
  takeLockStamp,
} from './sessions';

export type BannerAction = 'recoverDespiteKeyCheck' | 'retryNotebookReload';
export type SelectionMessage = { key: string } | { text: string };
export const LOAD_FAILED_PREFIX = 'ノート一覧の読み込みに失敗しました: ';

export interface SelectedNotebook {
  id: string;
  path: string;
  encrypted: boolean;
  isDiary: boolean;
  /** The body file's extension (".note" for plain notes). */
  ext?: string;
}

export type FirstBuildPrecheck = { kind: 'empty' } | { kind: 'notes' } | { kind: 'undecidable'; reason: string; detail: string };

/** The store's side of a selection. */
export interface SelectionPorts {
  saveCurrentNote(): Promise<void>;
  /** Whether the store holds the key of an encrypted notebook. */
  isUnlocked(notebookId: string): boolean;
  folderWritable(path: string): Promise<boolean>;
  /** Brings old note folders into the sequential shard layout. */
  migrateLayout?(nb: SelectedNotebook): Promise<void>;
  firstBuildPrecheck(nb: SelectedNotebook): Promise<FirstBuildPrecheck>;
  firstBuild(nb: SelectedNotebook): Promise<void>;
  showError(message: SelectionMessage, action?: BannerAction): void;
  /** Whether the banner already offers the action for this notebook. */
  actionOffered(notebookId: string, action: BannerAction): boolean;
  /** Locks the notebook; "drive-open" when the virtual drive keeps it from locking. */
  lockNotebook(notebookId: string, reason: 'key-mismatch'): Promise<'locked' | 'drive-open'>;
  setReadOnlyVersion(notebookId: string, version: number | null): void;
  addPendingConflicts(notes: NonRevivableNote[]): void;
  reloadFolios?(): void;
  repairHooks?: RepairHooks;
}

export interface FirstPage {
  notes: NoteMeta[];
  count: number;
}

const keyOf = (nb: SelectedNotebook): KeyContext => (nb.encrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });

async function openExisting(nb: SelectedNotebook): Promise<void> {
  if (nb.encrypted) await notesDbOpenForNotebook(nb.path, nb.id);
  else await notesDbOpen(nb.path);
  const stat = await statNotesDbFile(nb.path);
  const mtime = stat.ok ? stat.mtimeMs : null;
  if (snapshotDue(mtime, getNotesDbMtimeBaseline()[nb.path])) void scheduleNotesDbSnapshot(nb.path, mtime);
}

async function prepareAbsent(nb: SelectedNotebook, ports: SelectionPorts): Promise<void> {
  let names: string[];
  try {
    names = (await fs.readDir(nb.path)).map((e) => e.name);
  } catch {
    throw new NotebookRootUnverifiedError(nb.path, 'exists-failed');
  }
  if (names.some(isQuarantineCopyName)) {
    await repairNotesDb(
      { notebookPath: nb.path, notebookId: nb.id, encrypted: nb.encrypted, skipQuarantine: true, ext: nb.ext },
      ports.repairHooks,
    );
    return;
  }
  const pre = await ports.firstBuildPrecheck(nb);
  if (pre.kind === 'notes') throw new NotebookRootUnverifiedError(nb.path, 'notes-db-absent');
  if (pre.kind === 'undecidable') {
    console.warn(`[selectNotebook] 初回移行を止めました (${pre.reason}: ${pre.detail})`);
    throw new NotebookRootUnverifiedError(nb.path, 'exists-failed');
  }
  if (!nb.encrypted)
    await call('repair_plaintext_note_structure', { notebookPath: nb.path }).catch((err: unknown) =>
      console.warn('[selectNotebook] repair_plaintext_note_structure failed:', err),
    );
  await ports.firstBuild(nb);
}

async function loadFirstPage(nb: SelectedNotebook): Promise<FirstPage> {
  const key = keyOf(nb);
  const notes = await notesDbLoadAllMeta(nb.path, nb.isDiary ? { limit: 50, orderBy: 'created', ...key } : { limit: 200, ...key });
  const count = await guardedCall(
    nb.path,
    () => call('notes_db_count_notes', { notebookPath: nb.path, ...(nb.encrypted ? { notebookId: nb.id } : {}) }),
    key,
  ).catch(() => -1);
  return { notes, count };
}

// The engine may notice the damage at the open already; that is repaired like a failed load.
async function loadOrRepair(nb: SelectedNotebook, ports: SelectionPorts, open: () => Promise<void>): Promise<FirstPage | null> {
  try {
    await open();
    return await loadFirstPage(nb);
  } catch (err) {
    if (!isSqliteMalformedError(err)) throw err;
  }
  ports.showError({ key: 'error.dbMalformed' });
  try {
    await repairNotesDb({ notebookPath: nb.path, notebookId: nb.id, encrypted: nb.encrypted, ext: nb.ext }, ports.repairHooks);
  } catch (err) {
    if (!errorText(err).includes('db_quarantine_failed')) throw err;
    ports.showError({ key: 'error.dbQuarantineFailed' }, 'retryNotebookReload');
    return null;
  }
  return loadFirstPage(nb);
}

async function reportFailure(
  nb: SelectedNotebook,
  err: unknown,
  ports: SelectionPorts,
  stamp: ReturnType<typeof takeLockStamp> | null,
): Promise<void> {
  if (isNotesDbSchemaUnreadableError(err)) return ports.showError({ key: 'error.notesDbSchemaUnreadable' });
  if (isNotesDbKeyMismatchError(err)) {
    if ((await ports.lockNotebook(nb.id, 'key-mismatch')) === 'drive-open')
      return ports.showError({ key: 'error.notesDbKeyMismatch_driveOpen' }, 'recoverDespiteKeyCheck');
    await call('notes_db_revoke_key_after_mismatch', { notebookPath: nb.path, notebookId: nb.id }).catch(() => undefined);
    return ports.showError({ key: 'error.notesDbKeyMismatch' }, 'recoverDespiteKeyCheck');
  }
  if (isNotesDbQuarantinePendingError(err)) {
    if (ports.actionOffered(nb.id, 'recoverDespiteKeyCheck')) return;
    if (nb.encrypted && ports.isUnlocked(nb.id))
      return ports.showError({ key: 'error.notesDbKeyCheckUnverified' }, 'recoverDespiteKeyCheck');
  }
  if (isNotesDbKeyCheckUnverifiedError(err)) return ports.showError({ key: 'error.notesDbKeyCheckUnverified' }, 'recoverDespiteKeyCheck');
  const root = classifyNotebookRootError(err);
  if (root !== null) {
    const reason = err instanceof NotebookRootUnverifiedError ? err.reason : null;
    const key =
      reason === 'notes-db-absent'
        ? 'error.notesDbNotFound'
        : root === 'missing'
          ? 'error.notebookFolderIncomplete'
          : 'error.notesDbWriteUnverifiable';
    return ports.showError({ key }, 'retryNotebookReload');
  }
  if (isSqliteMalformedError(err)) return ports.showError({ key: 'error.dbMalformed' });
  const keyStillGood = !nb.encrypted || (stamp !== null && isLockStampCurrent(stamp) && ports.isUnlocked(nb.id));
  if (keyStillGood) ports.showError({ text: LOAD_FAILED_PREFIX + errorText(err) });
}

// The selections whose database step runs, by notebook folder.
const opening = new Map<string, Promise<void>>();

/**
 * Marks the database step of a notebook's selection as running until `done` settles: a
 * notebook made in this session gets its first database there, and nothing may write to
 * it before.
 */
export function trackNotebookOpening(path: string, done: Promise<unknown>): void {
  const step = done.then(
    () => undefined,
    () => undefined,
  );
  opening.set(path, step);
  void step.then(() => {
    if (opening.get(path) === step) opening.delete(path);
  });
}

/** Resolves once no selection of the notebook is opening its database. */
export async function whenNotebookOpened(path: string): Promise<void> {
  for (let step = opening.get(path); step; step = opening.get(path)) await step;
}

/**
 * Opens the selected notebook's database and loads its first page; null when the loading
 * ended without a page (locked, refused, or a failure already shown).
 */
export async function openNotebookDatabase(nb: SelectedNotebook, ports: SelectionPorts): Promise<FirstPage | null> {
  const stamp = nb.encrypted ? takeLockStamp(nb.path) : null;
  if (nb.encrypted && !ports.isUnlocked(nb.id)) {
    await ports.saveCurrentNote();
    return null;
  }
  try {
    await ports.saveCurrentNote();
    if (ports.migrateLayout && (await ports.folderWritable(nb.path))) await ports.migrateLayout(nb);
    if (!nb.encrypted) await call('register_notebook_root', { notebookId: nb.id, rootPath: nb.path }).catch(() => undefined);
    await call('watch_notebook_dir', { notebookId: nb.id, dirPath: nb.path }).catch(() => undefined);
    const exists = await call('notes_db_exists', { notebookPath: nb.path });
    const page = await loadOrRepair(nb, ports, () => (exists ? openExisting(nb) : prepareAbsent(nb, ports)));
    if (!page) return null;
    clearRepairOverride(nb.id);
    ports.setReadOnlyVersion(nb.id, getNotesDbReadOnlyVersion(nb.path));
    void checkNotesDbRollback(
      { notebookId: nb.id, notebookPath: nb.path, isUnlocked: true, isEncrypted: nb.encrypted, fileExt: nb.ext ?? '.note' },
      getNotesDbReadOnlyVersion(nb.path) !== null,
    ).then((r) => {
      if (r.nonRevivable.length > 0) ports.addPendingConflicts(r.nonRevivable);
      if (r.foliosRestored > 0) ports.reloadFolios?.();
    });
    return page;
  } catch (err) {
    await reportFailure(nb, err, ports, stamp);
    return null;
  }
}

/**
 * The banner action `recoverDespiteKeyCheck`: the user chose to repair although the key
 * check failed or could not decide. For the reason "undetermined" the notebook reloads at once.
 */
export function recoverDespiteKeyCheck(notebookId: string, reason: 'key-mismatch' | 'undetermined', reload: () => void): void {
  grantRepairOverride(notebookId);
  if (reason === 'undetermined') reload();
}

/** The store's side of reopening after an outside change of notes.db. */
export interface ReopenPorts {
  folderWritable(path: string): Promise<boolean>;
  /** Whether the banner shows a root error with `retryNotebookReload` for this notebook. */
  rootErrorShown(notebookId: string): boolean;
  reloadFully(nb: SelectedNotebook): Promise<void>;
  /** Folio values from the mirror, folios, pins, order and metadata reconciled, notes refreshed. */
  refresh(nb: SelectedNotebook, reason: 'external-notes-db-changed'): Promise<void>;
  addPendingConflicts(notes: NonRevivableNote[]): void;
}

/**
 * Closes and reopens the selected notebook's database after a sync tool changed it
 * (`manual`: the user's refresh, which also waits for a replaced file to settle).
 * "pending" when the reopen has to wait for a later chance.
 */
export async function reopenNotesDbAfterOutsideChange(
  nb: SelectedNotebook,
  manual: boolean,
  ports: ReopenPorts,
): Promise<'reopened' | 'reloaded' | 'pending'> {
  if (!(await ports.folderWritable(nb.path).catch(() => false))) return 'pending';
  if (!manual && !(await call('notes_db_exists', { notebookPath: nb.path }).catch(() => false))) return 'pending';
  await awaitNotesDbIdle(nb.path);
  await call('mark_notes_db_written', {}).catch(() => undefined);
  await notesDbClose(nb.path).catch(() => undefined);
  if (manual) await waitForNotesDbReplacement(nb.path, await statNotesDbFile(nb.path));
  try {
    if (nb.encrypted) await notesDbOpenForNotebook(nb.path, nb.id);
    else await notesDbOpen(nb.path);
  } catch {
    return 'pending';
  }
  if (ports.rootErrorShown(nb.id)) {
    await ports.reloadFully(nb);
    return 'reloaded';
  }
  await ports.refresh(nb, 'external-notes-db-changed');
  const r = await checkNotesDbRollback(
    { notebookId: nb.id, notebookPath: nb.path, isUnlocked: true, isEncrypted: nb.encrypted, fileExt: nb.ext ?? '.note' },
    getNotesDbReadOnlyVersion(nb.path) !== null,
  );
  if (r.nonRevivable.length > 0) ports.addPendingConflicts(r.nonRevivable);
  return 'reopened';
}
