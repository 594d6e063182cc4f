// Names inside the vault's trash folder: how a trashed note or notebook folder is named, how
// such a name is read back, and which paths a permanent deletion may touch at all.

import { generateShortId, joinPath, normalizePath } from '../client/helpers';
import { TRASH_FOLDER } from './registry';

export { TRASH_FOLDER };
export const TRASH_CONFLICT_FILE_TTL_MS = 7 * 24 * 60 * 60 * 1000;

export const vaultTrashPath = (vaultPath: string) => joinPath(vaultPath, TRASH_FOLDER);

export type TrashEntryKind = 'migtemp' | 'notebook' | 'encrypted-note' | 'note';

export interface ParsedTrashEntry {
  kind: TrashEntryKind;
  /** The folder name the entry had before it was trashed. */
  originalFolderName: string;
  /** The notebook folder named by a current-format encrypted entry. */
  notebookFolder: string | null;
  /** The note id of a note entry. */
  noteId: string | null;
  /** The trash time in ms, 0 when the name carries none. */
  deletedAt: number;
  /** An encrypted entry of the older format (no notebook in its name). */
  olderFormat: boolean;
}

const ID8 = /^[A-Za-z0-9_-]{8}$/;

/** The last run of exactly 13 digits in the name, as ms; 0 when there is none. */
export function trashTimeOf(name: string): number {
  let found = 0;
  for (const m of name.matchAll(/\d+/g)) if (m[0].length === 13) found = Number(m[0]);
  return found;
}

/**
 * The folder name before the trash: a collision suffix ("_" + 8 characters after the time)
 * goes first, then the trailing "_" + digits of the time.
 */
export function stripTrashEntrySuffixes(name: string): string {
  const withoutCollision = /_\d{13}_[A-Za-z0-9_-]{8}$/.test(name) ? name.slice(0, -9) : name;
  return withoutCollision.replace(/_\d+$/, '');
}

/** Reads a trash entry's name back into its kind and the fields it carries. */
export function parseTrashEntryName(name: string): ParsedTrashEntry {
  const deletedAt = trashTimeOf(name);
  const base = { notebookFolder: null, noteId: null, deletedAt, olderFormat: false };
  if (name.startsWith('migtemp_'))
    return { ...base, kind: 'migtemp', originalFolderName: stripTrashEntrySuffixes(name.slice('migtemp_'.length)) };
  if (name.startsWith('nb_')) return { ...base, kind: 'notebook', originalFolderName: stripTrashEntrySuffixes(name.slice('nb_'.length)) };
  if (name.startsWith('enc_')) {
    const rest = name.slice('enc_'.length);
    if (rest[8] === '_' && rest[17] === '_' && ID8.test(rest.slice(0, 8)) && ID8.test(rest.slice(9, 17))) {
      const noteId = rest.slice(9, 17);
      return { ...base, kind: 'encrypted-note', notebookFolder: rest.slice(0, 8), noteId, originalFolderName: noteId };
    }
    const noteId = stripTrashEntrySuffixes(rest);
    return { ...base, kind: 'encrypted-note', noteId, originalFolderName: noteId, olderFormat: true };
  }
  const noteId = stripTrashEntrySuffixes(name);
  return { ...base, kind: 'note', noteId, originalFolderName: noteId };
}

export const trashedNoteEntryName = (noteFolder: string, ms: number) => `${noteFolder}_${ms}`;
export const trashedEncryptedNoteEntryName = (notebookFolder: string, noteFolder: string, ms: number) =>
  `enc_${notebookFolder}_${noteFolder}_${ms}`;

/** The name itself when free, else the name with "_" and 8 random characters. */
export async function freeTrashEntryName(
  name: string,
  taken: (candidate: string) => Promise<boolean>,
  draw: () => string = () => generateShortId(8),
): Promise<string> {
  if (!(await taken(name))) return name;
  for (let i = 0; i < 5; i++) {
    const candidate = `${name}_${draw()}`;
    if (!(await taken(candidate))) return candidate;
  }
  throw new Error(`trash_name_exhausted: ${name}`);
}

/**
 * Whether a permanent deletion may remove `path`: its parent, compared component by component,
 * must be exactly the vault's trash folder, and no component may be empty, "." or "..".
 */
export function isPermanentDeletePathAllowed(vaultPath: string, path: string): boolean {
  if (!path.startsWith('/') || !vaultPath.startsWith('/') || path.includes('\0')) return false;
  const parts = normalizePath(path).split('/').slice(1);
  const vault = normalizePath(vaultPath)
    .split('/')
    .slice(1)
    .filter((p) => p !== '');
  if (parts.some((p) => p === '' || p === '.' || p === '..') || vault.some((p) => p === '.' || p === '..')) return false;
  if (parts.length !== vault.length + 2) return false;
  return vault.every((p, i) => parts[i] === p) && parts[vault.length] === TRASH_FOLDER;
}

/** The time of a trash conflict file ("conflict_" + 13 digits + "_" + anything), or null. */
export function conflictFileTime(name: string): number | null {
  const m = /^conflict_(\d{13})_/.exec(name);
  return m ? Number(m[1]) : null;
}

/** Whether a conflict file of that time is due: not in the future and at least 7 days old. */
export const isExpiredConflictTime = (ms: number, now: number) => ms <= now && now - ms >= TRASH_CONFLICT_FILE_TTL_MS;
