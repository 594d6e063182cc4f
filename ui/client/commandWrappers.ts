// The wrappers that do more than pass their arguments through: defaults the interface
// always sends, calls that are skipped for empty lists, refusals made before calling, and
// results read into the shapes the callers test.

import type { CommandArgs, CommandResult } from './commandTypes';
import type * as R from './records';
import { NOTEBOOK_KEY_UNRESOLVED, mapOpenRefusal } from './errors';
import { call, guardedDbCall, listen, type DbArgs, type KeyContext } from './invoke';
import type { Release } from './bridge';

/**
 * The compatibility state of the database session layer: per notebook path (as given), what
 * the last successful `notes_db_open` reported: null for a current schema, or the version
 * of a newer schema that is open read-only. It lives for the page, is replaced by every
 * open, and is read through `openCompatibility` (the session layer and the store's
 * `readOnlyFutureVersionByNotebook` derive from it); it is not window state of its own.
 */
const compatibility = new Map<string, number | null>();
export function openCompatibility(notebookPath: string): number | null | undefined {
  return compatibility.get(notebookPath);
}

async function open(
  notebookPath: string,
  notebookId: string | undefined,
  options: { allowCreate?: boolean; recoveryToken?: string },
): Promise<number | null> {
  const args: CommandArgs['notes_db_open'] = { notebookPath };
  if (notebookId !== undefined) args.notebookId = notebookId;
  if (options.recoveryToken !== undefined) args.recoveryToken = options.recoveryToken;
  if (options.allowCreate === true) args.allowCreate = true;
  try {
    const result = await call('notes_db_open', args);
    const version = typeof result === 'number' ? result : null;
    compatibility.set(notebookPath, version);
    return version;
  } catch (err) {
    throw mapOpenRefusal(notebookPath, err);
  }
}

export function notesDbOpen(notebookPath: string, options: { allowCreate?: boolean; recoveryToken?: string } = {}): Promise<number | null> {
  return open(notebookPath, undefined, options);
}

export function notesDbOpenForNotebook(
  notebookPath: string,
  notebookId: string,
  options: { allowCreate?: boolean; recoveryToken?: string } = {},
): Promise<number | null> {
  return open(notebookPath, notebookId, options);
}

export interface LoadAllMetaOptions extends KeyContext {
  limit?: number | null;
  offset?: number | null;
  orderBy?: 'created' | null;
  ids?: string[] | null;
  deriveThumbnails?: boolean;
}

export function notesDbLoadAllMeta(notebookPath: string, options: LoadAllMetaOptions = {}): Promise<R.NoteMeta[]> {
  const { limit = null, offset = null, orderBy = null, ids = null, deriveThumbnails = false, ...key } = options;
  return guardedDbCall('notes_db_load_all_meta', notebookPath, { limit, offset, deriveThumbnails, orderBy, ids }, key);
}

export function notesDbCountNotes(notebookPath: string, key?: KeyContext): Promise<number> {
  return guardedDbCall('notes_db_count_notes', notebookPath, {}, key);
}

export function notesDbCountNotesForNotebook(notebookPath: string, notebookId: string, key?: KeyContext): Promise<number> {
  return guardedDbCall('notes_db_count_notes', notebookPath, { notebookId }, key);
}

/** A null `trashedAt` restores the note. */
export function notesDbSetNoteTrashed(
  notebookPath: string,
  noteId: string,
  trashedAt: R.Millis | null,
  shardNum: number | null = null,
  key?: KeyContext,
): Promise<null> {
  return guardedDbCall('notes_db_set_note_trashed', notebookPath, { noteId, trashedAt, shardNum }, key);
}

export async function notesDbBulkInsertEncryptedNotes(
  notebookPath: string,
  noteFilePaths: string[],
  notebookId: string | null | undefined,
  key?: KeyContext,
): Promise<R.BulkInsertEncryptedResult> {
  if (!notebookId) throw new Error(NOTEBOOK_KEY_UNRESOLVED);
  return guardedDbCall(
    'notes_db_bulk_insert_encrypted_notes',
    notebookPath,
    { noteFilePaths, notebookId },
    { ...key, overrideNotebookId: notebookId },
  );
}

export type { SaveIfBaseResult } from './records';

export const isStoredSaveStatus = (status: string) => status === 'written' || status === 'inserted';

/**
 * Writes the row only over the expected base. With `rootCheck` the back end first looks for
 * the notebook folder's marker, as the root check does, and refuses the write without one
 * ("notes_db_root_not_writable", or "notes_db_root_unverified" when it could not look).
 */
export function notesDbSaveNoteIfBase(
  notebookPath: string,
  row: R.NoteRow,
  expect: R.NoteBaseExpect,
  key?: KeyContext,
  rootCheck = false,
): Promise<R.SaveIfBaseResult> {
  return guardedDbCall('notes_db_save_note_if_base', notebookPath, rootCheck ? { row, expect, rootCheck } : { row, expect }, key);
}

/** Saves many rows of one notebook in one transaction, each only over its expected base. */
export function notesDbSaveNotesIfBase(notebookPath: string, saves: R.NoteSaveIfBase[], key?: KeyContext): Promise<R.SaveIfBaseResult[]> {
  return guardedDbCall('notes_db_save_notes_if_base', notebookPath, { saves }, key);
}

/** The conflict copy's content to adopt, and the base the note must still have. */
export type ConflictAdoption = DbArgs<'notes_db_adopt_conflict_content_if_base'>;

export async function notesDbAdoptConflictContentIfBase(notebookPath: string, record: ConflictAdoption): Promise<'written' | 'other'> {
  const { noteId, title, content, updatedAt, encryptedResources, encryptedResourceFolders, expect } = record;
  const result = await call('notes_db_adopt_conflict_content_if_base', {
    notebookPath,
    noteId,
    title,
    content,
    updatedAt,
    encryptedResources,
    encryptedResourceFolders,
    expect,
  });
  return result === 'written' ? 'written' : 'other';
}

export async function notesDbUpsertNoteIfAbsent(notebookPath: string, row: R.NoteRow, key?: KeyContext): Promise<boolean> {
  return (await guardedDbCall('notes_db_upsert_note_if_absent', notebookPath, { row }, key)) === true;
}

export async function notesDbDeleteTrashedNote(notebookPath: string, noteId: string, key?: KeyContext): Promise<boolean> {
  return (await guardedDbCall('notes_db_delete_trashed_note', notebookPath, { noteId }, key)) === true;
}

/** "plain", or the id of the notebook whose key the call runs under. */
export type KeyMode = 'plain' | { notebookId: string | null | undefined };

function keyFor(mode: KeyMode): KeyContext | undefined {
  if (mode === 'plain') return undefined;
  if (!mode.notebookId) throw new Error(NOTEBOOK_KEY_UNRESOLVED);
  return { overrideNotebookId: mode.notebookId };
}

export async function notesDbUpsertExcludedNotes(notebookPath: string, records: R.ExcludedNoteRow[], mode: KeyMode): Promise<null> {
  const key = keyFor(mode);
  if (records.length === 0) return null;
  return guardedDbCall('notes_db_upsert_excluded_notes', notebookPath, { records }, key);
}

export async function notesDbLoadExcludedNotes(notebookPath: string, mode: KeyMode): Promise<R.ExcludedNoteRow[]> {
  return guardedDbCall('notes_db_load_excluded_notes', notebookPath, {}, keyFor(mode));
}

export async function notesDbDeleteExcludedNote(notebookPath: string, noteId: string, mode: KeyMode): Promise<null> {
  return guardedDbCall('notes_db_delete_excluded_note', notebookPath, { noteId }, keyFor(mode));
}

export async function notesDbUpdateNoteinfoField(
  notebookPath: string,
  noteId: string,
  field: string,
  value: string | boolean,
  key?: KeyContext,
): Promise<number | undefined> {
  const valueText = typeof value === 'string' ? value : null;
  const valueBool = typeof value === 'boolean' ? value : null;
  const result = await guardedDbCall('notes_db_update_noteinfo_field', notebookPath, { noteId, field, valueText, valueBool }, key);
  return typeof result === 'number' ? result : undefined;
}

export async function notesDbUpdateUpdatedAt(
  notebookPath: string,
  noteId: string,
  updatedAtMs: R.Millis,
  key?: KeyContext,
): Promise<R.Millis | null> {
  const result = await guardedDbCall('notes_db_update_updated_at', notebookPath, { noteId, updatedAtMs }, key);
  return typeof result === 'number' ? result : null;
}

export async function notesDbBulkMarkNoteinfoBackfilled(
  notebookPath: string,
  noteIds: string[],
  value = 1,
  key?: KeyContext,
): Promise<null> {
  if (noteIds.length === 0) return null;
  return guardedDbCall('notes_db_bulk_update_noteinfo_backfilled', notebookPath, { noteIds, value }, key);
}

export interface ThumbnailUpdate {
  thumbnailSrc?: string | null;
  thumbnailResourceId?: string | null;
  thumbnailMime?: string | null;
  clearThumbSrc?: boolean | null;
  clearThumbResource?: boolean | null;
  thumbExplicit?: boolean;
}

export function notesDbUpdateThumbnail(notebookPath: string, noteId: string, update: ThumbnailUpdate, key?: KeyContext): Promise<null> {
  const args: DbArgs<'notes_db_update_thumbnail'> = {
    noteId,
    thumbnailSrc: update.thumbnailSrc ?? null,
    thumbnailResourceId: update.thumbnailResourceId ?? null,
    thumbnailMime: update.thumbnailMime ?? null,
    clearThumbSrc: update.clearThumbSrc ?? null,
    clearThumbResource: update.clearThumbResource ?? null,
    thumbnailExplicit: update.thumbExplicit === undefined ? null : update.thumbExplicit ? 1 : 0,
  };
  return guardedDbCall('notes_db_update_thumbnail', notebookPath, args, key);
}

export function notesDbUpdateFolioPinned(
  notebookPath: string,
  folioId: string,
  pinnedNoteIdsJson: string | null,
  bumpUpdatedAt?: boolean,
  key?: KeyContext,
): Promise<null> {
  const args: DbArgs<'notes_db_update_folio_pinned'> = { folioId, pinnedNoteIdsJson };
  if (bumpUpdatedAt !== undefined) args.bumpUpdatedAt = bumpUpdatedAt;
  return guardedDbCall('notes_db_update_folio_pinned', notebookPath, args, key);
}

export function notesDbUpdateFolioViewSettings(
  notebookPath: string,
  settings: { folioId?: string | null; viewMode?: string | null; sortMode?: string | null },
  key?: KeyContext,
): Promise<null> {
  return guardedDbCall(
    'notes_db_update_folio_view_settings',
    notebookPath,
    { folioId: settings.folioId ?? null, viewMode: settings.viewMode ?? null, sortMode: settings.sortMode ?? null },
    key,
  );
}

export async function notesDbReorderFolios(notebookPath: string, orderedIds: string[], key?: KeyContext): Promise<string[]> {
  if (orderedIds.length === 0) return [];
  return guardedDbCall('notes_db_reorder_folios', notebookPath, { orderedIds }, key);
}

export async function notesDbFindNotesWithAnyFolioId(
  notebookPath: string,
  folioIds: string[],
  key?: KeyContext,
): Promise<R.NoteFolioMembershipRow[]> {
  if (folioIds.length === 0) return [];
  return guardedDbCall('notes_db_find_notes_with_any_folio_id', notebookPath, { folioIds }, key);
}

/** One folio column to set: `isInt` picks `valueInt` over `valueText`; a missing chosen value clears it. */
export interface FolioValueColumnUpdate {
  column: string;
  valueText?: string | null;
  valueInt?: number | null;
  isInt?: boolean;
}

/** The number of rows changed. */
export async function notesDbUpdateFolioValueColumns(
  notebookPath: string,
  folioId: string,
  updates: FolioValueColumnUpdate[],
  key?: KeyContext,
): Promise<number> {
  if (updates.length === 0) return 0;
  // The back end reads the record's own snake_case keys; camelCase keys would be skipped
  // as unknown and every column written as NULL.
  const sent: R.FolioColumnUpdate[] = updates.map((u) => ({
    column: u.column,
    value_text: u.valueText ?? null,
    value_int: u.valueInt ?? null,
    is_int: u.isInt ?? false,
  }));
  return guardedDbCall('notes_db_update_folio_value_columns', notebookPath, { folioId, updates: sent }, key);
}

export async function notesDbDeleteFolios(notebookPath: string, ids: string[], key?: KeyContext): Promise<null> {
  if (ids.length === 0) return null;
  return guardedDbCall('notes_db_delete_folios', notebookPath, { ids }, key);
}

export async function notesDbDeleteFacetDefinitions(notebookPath: string, ids: string[], key?: KeyContext): Promise<null> {
  if (ids.length === 0) return null;
  return guardedDbCall('notes_db_delete_facet_definitions', notebookPath, { ids }, key);
}

export async function notesDbApplyMetaFields(notebookPath: string, updates: R.MetaFieldApply[], key?: KeyContext): Promise<null> {
  if (updates.length === 0) return null;
  return guardedDbCall('notes_db_apply_meta_fields', notebookPath, { updates }, key);
}

export function notesDbQuarantineMalformed(notebookPath: string, options: { recoveryToken?: string | null } = {}): Promise<string> {
  return call('notes_db_quarantine_malformed', { notebookPath, recoveryToken: options.recoveryToken ?? null });
}

/** Best effort: the back end drops a stale recovery session by itself. */
export async function notesDbEndRecovery(args: CommandArgs['notes_db_end_recovery']): Promise<void> {
  await call('notes_db_end_recovery', args).catch(() => undefined);
}

export function notesDbIntegrityCheck(
  notebookPath: string,
  snapshotFilename: string | null = null,
  notebookId: string | null = null,
): Promise<boolean> {
  return call('notes_db_integrity_check', { notebookPath, snapshotFilename, notebookId });
}

export function readResourceV2Header(resourcePath: string, notebookId: string | null = null): Promise<R.ResourceV2Header> {
  return call('read_resource_v2_header', { resourcePath, notebookId });
}

export function notesDbPreservationProbe(target: R.NotebookRef): Promise<R.DbInspectReport> {
  return call('notes_db_preservation_probe', { target, dbFile: null });
}

export function preserveHoldStatus(sessionId: string | null = null): Promise<R.PreserveHoldStatus[]> {
  return call('preserve_hold_status', { sessionId });
}

/** A failed check counts as a migration in flight, so that nothing races one. */
export async function migrationInFlightHas(path: string): Promise<boolean> {
  try {
    return (await call('migration_in_flight_has', { path })) === true;
  } catch {
    return true;
  }
}

export function generateEncryptedThumbnailFromEncrypted(args: CommandArgs['generate_encrypted_thumbnail_from_encrypted']): Promise<null> {
  return call('generate_encrypted_thumbnail_from_encrypted', args);
}

/** Without a notebook id the calling context's key is used. */
export function encryptNoteData(plaintext: string, notebookId?: string): Promise<R.EncryptedBlob> {
  return call('encrypt_note_data', notebookId === undefined ? { plaintext } : { plaintext, notebookId });
}

export function decryptNoteData(
  blob: R.EncryptedBlob,
  notebookId: string,
  purpose?: 'winfsp-held-events',
): Promise<CommandResult['decrypt_note_data']> {
  return call('decrypt_note_data', purpose === undefined ? { blob, notebookId } : { blob, notebookId, purpose });
}

export type FinalizeWaiting = R.FinalizeWaitingPayload;

/** Hears `preserve-finalize-waiting` for one preservation session only. */
export function listenPreserveFinalizeWaiting(sessionId: string, handler: (p: FinalizeWaiting) => void): Promise<Release> {
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return listen('preserve-finalize-waiting', (payload) => {
    const p = (payload ?? {}) as Record<string, unknown>;
    if (p.sessionId !== sessionId) return;
    handler({ sessionId, elapsedMs: num(p.elapsedMs), limitMs: num(p.limitMs) });
  });
}
