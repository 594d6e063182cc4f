// Pinning and unpinning notes in a notebook or a folio: the change goes into `.pinindex`
// first, then into the notebook's settings file (inside its lock) or the folio row, so
// that another device learns it even if this one stops half-way.

import { notesDbLoadFolios } from '../client/commands';
import { notesDbUpdateFolioPinned } from '../client/commandWrappers';
import { recordPinIndexChanges } from '../client/indexFiles';
import type { KeyContext } from '../client/invoke';
import type { PinChange } from '../client/mirrorDocs';
import { PINS_BLOB, encryptionOf, isTextList, readNotebookPinList, withNotebookPinList } from '../client/notebookPins';
import {
  mutateNotebookInfoLocked,
  readNotebookInfoFile,
  NotebookInfoChangedError,
  NotebookInfoReadError,
  type NotebookInfo,
} from './notebookInfo';

/** Each id flipped against the list as it was: pinned ones go, the others are appended. */
export function flipPins(
  list: readonly string[],
  noteIds: readonly string[],
): { next: string[]; changes: { noteId: string; pinned: boolean }[] } {
  const before = new Set(list);
  const ids = [...new Set(noteIds.filter((id) => id !== ''))];
  const changes = ids.map((noteId) => ({ noteId, pinned: !before.has(noteId) }));
  const next = list.filter((id) => !changes.some((c) => c.noteId === id && !c.pinned));
  for (const c of changes) if (c.pinned && !next.includes(c.noteId)) next.push(c.noteId);
  return { next, changes };
}

/** Applies decided changes to a list (pinned appends when absent, unpinned removes). */
function applyChanges(list: readonly string[], changes: readonly { noteId: string; pinned: boolean }[]): string[] {
  const out = list.filter((id) => !changes.some((c) => c.noteId === id && !c.pinned));
  for (const c of changes) if (c.pinned && !out.includes(c.noteId)) out.push(c.noteId);
  return out;
}

export interface PinTarget {
  /** The notebook's folder. */
  notebookPath: string;
  notebookId: string;
  /** Whether this window holds the key of the (encrypted) notebook. */
  unlocked: boolean;
  /** Rewrites the notebook's folio mirror after a folio row changed. */
  syncFolioMirror?(notebookPath: string, notebookId: string): Promise<void>;
}

export interface NotebookPinResult {
  pinnedNoteIds: string[];
  /** The written encryption record, for an encrypted notebook. */
  encryption?: Record<string, unknown>;
}

// Settings that cannot be read refuse the toggle, so that the list never shows pins as gone.
async function readSettings(nbPath: string): Promise<NotebookInfo> {
  const info = await readNotebookInfoFile(nbPath).catch(() => null);
  if (!info) throw new NotebookInfoReadError();
  return info;
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((v, i) => v === b[i]);
const keyFor = (encrypted: boolean, notebookId: string): KeyContext =>
  encrypted ? { overrideNotebookId: notebookId } : { overrideKey: 'plain' };

/** Flips notes in the notebook's own pin list; resolves to the list as it now stands. */
export async function togglePinNotesInNotebook(t: PinTarget, noteIds: readonly string[]): Promise<NotebookPinResult> {
  const nbPath = t.notebookPath;
  const info = await readSettings(nbPath);
  const encrypted = encryptionOf(info) !== null;
  if (encrypted && !t.unlocked) return { pinnedNoteIds: isTextList(info.pinnedNoteIds) ? info.pinnedNoteIds : [] };
  const { changes } = flipPins(await readNotebookPinList(info, encrypted, t.notebookId), noteIds);
  await recordPinIndexChanges(
    nbPath,
    encrypted,
    changes.map((c): PinChange => ({ scope: 'notebook', folioId: null, ...c })),
    t.notebookId,
  );
  let result: NotebookPinResult = { pinnedNoteIds: [] };
  await mutateNotebookInfoLocked(nbPath, async (current) => {
    const enc = encryptionOf(current);
    if ((enc !== null) !== encrypted) throw new NotebookInfoChangedError();
    const held = await readNotebookPinList(current, encrypted, t.notebookId);
    const next = applyChanges(held, changes);
    if (sameList(held, next)) {
      result = { pinnedNoteIds: held, ...(enc ? { encryption: enc } : {}) };
      return null;
    }
    const written = await withNotebookPinList(current, next, encrypted, t.notebookId);
    result = { pinnedNoteIds: next, ...(encrypted ? { encryption: encryptionOf(written)! } : {}) };
    return written;
  });
  return result;
}

export const togglePinInNotebook = (t: PinTarget, noteId: string) => togglePinNotesInNotebook(t, [noteId]);

/** A folio row's pins; anything but a list of texts reads as empty. */
function folioPinList(json: string | null): string[] {
  try {
    const v: unknown = json ? JSON.parse(json) : [];
    return isTextList(v) ? v : [];
  } catch {
    return [];
  }
}

/** Flips notes in a folio's pin list; resolves to the new list (empty for a missing folio). */
export async function togglePinNotesInFolio(t: PinTarget, folioId: string, noteIds: readonly string[]): Promise<string[]> {
  const nbPath = t.notebookPath;
  const info = await readSettings(nbPath);
  const encrypted = encryptionOf(info) !== null;
  if (encrypted && !t.unlocked) return [];
  const key = keyFor(encrypted, t.notebookId);
  const folio = (await notesDbLoadFolios(nbPath, key)).find((f) => f.id === folioId);
  if (!folio) return [];
  const { next, changes } = flipPins(folioPinList(folio.pinned_note_ids), noteIds);
  await recordPinIndexChanges(
    nbPath,
    encrypted,
    changes.map((c): PinChange => ({ scope: 'folio', folioId, ...c })),
    t.notebookId,
  );
  await notesDbUpdateFolioPinned(nbPath, folioId, next.length === 0 ? null : JSON.stringify(next), true, key);
  await t.syncFolioMirror?.(nbPath, t.notebookId).catch(() => undefined);
  return next;
}

export const togglePinInFolio = (t: PinTarget, folioId: string, noteId: string) => togglePinNotesInFolio(t, folioId, [noteId]);

/**
 * A store notebook record with a new own pin list; of a written encryption record only the
 * sealed list is taken, so that key fields held in memory stay as they are.
 */
export function withStorePins<N extends { pinnedNoteIds?: unknown; encryption?: Record<string, unknown> }>(
  nb: N,
  pins: string[],
  encryption?: Record<string, unknown> | null,
): N {
  const next = { ...nb, pinnedNoteIds: pins };
  const blob = encryption?.[PINS_BLOB];
  return blob === undefined ? next : { ...next, encryption: { ...(nb.encryption ?? {}), [PINS_BLOB]: blob } };
}
