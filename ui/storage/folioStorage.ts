// The storage side of folios: making, trashing, restoring, purging, renaming, moving and
// reordering them in a notebook's database, and a note's folio membership. Every change
// ends by rewriting the notebook's folio mirror, whose failures never fail the change.

import {
  notesDbLoadFolios,
  notesDbLoadNoteMeta,
  notesDbPurgeTrashedFolio,
  notesDbSetFolioTrashedAt,
  notesDbUpsertFolio,
} from '../client/commands';
import { notesDbFindNotesWithAnyFolioId, notesDbReorderFolios } from '../client/commandWrappers';
import { recordMetaIndexField } from '../client/indexFiles';
import { guardedDbCall, type KeyContext } from '../client/invoke';
import { recordLocallyCreatedFolio } from '../client/rollbackCheck';
import { sessionNow } from '../client/sessions';
import type { FolioRow } from '../client/records';
import { memberIds, syncFolioMirror } from './folioMirror';
import { folioToRow, notebookKey, rowToFolio, hasTrashedAncestor, type Folio } from './folioRows';

export const FOLIO_LOCKED_CREATE = '暗号化ノートブックがロック中のため、フォリオを作成できません';
export const FOLIO_ROW_UNREADABLE = 'フォリオ情報を読み込めなかったため変更を中止しました';

/** The notebook a folio operation runs in: its folder, whether it is sealed, and whether its key is held. */
export interface FolioNotebook {
  id: string;
  path: string;
  encrypted: boolean;
  unlocked: boolean;
}

const ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-';

/** 8 random characters of the URL-safe alphabet (folio and facet ids). */
export function newShortId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (b) => ID_ALPHABET[b & 63]).join('');
}

const keyOf = (nb: FolioNotebook): KeyContext | undefined => notebookKey(nb.encrypted, nb.id);
const locked = (nb: FolioNotebook) => nb.encrypted && !nb.unlocked;
const nowIso = () => new Date(sessionNow()).toISOString();
const mirror = (nb: FolioNotebook, allowEmpty = false) => syncFolioMirror(nb.path, { notebookId: nb.id, allowEmpty });

async function rows(nb: FolioNotebook): Promise<FolioRow[]> {
  return notesDbLoadFolios(nb.path, keyOf(nb));
}

export async function createFolio(
  nb: FolioNotebook,
  name: string,
  emoji: string | null,
  parentId: string | null,
  color: string | null,
): Promise<Folio> {
  if (locked(nb)) throw new Error(FOLIO_LOCKED_CREATE);
  const now = nowIso();
  const folio: Folio = { id: newShortId(), notebookId: nb.id, name, parentId, createdAt: now, updatedAt: now };
  if (emoji) folio.emoji = emoji;
  if (color) folio.color = color;
  // Trashed folios count too, so that the new one lands after every stored one.
  const sortOrder = (await rows(nb)).length;
  const row = { ...(await folioToRow(folio, nb.encrypted)), sort_order: sortOrder };
  await notesDbUpsertFolio(nb.path, { row }, keyOf(nb));
  await recordLocallyCreatedFolio(folio.id, nb.id).catch(() => undefined);
  await mirror(nb);
  return folio;
}

export async function trashFolio(nb: FolioNotebook, folioId: string): Promise<boolean> {
  if (locked(nb)) return false;
  const row = (await rows(nb)).find((r) => r.id === folioId);
  if (!row || typeof row.trashed_at === 'number') return false;
  const changed = await notesDbSetFolioTrashedAt(nb.path, { id: folioId, trashedAt: sessionNow() }, keyOf(nb));
  await mirror(nb);
  return changed > 0;
}

export async function restoreTrashedFolio(nb: FolioNotebook, folioId: string): Promise<boolean> {
  if (locked(nb)) return false;
  const changed = await notesDbSetFolioTrashedAt(nb.path, { id: folioId, trashedAt: null }, keyOf(nb));
  await mirror(nb);
  return changed > 0;
}

/** Deletes a trashed folio with its subtree; notes lose their membership of the deleted ones. */
export async function purgeTrashedFolio(nb: FolioNotebook, folioId: string): Promise<string[]> {
  if (locked(nb)) return [];
  const deleted = await notesDbPurgeTrashedFolio(nb.path, { rootId: folioId }, keyOf(nb));
  if (deleted.length > 0) {
    const gone = new Set(deleted);
    for (const m of await notesDbFindNotesWithAnyFolioId(nb.path, deleted, keyOf(nb))) {
      const kept = idList(m.member_folio_ids).filter((id) => !gone.has(id));
      await writeMembership(nb, m.id, kept);
    }
  }
  await mirror(nb, true);
  return deleted;
}

async function changeFolio(nb: FolioNotebook, folioId: string, change: (f: Folio) => void): Promise<Folio> {
  const row = (await rows(nb)).find((r) => r.id === folioId);
  if (!row) throw new Error(FOLIO_ROW_UNREADABLE);
  const folio = await rowToFolio(row, nb.id, nb.encrypted);
  const before = folio.name;
  change(folio);
  if (folio.name !== before) delete folio.encrypted_name;
  folio.updatedAt = nowIso();
  const next = { ...(await folioToRow(folio, nb.encrypted)), sort_order: row.sort_order, pinned_note_ids: row.pinned_note_ids };
  await notesDbUpsertFolio(nb.path, { row: next }, keyOf(nb));
  await mirror(nb);
  return folio;
}

export const renameFolio = (nb: FolioNotebook, folioId: string, name: string) => changeFolio(nb, folioId, (f) => void (f.name = name));

export const updateFolioSettings = (nb: FolioNotebook, folioId: string, name: string, color: string | null) =>
  changeFolio(nb, folioId, (f) => {
    f.name = name;
    if (color) f.color = color;
    else delete f.color;
  });

export const moveFolio = (nb: FolioNotebook, folioId: string, parentId: string | null) =>
  changeFolio(nb, folioId, (f) => void (f.parentId = parentId));

/**
 * The active folios' ids in stored order with the siblings under `parentId` taking the given
 * order in their places. Siblings the list leaves out follow the listed ones, so that every
 * active folio keeps a position of its own.
 */
export function reorderedFolioIds(
  active: readonly Pick<Folio, 'id' | 'parentId'>[],
  parentId: string | null,
  orderedIds: readonly string[],
): string[] {
  const siblings = active.filter((f) => f.parentId === parentId).map((f) => f.id);
  const sib = new Set(siblings);
  const listed = [...new Set(orderedIds.filter((id) => sib.has(id)))];
  const listedSet = new Set(listed);
  const order = [...listed, ...siblings.filter((id) => !listedSet.has(id))];
  let at = 0;
  return active.map((f) => (f.parentId === parentId ? order[at++]! : f.id));
}

export async function reorderFolios(nb: FolioNotebook, parentId: string | null, orderedIds: readonly string[]): Promise<string[]> {
  const all = await Promise.all((await rows(nb)).map((r) => rowToFolio(r, nb.id, nb.encrypted)));
  const byId = new Map(all.map((f) => [f.id, f]));
  const active = all.filter((f) => !hasTrashedAncestor(f, byId));
  const ids = reorderedFolioIds(active, parentId, orderedIds);
  await notesDbReorderFolios(nb.path, ids, keyOf(nb));
  await mirror(nb);
  return ids;
}

export const idList = memberIds;

/** One note field through the note-field path (a null text clears the column). */
export async function writeNoteField(
  nb: Pick<FolioNotebook, 'id' | 'path' | 'encrypted'>,
  noteId: string,
  field: string,
  valueText: string | null,
): Promise<void> {
  await guardedDbCall(
    'notes_db_update_noteinfo_field',
    nb.path,
    { noteId, field, valueText, valueBool: null },
    notebookKey(nb.encrypted, nb.id),
  );
}

async function writeMembership(nb: FolioNotebook, noteId: string, ids: readonly string[]): Promise<void> {
  const value = ids.length > 0 ? JSON.stringify(ids) : null;
  await writeNoteField(nb, noteId, 'member_folio_ids', value);
  recordMetaIndexField(nb.path, nb.encrypted, { noteId, field: 'member_folio_ids', value }, nb.id);
}

async function storedMembership(nb: FolioNotebook, noteId: string): Promise<string[]> {
  const meta = await notesDbLoadNoteMeta(nb.path, { noteId }, keyOf(nb));
  if (!meta) throw new Error(`note not found: ${noteId}`);
  return idList(meta.member_folio_ids);
}

/** Puts the folios not yet listed, in the given order, before the note's existing ones. */
export async function addNoteToFolios(
  nb: FolioNotebook,
  noteId: string,
  folioIds: readonly string[],
  current?: readonly string[],
): Promise<string[]> {
  const before = current ?? (await storedMembership(nb, noteId));
  const fresh = folioIds.filter((id, i) => !before.includes(id) && folioIds.indexOf(id) === i);
  if (fresh.length === 0) return [...before];
  const next = [...fresh, ...before];
  await writeMembership(nb, noteId, next);
  return next;
}

export const addNoteToFolio = (nb: FolioNotebook, noteId: string, folioId: string, current?: readonly string[]) =>
  addNoteToFolios(nb, noteId, [folioId], current);

/**
 * Adds a note to each of the folios, one at a time, so that the note lists them in the given
 * order. A folio the notebook no longer holds, or a write that fails, counts as failed and the
 * others still go through; resolves to the note's list and the number that failed.
 */
export async function joinFolios(
  nb: FolioNotebook,
  noteId: string,
  folioIds: readonly string[],
): Promise<{ memberFolioIds: string[]; failed: number }> {
  const wanted = [...new Set(folioIds)];
  if (wanted.length === 0) return { memberFolioIds: [], failed: 0 };
  let known: Set<string>;
  try {
    known = new Set((await rows(nb)).map((r) => r.id));
  } catch {
    return { memberFolioIds: [], failed: wanted.length };
  }
  let current: string[] = [];
  let failed = 0;
  // Each add puts its folio first, so the last one goes in first.
  for (const folioId of [...wanted].reverse()) {
    if (!known.has(folioId)) {
      failed++;
      continue;
    }
    try {
      current = await addNoteToFolios(nb, noteId, [folioId], current);
    } catch {
      failed++;
    }
  }
  return { memberFolioIds: current, failed };
}

export async function removeNoteFromFolio(
  nb: FolioNotebook,
  noteId: string,
  folioId: string,
  current?: readonly string[],
): Promise<string[]> {
  const before = current ?? (await storedMembership(nb, noteId));
  if (!before.includes(folioId)) return [...before];
  const next = before.filter((id) => id !== folioId);
  await writeMembership(nb, noteId, next);
  return next;
}
