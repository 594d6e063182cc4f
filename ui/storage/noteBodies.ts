// Note folders and rows outside the save itself: the active shard, new note ids, creating
// and duplicating a note's folder and row, and the check that a note's body is saved before
// it may be deleted.

import { joinPath, generateShortId } from '../client/helpers';
import {
  createDirs,
  getFolderSize,
  getFreeDiskSpace,
  notesDbCountInShard,
  notesDbGetMetaValue,
  notesDbLoadNoteContent,
  notesDbLoadNoteMeta,
  notesDbMarkMigrationComplete,
  notesDbSetMetaValue,
  notesDbUpsertNote,
  setHiddenAttribute,
} from '../client/commands';
import { encryptNoteData } from '../client/commandWrappers';
import { recordMetaIndexField, recordMetaIndexRow } from '../client/indexFiles';
import { memberIds } from './folioMirror';
import { noteFolderFiles } from '../client/noteBody';
import { notesDbOpen, notesDbOpenForNotebook } from '../client/sessions';
import type { NoteMeta, NoteRow } from '../client/records';
import { fs } from '../client/shell';
import { DATA_DIR } from './resourcePaths';

export const SHARD_NOTE_CAP = 10_000;
export const NOTE_ID_ATTEMPTS = 5;
export const MAX_PLAIN_PATH = 250;
export const ACTIVE_SHARD_KEY = 'active_shard_num';
export const NOTEINFO = '.noteinfo';

export const shardFolderName = (n: number) => `shard_${String(n).padStart(4, '0')}`;

export interface NotebookRef {
  id: string;
  /** The notebook's root folder. */
  path: string;
  isEncrypted: boolean;
}

export interface NoteStorageOptions {
  now?: () => number;
  /** Draws a candidate note id. */
  drawId?: () => string;
  /** Notes per shard before the next one opens. */
  shardCap?: number;
}

/** Opens a notebook's database, an encrypted one with its key (a keyless open is refused). */
export function openNotebookDb(
  notebook: Pick<NotebookRef, 'id' | 'path' | 'isEncrypted'>,
  options: { allowCreate?: boolean } = {},
): Promise<number | null> {
  return notebook.isEncrypted
    ? notesDbOpenForNotebook(notebook.path, notebook.id, undefined, options)
    : notesDbOpen(notebook.path, options);
}

/** The shard new notes go into: the stored one, or the next once it holds the cap. */
export async function resolveActiveShardNum(notebookPath: string, cap = SHARD_NOTE_CAP): Promise<number> {
  const stored = Number.parseInt((await notesDbGetMetaValue(notebookPath, { key: ACTIVE_SHARD_KEY })) ?? '', 10);
  let shard = Number.isInteger(stored) && stored >= 1 ? stored : 1;
  const count = await notesDbCountInShard(notebookPath, { shardNum: shard });
  if (count >= cap) {
    shard += 1;
    await notesDbSetMetaValue(notebookPath, { key: ACTIVE_SHARD_KEY, value: String(shard) });
  }
  return shard;
}

/**
 * A note id that is free in shard 1, in the target shard and in the database: a row of
 * another shard with the same id would otherwise be overwritten by the new note's upsert.
 */
export async function drawNoteId(notebookPath: string, shardNum: number, drawId: () => string = () => generateShortId(8)): Promise<string> {
  for (let i = 0; i < NOTE_ID_ATTEMPTS; i++) {
    const id = drawId();
    const folders = [joinPath(notebookPath, shardFolderName(1), id), joinPath(notebookPath, shardFolderName(shardNum), id)];
    const taken =
      (await Promise.all(folders.map((f) => fs.exists(f)))).some(Boolean) ||
      (await notesDbLoadNoteMeta(notebookPath, { noteId: id })) !== null;
    if (!taken) return id;
  }
  throw new Error('note_id_exhausted');
}

export interface NoteinfoFields {
  id: string;
  title: string;
  notebookId: string;
  createdAt: number;
  updatedAt: number;
  [field: string]: unknown;
}

/** Writes `._data/.noteinfo`; encrypted notebooks keep it encrypted. */
export async function writeNoteinfo(notebook: NotebookRef, noteFolder: string, info: NoteinfoFields): Promise<void> {
  const text = JSON.stringify(info);
  const body = notebook.isEncrypted ? JSON.stringify(await encryptNoteData(text, notebook.id)) : text;
  await fs.writeTextFile(joinPath(noteFolder, DATA_DIR, NOTEINFO), body);
}

export class NotePathTooLong extends Error {
  constructor(readonly length: number) {
    super(`パスが長すぎます（${length}文字）。ノートブック名を短くするか、階層を浅くしてください。`);
  }
}

export interface CreatedNote {
  id: string;
  title: string;
  notebookId: string;
  createdAt: number;
  updatedAt: number;
  shardNum: number;
  /** The note folder. */
  path: string;
}

/** A new note's folder (with `._data`, and `resources` when plain) under a free id in the active shard. */
export async function makeNoteFolder(
  notebook: NotebookRef,
  options: NoteStorageOptions,
): Promise<{ id: string; shardNum: number; folder: string }> {
  if (!(await fs.exists(notebook.path))) throw new Error(`notebook folder missing: ${notebook.path}`);
  await openNotebookDb(notebook, { allowCreate: true });
  const shardNum = await resolveActiveShardNum(notebook.path, options.shardCap);
  const id = await drawNoteId(notebook.path, shardNum, options.drawId);
  const shard = shardFolderName(shardNum);
  const folder = joinPath(notebook.path, shard, id);
  if (!notebook.isEncrypted && folder.length > MAX_PLAIN_PATH) throw new NotePathTooLong(folder.length);
  // The back end takes the folders as full paths inside the base.
  const dirs = [joinPath(folder, DATA_DIR)];
  if (!notebook.isEncrypted) dirs.push(joinPath(folder, 'resources'));
  await createDirs({ base: notebook.path, dirs });
  await setHiddenAttribute({ path: joinPath(folder, DATA_DIR) });
  if (!notebook.isEncrypted) await setHiddenAttribute({ path: joinPath(folder, 'resources') });
  return { id, shardNum, folder };
}

const blankRow = (id: string, title: string, now: number, shardNum: number): NoteRow => ({
  id,
  title,
  tags: '[]',
  theme: 'default',
  is_pinned: false,
  folio_id: null,
  sort_order: null,
  thumbnail_src: null,
  created_at: now,
  updated_at: now,
  content: '',
  shard_num: shardNum,
});

/** A new empty note: its folder, `.noteinfo` and database row. */
export async function createNote(notebook: NotebookRef, title: string, options: NoteStorageOptions = {}): Promise<CreatedNote> {
  const now = (options.now ?? Date.now)();
  const { id, shardNum, folder } = await makeNoteFolder(notebook, options);
  await writeNoteinfo(notebook, folder, { id, title, notebookId: notebook.id, createdAt: now, updatedAt: now });
  await notesDbUpsertNote(notebook.path, { row: blankRow(id, title, now, shardNum) });
  recordNewNoteMeta(notebook, id, title);
  await notesDbMarkMigrationComplete(notebook.path);
  return { id, title, notebookId: notebook.id, createdAt: now, updatedAt: now, shardNum, path: folder };
}

/** A new note's title and (empty) tags into the notebook's meta index, as every note writer records them. */
function recordNewNoteMeta(notebook: NotebookRef, noteId: string, title: string): void {
  const owner = notebook.isEncrypted ? notebook.id : null;
  recordMetaIndexField(notebook.path, notebook.isEncrypted, { noteId, field: 'title', value: title }, owner);
  recordMetaIndexField(notebook.path, notebook.isEncrypted, { noteId, field: 'tags', value: '[]' }, owner);
}

export class NotEnoughSpace extends Error {
  constructor(
    readonly neededMb: number,
    readonly freeMb: number,
  ) {
    super(`複製に必要な空き容量が不足しています。必要: 約${neededMb}MB / 空き: ${freeMb}MB`);
  }
}

const MB = 1024 * 1024;

/** Refuses before anything is copied when the disk lacks the folder's size plus 10 %. */
export async function checkSpaceForCopy(folder: string): Promise<void> {
  const size = await getFolderSize({ path: folder });
  const free = await getFreeDiskSpace({ path: folder });
  const needed = size * 1.1;
  if (free < needed) throw new NotEnoughSpace(Math.ceil(needed / MB), Math.floor(free / MB));
}

async function copyTree(from: string, to: string): Promise<void> {
  if (!(await fs.exists(from))) return;
  await fs.mkdir(to, { recursive: true });
  for (const entry of await fs.readDir(from)) {
    const src = joinPath(from, entry.name);
    const dst = joinPath(to, entry.name);
    if (entry.isDirectory) await copyTree(src, dst);
    else if (entry.isFile) await fs.copyFile(src, dst);
  }
}

export interface DuplicatedNote extends CreatedNote {
  /** The folios the source belongs to, in its order: the copy is not in them yet. */
  sourceFolioIds: string[];
}

/**
 * Copies a note's folder and row under a new id, titled by `copyTitle` (by default
 * "<title>のコピー"), and records the copy in the meta index. The copy's folios are left to the
 * caller, which adds it to each of the source's (`sourceFolioIds`).
 */
export async function duplicateNote(
  notebook: NotebookRef,
  source: { id: string; path: string; info?: Record<string, unknown> },
  options: NoteStorageOptions & { copyTitle?: (title: string) => string } = {},
): Promise<DuplicatedNote> {
  await checkSpaceForCopy(source.path);
  const meta: NoteMeta | null = await notesDbLoadNoteMeta(notebook.path, { noteId: source.id });
  if (!meta) throw new Error(`note not found: ${source.id}`);
  const body = (await notesDbLoadNoteContent(notebook.path, { noteId: source.id })) ?? '';
  const now = (options.now ?? Date.now)();
  const { id, shardNum, folder } = await makeNoteFolder(notebook, options);
  await copyTree(joinPath(source.path, DATA_DIR), joinPath(folder, DATA_DIR));
  const title = options.copyTitle ? options.copyTitle(meta.title) : `${meta.title}のコピー`;
  await writeNoteinfo(notebook, folder, { ...(source.info ?? {}), id, title, notebookId: notebook.id, createdAt: now, updatedAt: now });
  for (const sub of ['images', 'resources']) await copyTree(joinPath(source.path, sub), joinPath(folder, sub));
  const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...columns } = meta;
  const row: NoteRow = {
    ...columns,
    id,
    title,
    content: body,
    created_at: now,
    updated_at: now,
    shard_num: shardNum,
    thumbnail_src: null,
    member_folio_ids: null,
  };
  await notesDbUpsertNote(notebook.path, { row });
  recordMetaIndexRow(notebook.path, notebook.isEncrypted, row, notebook.isEncrypted ? notebook.id : null);
  return {
    id,
    title,
    notebookId: notebook.id,
    createdAt: now,
    updatedAt: now,
    shardNum,
    path: folder,
    sourceFolioIds: memberIds(meta.member_folio_ids),
  };
}

/**
 * The body kept in an encrypted note's body file (`._data/note<ext>`, or the older place in
 * the note folder), decrypted with the notebook's key; null when there is none.
 */
export async function readEncryptedNoteContent(noteFolder: string, notebookId: string, ext: string): Promise<string | null> {
  const files = await noteFolderFiles(noteFolder, { encrypted: true, notebookId, ext });
  const body = files.candidates.find((c) => c.source === 'body');
  return body ? body.load() : null;
}

export interface PersistPorts {
  /** The editor's hook that hands over a pending edit. */
  flushEditor?(): void;
  /** The body in the store now, or null when it was never loaded. */
  body(): string | null;
  /** The last body known saved, and whether a save is running. */
  saved(): { body: string | undefined; inFlight: boolean };
  /** Waits for running saves; false when they did not settle in time. */
  settle(): Promise<boolean>;
  save(): Promise<void>;
}

/** Whether a note's body is safely saved, saving it first when needed. */
export async function ensureNotePersistedForDelete(ports: PersistPorts, which: 'current' | 'byId'): Promise<boolean> {
  ports.flushEditor?.();
  const body = ports.body();
  if (body === null || body === '') return true;
  let state = ports.saved();
  if (state.body === body && !state.inFlight) return true;
  if (state.inFlight && !(await ports.settle()) && which === 'current') return false;
  try {
    await ports.save();
  } catch {
    return false;
  }
  state = ports.saved();
  return state.body === ports.body();
}
