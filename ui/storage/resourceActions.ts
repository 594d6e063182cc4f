// The store side of encrypted resource lists: the rescan of a note's files into its list,
// and, in the main window, the conflict-copy absorption that opening a note asks for, whose
// merged lists go back into the note's record.

import type { NoteEntry } from '../state/noteEntry';
import type { StoreApi } from 'zustand/vanilla';
import { checkNotebookWritable, type WriteGatePorts } from '../client/sessions';
import { normalizePath } from '../client/helpers';
import { translate } from '../i18n/translator';
import { thisWindow } from '../window/windowKind';
import type { AppState } from '../state/store';
import { scheduleResourcesConflictAbsorbOnOpen, setResourceAbsorbPorts } from './resourceConflicts';
import { rescanEncryptedResourcesFromDisk } from './resourceFolders';
import {
  addRollbackDetectionListener,
  saveEncryptedNoteResources,
  trackEncryptedResourceWrite,
  updateEncryptedResourcesMirror,
} from './resourceList';
import { addEncryptedImageResource, storeEncryptedImage } from './noteImages';
import type { EditorNote, StoredImage } from './editorContracts';
import type { AddedEncryptedResource } from './resources';
import { TRASH_FOLDER, resourceExtension } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';
import { resourceNoteActions, type ResourceNoteActions } from './resourceNoteActions';

interface ListedNotebook {
  id: string;
  path: string;
  encryption?: { file_extension?: string | null } | null;
}
interface ListedNote {
  id: string;
  notebookId: string;
  path: string;
  encryptedResources?: EncryptedResourceEntry[] | null;
  encryptedResourceFolders?: EncryptedResourceFolderEntry[] | null;
}
type Lists = { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] };

const isEncrypted = (nb: ListedNotebook) => nb.encryption !== undefined && nb.encryption !== null;
const isTrashed = (folder: string | undefined) => !!folder && (folder === TRASH_FOLDER || folder.startsWith(`${TRASH_FOLDER}/`));

/** The record fields a note's resource lists give (trashed resources are not counted). */
export function listFields(lists: Lists) {
  const live = lists.resources.filter((r) => !isTrashed(r.folder));
  return {
    encryptedResources: lists.resources,
    encryptedResourceFolders: lists.resourceFolders,
    resources: { files: live.length, images: live.filter((r) => r.mimeType?.startsWith('image/')).length },
  };
}

export interface ResourceStoreActions extends ResourceNoteActions {
  /** Adds the resources and folders found in the note's folder that its list lacks; true when written. */
  rescanEncryptedResources(noteId: string, notebookId: string): Promise<boolean>;
  /**
   * The image menu's "add as resource" for an encrypted note: the shown image becomes a
   * resource in the root folder, written to the note's list and row and into its record.
   * False when nothing was added (a vault image already is a resource, or the note is gone).
   */
  addImageToEncryptedResources(note: EditorNote, src: string, reference: string | null): Promise<boolean>;
  /** Image bytes pasted, dropped or picked into an encrypted note: a new resource in "/images", listed as above. */
  storeImageInEncryptedNote(note: EditorNote, bytes: Uint8Array, mime: string): Promise<StoredImage>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends ResourceStoreActions {}
}

let releaseRollbackJoin: (() => void) | null = null;

/**
 * The rollbacks the resource lists' checks find go into the store, whose banner shows them;
 * a later main store (a test's) takes the place of an earlier one.
 */
export function joinRollbackDetections(api: StoreApi<AppState>): void {
  releaseRollbackJoin?.();
  const release = addRollbackDetectionListener((d) => api.getState().reportRollbackDetection(d));
  releaseRollbackJoin = () => void release();
}

export function resourceStoreActions(api: StoreApi<AppState>): ResourceStoreActions {
  const get = api.getState;
  const notebookOf = (id: string) => (get().notebooks as ListedNotebook[]).find((nb) => nb.id === id);
  const unlocked = (id: string) => Object.prototype.hasOwnProperty.call(get().unlockedKeys, id);
  const patchNote = (match: (n: ListedNote) => boolean, patch: Partial<NoteEntry>) =>
    api.setState({ notes: get().notes.map((n) => (match(n as ListedNote) ? { ...n, ...patch } : n)) });
  const gatePorts: WriteGatePorts = {
    readOnlyVersion: (id) => (id === null ? null : get().readOnlyFutureVersionByNotebook[id]),
    notebook: (id, path) => {
      const nb = (get().notebooks as ListedNotebook[]).find((x) => (id !== null ? x.id === id : normalizePath(x.path) === path));
      return nb ? { encrypted: isEncrypted(nb), unlocked: unlocked(nb.id) } : null;
    },
    showError: (key) => api.setState({ error: translate(get().appLanguage, key) }),
  };

  if (thisWindow().kind === 'main') {
    setResourceAbsorbPorts({
      isMainWindow: () => true,
      notebook: (id) => {
        const nb = notebookOf(id);
        return nb
          ? { encrypted: isEncrypted(nb), unlocked: unlocked(id), readOnly: get().readOnlyFutureVersionByNotebook[id] !== undefined }
          : null;
      },
      onAbsorbed: (noteFolder, lists) => patchNote((n) => normalizePath(n.path) === normalizePath(noteFolder), listFields(lists)),
    });
    joinRollbackDetections(api);
    // Opening a note of an unlocked encrypted notebook checks its list's conflict copies.
    api.subscribe((s, before) => {
      if (s.selectedNoteId === null || s.selectedNoteId === before.selectedNoteId) return;
      const note = (s.notes as ListedNote[]).find((n) => n.id === s.selectedNoteId && n.notebookId === s.selectedNotebookId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb || !isEncrypted(nb)) return;
      void scheduleResourcesConflictAbsorbOnOpen(note.path, resourceExtension(nb.encryption?.file_extension), nb.id);
    });
  }

  // The shown note's record, notebook and list state, once its notebook may be written.
  const writableTarget = async (shown: EditorNote) => {
    const note = (get().notes as ListedNote[]).find((n) => n.id === shown.id && n.notebookId === shown.notebookId);
    const nb = notebookOf(shown.notebookId);
    if (!note || !nb || !isEncrypted(nb)) return null;
    if (!(await checkNotebookWritable(nb.path, nb.id, { mode: 'futureOnly' }, gatePorts))) return null;
    const ext = resourceExtension(nb.encryption?.file_extension);
    const target = {
      notebookId: nb.id,
      fileExtension: ext,
      unlocked: unlocked(nb.id),
      resources: note.encryptedResources ?? [],
      folders: note.encryptedResourceFolders ?? [],
    };
    return { note, nb, ext, target };
  };
  // Written through the list lock, merged with what the file holds now, so the next save of
  // the note (which carries no list) finds it there and in the row's columns.
  const record = async ({ note, nb, ext }: { note: ListedNote; nb: ListedNotebook; ext: string }, added: AddedEncryptedResource) => {
    const saved = await saveEncryptedNoteResources(note.path, [added.resource], added.newFolder ? [added.newFolder] : [], ext, nb.id);
    await updateEncryptedResourcesMirror(nb.path, note.id, note.path, saved);
    const same = (n: ListedNote) => n.id === note.id && n.notebookId === note.notebookId;
    if ((get().notes as ListedNote[]).some(same)) patchNote(same, listFields(saved));
  };

  // A resource write counts among its notebook's pending writes from its first step.
  const tracked = <T>(shown: EditorNote, work: () => Promise<T>): Promise<T> => {
    const path = notebookOf(shown.notebookId)?.path;
    return path ? trackEncryptedResourceWrite(path, work()) : work();
  };

  return {
    ...resourceNoteActions(api),

    async rescanEncryptedResources(noteId: string, notebookId: string): Promise<boolean> {
      const note = (get().notes as ListedNote[]).find((n) => n.id === noteId && n.notebookId === notebookId);
      const nb = notebookOf(notebookId);
      if (!note || !nb || !isEncrypted(nb) || !unlocked(nb.id)) return false;
      if (!(await checkNotebookWritable(nb.path, nb.id, { mode: 'futureOnly' }, gatePorts))) return false;
      try {
        const lists = await rescanEncryptedResourcesFromDisk(note.path, resourceExtension(nb.encryption?.file_extension), nb.id, {
          notebookPath: nb.path,
          noteId,
        });
        patchNote((n) => n.id === noteId && n.notebookId === notebookId, listFields(lists));
        return true;
      } catch (err) {
        api.setState({ error: err instanceof Error ? err.message : String(err) });
        return false;
      }
    },

    addImageToEncryptedResources(shown: EditorNote, src: string, reference: string | null): Promise<boolean> {
      return tracked(shown, async () => {
        const at = await writableTarget(shown);
        if (!at) return false;
        const added = await addEncryptedImageResource({ ...shown, path: at.note.path }, at.target, src, reference);
        if (!added) return false;
        await record(at, added);
        return true;
      });
    },

    // The exit and a closing note window wait for this, from the encryption to the list.
    storeImageInEncryptedNote(shown: EditorNote, bytes: Uint8Array, mime: string): Promise<StoredImage> {
      return tracked(shown, async () => {
        const at = await writableTarget(shown);
        if (!at) throw new Error('note not writable');
        const { added, ...stored } = await storeEncryptedImage({ ...shown, path: at.note.path }, at.target, bytes, mime);
        await record(at, added);
        return stored;
      });
    },
  };
}
