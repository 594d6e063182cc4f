// The check that notices when a synchronised notes.db went back in time: notes and folios
// this window saw or wrote that the database no longer holds are put back from the copies
// kept here, or reported. Main window only; other windows keep no bookkeeping.

import { joinPath } from './helpers';
import { call } from './invoke';
import type { EncryptedBlob, NoteRow } from './records';
import { localStamp } from './noteBody';
import { decryptNoteData, encryptNoteData } from './commandWrappers';
import { fs, store } from './shell';
import { guardedCall, sessionNow } from './sessions';

const FOLIO_RECORD_MAX_AGE_MS = 30 * 86_400_000;
const FOLIO_RECORDS_KEPT = 500;
const LIVE_READS = 4;
export const ROLLED_BACK_TITLE = '(rolled back)';

let enabled = false;
/** Turns the bookkeeping on (the main window does, once). */
export function enableRollbackBookkeeping(on = true): void {
  enabled = on;
}

const knownNotes = new Map<string, Set<string>>();
const rowCopies = new Map<string, Map<string, NoteRow>>();
const knownFolios = new Map<string, Set<string>>();
const foliosDeletedHere = new Set<string>();

const setOf = <V>(m: Map<string, Set<V>>, path: string) => m.get(path) ?? m.set(path, new Set()).get(path)!;
const copiesOf = (path: string) => rowCopies.get(path) ?? rowCopies.set(path, new Map()).get(path)!;

function rememberRow(path: string, row: NoteRow | undefined): void {
  if (!row?.id) return;
  setOf(knownNotes, path).add(row.id);
  if (typeof row.content === 'string' && row.content !== '') copiesOf(path).set(row.id, { ...row });
}
function forgetNote(path: string, id: unknown): void {
  if (typeof id !== 'string') return;
  knownNotes.get(path)?.delete(id);
  rowCopies.get(path)?.delete(id);
}
function forgetFolios(path: string, ids: unknown): void {
  for (const id of Array.isArray(ids) ? ids : []) {
    if (typeof id !== 'string') continue;
    knownFolios.get(path)?.delete(id);
    foliosDeletedHere.add(id);
  }
  void dropLocallyCreated(new Set(foliosDeletedHere));
}

const NOTE_FILE_ID = /(?:^|\/)shard_\d{4,}\/([^/]+)\//;

/** What a successful database call tells the check; it never changes the call's result. */
export function recordDbCallResult(cmd: string, path: string, args: Record<string, unknown>, result: unknown): void {
  if (!enabled) return;
  const row = args.row as NoteRow | undefined;
  switch (cmd) {
    case 'notes_db_bulk_insert':
      for (const r of (args.rows as NoteRow[] | undefined) ?? []) rememberRow(path, r);
      break;
    case 'notes_db_upsert_note':
      rememberRow(path, row);
      break;
    case 'notes_db_save_note_if_base': {
      const status = (result as { status?: string } | null)?.status;
      if (status === 'written' || status === 'inserted') rememberRow(path, row);
      break;
    }
    case 'notes_db_save_notes_if_base': {
      const saves = (args.saves as { row?: NoteRow }[] | undefined) ?? [];
      const results = Array.isArray(result) ? (result as { status?: string }[]) : [];
      saves.forEach((s, i) => {
        const status = results[i]?.status;
        if (status === 'written' || status === 'inserted') rememberRow(path, s.row);
      });
      break;
    }
    case 'notes_db_upsert_note_if_absent':
      if (result === true) rememberRow(path, row);
      break;
    case 'notes_db_bulk_insert_encrypted_notes': {
      const failed = new Set(((result as { errors?: { path: string }[] } | null)?.errors ?? []).map((e) => e.path));
      for (const file of (args.noteFilePaths as string[] | undefined) ?? []) {
        const m = failed.has(file) ? null : NOTE_FILE_ID.exec(file);
        if (m) setOf(knownNotes, path).add(m[1]);
      }
      break;
    }
    case 'notes_db_set_note_trashed':
      if (args.trashedAt === null) setOf(knownNotes, path).add(args.noteId as string);
      else forgetNote(path, args.noteId);
      break;
    case 'notes_db_delete_note':
      forgetNote(path, args.noteId);
      break;
    case 'notes_db_delete_trashed_note':
      if (result === true) forgetNote(path, args.noteId);
      break;
    case 'notes_db_upsert_folio':
    case 'notes_db_upsert_folio_preserving_trash_state': {
      const id = (args.row as { id?: unknown } | undefined)?.id;
      if (typeof id === 'string') setOf(knownFolios, path).add(id);
      break;
    }
    case 'notes_db_purge_trashed_folio':
      forgetFolios(path, result);
      break;
    case 'notes_db_delete_folios':
      forgetFolios(path, args.ids);
      break;
  }
}

// ---- Locally created folios (store file vault-settings.json) ----

interface FolioRecord {
  id: string;
  notebookId: string;
  createdAt: number;
}
const SETTINGS = 'vault-settings.json';
const FOLIO_KEY = 'locallyCreatedFolios';
const isRecord = (r: unknown): r is FolioRecord =>
  r !== null &&
  typeof r === 'object' &&
  typeof (r as FolioRecord).id === 'string' &&
  typeof (r as FolioRecord).notebookId === 'string' &&
  typeof (r as FolioRecord).createdAt === 'number';

let localFolios: FolioRecord[] | null = null;

async function readStored(): Promise<unknown[]> {
  const raw = await store(SETTINGS).get<unknown[]>(FOLIO_KEY);
  return Array.isArray(raw) ? raw : [];
}

// Writes the kept records back beside the malformed ones, which stay as they were.
async function writeLocalFolios(): Promise<void> {
  const malformed = (await readStored()).filter((r) => !isRecord(r));
  const s = store(SETTINGS);
  await s.set(FOLIO_KEY, [...malformed, ...(localFolios ?? [])]);
  await s.save();
}

async function loadLocalFolios(): Promise<FolioRecord[]> {
  if (localFolios) return localFolios;
  const now = sessionNow();
  const stored: unknown[] = await readStored().catch(() => []);
  const kept = stored
    .filter(isRecord)
    .filter((r) => now - r.createdAt < FOLIO_RECORD_MAX_AGE_MS && !foliosDeletedHere.has(r.id))
    .sort((a, b) => b.createdAt - a.createdAt)
    .slice(0, FOLIO_RECORDS_KEPT);
  localFolios = kept;
  return kept;
}

async function dropLocallyCreated(ids: Set<string>): Promise<void> {
  const list = await loadLocalFolios().catch(() => null);
  if (!list || !list.some((r) => ids.has(r.id))) return;
  localFolios = list.filter((r) => !ids.has(r.id));
  await writeLocalFolios().catch(() => undefined);
}

/** Remembers a folio created in this window, for the check to bring it back if lost. */
export async function recordLocallyCreatedFolio(folioId: string, notebookId: string): Promise<void> {
  const list = await loadLocalFolios().catch(() => [] as FolioRecord[]);
  localFolios = [{ id: folioId, notebookId, createdAt: sessionNow() }, ...list.filter((r) => r.id !== folioId)].slice(
    0,
    FOLIO_RECORDS_KEPT,
  );
  await writeLocalFolios().catch(() => undefined);
}

/** Brings folios back from the notebook's folio mirror file; answers the ids restored. */
export type FolioMirrorRestore = (notebookPath: string, folioIds: string[]) => Promise<string[]>;
let folioRestore: FolioMirrorRestore | null = null;
export function registerFolioMirrorRestore(restore: FolioMirrorRestore | null): void {
  folioRestore = restore;
}

// ---- The check ----

export interface NonRevivableNote {
  noteId: string;
  title: string;
  notebookPath: string;
  notePath: string;
}

export interface RollbackTarget {
  notebookId: string;
  notebookPath: string;
  isUnlocked: boolean;
  isEncrypted: boolean;
  fileExt: string;
}

const running = new Set<string>();

const notePathOf = (t: RollbackTarget, row: NoteRow) =>
  joinPath(t.notebookPath, `shard_${String((row as { shard_num?: number }).shard_num ?? 1).padStart(4, '0')}`, row.id);

/** Writes the body as a "pre_rollback_local_" history file unless one holds it already. */
async function writeRollbackHistory(t: RollbackTarget, row: NoteRow): Promise<void> {
  const dir = joinPath(notePathOf(t, row), '._history');
  const ext = t.isEncrypted ? '.enc' : '.html';
  const existing = (await fs.readDir(dir).catch(() => [])).filter(
    (e) => e.isFile && e.name.startsWith('pre_rollback_local_') && e.name.endsWith(ext),
  );
  for (const e of existing) {
    const text = await fs.readTextFile(joinPath(dir, e.name)).catch(() => null);
    if (text === null) continue;
    const body = t.isEncrypted ? await decryptNoteData(JSON.parse(text) as EncryptedBlob, t.notebookId).catch(() => null) : text;
    if (body === row.content) return;
  }
  const text = t.isEncrypted ? JSON.stringify(await encryptNoteData(row.content, t.notebookId)) : row.content;
  await fs.mkdir(dir, { recursive: true }).catch(() => undefined);
  const now = sessionNow();
  for (let s = 0; s < 60; s++) {
    if (
      await call('history_write_with_time', {
        path: joinPath(dir, `pre_rollback_local_${localStamp(now + s * 1000)}${ext}`),
        text,
        mtimeMs: now,
      })
    )
      return;
  }
  throw new Error('history_name_exhausted');
}

type Live = { live: Set<string>; trashed: Set<string> };

async function stableLive(t: RollbackTarget, key: { overrideNotebookId?: string; overrideKey?: string }): Promise<Live | null> {
  let previous: string | null = null;
  for (let i = 0; i < LIVE_READS; i++) {
    const snap = await guardedCall(t.notebookPath, () => call('notes_db_read_live_snapshot', { notebookPath: t.notebookPath }), key);
    const live = [...snap.live_ids].sort();
    const trashed = [...snap.trashed_ids].sort();
    const signature = JSON.stringify([snap.live_count, live, trashed]);
    if (signature === previous) return { live: new Set(live), trashed: new Set(trashed) };
    previous = signature;
  }
  return null;
}

/**
 * Compares what this window knows of the notebook with its database. Failures are
 * swallowed: a failed check reports nothing.
 */
export async function checkNotesDbRollback(
  t: RollbackTarget,
  isReadOnly = false,
): Promise<{ nonRevivable: NonRevivableNote[]; foliosRestored: number }> {
  const none = { nonRevivable: [], foliosRestored: 0 };
  const path = t.notebookPath;
  if (!enabled || (t.isEncrypted && !t.isUnlocked) || isReadOnly || running.has(path)) return none;
  running.add(path);
  try {
    const key = t.isEncrypted ? { overrideNotebookId: t.notebookId } : { overrideKey: 'plain' };
    const snap = await stableLive(t, key);
    if (!snap) return none;
    const nonRevivable: NonRevivableNote[] = [];
    const known = setOf(knownNotes, path);
    for (const id of [...known]) {
      if (snap.trashed.has(id)) {
        forgetNote(path, id);
        continue;
      }
      if (snap.live.has(id)) continue;
      const copy = rowCopies.get(path)?.get(id);
      let revived = false;
      if (copy) {
        try {
          await writeRollbackHistory(t, copy);
          await call('mark_notes_db_written', {}).catch(() => undefined);
          revived = await guardedCall(path, () => call('notes_db_upsert_note_if_absent', { notebookPath: path, row: copy }), key);
        } catch {
          revived = false;
        }
      }
      if (!revived) {
        nonRevivable.push({
          noteId: id,
          title: copy?.title || ROLLED_BACK_TITLE,
          notebookPath: path,
          notePath: notePathOf(t, copy ?? ({ id } as NoteRow)),
        });
        if (!copy) forgetNote(path, id);
      }
    }
    for (const id of snap.live) known.add(id);

    const local = (await loadLocalFolios().catch(() => [] as FolioRecord[])).filter((r) => r.notebookId === t.notebookId);
    const localIds = new Set(local.map((r) => r.id));
    const dbFolios = new Set((await guardedCall(path, () => call('notes_db_load_folios', { notebookPath: path }), key)).map((f) => f.id));
    const foliosKnown = setOf(knownFolios, path);
    const candidates = new Set<string>();
    const knownCandidates = new Set<string>();
    for (const id of [...foliosKnown]) {
      if (dbFolios.has(id)) continue;
      if (localIds.has(id)) {
        candidates.add(id);
        knownCandidates.add(id);
      } else {
        nonRevivable.push({ noteId: id, title: ROLLED_BACK_TITLE, notebookPath: path, notePath: '' });
        foliosKnown.delete(id);
      }
    }
    for (const id of localIds) if (!dbFolios.has(id)) candidates.add(id);
    let restored: string[] = [];
    if (candidates.size > 0 && folioRestore) restored = await folioRestore(path, [...candidates]).catch(() => []);
    const leaving = new Set(restored);
    for (const id of knownCandidates) {
      if (leaving.has(id)) continue;
      nonRevivable.push({ noteId: id, title: ROLLED_BACK_TITLE, notebookPath: path, notePath: '' });
      // Reported once: a folio that could not come back is not reported again.
      foliosKnown.delete(id);
      leaving.add(id);
    }
    if (leaving.size > 0) await dropLocallyCreated(leaving);
    const after =
      restored.length > 0
        ? new Set((await guardedCall(path, () => call('notes_db_load_folios', { notebookPath: path }), key)).map((f) => f.id))
        : dbFolios;
    for (const id of after) foliosKnown.add(id);
    return { nonRevivable, foliosRestored: restored.length };
  } catch {
    return none;
  } finally {
    running.delete(path);
  }
}
