// The error vocabulary of the interface: the errors it raises itself, the predicates that
// recognise back-end codes in failed calls, the notebook-root classification, and the
// one-line message the store shows for a failed operation.

import { joinPath, normalizePath } from './helpers';

export const NOTES_DB_READ_ONLY_FUTURE = 'notes_db_read_only_future';
export const NOTES_DB_KEY_MISMATCH = 'notes_db_key_mismatch';
export const NOTES_DB_KEY_CHECK_UNVERIFIED = 'notes_db_key_check_unverified';
export const NOTES_DB_QUARANTINE_PENDING = 'notes_db_quarantine_pending';
export const NOTEBOOK_LOCKED = 'notebook_locked';
export const NOTEBOOK_KEY_UNRESOLVED = 'notebook_key_unresolved';
export const BACKLINK_ORDER_SCOPE_PREFIX = 'bl:';

export type RootUnverifiedReason = 'exists-failed' | 'notes-db-absent' | 'invalid-path' | 'not-under-root';

export class NotebookRootMissingError extends Error {
  readonly root: string;
  constructor(root: string) {
    super('notebook_root_missing');
    this.name = 'NotebookRootMissingError';
    this.root = root;
  }
}

export class NotebookRootUnverifiedError extends Error {
  readonly root: string;
  readonly reason: RootUnverifiedReason;
  constructor(root: string, reason: RootUnverifiedReason) {
    super(`notebook_root_unverified:${reason}`);
    this.name = 'NotebookRootUnverifiedError';
    this.root = root;
    this.reason = reason;
  }
}

export type NoteScopeAbortReason =
  | 'notebookinfo_unreadable'
  | 'noteinfo_unreadable'
  | 'note_not_in_notebook'
  | 'notebook_not_found'
  | 'folio_notebook_mismatch'
  | 'ambiguous_notebook';

export class NoteScopeAbortedError extends Error {
  readonly reason: NoteScopeAbortReason;
  readonly noteId: string;
  readonly notebookId: string;
  constructor(reason: NoteScopeAbortReason, noteId: string, notebookId: string) {
    super(`note_scope_aborted:${reason} (note=${noteId}, notebook=${notebookId})`);
    this.name = 'NoteScopeAbortedError';
    this.reason = reason;
    this.noteId = noteId;
    this.notebookId = notebookId;
  }
}

export type NoteinfoReadReason =
  | 'note_folder_missing'
  | 'io_failed'
  | 'parse_failed'
  | 'locked'
  | 'decrypt_failed'
  | 'base_unavailable'
  | 'note_row_missing';

export class NoteinfoReadError extends Error {
  readonly reason: NoteinfoReadReason;
  constructor(reason: NoteinfoReadReason) {
    super(`noteinfo_read_aborted: ${reason.replace(/_/g, ' ')}`);
    this.name = 'NoteinfoReadError';
    this.reason = reason;
  }
}

export class NoteinfoRebuildFailedError extends Error {
  readonly dbApplied = true as const;
  readonly value: unknown;
  constructor(value: unknown) {
    super('noteinfo_rebuild_failed: db applied');
    this.name = 'NoteinfoRebuildFailedError';
    this.value = value;
  }
}

export class NoteinfoDbSyncError extends Error {
  readonly reason: 'db_missing' | 'db_read_only';
  constructor(reason: 'db_missing' | 'db_read_only') {
    super(`noteinfo_db_sync_failed: ${reason}`);
    this.name = 'NoteinfoDbSyncError';
    this.reason = reason;
  }
}

/** The string form of anything thrown, as the substring predicates read it. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  try {
    return String(err);
  } catch {
    return '';
  }
}

/** The message of an error object, or the value itself when it is a string. */
export function messageOf(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return errorText(err);
}

const has = (err: unknown, code: string) => errorText(err).includes(code);

export const isNotesDbRecoveringError = (err: unknown) => has(err, 'notes_db_recovering');
export const isNotesDbPreservingError = (err: unknown) => has(err, 'notes_db_preserving');
export const isNotesDbReadOnlyError = (err: unknown) =>
  has(err, NOTES_DB_READ_ONLY_FUTURE) || errorText(err).toLowerCase().includes('attempt to write a readonly database');
export const isNotesDbSchemaUnreadableError = (err: unknown) => has(err, 'notes_db_schema_unreadable');
export const isNotesDbKeyMismatchError = (err: unknown) => has(err, NOTES_DB_KEY_MISMATCH);
export const isNotesDbKeyCheckUnverifiedError = (err: unknown) => has(err, NOTES_DB_KEY_CHECK_UNVERIFIED);
export const isNotesDbRecoveryEntryUncheckedError = (err: unknown) => has(err, 'notes_db_recovery_entry_unchecked');
export const isNotesDbQuarantinePendingError = (err: unknown) => has(err, NOTES_DB_QUARANTINE_PENDING);

// SQLite's own words for a damaged file or one that is not a database.
const ENGINE_DAMAGE = /\b(?:database disk image is malformed|malformed database schema|file is (?:encrypted or is )?not a database)\b/i;
// Names and paths an error text carries: quoted runs, and an absolute path up to the next
// ": " separator or the end. A folder named "malformed" must never read as damage.
const QUOTED = /"[^"]*"|'[^']*'|`[^`]*`/g;
const PATH_RUN = /(^|[\s(=[])\/.*?(?=: |$)/g;

/** Whether the engine reported a damaged database (and not a read-only or unreadable schema). */
export function isSqliteMalformedError(err: unknown): boolean {
  if (isNotesDbReadOnlyError(err) || isNotesDbSchemaUnreadableError(err)) return false;
  const words = errorText(err).replace(QUOTED, '').replace(PATH_RUN, '$1');
  return ENGINE_DAMAGE.test(words);
}

export function isDbNotOpenError(err: unknown): boolean {
  if (typeof err === 'string') return err === 'DB not open';
  return err instanceof Error && err.message === 'DB not open';
}

export const isKdfParamsOutOfRangeError = (err: unknown) => errorText(err) === 'notebook_kdf_params_out_of_range';

/** The schema version carried after "notes_db_schema_unreadable:", when there is one. */
export function schemaUnreadableVersion(err: unknown): number | null {
  const m = /notes_db_schema_unreadable:\s*([+-]?\d+)/.exec(errorText(err));
  return m ? Number(m[1]) : null;
}

const OPEN_REFUSALS: Record<string, (root: string) => Error> = {
  notes_db_root_not_writable: (root) => new NotebookRootMissingError(root),
  notes_db_root_unverified: (root) => new NotebookRootUnverifiedError(root, 'exists-failed'),
  notes_db_body_unverified: (root) => new NotebookRootUnverifiedError(root, 'exists-failed'),
  notes_db_absent_with_traces: (root) => new NotebookRootUnverifiedError(root, 'notes-db-absent'),
  notes_db_missing: (root) => new NotebookRootUnverifiedError(root, 'notes-db-absent'),
};

/** Turns an exact open refusal into the root error for that notebook; anything else stays. */
export function mapOpenRefusal(notebookPath: string, err: unknown): unknown {
  const make = Object.prototype.hasOwnProperty.call(OPEN_REFUSALS, messageOf(err)) ? OPEN_REFUSALS[messageOf(err)] : undefined;
  return make ? make(notebookPath) : err;
}

const RESTORE_NO_CODES = 'restoreNoteFromTrash: 復元に失敗し';
const RESTORE_REREGISTER = 'restoreNoteFromTrash: DB再登録に失敗したためゴミ箱へ復帰しました: ';
const MISSING_CODES = [
  'notebook_root_missing',
  'notebook_root_not_writable',
  'notes_db_root_not_writable',
  'notes_db_absent_with_traces',
  'notes_db_missing',
  'notebook_root_unverified:notes-db-absent',
];
const UNVERIFIED_CODES = ['notebook_root_unverified', 'notes_db_root_unverified', 'notes_db_body_unverified', 'notebook_root_required'];

// The text a root code is looked for in, or null when the text carries no codes.
function rootCodeText(err: unknown): string | null {
  let t = messageOf(err);
  if (t.startsWith(RESTORE_NO_CODES)) return null;
  if (t.startsWith(RESTORE_REREGISTER)) t = t.slice(RESTORE_REREGISTER.length);
  return t;
}
const codeMatches = (text: string, code: string) => text === code || text.startsWith(code + ':');

export function classifyNotebookRootError(err: unknown): 'missing' | 'unverified' | null {
  if (err instanceof NotebookRootMissingError) return 'missing';
  if (err instanceof NotebookRootUnverifiedError) return err.reason === 'notes-db-absent' ? 'missing' : 'unverified';
  const t = rootCodeText(err);
  if (t === null) return null;
  if (MISSING_CODES.some((c) => codeMatches(t, c))) return 'missing';
  if (UNVERIFIED_CODES.some((c) => codeMatches(t, c))) return 'unverified';
  return null;
}

export function isNoCheckpointOnCloseError(err: unknown): boolean {
  const t = rootCodeText(err);
  return t !== null && codeMatches(t, 'notes_db_no_ckpt_on_close_unavailable');
}

const NOTE_NOT_FOUND = ': 対象のノートが指定のブック内に見つかりません';
const SCOPE_TEXTS: Partial<Record<NoteScopeAbortReason, string>> = {
  folio_notebook_mismatch: ': 別のブックのフォリオには追加・除去できません',
  note_not_in_notebook: NOTE_NOT_FOUND,
  notebook_not_found: NOTE_NOT_FOUND,
  notebookinfo_unreadable: ': ノートブック情報を読み込めなかったため中止しました（ロック中・同期中の可能性があります）',
  noteinfo_unreadable: ': ノートブック情報を読み込めなかったため中止しました（ロック中・同期中の可能性があります）',
  ambiguous_notebook: ': 同じIDのノートが複数のブックに存在するため中止しました',
};

/**
 * The one-line message for a failed operation. `folderIncompleteText` is the catalogue text
 * `error.opNotebookFolderIncomplete` in the window's language.
 */
export function formatOperationError(err: unknown, prefix: string, folderIncompleteText: string): string {
  const root = classifyNotebookRootError(err);
  if (root === 'missing') return `${prefix}: ${folderIncompleteText}`;
  if (root === 'unverified' || isNoCheckpointOnCloseError(err)) return prefix;
  if (err instanceof NoteScopeAbortedError) {
    const text = SCOPE_TEXTS[err.reason];
    if (text) return prefix + text;
  } else if (err instanceof NoteinfoReadError) {
    return (
      prefix +
      (err.reason === 'note_folder_missing'
        ? NOTE_NOT_FOUND
        : ': ノート情報を読み込めなかったため中止しました（ロック中・同期中の可能性があります）')
    );
  } else if (err instanceof NoteinfoRebuildFailedError) {
    return prefix + ': 変更はデータベースに反映されましたが、ノート情報ファイルの作成に失敗しました';
  } else if (err instanceof NoteinfoDbSyncError) {
    return prefix + ': データベースへの反映に失敗しました（同期中・読み取り専用の可能性があります）';
  }
  return `${prefix}: ${messageOf(err)}`;
}

/** Custom-order scope of a folio, else of a notebook, else none. */
export function buildCustomOrderScope(folioId?: string | null, notebookId?: string | null): string | null {
  if (folioId) return `folio:${folioId}`;
  if (notebookId) return `nb:${notebookId}`;
  return null;
}

/** Custom-order scope of a note's backlinks, kept by the information panel. */
export function buildBacklinkOrderScope(noteId: string): string | null {
  return noteId ? BACKLINK_ORDER_SCOPE_PREFIX + noteId : null;
}

/** Segments of a relative path below a notebook root, or null when it is not a safe one. */
export function splitSafeRelativePath(rel: string): string[] | null {
  if (rel === '') return [];
  if (rel.startsWith('/') || /^[A-Za-z]:/.test(rel)) return null;
  const p = normalizePath(rel);
  if (p === '') return [];
  const segments = p.split('/');
  for (const s of segments) {
    if (s === '' || s === '.' || s === '..' || s.includes(':') || s.includes('\0') || s.endsWith('.') || s.endsWith(' ')) return null;
  }
  return segments;
}

/** The path relative to the root ("" for the root itself), or null when it is not below it. */
export function relativePathUnderRoot(root: string, path: string): string | null {
  const r = normalizePath(root);
  const p = normalizePath(path);
  if (r === p) return '';
  const prefix = r.endsWith('/') ? r : `${r}/`;
  if (!p.startsWith(prefix)) return null;
  const rest = p.slice(prefix.length);
  return splitSafeRelativePath(rest) === null ? null : rest;
}

/** Existence checks and folder creation, as the file commands offer them. */
export interface RootFs {
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
}

export async function checkNotebookRootState(fs: RootFs, root: string): Promise<'writable' | 'not-writable' | 'unverified'> {
  try {
    for (const marker of ['.notebookinfo', '.migrating', '._migration_temp']) {
      if (await fs.exists(`${joinPath(root, marker)}`)) return 'writable';
    }
    return 'not-writable';
  } catch {
    return 'unverified';
  }
}

export async function ensureDirUnderRoot(fs: RootFs, root: string, rel: string): Promise<string> {
  if (!root) throw new NotebookRootMissingError(root);
  const segments = splitSafeRelativePath(rel);
  if (segments === null) throw new NotebookRootUnverifiedError(root, 'invalid-path');
  const checkRoot = async () => {
    const state = await checkNotebookRootState(fs, root);
    if (state === 'not-writable') throw new NotebookRootMissingError(root);
    if (state === 'unverified') throw new NotebookRootUnverifiedError(root, 'exists-failed');
  };
  const exists = async (p: string) => {
    try {
      return await fs.exists(p);
    } catch {
      throw new NotebookRootUnverifiedError(root, 'exists-failed');
    }
  };
  await checkRoot();
  let current = normalizePath(root);
  for (const seg of segments) {
    current = joinPath(current, seg);
    if (await exists(current)) continue;
    try {
      await fs.mkdir(current);
    } catch (first) {
      if (await exists(current)) continue;
      await checkRoot();
      try {
        await fs.mkdir(current);
      } catch (second) {
        if (!(await exists(current))) throw second ?? first;
      }
    }
  }
  return current;
}
