// Writing imported notes into a notebook: the note folders, `.noteinfo`, the body files, the
// attachments and the database rows in batches. Shared by the note import and the calendar
// import, which differ only in how they read their sources.

import type { KeyContext } from '../client/invoke';
import { batchCopyFiles, createDirs, markNotesDbWritten, notesDbBulkInsert, notesDbMarkMigrationComplete } from '../client/commands';
import { encryptNoteData, notesDbLoadAllMeta } from '../client/commandWrappers';
import { generateShortId, joinPath } from '../client/helpers';
import { recordMetaIndexRow } from '../client/indexFiles';
import { markNoteCountDirty } from '../client/noteCount';
import type { CopyJob, NoteRow } from '../client/records';
import { fs } from '../client/shell';
import { thumbnailReference } from '../storage/storedHtml';
import { diaryPlainText } from '../organise/diaryModel';
import { openNotebookDb, resolveActiveShardNum, shardFolderName, MAX_PLAIN_PATH, NOTE_ID_ATTEMPTS, NOTEINFO } from '../storage/noteBodies';
import { serializeNoteFile } from '../client/noteBody';
import { safeFileName } from '../storage/noteCopyNames';
import { addEncryptedResourceData } from '../storage/resources';
import { notebookRecoveryBackup, saveEncryptedNoteResources, updateEncryptedResourcesMirror } from '../storage/resourceList';
import { DATA_DIR, resourceExtension } from '../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { suffixedName } from './importedNote';

export const IMPORT_BATCH = 50;
export const PREVIEW_LENGTH = 500;
export const MAX_NAME_SUFFIX = 999;
export const NO_KEY_REFUSAL = '[ZKA-2] Refusing to import into an encrypted notebook without a master key (fail-closed)';
export const NO_NOTEBOOK_ID = 'notebook_key_unresolved';
export const TOO_MANY_SAME_NAMES = '同名ファイルが多すぎるため保存を中止しました（上書き禁止）: ';
export const PATH_TOO_LONG = 'Path too long, skipped: ';
export const NOT_A_PLAIN_NAME = 'Not a plain file name, not stored: ';

/** The notebook an import writes into. */
export interface ImportNotebook {
  id: string;
  path: string;
  isEncrypted: boolean;
  /** The encrypted-file extension from the notebook info (encrypted notebooks). */
  fileExtension?: string | null;
}

/** One run's fixed facts: the notebook, its shard for this run, and the key its calls use. */
export interface ImportTarget {
  notebook: ImportNotebook;
  shardNum: number;
  /** The encrypted-file extension ("" for plain notebooks). */
  ext: string;
  key: KeyContext;
  /** The notebook's recovery wrap, copied into each encrypted `.noteinfo`. */
  recoveryBackup: Record<string, unknown> | null;
  /** The ids of the notebook's notes, and those drawn in this run. */
  takenIds: Set<string>;
  /** The duplicate keys of the notes stored when the run began. */
  storedKeys: ReadonlySet<string>;
}

export interface OpenTargetOptions {
  /** Whether this window holds the notebook's key. */
  hasKey: boolean;
  /** The refusal for a keyless encrypted notebook (the calendar import has its own wording). */
  noKeyRefusal?: string;
}

/**
 * Checks that the run may write, opens the database (creating it when absent) and fixes the
 * shard every note of the run goes into. Throws before anything is written.
 */
/** How an import reaches the notebook's database: by its key when it is encrypted, else as plain. */
export const importKeyContext = (notebook: ImportNotebook): KeyContext =>
  notebook.isEncrypted ? { overrideNotebookId: notebook.id } : { overrideKey: 'plain' };

export async function openImportTarget(notebook: ImportNotebook, options: OpenTargetOptions): Promise<ImportTarget> {
  if (notebook.isEncrypted && !options.hasKey) throw new Error(options.noKeyRefusal ?? NO_KEY_REFUSAL);
  if (!notebook.id) throw new Error(NO_NOTEBOOK_ID);
  const key = importKeyContext(notebook);
  await openNotebookDb(notebook, { allowCreate: true });
  const shardNum = await resolveActiveShardNum(notebook.path);
  const ext = notebook.isEncrypted ? resourceExtension(notebook.fileExtension) : '';
  const recoveryBackup = notebook.isEncrypted ? await notebookRecoveryBackup(notebook.path, notebook.id) : null;
  const stored = await notesDbLoadAllMeta(notebook.path, { deriveThumbnails: false, ...key });
  const takenIds = new Set(stored.map((r) => r.id));
  // a folder without a row (left by a sync, say) keeps its id too
  for (const e of await fs.readDir(joinPath(notebook.path, shardFolderName(shardNum))).catch(() => [])) takenIds.add(e.name);
  const storedKeys = new Set(stored.flatMap((r) => [duplicateKey(r.title, r.created_at), dayKey(r.title, r.created_at)]));
  return { notebook, shardNum, ext, key, recoveryBackup, takenIds, storedKeys };
}

/** The UTC calendar date (YYYY-MM-DD) of a time, or "" when it is none. */
export function utcDate(time: number | string): string {
  const ms = typeof time === 'number' ? time : Date.parse(time);
  return Number.isFinite(ms) ? new Date(ms).toISOString().slice(0, 10) : '';
}

/** The key two notes share when they are the same import: title and the exact creation time. */
export function duplicateKey(title: string, createdAt: number | string): string {
  const ms = typeof createdAt === 'number' ? createdAt : Date.parse(createdAt);
  return `${title}::${Number.isFinite(ms) ? new Date(ms).toISOString() : ''}`;
}

/** The looser key of a note whose file gave no time (it is the time of reading): title and UTC creation date. */
export const dayKey = (title: string, createdAt: number | string) => `${title}::day::${utcDate(createdAt)}`;

/** The key a note to import is looked up by. */
export const importKey = (note: { title: string; createdAt: string; undated?: boolean }) =>
  (note.undated ? dayKey : duplicateKey)(note.title, note.createdAt);

/** The keys of every note in the notebook when the run began, as a set the run may add to. */
export const loadDuplicateKeys = (target: ImportTarget): Set<string> => new Set(target.storedKeys);

export class ImportPathTooLong extends Error {
  constructor(readonly path: string) {
    super(`${PATH_TOO_LONG}${path}`);
  }
}

/**
 * New notes under ids that no note of the notebook had and no folder of the run's shard used
 * when the run began, with their `._data` folders made (and, with `resources`, a plain
 * note's `resources/images/`), all in one call.
 */
export async function makeImportNoteFolders(
  target: ImportTarget,
  count: number,
  options: { resources?: boolean } = {},
): Promise<{ id: string; folder: string }[]> {
  const { path } = target.notebook;
  const shard = joinPath(path, shardFolderName(target.shardNum));
  const made: { id: string; folder: string }[] = [];
  for (let n = 0; n < count; n++) {
    let id: string | null = null;
    for (let i = 0; i < NOTE_ID_ATTEMPTS && id === null; i++) {
      const drawn = generateShortId(8);
      if (target.takenIds.has(drawn)) continue;
      target.takenIds.add(drawn);
      id = drawn;
    }
    if (id === null) throw new Error('note_id_exhausted');
    const folder = joinPath(shard, id);
    if (folder.length > MAX_PLAIN_PATH) throw new ImportPathTooLong(folder);
    made.push({ id, folder });
  }
  const images = options.resources && !target.notebook.isEncrypted;
  const dirs = made.flatMap(({ folder }) =>
    images ? [joinPath(folder, DATA_DIR), joinPath(folder, 'resources', 'images')] : [joinPath(folder, DATA_DIR)],
  );
  // `._data` needs no hidden mark here: a name beginning with a dot is hidden already
  if (dirs.length > 0) await createDirs({ base: path, dirs });
  return made;
}

/** One new note folder (see `makeImportNoteFolders`). */
export async function makeImportNoteFolder(
  target: ImportTarget,
  options: { resources?: boolean } = {},
): Promise<{ id: string; folder: string }> {
  return (await makeImportNoteFolders(target, 1, options))[0];
}

/** One of a note's files, made to be written. */
export interface NoteFileText {
  path: string;
  data: string;
}

export interface ImportNoteinfo {
  id: string;
  title: string;
  notebookId: string;
  /** ISO 8601 texts. */
  createdAt: string;
  updatedAt: string;
  gcalUid?: string;
  memberFolioIds?: string[];
}

/**
 * `._data/.noteinfo` as indented JSON; encrypted notebooks get a sealed copy with the
 * recovery wrap beside it.
 */
export async function importNoteinfoFile(target: ImportTarget, folder: string, info: ImportNoteinfo): Promise<NoteFileText> {
  const text = JSON.stringify(info, null, 2);
  let body = text;
  if (target.notebook.isEncrypted) {
    const blob: Record<string, unknown> = { ...(await encryptNoteData(text, target.notebook.id)) };
    if (target.recoveryBackup) blob.recovery_key_backup = target.recoveryBackup;
    body = JSON.stringify(blob, null, 2);
  }
  return { path: joinPath(folder, DATA_DIR, NOTEINFO), data: body };
}

/** What an imported note's body file holds. */
export interface ImportNoteBody {
  id: string;
  title: string;
  content: string;
  tags: string[];
  createdAt: string;
  updatedAt: string;
  theme: string;
  /** The encrypted note's resource list (encrypted notebooks). */
  resources?: readonly EncryptedResourceEntry[];
}

/** The body file: sealed JSON in an encrypted notebook, the plain note file otherwise. */
export async function importNoteBodyFile(target: ImportTarget, folder: string, note: ImportNoteBody): Promise<NoteFileText> {
  const theme = note.theme || 'default';
  if (target.notebook.isEncrypted) {
    const plain = {
      id: note.id,
      title: note.title,
      content: note.content,
      tags: note.tags,
      isPinned: false,
      createdAt: note.createdAt,
      updatedAt: note.updatedAt,
      theme,
      resources: note.resources ?? [],
      resourceFolders: [],
    };
    const blob = await encryptNoteData(JSON.stringify(plain), target.notebook.id);
    return { path: joinPath(folder, DATA_DIR, `note${target.ext}`), data: JSON.stringify(blob) };
  }
  const fields = {
    id: note.id,
    title: note.title,
    created: note.createdAt,
    updated: note.updatedAt,
    tags: note.tags,
    theme,
    isPinned: false,
  };
  return { path: joinPath(folder, DATA_DIR, 'note.note'), data: serializeNoteFile(fields, note.content) };
}

/**
 * A note's files written in one call, each through a scratch file and a rename, so that a
 * crash never leaves a partial file under the real name. The first failure throws.
 */
export async function writeImportNoteFiles(files: readonly NoteFileText[]): Promise<void> {
  const answers = await fs.writeTextFiles(files);
  for (const a of answers) if (a.status === 'rejected') throw a.reason;
}

/**
 * A note folder this run has just made (with `resources/images/`): nothing else writes into
 * it, so the names it holds are the ones the run stored, and the disk is not asked.
 */
export interface FreshFolder {
  names: Set<string>;
  /** Copies of files on disk are queued here instead of made at once. */
  copies?: QueuedCopies;
}

/** File copies into new note folders, made together by the back end's batch copy. */
export class QueuedCopies {
  readonly jobs: CopyJob[] = [];
  /** What each failed copy is reported as, by its destination. */
  private readonly names = new Map<string, string>();
  /** The batches started and not yet waited for. */
  private readonly started: Promise<void>[] = [];

  add(source: string, dest: string, name: string): void {
    this.jobs.push({ source_path: source, dest_path: dest });
    this.names.set(dest, name);
  }

  /** Forgets the copies into `folder` (a note that failed). */
  dropUnder(folder: string): void {
    const inside = `${folder}/`;
    for (let i = this.jobs.length - 1; i >= 0; i--) if (this.jobs[i].dest_path.startsWith(inside)) this.jobs.splice(i, 1);
  }

  /** Takes over the copies queued in `other` (those of one note, once it is written). */
  take(other: QueuedCopies): void {
    for (const job of other.jobs.splice(0)) this.add(job.source_path, job.dest_path, other.names.get(job.dest_path) ?? job.source_path);
  }

  /**
   * Starts the copies queued so far as one batch once there are `atLeast` of them, so that
   * they are made while the run writes its other notes; `run` waits for it.
   */
  start(report: (name: string, err: unknown) => void, atLeast = IMPORT_BATCH): void {
    if (this.jobs.length === 0 || this.jobs.length < atLeast) return;
    this.started.push(this.copy(this.jobs.splice(0), report));
  }

  /**
   * Makes the copies still queued and waits for every batch. A batch stops at its first
   * failure: then each of its copies is made on its own, and those that fail are reported
   * with `report`.
   */
  async run(report: (name: string, err: unknown) => void): Promise<void> {
    this.start(report, 1);
    await Promise.all(this.started.splice(0));
  }

  private async copy(jobs: CopyJob[], report: (name: string, err: unknown) => void): Promise<void> {
    try {
      await batchCopyFiles({ jobs });
      return;
    } catch {
      // each on its own below; the batch's copies are there already and are not made again
    }
    for (const job of jobs) {
      if (await fs.exists(job.dest_path).catch(() => false)) continue;
      try {
        await fs.copyFile(job.source_path, job.dest_path);
      } catch (err) {
        report(this.names.get(job.dest_path) ?? job.source_path, err);
      }
    }
  }
}

/**
 * A name an import takes from its source (an ENEX resource's file name, a link's target) as
 * one plain file name: separators, NUL and control characters become "_", and "." and ".."
 * become "_" and "__", so that it names a file inside the note's folder and nothing else.
 */
export const importedFileName = (name: string): string => safeFileName(name);

// eslint-disable-next-line no-control-regex
const isPlainFileName = (name: string) => name !== '' && !/[\\/\u0000]/.test(name) && !/^\.+$/.test(name);

/** The bytes of an attachment, or the file they are copied from. */
export type AttachmentSource = { bytes: Uint8Array } | { path: string };

/**
 * Stores a file of a plain note under `resources/images/` (images) or `resources/`, never over
 * an existing file: a taken name gets "_1" … "_999", and past that the file is refused.
 * Returns the reference the body uses ("resources/images/a.png"). `name` must be one plain
 * file name (see `importedFileName`): one with a separator or made of dots is refused.
 */
export async function storePlainAttachment(
  folder: string,
  name: string,
  source: AttachmentSource,
  image: boolean,
  fresh?: FreshFolder,
): Promise<string> {
  // a separator or a name of dots would put the file somewhere else
  if (!isPlainFileName(name)) throw new Error(`${NOT_A_PLAIN_NAME}${JSON.stringify(name)}`);
  const sub = image ? 'resources/images' : 'resources';
  const dir = joinPath(folder, sub);
  if (!fresh) await fs.mkdir(dir, { recursive: true });
  for (let n = 0; n <= MAX_NAME_SUFFIX; n++) {
    const candidate = n === 0 ? name : suffixedName(name, n);
    const dest = joinPath(dir, candidate);
    if (fresh ? fresh.names.has(`${sub}/${candidate}`) : await fs.exists(dest)) continue;
    fresh?.names.add(`${sub}/${candidate}`);
    if ('bytes' in source) {
      try {
        await fs.writeFile(dest, source.bytes, { createNew: true });
      } catch (err) {
        // another writer took the name between the check and the write
        if (await fs.exists(dest)) continue;
        throw err;
      }
    } else if (fresh?.copies) fresh.copies.add(source.path, dest, name);
    else await fs.copyFile(source.path, dest);
    return `${sub}/${candidate}`;
  }
  throw new Error(`${TOO_MANY_SAME_NAMES}${name}`);
}

/** The resource lists an encrypted imported note collects while its files are stored. */
export interface EncryptedNoteLists {
  noteId: string;
  folder: string;
  resources: EncryptedResourceEntry[];
  folders: EncryptedResourceFolderEntry[];
}

export const emptyLists = (noteId: string, folder: string): EncryptedNoteLists => ({ noteId, folder, resources: [], folders: [] });

/** Encrypts one file into an imported note (images in "/images"); returns the body's reference. */
export async function storeEncryptedAttachment(
  target: ImportTarget,
  lists: EncryptedNoteLists,
  name: string,
  bytes: Uint8Array,
  mimeType: string,
  image: boolean,
): Promise<string> {
  const note = { id: lists.noteId, folderPath: lists.folder, encryptedResources: lists.resources, encryptedResourceFolders: lists.folders };
  const added = await addEncryptedResourceData(note, name, bytes, mimeType, target.ext, image ? '/images' : null, target.notebook.id);
  lists.resources.push(added.resource);
  if (added.newFolder) lists.folders.push(added.newFolder);
  return image ? `resources/images/${added.resource.name}` : `resources/${added.resource.name}`;
}

/** Writes an encrypted note's resource list file; the lists come back as written. */
export async function writeEncryptedLists(target: ImportTarget, lists: EncryptedNoteLists): Promise<EncryptedNoteLists> {
  if (lists.resources.length === 0) return lists;
  const saved = await saveEncryptedNoteResources(lists.folder, lists.resources, lists.folders, target.ext, target.notebook.id);
  return { ...lists, resources: saved.resources, folders: saved.resourceFolders };
}

export interface ImportRowFields {
  id: string;
  title: string;
  content: string;
  tags: string[];
  theme: string;
  createdAt: number;
  updatedAt: number;
  memberFolioIds?: string[] | null;
  /** Left out of the thumbnail column even in a plain notebook. */
  noThumbnail?: boolean;
  /** The text the preview is taken from, when not the content. */
  previewSource?: string;
}

/** The database row of an imported note. */
export function importNoteRow(target: ImportTarget, f: ImportRowFields): NoteRow {
  const folios = f.memberFolioIds && f.memberFolioIds.length > 0 ? JSON.stringify(f.memberFolioIds) : null;
  return {
    id: f.id,
    title: f.title,
    content: f.content,
    tags: JSON.stringify(f.tags),
    theme: f.theme || 'default',
    is_pinned: false,
    folio_id: null,
    sort_order: null,
    thumbnail_src: target.notebook.isEncrypted || f.noThumbnail ? null : thumbnailReference(f.content),
    created_at: f.createdAt,
    updated_at: f.updatedAt,
    preview: diaryPlainText(f.previewSource ?? f.content).slice(0, PREVIEW_LENGTH),
    member_folio_ids: folios,
    noteinfo_backfilled: 1,
    shard_num: target.shardNum,
  };
}

export interface InsertOutcome {
  /** Whether every batch went in. */
  allInserted: boolean;
  /** The ids of the rows that went in. */
  inserted: Set<string>;
}

/**
 * Inserts the rows 50 at a time. A failed batch adds its error (with its row numbers, from 1)
 * and the next batch is tried. After the rows: the meta index, the completion mark when every
 * batch went in, the mark that this window wrote the database, and the resource columns of
 * the encrypted notes (failures only logged).
 */
export async function insertImportRows(
  target: ImportTarget,
  rows: readonly NoteRow[],
  errors: string[],
  encrypted: readonly EncryptedNoteLists[] = [],
): Promise<InsertOutcome> {
  const { path, isEncrypted, id: notebookId } = target.notebook;
  const inserted = new Set<string>();
  let allInserted = true;
  for (let i = 0; i < rows.length; i += IMPORT_BATCH) {
    const batch = rows.slice(i, i + IMPORT_BATCH);
    try {
      await notesDbBulkInsert(path, { rows: [...batch] }, target.key);
    } catch (err) {
      allInserted = false;
      errors.push(`SQLite batch insert failed (rows ${i + 1}–${i + batch.length}): ${err instanceof Error ? err.message : String(err)}`);
      continue;
    }
    for (const row of batch) {
      inserted.add(row.id);
      recordMetaIndexRow(
        path,
        isEncrypted,
        {
          id: row.id,
          title: row.title,
          folio_id: null,
          member_folio_ids: row.member_folio_ids ?? null,
          tags: row.tags,
          facet_values: null,
          is_liked: null,
          is_bookmarked: null,
          scheduled_at: null,
          diary_pinned_at: null,
        },
        isEncrypted ? notebookId : null,
      );
    }
  }
  if (allInserted && rows.length > 0) await notesDbMarkMigrationComplete(path, target.key).catch(() => undefined);
  if (inserted.size > 0) {
    markNoteCountDirty(path);
    // the change this window made is not taken for one made elsewhere
    await markNotesDbWritten().catch(() => undefined);
  }
  for (const lists of encrypted) {
    if (!inserted.has(lists.noteId) || lists.resources.length === 0) continue;
    try {
      await updateEncryptedResourcesMirror(path, lists.noteId, lists.folder, {
        resources: lists.resources,
        resourceFolders: lists.folders,
      });
    } catch (err) {
      console.warn(`[import] resource columns of ${lists.noteId} not written: ${err instanceof Error ? err.message : String(err)}`);
    }
  }
  return { allInserted, inserted };
}
