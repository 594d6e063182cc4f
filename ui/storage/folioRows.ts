// Folios as the interface holds them and as the database stores them: the mapping both
// ways (name and emoji sealed with the notebook key in an encrypted notebook), and the
// split of a notebook's folios into active ones and ones in the trash.

import { notesDbLoadFolios } from '../client/commands';
import { decryptNoteData, encryptNoteData } from '../client/commandWrappers';
import type { KeyContext } from '../client/invoke';
import type { EncryptedBlob, FolioRow, FolioRowInput } from '../client/records';
import { FOLIO_TRASH_ANCESTOR_SCAN_DEPTH } from './folioMirrorDocs';
import type { Folio } from '../state/records';
export type { Folio };

/** The key a notebook's database calls run under. */
export const notebookKey = (encrypted: boolean, notebookId: string | null | undefined): KeyContext | undefined =>
  !encrypted ? { overrideKey: 'plain' } : notebookId ? { overrideNotebookId: notebookId } : undefined;

const blobOf = (nonce: string | null, ciphertext: string | null): EncryptedBlob | null =>
  nonce && ciphertext ? { nonce, ciphertext } : null;
export const encryptedName = (r: FolioRow) => blobOf(r.encrypted_name_nonce, r.encrypted_name_ciphertext);
export const encryptedEmoji = (r: FolioRow) => blobOf(r.encrypted_emoji_nonce, r.encrypted_emoji_ciphertext);

/**
 * A row's name and emoji in plain text. Throws when a sealed value cannot be opened (or no
 * notebook id is given to open it with).
 */
export async function plainNameAndEmoji(r: FolioRow, notebookId: string | null): Promise<{ name: string; emoji: string | null }> {
  const name = encryptedName(r);
  const emoji = encryptedEmoji(r);
  if ((name || emoji) && !notebookId) throw new Error('notebook_key_unresolved');
  return {
    name: name ? await decryptNoteData(name, notebookId!) : r.name,
    emoji: emoji ? (await decryptNoteData(emoji, notebookId!)) || null : r.emoji,
  };
}

/** The database row of a folio; in an encrypted notebook name and emoji are sealed. */
export async function folioToRow(f: Folio, encrypted: boolean): Promise<FolioRowInput> {
  const row: FolioRowInput = {
    id: f.id,
    notebook_id: f.notebookId,
    name: f.name,
    parent_id: f.parentId,
    emoji: f.emoji ?? null,
    color: f.color ?? null,
    pinned_note_ids: f.pinnedNoteIds && f.pinnedNoteIds.length > 0 ? JSON.stringify(f.pinnedNoteIds) : null,
    encrypted_name_nonce: null,
    encrypted_name_ciphertext: null,
    encrypted_emoji_nonce: null,
    encrypted_emoji_ciphertext: null,
    sort_order: 0,
    created_at: f.createdAt,
    updated_at: f.updatedAt,
    view_mode: f.viewMode ?? null,
    sort_mode: f.sortMode ?? null,
    trashed_at: f.trashedAt ?? null,
  };
  if (!encrypted) return row;
  const name = f.encrypted_name ?? (await encryptNoteData(f.name, f.notebookId));
  const emoji = f.encrypted_emoji ?? (await encryptNoteData(f.emoji ?? '', f.notebookId));
  return {
    ...row,
    name: '',
    emoji: null,
    encrypted_name_nonce: name.nonce,
    encrypted_name_ciphertext: name.ciphertext,
    encrypted_emoji_nonce: emoji.nonce,
    encrypted_emoji_ciphertext: emoji.ciphertext,
  };
}

function pinsOf(json: string | null): string[] | undefined {
  if (!json) return undefined;
  try {
    const v: unknown = JSON.parse(json);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : undefined;
  } catch {
    return undefined;
  }
}

/** The interface folio of a row; a sealed value that cannot be opened reads as empty. */
export async function rowToFolio(r: FolioRow, notebookId: string, encrypted: boolean): Promise<Folio> {
  let name = r.name;
  let emoji = r.emoji;
  if (encrypted) {
    const sealedName = encryptedName(r);
    const sealedEmoji = encryptedEmoji(r);
    name = sealedName ? await decryptNoteData(sealedName, notebookId).catch(() => '') : r.name;
    emoji = sealedEmoji ? await decryptNoteData(sealedEmoji, notebookId).catch(() => null) : r.emoji;
  }
  const f: Folio = { id: r.id, notebookId, name, parentId: r.parent_id, createdAt: r.created_at, updatedAt: r.updated_at };
  if (emoji) f.emoji = emoji;
  if (r.color) f.color = r.color;
  const pins = pinsOf(r.pinned_note_ids);
  if (pins) f.pinnedNoteIds = pins;
  if (r.view_mode) f.viewMode = r.view_mode;
  if (r.sort_mode) f.sortMode = r.sort_mode;
  if (typeof r.trashed_at === 'number') f.trashedAt = r.trashed_at;
  const sealedName = encryptedName(r);
  const sealedEmoji = encryptedEmoji(r);
  if (sealedName) f.encrypted_name = sealedName;
  if (sealedEmoji) f.encrypted_emoji = sealedEmoji;
  return f;
}

/** Whether the folio or one of its ancestors is in the trash; a broken chain is not. */
export function hasTrashedAncestor(f: Folio, byId: ReadonlyMap<string, Folio>): boolean {
  const met = new Set<string>();
  for (let at: Folio | undefined = f, steps = 0; at; steps++) {
    if (met.has(at.id) || steps > FOLIO_TRASH_ANCESTOR_SCAN_DEPTH) return false;
    if (at.trashedAt !== undefined) return true;
    met.add(at.id);
    if (at.parentId === null) return false;
    at = byId.get(at.parentId);
  }
  return false;
}

export function partitionLoadedFolios(folios: readonly Folio[]): { active: Folio[]; trashed: Folio[] } {
  const byId = new Map(folios.map((f) => [f.id, f]));
  const active: Folio[] = [];
  const trashed: Folio[] = [];
  for (const f of folios) (hasTrashedAncestor(f, byId) ? trashed : active).push(f);
  return { active, trashed };
}

/** A notebook's folios from its database, in stored order. */
export async function loadNotebookFolios(notebookPath: string, notebookId: string, encrypted: boolean): Promise<Folio[]> {
  const rows = await notesDbLoadFolios(notebookPath, notebookKey(encrypted, notebookId));
  return Promise.all(rows.map((r) => rowToFolio(r, notebookId, encrypted)));
}
