// Adding dropped files and folders to a note through the back end's batch jobs (encrypted
// into the note's shard folders, or copied into a plain note's folder), with their progress
// and cancel; and the long resource jobs of conversions and layout migrations.

import { call } from '../client/invoke';
import { withProgress } from '../client/events';
import { fs } from '../client/shell';
import { splitSafeRelativePath } from '../client/errors';
import { joinPath, normalizePath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import type { CopyJob, FileEncryptJob, FileRekeyJob, Phase3Item } from '../client/records';
import { RES_SHARD_CAP, isRootFolder } from './resourcePaths';
import { prepareEncryptedResourceJobs, type DroppedFile, type PreparedEncryptionJobs } from './resources';
import { readEncryptedNoteResources, saveEncryptedNoteResources, updateEncryptedResourcesMirror } from './resourceList';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry, ResourceNote } from './resourceTypes';
import type { UploadProgress } from '../state/records';
export type { UploadProgress };

/** The largest file one encrypted note takes (5 GiB). */
export const MAX_ENCRYPTED_FILE_BYTES = 5 * 1024 * 1024 * 1024;
export const MAX_ENCRYPTED_FILE_TEXT = '5GB';
/** Conversions send their notes in groups of this many... */
export const CONVERSION_GROUP_NOTES = 20;
/** ...and a group's jobs whenever this many source bytes have gathered. */
export const CONVERSION_BATCH_BYTES = 64 * 1024 * 1024;

export interface UploadPorts {
  /** Whether the user cancelled the upload meanwhile. */
  cancelled(): boolean;
  /** The next progress value (the start time is the caller's to keep). */
  progress(p: Omit<UploadProgress, 'startTime'> | null): void;
  text(key: string, vars?: Record<string, string | number>): string;
}

export const scanningText = (folderName: string) => `${folderName}/ を展開中...`;
export const COPYING_TEXT = 'コピー中...';
export const copiedText = (completed: number, total: number) => `${completed}/${total} ファイル`;

/** A size as the too-large message shows it: one decimal and "GB" from 1 GiB, else whole "MB". */
export function sizeText(bytes: number): string {
  const gib = 1024 * 1024 * 1024;
  return bytes >= gib ? `${(bytes / gib).toFixed(1)}GB` : `${Math.round(bytes / (1024 * 1024))}MB`;
}

export class FileTooLargeError extends Error {
  constructor(
    readonly fileName: string,
    readonly size: number,
  ) {
    super('file_too_large');
    this.name = 'FileTooLargeError';
  }
}

export interface DropExpansion {
  /** Files with their paths relative to the drop ("a.png", "x/b.png"). */
  files: { path: string; relativePath: string }[];
  /** Folders relative to the drop ("x", "x/empty"). */
  folders: string[];
}

const baseName = (path: string) => normalizePath(path).split('/').filter(Boolean).pop() ?? '';
// A relative path from the walk, or null when it would leave the drop.
const safeRelative = (rel: string) => {
  const parts = splitSafeRelativePath(rel.replace(/\\/g, '/'));
  return parts && parts.length > 0 ? parts.join('/') : null;
};

/** The dropped paths in order: folders walked by the back end, anything else taken as a file. */
export async function expandDroppedPaths(paths: readonly string[], ports: UploadPorts): Promise<DropExpansion> {
  const out: DropExpansion = { files: [], folders: [] };
  for (const path of paths) {
    if (ports.cancelled()) break;
    let isDir: boolean;
    try {
      isDir = (await call('check_path_type', { path })).is_dir;
    } catch {
      isDir = false;
    }
    const name = baseName(path);
    if (!isDir) {
      out.files.push({ path, relativePath: name });
      continue;
    }
    const entries = await withProgress(
      'folder_scan_progress',
      (p) => ports.progress({ current: p.files_found, total: 0, fileName: scanningText(name) }),
      () => call('resolve_folder_with_structure', { folderPath: path }),
    );
    for (const e of entries) {
      const rel = safeRelative(e.relative_path);
      if (rel === null) continue;
      if (e.is_dir) out.folders.push(rel);
      else out.files.push({ path: e.absolute_path, relativePath: rel });
    }
  }
  return out;
}

/** Every file's size, refusing the whole drop when one is above the limit. */
export async function sizedFiles(files: DropExpansion['files']): Promise<DroppedFile[]> {
  const out: DroppedFile[] = [];
  for (const f of files) {
    const size = (await fs.stat(f.path)).size;
    if (size > MAX_ENCRYPTED_FILE_BYTES) throw new FileTooLargeError(baseName(f.path), size);
    out.push({ ...f, size });
  }
  return out;
}

/** Deletes what a job list wrote (destinations and thumbnails); errors are ignored. */
export async function removeJobOutputs(jobs: readonly FileEncryptJob[]): Promise<void> {
  for (const j of jobs) {
    await fs.remove(j.dest_path).catch(() => undefined);
    if (j.thumb_path) await fs.remove(j.thumb_path).catch(() => undefined);
  }
}

const virtualFolder = (target: string | null | undefined, rel: string) => {
  const base = isRootFolder(target) ? '' : normalizePath(target!).replace(/\/+$/, '');
  return `${base.startsWith('/') || base === '' ? base : `/${base}`}/${rel}`;
};

/**
 * Encrypts the files into the note's shard folders as one batch job. Null when the user
 * cancelled meanwhile: every file of the job is deleted then, thumbnails included.
 */
export async function encryptDroppedFiles(
  note: ResourceNote,
  files: readonly DroppedFile[],
  folders: readonly string[],
  ext: string,
  targetFolder: string | null | undefined,
  notebookId: string,
  ports: UploadPorts,
): Promise<PreparedEncryptionJobs | null> {
  const extra = folders.map((rel) => virtualFolder(targetFolder, rel));
  if (files.length > 0) ports.progress({ current: 0, total: files.length, fileName: ports.text('resource.uploadingPreparing') });
  const prepared = await prepareEncryptedResourceJobs(note, files, ext, targetFolder, extra, (done, total) =>
    ports.progress({ current: done, total, fileName: ports.text('resource.uploadingPreparing') }),
  );
  if (prepared.jobs.length === 0) return prepared;
  try {
    await withProgress(
      'batch_encrypt_chunk_progress',
      (p) => {
        const finishing = p.grand_total_chunks > 0 && p.chunks_done >= p.grand_total_chunks;
        ports.progress({
          current: p.chunks_done,
          total: p.grand_total_chunks,
          fileName: ports.text(finishing ? 'resource.uploadingFinalizing' : 'resource.uploadingEncrypting'),
        });
      },
      () => call('batch_encrypt_files', { jobs: prepared.jobs, notebookId }),
    );
  } catch (err) {
    if (!ports.cancelled()) throw err;
  }
  if (ports.cancelled()) {
    await removeJobOutputs(prepared.jobs);
    return null;
  }
  return prepared;
}

/** Writes new entries into the note's list file and its database row; the written lists. */
export async function recordEncryptedUpload(
  notebookPath: string,
  noteId: string,
  noteFolder: string,
  ext: string,
  notebookId: string,
  metas: EncryptedResourceEntry[],
  newFolders: EncryptedResourceFolderEntry[],
) {
  const saved = await saveEncryptedNoteResources(noteFolder, metas, newFolders, ext, notebookId);
  const mirror = await updateEncryptedResourcesMirror(notebookPath, noteId, noteFolder, saved);
  if (!mirror.ok) void appendOpLog('RESOURCE_META_SYNC_FAIL', mirror.error ?? '', { id: noteId });
  return saved;
}

// The back end emits the last progress event before its reply; either ends the wait.
async function untilCopied(jobs: CopyJob[], ports: UploadPorts): Promise<void> {
  let done: () => void = () => undefined;
  const finished = new Promise<void>((r) => (done = r));
  const command = withProgress(
    'batch_copy_progress',
    (p) => {
      ports.progress({ current: p.completed, total: p.total, fileName: copiedText(p.completed, p.total) });
      if (p.total > 0 && p.completed >= p.total) done();
    },
    () => call('batch_copy_files', { jobs }),
  );
  // A reply after the last event may still carry an error nobody waits for any more.
  command.catch(() => undefined);
  await Promise.race([command, finished]);
}

/**
 * Copies the files into `destFolder` (inside the note folder) keeping their relative paths,
 * then makes the empty folders. 'cancelled' when the user cancelled during the copy.
 */
export async function copyDroppedFiles(
  noteFolder: string,
  destFolder: string,
  expansion: DropExpansion,
  ports: UploadPorts,
): Promise<'done' | 'cancelled'> {
  const jobs: CopyJob[] = expansion.files.map((f) => ({
    source_path: f.path,
    dest_path: joinPath(destFolder, ...f.relativePath.split('/')),
  }));
  if (jobs.length > 0) {
    ports.progress({ current: 0, total: jobs.length, fileName: COPYING_TEXT });
    await untilCopied(jobs, ports);
    if (ports.cancelled()) return 'cancelled';
  }
  // The back end makes each folder only inside the note folder.
  if (expansion.folders.length > 0)
    await call('create_dirs', { base: noteFolder, dirs: expansion.folders.map((rel) => joinPath(destFolder, ...rel.split('/'))) });
  return 'done';
}

// ---- Conversions: re-keying or encrypting resources into a staging copy

export interface ConversionNote<J> {
  jobs: J[];
  /** Source bytes of each job, in order. */
  sizes: number[];
  item: Phase3Item;
}

export interface ConversionBatchPorts<J> {
  /** Throws the writer's cancellation error (and a lost session) before each send. */
  check(): void;
  send(jobs: J[]): Promise<unknown>;
  sendItems(items: Phase3Item[]): Promise<unknown>;
  heartbeat(): void;
}

/**
 * A conversion's resource jobs, by groups of 20 notes: each group's jobs go out whenever
 * 64 MiB of source bytes have gathered and once more at its end, then its note folders
 * in one call. Any failure fails the conversion.
 */
export async function sendConversionBatches<J>(notes: readonly ConversionNote<J>[], ports: ConversionBatchPorts<J>): Promise<void> {
  for (let g = 0; g < notes.length; g += CONVERSION_GROUP_NOTES) {
    const group = notes.slice(g, g + CONVERSION_GROUP_NOTES);
    let pending: J[] = [];
    let bytes = 0;
    const flush = async () => {
      if (pending.length === 0) return;
      ports.check();
      const jobs = pending;
      pending = [];
      bytes = 0;
      await ports.send(jobs);
      ports.heartbeat();
    };
    for (const n of group) {
      for (let i = 0; i < n.jobs.length; i++) {
        pending.push(n.jobs[i]!);
        bytes += n.sizes[i] ?? 0;
        if (bytes >= CONVERSION_BATCH_BYTES) await flush();
      }
    }
    await flush();
    ports.check();
    await ports.sendItems(group.map((n) => n.item));
    ports.heartbeat();
  }
}

/** The ports of a re-keying conversion ("rebuild"). */
export const rekeyBatchSender = (sessionId: string, notebookId: string) => ({
  send: (jobs: FileRekeyJob[]) => call('batch_rekey_files', { jobs, preserveSessionId: sessionId }),
  sendItems: (items: Phase3Item[]) => call('migrate_phase3_batch', { items, notebookId }),
});

/** The ports of an encrypting conversion ("setup"). */
export const encryptBatchSender = (notebookId: string) => ({
  send: (jobs: FileEncryptJob[]) => call('batch_encrypt_files', { jobs, notebookId }),
  sendItems: (items: Phase3Item[]) => call('migrate_phase3_batch', { items, notebookId }),
});

// ---- Layout migrations

export interface ShardMigrationNote {
  id: string;
  /** The note folder. */
  path: string;
  encryptedResources?: EncryptedResourceEntry[] | null;
}

const migratedThisWindow = new Set<string>();

/** Forgets which notes this window has migrated (a window's reset, and tests). */
export function resetShardMigrationMemory(): void {
  migratedThisWindow.clear();
}

/**
 * Moves the resources of an encrypted notebook's notes into numbered shard folders, note by
 * note; the lists get the shard numbers the back end chose. The lists of the notes that
 * changed, by note id.
 */
export async function migrateResourcesToResShardStructure(
  notebook: { path: string; id: string; encrypted: boolean; ext: string },
  notes: readonly ShardMigrationNote[],
  onProgress?: (done: number, total: number) => void,
): Promise<Map<string, { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] }>> {
  const changed = new Map<string, { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] }>();
  if (!notebook.encrypted) return changed;
  let done = 0;
  for (const note of notes) {
    const key = normalizePath(note.path);
    try {
      const allNumbered = (note.encryptedResources ?? []).every((r) => typeof r.resShardNum === 'number');
      let needed = true;
      if (allNumbered && migratedThisWindow.has(key)) needed = false;
      else if (allNumbered) needed = await call('res_shard_migration_needed', { noteFolderPath: note.path }).catch(() => true);
      if (!needed) {
        migratedThisWindow.add(key);
      } else {
        const pairs = await call('migrate_resources_to_res_shard', {
          noteFolderPath: note.path,
          fileExt: notebook.ext,
          resShardCap: RES_SHARD_CAP,
          notebookRoot: notebook.path,
        });
        migratedThisWindow.add(key);
        if (pairs.length > 0) {
          const shardOf = new Map(pairs);
          try {
            const saved = await saveEncryptedNoteResources(note.path, [], [], notebook.ext, notebook.id, {
              mutate: (current) => ({
                resources: current.resources.map((r) => (shardOf.has(r.id) ? { ...r, resShardNum: shardOf.get(r.id)! } : r)),
                resourceFolders: current.resourceFolders,
              }),
            });
            const mirror = await updateEncryptedResourcesMirror(notebook.path, note.id, note.path, saved);
            if (!mirror.ok) void appendOpLog('RES_SHARD_MIGRATE_DB_FAIL', mirror.error ?? '', { id: note.id });
            changed.set(note.id, { resources: saved.resources, resourceFolders: saved.resourceFolders });
          } catch (err) {
            void appendOpLog('RES_SHARD_MIGRATE_DB_FAIL', String(err), { id: note.id });
          }
        }
      }
    } catch (err) {
      void appendOpLog('RES_SHARD_MIGRATE_NOTE_FAIL', String(err), { id: note.id });
    }
    onProgress?.(++done, notes.length);
  }
  return changed;
}

/** The v4 migration of a notebook's note folders in one call; its errors are ignored. */
export async function migrateNotebookResourcesToV4(
  noteFolderPaths: string[],
  notebookId: string,
  onProgress: (completed: number, total: number) => void,
): Promise<void> {
  await withProgress(
    'migrate_v4_progress',
    (p) => onProgress(p.completed, p.total),
    () => call('batch_migrate_resources_to_v4', { noteFolderPaths, notebookId }),
  ).catch(() => undefined);
}

/** Reads the note's list fresh (for the re-reads of an upload). */
export const readListForUpload = readEncryptedNoteResources;
