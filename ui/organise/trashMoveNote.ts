// Moving one note's folder into the vault's trash. Before the folder goes, its body and a
// complete information file are written into it, so that the trashed folder alone can give
// the note back; the database row is marked trashed with the same time as the folder's name,
// and a row that cannot be marked brings the folder back.

import { markNotesDbWritten, notesDbDeleteCustomOrderEntry, notesDbLoadNoteContent, notesDbLoadNoteMeta } from '../client/commands';
import { encryptNoteData, notesDbSetNoteTrashed } from '../client/commandWrappers';
import { NotebookRootUnverifiedError, errorText, relativePathUnderRoot } from '../client/errors';
import { joinPath, normalizePath } from '../client/helpers';
import type { KeyContext } from '../client/invoke';
import { isMeaningfulBody, parseNoteFile, serializeNoteFile } from '../client/noteBody';
import { appendOpLog } from '../client/oplog';
import type { NoteMeta } from '../client/records';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { openNotebookDb, readEncryptedNoteContent, writeNoteinfo, type NoteinfoFields, type NotebookRef } from '../storage/noteBodies';
import { enqueueFor } from '../storage/resourceList';
import { DATA_DIR, encryptedResourcePath, resourceExtension } from '../storage/resourcePaths';
import { removeVcacheFiles } from '../storage/resources';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { assertRootPresent } from '../storage/saveStorage';
import { renameWithRetry } from '../vault/atomicText';
import { isoFromMs, noteEntryFromMeta, type NoteEntry } from '../state/noteEntry';
import { freeTrashEntryName, trashedEncryptedNoteEntryName, trashedNoteEntryName, vaultTrashPath } from '../vault/trashNames';

export const PLAIN_NOTE_FILE = 'note.note';
export const TRASH_RENAME_DELAYS_MS = [1000, 1000, 1000] as const;

/** The notebook a note leaves, as the move needs it. */
export interface TrashNotebook extends NotebookRef {
  /** The encrypted-file extension of the notebook ("" or unset for the default). */
  fileExtension?: string | null;
  /** Whether the notebook's key is held (encrypted notebooks only). */
  unlocked: boolean;
}

const ID8 = /^[A-Za-z0-9_-]{8}$/;
const keyOf = (nb: NotebookRef): KeyContext => (nb.isEncrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });
export const encryptedExtOf = (nb: Pick<TrashNotebook, 'isEncrypted' | 'fileExtension'>) =>
  nb.isEncrypted ? resourceExtension(nb.fileExtension) : '';
const folderName = (path: string) => normalizePath(path).slice(normalizePath(path).lastIndexOf('/') + 1);
const parseList = <T>(text: string | null | undefined): T[] => {
  try {
    const v: unknown = JSON.parse(text ?? '[]');
    return Array.isArray(v) ? (v as T[]) : [];
  } catch {
    return [];
  }
};

/** Every field of a note's row as the information file keeps it. */
export function noteinfoFromMeta(meta: NoteMeta, nb: NotebookRef): NoteinfoFields {
  const e = noteEntryFromMeta(meta, nb);
  const info: NoteinfoFields = {
    id: meta.id,
    title: meta.title ?? '',
    notebookId: nb.id,
    createdAt: meta.created_at,
    updatedAt: meta.updated_at,
    tags: e.tags,
    theme: meta.theme || 'default',
    isPinned: meta.is_pinned === true,
    shardNum: e.shardNum,
  };
  const optional: Partial<Record<string, unknown>> = {
    memberFolioIds: e.memberFolioIds.length > 0 ? e.memberFolioIds : undefined,
    labelIds: e.labelIds,
    facetValues: e.facetValues,
    lineSpacing: e.lineSpacing,
    isLiked: e.isLiked,
    isBookmarked: e.isBookmarked,
    diaryPinnedAt: e.diaryPinnedAt ?? undefined,
    scheduledAt: e.scheduledAt ?? undefined,
    thumbnailSrc: e.thumbnailSrc,
    thumbnailResourceId: e.thumbnailResourceId,
    thumbnailMime: e.thumbnailMime,
    thumbnailExplicit: e.thumbnailExplicit,
    encryptedResources: e.encryptedResources,
    encryptedResourceFolders: e.encryptedResourceFolders,
  };
  for (const [k, v] of Object.entries(optional)) if (v !== undefined) info[k] = v;
  return info;
}

/** Renames, trying again up to three times a second apart while the refusal may pass. */
export const renameWithTrashRetry = (from: string, to: string) => renameWithRetry(from, to, TRASH_RENAME_DELAYS_MS);

/** The note folder, refused unless it is a folder below the notebook. */
async function checkedNoteFolder(nb: NotebookRef, note: Pick<NoteEntry, 'path'>): Promise<string> {
  await assertRootPresent(nb.path);
  const rel = relativePathUnderRoot(nb.path, note.path);
  if (rel === null || rel === '') throw new NotebookRootUnverifiedError(nb.path, 'not-under-root');
  return normalizePath(note.path);
}

async function readTextOrNull(path: string): Promise<string | null> {
  try {
    return await fs.readTextFile(path);
  } catch {
    return null;
  }
}

/** Writes the body the note has now into its own folder (plain note file or encrypted body file). */
async function writeDurableBody(
  nb: TrashNotebook,
  folder: string,
  note: NoteEntry,
  meta: NoteMeta | null,
  dbBody: string | null,
): Promise<void> {
  const now = sessionNow();
  if (!nb.isEncrypted) {
    const file = joinPath(folder, DATA_DIR, PLAIN_NOTE_FILE);
    const existingText = await readTextOrNull(file);
    const fileBody = existingText === null ? null : parseNoteFile(existingText).body;
    await fs.mkdir(joinPath(folder, DATA_DIR), { recursive: true }).catch(() => undefined);
    if (meta) {
      const body = !isMeaningfulBody(dbBody) && fileBody !== null && fileBody.length > (dbBody ?? '').length ? fileBody : (dbBody ?? '');
      const fields = {
        id: meta.id,
        title: meta.title ?? '',
        created: isoFromMs(meta.created_at),
        updated: isoFromMs(now),
        tags: parseList<string>(meta.tags),
        theme: meta.theme || 'default',
        isPinned: meta.is_pinned === true,
      };
      await fs.writeTextFile(file, serializeNoteFile(fields, body));
    } else if ((fileBody === null || fileBody === '') && note.content !== '') {
      const fields = {
        id: note.id,
        title: note.title,
        created: note.createdAt,
        updated: isoFromMs(now),
        tags: note.tags,
        theme: note.theme || 'default',
        isPinned: note.isPinned,
      };
      await fs.writeTextFile(file, serializeNoteFile(fields, note.content));
    }
    return;
  }
  if (!nb.unlocked) return;
  const ext = encryptedExtOf(nb);
  const file = joinPath(folder, DATA_DIR, `note${ext}`);
  const fileBody = await readEncryptedNoteContent(folder, nb.id, ext).catch(() => null);
  const source = meta
    ? {
        title: meta.title ?? '',
        content: !isMeaningfulBody(dbBody) && fileBody !== null && fileBody.length > (dbBody ?? '').length ? fileBody : (dbBody ?? ''),
        tags: parseList<string>(meta.tags),
        isPinned: meta.is_pinned === true,
        createdAt: isoFromMs(meta.created_at),
        theme: meta.theme || 'default',
        lineSpacing: meta.line_spacing ?? undefined,
      }
    : (fileBody === null || fileBody === '') && note.content !== ''
      ? {
          title: note.title,
          content: note.content,
          tags: note.tags,
          isPinned: note.isPinned,
          createdAt: note.createdAt,
          theme: note.theme || 'default',
          lineSpacing: note.lineSpacing,
        }
      : null;
  if (!source) return;
  const blob = await encryptNoteData(JSON.stringify({ id: note.id, ...source, updatedAt: isoFromMs(now) }), nb.id);
  await fs.mkdir(joinPath(folder, DATA_DIR), { recursive: true }).catch(() => undefined);
  await fs.writeTextFile(file, JSON.stringify(blob));
}

async function dropViewCaches(nb: TrashNotebook, folder: string, meta: NoteMeta | null): Promise<void> {
  const resources = parseList<EncryptedResourceEntry>(meta?.encrypted_resources).filter((r) => r && typeof r.id === 'string');
  const folders = parseList<EncryptedResourceFolderEntry>(meta?.encrypted_resource_folders);
  for (const r of resources) {
    try {
      await removeVcacheFiles(encryptedResourcePath(folder, r, folders, encryptedExtOf(nb)));
    } catch {
      // a resource whose place cannot be named has no cache file either
    }
  }
}

const queues = new Map<string, Promise<unknown>>();

/**
 * Moves a note into `<vault>/.trash` and marks its row trashed; moves of one note run one
 * after another. Resolves to the trashed folder.
 */
export function moveNoteToTrash(vaultPath: string, nb: TrashNotebook, note: NoteEntry): Promise<string> {
  return enqueueFor(queues, `${nb.id}::${note.id}`, () => moveNow(vaultPath, nb, note));
}

async function moveNow(vaultPath: string, nb: TrashNotebook, note: NoteEntry): Promise<string> {
  const folder = await checkedNoteFolder(nb, note);
  await appendOpLog(nb.isEncrypted ? 'DELETE_ENCRYPTED_NOTE' : 'DELETE_NOTE', 'moving to trash', { id: note.id });
  await openNotebookDb(nb);
  const key = keyOf(nb);
  const meta = await notesDbLoadNoteMeta(nb.path, { noteId: note.id }, key).catch(() => null);
  const dbBody = meta ? await notesDbLoadNoteContent(nb.path, { noteId: note.id }, key) : null;
  await writeDurableBody(nb, folder, note, meta, typeof dbBody === 'string' ? dbBody : null);
  if (meta) {
    await writeNoteinfo(nb, folder, noteinfoFromMeta(meta, nb)).catch((err: unknown) => {
      console.warn('[trash] note information not written:', err);
      void appendOpLog('DELETE_NOTE_NOTEINFO_FAIL', errorText(err), { id: note.id });
    });
  }
  if (nb.isEncrypted) await dropViewCaches(nb, folder, meta);

  const trash = vaultTrashPath(vaultPath);
  await fs.mkdir(trash, { recursive: true });
  const ms = sessionNow();
  const noteFolder = folderName(folder);
  const notebookFolder = folderName(nb.path);
  const wanted = !nb.isEncrypted
    ? trashedNoteEntryName(noteFolder, ms)
    : ID8.test(notebookFolder) && ID8.test(noteFolder)
      ? trashedEncryptedNoteEntryName(notebookFolder, noteFolder, ms)
      : `enc_${trashedNoteEntryName(noteFolder, ms)}`;
  const name = await freeTrashEntryName(wanted, (c) => fs.exists(joinPath(trash, c)));
  const dest = joinPath(trash, name);
  await renameWithTrashRetry(folder, dest);

  try {
    await markNotesDbWritten().catch(() => undefined);
    await notesDbSetNoteTrashed(nb.path, note.id, ms, meta?.shard_num ?? note.shardNum, key);
  } catch (err) {
    await renameWithTrashRetry(dest, folder).catch((back: unknown) =>
      appendOpLog('DELETE_NOTE_RESTORE_FAIL', errorText(back), { id: note.id, path: dest }),
    );
    throw err;
  }
  await notesDbDeleteCustomOrderEntry(nb.path, { noteId: note.id }, key).catch(() => undefined);
  return dest;
}
