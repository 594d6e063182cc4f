// Posting to a diary, from the main window's post box or a compact window: a new note with
// the typed text and the staged images, then its labels and filing date. A post that fails
// leaves nothing behind where it can (the new note is deleted) and reports one catalogue key;
// the caller keeps the typed text.

import { NotebookRootMissingError, NotebookRootUnverifiedError } from '../client/errors';
import { joinPath, normalizePath } from '../client/helpers';
import { guardedDbCall } from '../client/invoke';
import { withNotesDbHold, withNotesDbOverrideNotebookId } from '../client/sessions';
import { fs } from '../client/shell';
import type { AppStore } from '../state/store';
import { createNote, openNotebookDb } from '../storage/noteBodies';
import { saveEncryptedNoteResources, updateEncryptedResourcesMirror } from '../storage/resourceList';
import { resourceExtension } from '../storage/resourcePaths';
import { addEncryptedResourceData } from '../storage/resources';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { saveWindowOf } from '../storage/save';
import { saveEncryptedNote, saveNote, type SaveNoteEntry } from '../storage/saveStorage';
import {
  imageTagHtml,
  isValidDiaryImageName,
  MAX_STAGED_IMAGES,
  postBodyHtml,
  randomChars,
  stagedImageName,
  type StagedImagePrefix,
} from './diaryModel';
import type { NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook, type ListNotebook } from '../storage/paging';

/** An image attached to a post box or an edit before it is saved. */
export interface StagedImage {
  id: string;
  name: string;
  bytes: Uint8Array;
  mime: string;
  previewUrl: string;
}

export function stageImage(prefix: StagedImagePrefix, fileName: string, bytes: Uint8Array, mime: string, previewUrl: string): StagedImage {
  return { id: randomChars(8), name: stagedImageName(prefix, fileName, mime), bytes, mime, previewUrl };
}

/** Whether a post box may post: some text besides white space, or an image. */
export const canPostBox = (text: string, images: readonly unknown[]) => text.trim() !== '' || images.length > 0;

/** The staged list with `more` added, never past four. */
export function withStaged(list: readonly StagedImage[], more: readonly StagedImage[]): StagedImage[] {
  return [...list, ...more].slice(0, MAX_STAGED_IMAGES);
}

export const DIARY_IMAGE_NAME_REJECTED = 'diary_image_name_rejected';
export const DIARY_PLAIN_WRITE_REFUSED = 'diary_plain_write_refused';
export const NOT_UNDER_ROOT = 'not-under-root';
export const NOTEBOOK_MISMATCH = 'compact_post_notebook_mismatch';
export const LOCKED_PLAIN = 'notebook_locked: 暗号化ノートブックが未解錠です';
export const NOTEBOOK_MISSING = 'ノートブックが見つかりません';
export const NO_MASTER_KEY = 'マスターキー未取得';
export const NOT_CREATED = 'ノート作成失敗';
export const DATE_AFTER_POST_FAILED = '投稿は保存されましたが、日付の設定に失敗しました。';

export interface PostInput {
  text: string;
  images: readonly StagedImage[];
  labelIds: readonly string[];
  scheduledAt: string | null;
  theme?: 'diary' | 'default';
}

export interface PostedNote {
  noteId: string;
  content: string;
  /** The calendar thumbnail of the post: a plain path or the first resource id. */
  thumbnail: { src?: string; resourceId?: string } | null;
  dateFailed: boolean;
}

/** A post that failed: `key` is the catalogue key of its message. */
export class DiaryPostError extends Error {
  constructor(
    readonly key: string,
    readonly cause?: unknown,
  ) {
    super(key);
    this.name = 'DiaryPostError';
  }
}

class ImageStoreError extends Error {}

/** Where the post comes from: the main window, a compact window, or a compact window in write-only mode. */
export type PostSource = { kind: 'main' } | { kind: 'compact'; windowNotebookId: string } | { kind: 'postMode'; windowNotebookId: string };

const errText = (err: unknown) => (err instanceof Error ? `${err.name}: ${err.message}` : String(err));

/** Whether `path` lies inside `root` (both absolute). */
export function isUnderRoot(path: string, root: string): boolean {
  const p = normalizePath(path);
  const r = normalizePath(root).replace(/\/+$/, '');
  return p.startsWith(`${r}/`) && !p.split('/').includes('..');
}

/** Writes the images of a plain post with create-new semantics, inside the notebook root only. */
export async function writePlainImages(
  nb: Pick<ListNotebook, 'path'>,
  noteFolder: string,
  images: readonly StagedImage[],
  encrypted: boolean,
): Promise<string[]> {
  if (images.length === 0) return [];
  if (encrypted) throw new Error(DIARY_PLAIN_WRITE_REFUSED);
  for (const img of images) if (!isValidDiaryImageName(img.name)) throw new Error(DIARY_IMAGE_NAME_REJECTED);
  const folder = joinPath(noteFolder, 'resources', 'images');
  if (!isUnderRoot(folder, nb.path)) throw new Error(NOT_UNDER_ROOT);
  await fs.mkdir(folder, { recursive: true });
  const refs: string[] = [];
  for (const img of images) {
    await fs.writeFile(joinPath(folder, img.name), img.bytes, { createNew: true });
    refs.push(`resources/images/${img.name}`);
  }
  return refs;
}

interface EncryptedAdded {
  refs: string[];
  resources: EncryptedResourceEntry[];
  folder: EncryptedResourceFolderEntry | null;
}

/** The images of an encrypted post as resources of the note in "/images", its list written. */
async function addEncryptedImages(
  nb: ListNotebook,
  note: { id: string; path: string; encryptedResources?: unknown[]; encryptedResourceFolders?: unknown[] },
  images: readonly StagedImage[],
): Promise<EncryptedAdded> {
  if (images.length === 0) return { refs: [], resources: [], folder: null };
  const ext = resourceExtension((nb as { encryption?: { file_extension?: string } }).encryption?.file_extension);
  const resources = [...((note.encryptedResources ?? []) as EncryptedResourceEntry[])];
  const folders = [...((note.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[])];
  const added: EncryptedResourceEntry[] = [];
  let newFolder: EncryptedResourceFolderEntry | null = null;
  try {
    for (const img of images) {
      if (!isValidDiaryImageName(img.name)) throw new Error(DIARY_IMAGE_NAME_REJECTED);
      const r = await addEncryptedResourceData(
        { id: note.id, folderPath: note.path, encryptedResources: resources, encryptedResourceFolders: folders },
        img.name,
        img.bytes,
        img.mime,
        ext,
        '/images',
        nb.id,
      );
      resources.push(r.resource);
      added.push(r.resource);
      if (r.newFolder) {
        folders.push(r.newFolder);
        newFolder = r.newFolder;
      }
    }
    const saved = await saveEncryptedNoteResources(note.path, resources, folders, ext, nb.id);
    const mirrored = await updateEncryptedResourcesMirror(nb.path, note.id, note.path, saved);
    if (!mirrored.ok) throw new Error(`resource column not written: ${mirrored.error}`);
  } catch (err) {
    throw new ImageStoreError(errText(err));
  }
  return { refs: added.map((r) => `resources/images/${r.name}`), resources: added, folder: newFolder };
}

/** The catalogue key of a failed post. */
export function postFailureKey(err: unknown, source: PostSource['kind']): string {
  if (err instanceof DiaryPostError) return err.key;
  if (err instanceof ImageStoreError) return 'compact.image_post_failed';
  const text = errText(err);
  if (text.includes(NOTEBOOK_MISMATCH)) return 'compact.post_notebook_mismatch';
  if (text.includes('notebook_locked')) return 'diary.post_failed_locked';
  if (
    source !== 'main' &&
    (err instanceof NotebookRootMissingError || (err instanceof NotebookRootUnverifiedError && err.reason === 'notes-db-absent'))
  )
    return 'compact.post_failed_notebook_incomplete';
  return 'compact.post_failed';
}

/**
 * Posts `input` to the notebook. Resolves to the new note, or rejects with a
 * `DiaryPostError` whose key names the message to show.
 */
export async function postToDiary(store: AppStore, notebookId: string, input: PostInput, source: PostSource): Promise<PostedNote> {
  const s = () => store.getState();
  const nb = findNotebook(store, notebookId);
  if (!nb) throw new DiaryPostError('compact.post_failed', new Error(NOTEBOOK_MISSING));
  if (saveWindowOf(store).isViewOnly(nb.id)) throw new DiaryPostError('error.notesDbReadOnlyFuture');
  const encrypted = isEncryptedNotebook(nb);
  if (encrypted && source.kind !== 'postMode' && !s().isNotebookUnlocked(nb.id)) throw new DiaryPostError('diary.post_failed_locked');
  s().flushPendingNoteUpdates();
  const target = { notebookId: nb.id, notebookPath: nb.path };
  const work = () => runPost(store, nb, input, source);
  try {
    if (source.kind === 'main' || (encrypted && source.kind === 'compact')) return await s().runForegroundPost(target, work);
    // Write-only: the key this window registered is named on every call of the post.
    if (source.kind === 'postMode') return await withNotesDbHold(nb.path, () => withNotesDbOverrideNotebookId(nb.path, nb.id, work));
    return await work();
  } catch (err) {
    console.warn('[diary] post failed:', err);
    throw err instanceof DiaryPostError ? err : new DiaryPostError(postFailureKey(err, source.kind), err);
  }
}

async function runPost(store: AppStore, nb: ListNotebook, input: PostInput, source: PostSource): Promise<PostedNote> {
  const s = () => store.getState();
  const encrypted = isEncryptedNotebook(nb);
  const stillOwn = () => {
    if (source.kind !== 'main' && s().selectedNotebookId !== source.windowNotebookId) throw new Error(NOTEBOOK_MISMATCH);
  };
  stillOwn();
  let note: {
    id: string;
    path: string;
    title: string;
    encryptedResources?: unknown[];
    encryptedResourceFolders?: unknown[];
    createdAt?: string;
  } | null;
  const inStore = source.kind !== 'postMode';
  if (inStore) {
    note = await s().createNewNote('', { skipSelect: true });
    if (!note)
      throw new DiaryPostError(source.kind === 'main' ? 'diary.post_failed_create' : 'compact.post_failed', new Error(NOT_CREATED));
  } else {
    await openNotebookDb({ id: nb.id, path: nb.path, isEncrypted: true });
    const made = await createNote({ id: nb.id, path: nb.path, isEncrypted: true }, '');
    note = {
      id: made.id,
      path: made.path,
      title: '',
      createdAt: new Date(made.createdAt).toISOString(),
      encryptedResources: [],
      encryptedResourceFolders: [],
    };
  }
  const made = note;
  try {
    let refs: string[];
    let thumbnail: PostedNote['thumbnail'] = null;
    let encAdded: EncryptedAdded | null = null;
    if (encrypted) {
      encAdded = await addEncryptedImages(nb, made, input.images);
      refs = encAdded.refs;
      if (encAdded.resources[0]) thumbnail = { resourceId: encAdded.resources[0].id };
    } else {
      refs = await writePlainImages(nb, made.path, input.images, false);
      if (refs[0]) thumbnail = { src: refs[0] };
    }
    const content = postBodyHtml(input.text) + refs.map(imageTagHtml).join('');
    const entry: SaveNoteEntry = {
      ...(inStore ? (s().notes as NoteEntry[]).find((n) => n.id === made.id && n.notebookId === nb.id) : {}),
      id: made.id,
      notebookId: nb.id,
      path: made.path,
      title: '',
      content,
      isEncrypted: encrypted,
      theme: input.theme ?? 'default',
      ...(made.createdAt ? { createdAt: made.createdAt } : {}),
    } as SaveNoteEntry;
    const w = saveWindowOf(store);
    if (encrypted) await saveEncryptedNote(w.storageContext(), entry, nb.id);
    else await saveNote(w.storageContext(), entry);
    if (inStore)
      s().applyDiaryPostToStore(made.id, nb.id, {
        content,
        appendedResources: encAdded?.resources,
        appendedFolder: encAdded?.folder ?? undefined,
        theme: entry.theme,
      });
    const ref = { noteId: made.id, notebookId: nb.id };
    if (inStore && input.labelIds.length > 0) await s().assignLabels(ref, input.labelIds);
    let dateFailed = false;
    if (input.scheduledAt) {
      if (inStore) dateFailed = !(await s().setNoteDiaryScheduledAt(ref, input.scheduledAt));
      else {
        dateFailed = await guardedDbCall(
          'notes_db_update_noteinfo_field',
          nb.path,
          { noteId: made.id, field: 'scheduled_at', valueText: input.scheduledAt, valueBool: null },
          { overrideNotebookId: nb.id },
        ).then(
          () => false,
          () => true,
        );
      }
    }
    if (inStore) await s().finalizeDirectNoteSave({ noteId: made.id, notebookId: nb.id, notebookPath: nb.path, content, title: '' });
    return { noteId: made.id, content, thumbnail, dateFailed };
  } catch (err) {
    // A compact window keeps a note whose images may be half-written, unless storing them failed.
    const drop = source.kind === 'main' || input.images.length === 0 || err instanceof ImageStoreError;
    if (drop && inStore)
      await s()
        .deleteNoteById(made.id)
        .catch(() => false);
    throw err;
  }
}
