// The one-time move of a notebook's folios from the older folio file (".folios.json", or
// ".folios.dat" sealed with the notebook key) into its database; the file is then kept as
// "<name>.migrated". Any failure leaves the file where it was, for the next load to retry.

import { notesDbUpsertFolio } from '../client/commands';
import { decryptNoteData } from '../client/commandWrappers';
import { joinPath } from '../client/helpers';
import { isEncryptedBlob } from '../client/mirrorDocs';
import { fs } from '../client/shell';
import { syncFolioMirror } from './folioMirror';
import { folioToRow, notebookKey, type Folio } from './folioRows';

export const LEGACY_PLAIN = '.folios.json';
export const LEGACY_SEALED = '.folios.dat';
const MIGRATED = '.migrated';

const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);

function folioOf(raw: Record<string, unknown>, notebookId: string, now: string): Folio | null {
  if (typeof raw.id !== 'string' || raw.id === '') return null;
  const f: Folio = {
    id: raw.id,
    notebookId,
    name: text(raw.name, ''),
    parentId: typeof raw.parentId === 'string' ? raw.parentId : null,
    createdAt: text(raw.createdAt, now),
    updatedAt: text(raw.updatedAt, now),
  };
  if (typeof raw.emoji === 'string' && raw.emoji) f.emoji = raw.emoji;
  if (typeof raw.color === 'string' && raw.color) f.color = raw.color;
  if (Array.isArray(raw.pinnedNoteIds)) f.pinnedNoteIds = raw.pinnedNoteIds.filter((x): x is string => typeof x === 'string');
  return f;
}

/** Moves the older folio file's folios into the database once; true when it did. */
export async function migrateLegacyFoliosAndLabelsToDb(notebookPath: string, isEncrypted: boolean, notebookId: string): Promise<boolean> {
  try {
    for (const name of [LEGACY_PLAIN, LEGACY_SEALED]) if (await fs.exists(joinPath(notebookPath, name + MIGRATED))) return false;
    const file = joinPath(notebookPath, isEncrypted ? LEGACY_SEALED : LEGACY_PLAIN);
    if (!(await fs.exists(file))) return false;
    let body = await fs.readTextFile(file);
    if (isEncrypted) {
      const blob: unknown = JSON.parse(body);
      if (!isEncryptedBlob(blob)) return false;
      body = await decryptNoteData(blob, notebookId);
    }
    const doc = JSON.parse(body) as { folios?: unknown };
    const list = Array.isArray(doc.folios) ? doc.folios : [];
    const now = new Date().toISOString();
    let at = 0;
    for (const raw of list) {
      const f = raw && typeof raw === 'object' ? folioOf(raw as Record<string, unknown>, notebookId, now) : null;
      if (!f) continue;
      await notesDbUpsertFolio(
        notebookPath,
        { row: { ...(await folioToRow(f, isEncrypted)), sort_order: at++ } },
        notebookKey(isEncrypted, notebookId),
      );
    }
    await fs.rename(file, file + MIGRATED);
    await syncFolioMirror(notebookPath, { notebookId });
    return true;
  } catch (err) {
    console.warn('[legacyFolios] not moved:', err);
    return false;
  }
}
