// The store's actions on a note's attachments, as the resource panel calls them: adding
// dropped files and folders, the trash, folders, moves (with the body's references), covers
// and the pending additions of encrypted notes.

import type { StoreApi } from 'zustand/vanilla';
import { checkNotebookWritable, sessionTimers, type WriteGatePorts } from '../client/sessions';
import { call } from '../client/invoke';
import { fs } from '../client/shell';
import { errorText, formatOperationError } from '../client/errors';
import { joinPath, normalizePath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import { notesDbLoadNoteMeta } from '../client/commands';
import { notesDbUpdateThumbnail, type ThumbnailUpdate } from '../client/commandWrappers';
import type { KeyContext } from '../client/invoke';
import type { ResourceScanEntry } from '../client/records';
import { translate } from '../i18n/translator';
import type { AppState } from '../state/store';
import { sendWindowEvent } from '../window/windowEvents';
import { deleteEncryptedResourceFile, loadResourcesDeep } from './resources';
import {
  createEncryptedResourceFolder as newFolderEntry,
  moveEncryptedResourceToFolder as moveEntry,
  InsertRenameNoopError,
  moveEncryptedResourceToTrash,
  renameEncryptedResourceForInsert,
  restoreEncryptedResourceFromTrash,
} from './resourceFolders';
import { resolveEncrypted } from './storedHtml';
import {
  backupRestoreBlockReason,
  previewEncryptedResourcesBackup,
  readEncryptedNoteResources,
  resourceFilesOnDisk,
  restoreEncryptedResourcesFromBackup,
  saveEncryptedNoteResources,
  updateEncryptedResourcesMirror,
} from './resourceList';
import { assertRootPresent } from './saveStorage';
import { TRASH_FOLDER, encryptedResourcePath, noteDataDir, resShardNumberOf, resourceExtension, resourceFolderKey } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry, ResourceNote } from './resourceTypes';
import {
  FileTooLargeError,
  MAX_ENCRYPTED_FILE_TEXT,
  copyDroppedFiles,
  encryptDroppedFiles,
  expandDroppedPaths,
  recordEncryptedUpload,
  removeJobOutputs,
  sizeText,
  sizedFiles,
  type UploadPorts,
  type UploadProgress,
} from './resourceUpload';

interface Notebook {
  id: string;
  path: string;
  encryption?: { file_extension?: string | null } | null;
}
interface NoteRecord {
  id: string;
  notebookId: string;
  path: string;
  title?: string;
  content?: string;
  isEncrypted?: boolean;
  thumbnailSrc?: string;
  thumbnailResourceId?: string;
  thumbnailMime?: string;
  thumbnailExplicit?: true;
  encryptedResources?: EncryptedResourceEntry[] | null;
  encryptedResourceFolders?: EncryptedResourceFolderEntry[] | null;
}
type Lists = { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] };

export const ADD_FAILED_TEXT = 'リソースの追加に失敗しました';
export const REMOVE_FAILED_TEXT = 'リソースの削除に失敗しました';
export const RESTORE_FAILED_TEXT = 'リソースの復元に失敗しました';
export const PERMANENT_DELETE_FAILED_TEXT = 'リソースの完全削除に失敗しました';
export const FOLDER_CREATE_FAILED_TEXT = 'フォルダの作成に失敗しました';
export const FOLDER_NOT_FOUND_TEXT = 'フォルダが見つかりません';
export const FOLDER_HAS_FILES_TEXT = 'フォルダ内にファイルがあります。空にしてから削除してください';
export const FOLDER_HAS_SUBFOLDERS_TEXT = 'フォルダ内にサブフォルダがあります。空にしてから削除してください';
export const FOLDER_DELETE_FAILED_TEXT = 'フォルダの削除に失敗しました';
export const MOVE_FAILED_TEXT = 'リソースの移動に失敗しました';
/** How many numbered names a plain move tries before it refuses. */
export const PLAIN_MOVE_NAME_TRIES = 99;
export const PENDING_FLUSH_MS = 100;
export const PENDING_RETRY_MAX_MS = 5000;
export const PENDING_RETRIES = 5;

const reasonOf = (err: unknown) => (err instanceof Error ? err.message : errorText(err));
const isTrashed = (folder: string | undefined) =>
  !!folder && (resourceFolderKey(folder) === TRASH_FOLDER || resourceFolderKey(folder).startsWith(`${TRASH_FOLDER}/`));
const isImage = (mime: string | undefined) => !!mime && mime.startsWith('image/');
/** The stored reference of an encrypted resource: "resources/" and its folder and name. */
export const referenceOf = (r: Pick<EncryptedResourceEntry, 'folder' | 'name'>) =>
  `resources/${r.folder && r.folder !== '/' ? `${normalizePath(r.folder).replace(/^\/+/, '')}/` : ''}${r.name}`;

/** The counts a record shows: visible files without images, and images. */
export function resourceCounts(resources: readonly EncryptedResourceEntry[]) {
  const live = resources.filter((r) => !isTrashed(r.folder));
  const images = live.filter((r) => isImage(r.mimeType)).length;
  return { files: live.length - images, images };
}

/** A path's components below `root`, or null when it is not strictly inside it. */
export function componentsInside(root: string, path: string): string[] | null {
  const r = normalizePath(root).split('/').filter(Boolean);
  const p = normalizePath(path).split('/').filter(Boolean);
  if (p.some((s) => s === '..' || s === '.') || p.length <= r.length) return null;
  return r.every((s, i) => p[i] === s) ? p.slice(r.length) : null;
}

/** The name a moved file takes in a folder that holds `taken`: its own, else "_1" to "_99" before the extension. */
export function freePlainName(name: string, taken: (candidate: string) => Promise<boolean>): Promise<string | null> {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  return (async () => {
    if (!(await taken(name))) return name;
    for (let n = 1; n <= PLAIN_MOVE_NAME_TRIES; n++) {
      const candidate = `${stem}_${n}${ext}`;
      if (!(await taken(candidate))) return candidate;
    }
    return null;
  })();
}

const decodeEntities = (s: string) =>
  s.replace(/&(amp|lt|gt|quot|#39|apos|#(\d+)|#x([0-9a-f]+));/gi, (m, name: string, dec?: string, hex?: string) => {
    if (dec) return String.fromCodePoint(Number(dec));
    if (hex) return String.fromCodePoint(parseInt(hex, 16));
    return ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", apos: "'" } as Record<string, string>)[name.toLowerCase()] ?? m;
  });
const escapeFor = (quote: string, s: string) =>
  s.replace(/&/g, '&amp;').replace(quote === "'" ? /'/g : /"/g, quote === "'" ? '&#39;' : '&quot;');

/** A plain body with every image reference to `resources/<from>` pointing to `resources/<to>`. */
export function rewritePlainImageRefs(body: string, fromRel: string, toRel: string): string {
  const from = `resources/${fromRel}`;
  const to = `resources/${toRel}`;
  return body.replace(/<img\b[^>]*>/gi, (tag) => {
    let done = false;
    return tag.replace(/(\ssrc\s*=\s*)(?:"([^"]*)"|'([^']*)')/i, (m, lead: string, dq?: string, sq?: string) => {
      if (done) return m;
      done = true;
      const raw = dq ?? sq ?? '';
      if (decodeEntities(raw).replace(/\\/g, '/') !== from) return m;
      const quote = dq !== undefined ? '"' : "'";
      return `${lead}${quote}${escapeFor(quote, to)}${quote}`;
    });
  });
}

/**
 * An encrypted body after a move: each image reference that reached the moved resource
 * with the lists before and no longer does takes the new reference, when that one is
 * unique in the new folder and reaches the resource; the others are counted as skipped.
 */
export function rewriteEncryptedImageRefs(
  body: string,
  resourceId: string,
  before: EncryptedResourceEntry[],
  after: EncryptedResourceEntry[],
): { body: string; skipped: number } {
  const moved = after.find((r) => r.id === resourceId);
  let skipped = 0;
  if (!moved) return { body, skipped };
  const next = referenceOf(moved);
  const unique =
    after.filter(
      (r) =>
        !isTrashed(r.folder) &&
        resourceFolderKey(r.folder) === resourceFolderKey(moved.folder) &&
        r.name.toLowerCase() === moved.name.toLowerCase(),
    ).length === 1;
  const reachesNew = resolveEncrypted(next, after)?.entry.id === resourceId;
  const out = body.replace(/<img\b[^>]*>/gi, (tag) =>
    tag.replace(/(\ssrc\s*=\s*)"([^"]*)"/i, (m, lead: string, raw: string) => {
      const ref = decodeEntities(raw);
      if (!ref.startsWith('resources/')) return m;
      if (resolveEncrypted(ref, before)?.entry.id !== resourceId || resolveEncrypted(ref, after)?.entry.id === resourceId) return m;
      if (!unique || !reachesNew) {
        skipped++;
        return m;
      }
      return `${lead}"${escapeFor('"', next)}"`;
    }),
  );
  return { body: out, skipped };
}

export interface MoveHooks {
  onBeforeAutoReplace?: () => void;
  onAfterAutoReplace?: (move: { from: string; to: string; bodySkipped: number }) => void;
}

export interface ResourceNoteActions {
  addResource(noteId: string, paths: string[], targetFolder?: string | null): Promise<void>;
  cancelUpload(): Promise<void>;
  refreshResources(): Promise<void>;
  removeResource(noteId: string, idOrPath: string): Promise<void>;
  restoreResource(noteId: string, resourceId: string): Promise<void>;
  permanentlyDeleteResource(noteId: string, resourceId: string): Promise<void>;
  setNoteThumbnail(noteId: string, resourceId: string, mime: string): Promise<void>;
  clearNoteThumbnailExplicit(noteId: string): Promise<void>;
  setPlainNoteThumbnail(noteId: string, filePath: string): Promise<void>;
  createEncryptedResourceFolder(noteId: string, name: string, parentPath: string | null): Promise<EncryptedResourceFolderEntry | null>;
  deleteEncryptedResourceFolder(noteId: string, folderPath: string): Promise<void>;
  moveEncryptedResourceToFolder(noteId: string, resourceId: string, folderPath: string | null): Promise<void>;
  moveResourceAndRewriteRefs(noteId: string, idOrPath: string, targetFolder: string, hooks?: MoveHooks): Promise<void>;
  addEncryptedResourceToNote(noteId: string, entry: EncryptedResourceEntry, folder: EncryptedResourceFolderEntry | null): void;
  /** The stored reference an inserted resource takes, renamed first when it would reach another one; null on failure. */
  prepareEncryptedInsertRef(noteId: string, resourceId: string): Promise<string | null>;
  /** Sets the shard numbers of an encrypted note's entries to the shard folders their files are in. */
  syncResourceShardNumbers(noteId: string): Promise<number>;
  /** Takes resources out of a note's additions still waiting for their list write. */
  forgetPendingResourceAdditions(notebookId: string, noteId: string, resourceIds: readonly string[]): void;
  /**
   * Puts an encrypted note's list back from its `.bak` when the list cannot be read, after
   * `confirm` agreed to the number of resources the backup holds.
   */
  restoreResourcesFromBackup(noteId: string, confirm: (count: number) => Promise<boolean>): Promise<void>;
}

export function resourceNoteActions(api: StoreApi<AppState>): ResourceNoteActions {
  const get = api.getState;
  const lang = () => get().appLanguage;
  const t = (key: string, vars?: Record<string, string | number>) => translate(lang(), key, vars);
  const showError = (text: string) => api.setState({ error: text });
  const notebookOf = (id: string) => (get().notebooks as Notebook[]).find((nb) => nb.id === id);
  const encrypted = (nb: Notebook) => nb.encryption !== undefined && nb.encryption !== null;
  const unlocked = (id: string) => Object.prototype.hasOwnProperty.call(get().unlockedKeys, id);
  const keyOf = (nb: Notebook): KeyContext => (encrypted(nb) ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });
  const noteOf = (noteId: string): NoteRecord | undefined => {
    const notes = get().notes as NoteRecord[];
    return notes.find((n) => n.id === noteId && n.notebookId === get().selectedNotebookId) ?? notes.find((n) => n.id === noteId);
  };
  const same = (note: NoteRecord) => (n: NoteRecord) => n.id === note.id && n.notebookId === note.notebookId;
  const patchNote = (note: NoteRecord, patch: Partial<NoteRecord> | ((n: NoteRecord) => Partial<NoteRecord>)) =>
    api.setState({
      notes: (get().notes as NoteRecord[]).map((n) =>
        same(note)(n) ? { ...n, ...(typeof patch === 'function' ? patch(n) : patch) } : n,
      ) as AppState['notes'],
    });
  const listPatch = (lists: Lists) => ({
    encryptedResources: lists.resources,
    encryptedResourceFolders: lists.resourceFolders,
    resources: resourceCounts(lists.resources),
  });
  const gatePorts: WriteGatePorts = {
    readOnlyVersion: (id) => (id === null ? null : get().readOnlyFutureVersionByNotebook[id]),
    notebook: (id, path) => {
      const nb = (get().notebooks as Notebook[]).find((x) => (id !== null ? x.id === id : normalizePath(x.path) === path));
      return nb ? { encrypted: encrypted(nb), unlocked: unlocked(nb.id) } : null;
    },
    showError: (key) => showError(t(key)),
  };
  const writable = (nb: Notebook) => checkNotebookWritable(nb.path, nb.id, { mode: 'futureOnly' }, gatePorts);
  const isSelected = (note: NoteRecord) => get().selectedNoteId === note.id && get().selectedNotebookId === note.notebookId;

  // ---- Encrypted notes: the record's lists, fresh from the list file when not loaded yet

  interface Target {
    note: NoteRecord;
    nb: Notebook;
    ext: string;
    lists: Lists;
    view: ResourceNote;
  }
  async function encryptedTarget(noteId: string): Promise<Target | null> {
    const note = noteOf(noteId);
    const nb = note && notebookOf(note.notebookId);
    if (!note || !nb || !encrypted(nb) || !unlocked(nb.id) || !(await writable(nb))) return null;
    const ext = resourceExtension(nb.encryption?.file_extension);
    let lists: Lists | null = note.encryptedResources
      ? { resources: [...note.encryptedResources], resourceFolders: [...(note.encryptedResourceFolders ?? [])] }
      : null;
    for (let attempt = 0; lists === null && attempt < 2; attempt++) {
      const read = await readEncryptedNoteResources(note.path, ext, nb.id);
      if (read.ok) lists = { resources: read.resources, resourceFolders: read.resourceFolders };
    }
    if (lists === null) throw new Error('resource list unreadable');
    return {
      note,
      nb,
      ext,
      lists,
      view: {
        id: note.id,
        folderPath: note.path,
        title: note.title,
        encryptedResources: lists.resources,
        encryptedResourceFolders: lists.resourceFolders,
      },
    };
  }
  async function mirror(at: Target, saved: Lists, removals?: Parameters<typeof updateEncryptedResourcesMirror>[4]): Promise<Lists> {
    const m = await updateEncryptedResourcesMirror(at.nb.path, at.note.id, at.note.path, saved, removals);
    if (!m.ok) void appendOpLog('RESOURCE_META_SYNC_FAIL', m.error ?? '', { id: at.note.id });
    const lists = { resources: saved.resources, resourceFolders: saved.resourceFolders };
    patchNote(at.note, listPatch(lists));
    return lists;
  }
  const thumbRow = (at: { nb: Notebook; note: NoteRecord }, update: ThumbnailUpdate) =>
    notesDbUpdateThumbnail(at.nb.path, at.note.id, update, keyOf(at.nb));

  // Serial queues per note, for the actions that must not interleave.
  const queues = new Map<string, Promise<unknown>>();
  const serial = <T>(noteId: string, job: () => Promise<T>): Promise<T> => {
    const next = (queues.get(noteId) ?? Promise.resolve()).then(job, job);
    queues.set(
      noteId,
      next.catch(() => undefined),
    );
    return next;
  };

  // ---- Pending additions of encrypted notes

  interface Pending {
    notebookId: string;
    noteId: string;
    resources: Map<string, EncryptedResourceEntry>;
    folders: Map<string, EncryptedResourceFolderEntry>;
    timer: unknown;
    failures: number;
    warned: boolean;
  }
  const pending = new Map<string, Pending>();
  const schedule = (p: Pending, ms: number) => {
    if (p.timer !== null) sessionTimers.clearTimeout(p.timer);
    p.timer = sessionTimers.setTimeout(() => void flush(p), ms);
  };
  async function flush(p: Pending): Promise<void> {
    p.timer = null;
    const nb = notebookOf(p.notebookId);
    const note = (get().notes as NoteRecord[]).find((n) => n.id === p.noteId && n.notebookId === p.notebookId);
    if (!nb || !note || !encrypted(nb) || !unlocked(nb.id)) return;
    const resources = [...p.resources.values()];
    const folders = [...p.folders.values()];
    p.resources.clear();
    p.folders.clear();
    const ext = resourceExtension(nb.encryption?.file_extension);
    try {
      const saved = await saveEncryptedNoteResources(note.path, resources, folders, ext, nb.id, { insertOnly: true });
      p.failures = 0;
      // Another write of the list meanwhile gave the record the file's lists without these
      // entries: the record takes the written lists, with what has been added since.
      const listed = new Set(saved.resources.map((r) => r.id));
      const listedFolders = new Set(saved.resourceFolders.map((f) => f.id));
      patchNote(
        note,
        listPatch({
          resources: [...saved.resources, ...[...p.resources.values()].filter((r) => !listed.has(r.id))],
          resourceFolders: [...saved.resourceFolders, ...[...p.folders.values()].filter((f) => !listedFolders.has(f.id))],
        }),
      );
      if (get().lockingNotebookIds[nb.id] !== undefined) {
        void appendOpLog('RESOURCE_META_SYNC_FAIL', 'skipped: notebook locking', { id: note.id });
        return;
      }
      const m = await updateEncryptedResourcesMirror(nb.path, note.id, note.path, saved);
      if (!m.ok) void appendOpLog('RESOURCE_META_SYNC_FAIL', m.error ?? '', { id: note.id });
    } catch (err) {
      void appendOpLog('RESOURCE_DISK_SYNC_FAIL', reasonOf(err), { id: note.id });
      for (const r of resources) if (!p.resources.has(r.id)) p.resources.set(r.id, r);
      for (const f of folders) if (!p.folders.has(f.id)) p.folders.set(f.id, f);
      if (p.failures < PENDING_RETRIES) {
        schedule(p, Math.min(PENDING_FLUSH_MS * 2 ** p.failures, PENDING_RETRY_MAX_MS));
        p.failures++;
      } else if (!p.warned && (err as { name?: string }).name === 'ResourceScanIncompleteError') {
        p.warned = true;
        showError(t('resource.meta_unreadable_add_pending'));
      }
    }
  }

  const forgetPending = (notebookId: string, noteId: string, ids: readonly string[]) => {
    const p = pending.get(`${notebookId}::${noteId}`);
    if (!p) return;
    for (const id of ids) p.resources.delete(id);
    if (p.resources.size === 0 && p.folders.size === 0 && p.timer !== null) {
      sessionTimers.clearTimeout(p.timer);
      p.timer = null;
    }
  };

  // ---- Upload progress

  const uploadPorts = (): UploadPorts => {
    let startTime: number | null = null;
    return {
      cancelled: () => get().uploadCancelled,
      progress: (p) => {
        if (p === null) return api.setState({ uploadProgress: null });
        startTime ??= Date.now();
        api.setState({ uploadProgress: { ...p, startTime } satisfies UploadProgress });
      },
      text: t,
    };
  };

  async function reloadPlainList(note: NoteRecord): Promise<ResourceScanEntry[]> {
    const entries = await loadResourcesDeep(note.path).catch(() => [] as ResourceScanEntry[]);
    if (isSelected(note)) {
      const count = (list: ResourceScanEntry[]): number => list.reduce((n, e) => n + (e.kind === 'file' ? 1 : count(e.children ?? [])), 0);
      api.setState({ resources: entries, plainResourceCount: count(entries) });
    }
    return entries;
  }

  async function addEncrypted(
    note: NoteRecord,
    nb: Notebook,
    paths: string[],
    targetFolder: string | null | undefined,
    ports: UploadPorts,
  ): Promise<void> {
    const expansion = await expandDroppedPaths(paths, ports);
    if (ports.cancelled()) return;
    if (expansion.files.length === 0 && expansion.folders.length === 0) return showError(t('resource.empty_folder_drop'));
    let files;
    try {
      files = await sizedFiles(expansion.files);
    } catch (err) {
      if (!(err instanceof FileTooLargeError)) throw err;
      return showError(
        t('resource.fileTooLarge', { fileName: err.fileName, sizeMB: sizeText(err.size), limitMB: MAX_ENCRYPTED_FILE_TEXT }),
      );
    }
    const ext = resourceExtension(nb.encryption?.file_extension);
    const record = noteOf(note.id) ?? note;
    const view: ResourceNote = {
      id: record.id,
      folderPath: record.path,
      encryptedResources: record.encryptedResources ?? [],
      encryptedResourceFolders: record.encryptedResourceFolders ?? [],
    };
    const prepared = await encryptDroppedFiles(view, files, expansion.folders, ext, targetFolder, nb.id, ports);
    if (prepared === null) return;
    const after = noteOf(note.id);
    if (!after) {
      await removeJobOutputs(prepared.jobs);
      return;
    }
    ports.progress({ current: files.length, total: files.length, fileName: t('resource.uploadingSaving') });
    // The encryption may have taken long: the folder is checked again before its list is written.
    await assertRootPresent(nb.path);
    const saved = await recordEncryptedUpload(nb.path, note.id, note.path, ext, nb.id, prepared.metas, prepared.newFolders);
    patchNote(note, listPatch(saved));
  }

  async function addPlain(note: NoteRecord, paths: string[], targetFolder: string | null | undefined, ports: UploadPorts): Promise<void> {
    const expansion = await expandDroppedPaths(paths, ports);
    if (ports.cancelled()) return;
    if (expansion.files.length === 0 && expansion.folders.length === 0) return showError(t('resource.empty_folder_drop'));
    const resourcesDir = joinPath(note.path, 'resources');
    // A target outside the note's resources folder is not taken: the files go to its top.
    const dest = targetFolder && componentsInside(resourcesDir, targetFolder) !== null ? targetFolder : resourcesDir;
    const outcome = await copyDroppedFiles(note.path, dest, expansion, ports);
    if (outcome === 'cancelled') {
      if (isSelected(note)) await reloadPlainList(note);
      return;
    }
    await reloadPlainList(note);
  }

  return {
    async addResource(noteId, paths, targetFolder) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb) return;
      if (get().readOnlyFutureVersionByNotebook[nb.id] !== undefined) return showError(t('error.notesDbReadOnlyFuture'));
      api.setState({ uploadCancelled: false });
      const ports = uploadPorts();
      try {
        if (encrypted(nb) && !unlocked(nb.id)) return;
        // Nothing is copied or encrypted into a notebook folder that is gone or not a notebook's.
        await assertRootPresent(nb.path);
        if (encrypted(nb)) await addEncrypted(note, nb, paths, targetFolder, ports);
        else await addPlain(note, paths, targetFolder, ports);
      } catch (err) {
        showError(formatOperationError(err, ADD_FAILED_TEXT, t('error.opNotebookFolderIncomplete')));
      } finally {
        api.setState({ uploadProgress: null, uploadCancelled: false });
      }
    },

    async cancelUpload() {
      api.setState({ uploadCancelled: true });
      await call('cancel_batch_encrypt', {}).catch(() => undefined);
    },

    async refreshResources() {
      const id = get().selectedNoteId;
      const note = id === null ? undefined : noteOf(id);
      const nb = note && notebookOf(note.notebookId);
      if (note && nb && !encrypted(nb)) await reloadPlainList(note);
    },

    async removeResource(noteId, idOrPath) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb) return;
      try {
        if (!encrypted(nb)) {
          if (!(await writable(nb))) return;
          // Only a regular file inside the note's resources folder is deleted.
          const inside = componentsInside(joinPath(note.path, 'resources'), idOrPath);
          const info = inside === null ? null : await fs.lstat(idOrPath).catch(() => null);
          if (inside === null || !info || !info.isFile || info.isSymlink) throw new Error('not a file of this note');
          await fs.remove(idOrPath).catch(() => undefined);
          await reloadPlainList(note);
          const rel = `resources/${inside.join('/')}`;
          const src = note.thumbnailSrc;
          if (
            src &&
            (src === rel ||
              src === `.cache/${inside.join('/')}` ||
              (src.startsWith('.cache/') && src.slice(7).replace(/\.[^.]*$/, '') === inside.join('/').replace(/\.[^.]*$/, '')))
          ) {
            patchNote(note, { thumbnailSrc: undefined });
            await thumbRow({ nb, note }, { clearThumbSrc: true }).catch(() => undefined);
            if (src.startsWith('.cache/')) await fs.remove(joinPath(note.path, ...src.split('/'))).catch(() => undefined);
          }
          return;
        }
        const at = await encryptedTarget(noteId);
        if (!at) return;
        const lists = await moveEncryptedResourceToTrash(at.view, idOrPath, at.ext, at.note.thumbnailResourceId ?? null);
        const entry = lists.resources.find((r) => r.id === idOrPath)!;
        const saved = await saveEncryptedNoteResources(at.note.path, [entry], [], at.ext, at.nb.id, { trashMoveIds: [idOrPath] });
        await mirror(at, saved);
        if (at.note.thumbnailResourceId === idOrPath) {
          patchNote(at.note, { thumbnailResourceId: undefined, thumbnailMime: undefined, thumbnailExplicit: undefined });
          await thumbRow(at, { clearThumbResource: true, thumbExplicit: false }).catch(() => undefined);
        }
      } catch (err) {
        showError(`${REMOVE_FAILED_TEXT}: ${reasonOf(err)}`);
      }
    },

    restoreResource(noteId, resourceId) {
      return serial(noteId, async () => {
        try {
          const at = await encryptedTarget(noteId);
          if (!at) return;
          const entry = at.lists.resources.find((r) => r.id === resourceId);
          if (!entry || !isTrashed(entry.folder)) return;
          const lists = await restoreEncryptedResourceFromTrash(at.view, resourceId, at.ext, { rename: true });
          const next = lists.resources.find((r) => r.id === resourceId)!;
          const saved = await saveEncryptedNoteResources(at.note.path, [next], [], at.ext, at.nb.id, { trashMoveIds: [resourceId] });
          await mirror(at, saved);
          const now = noteOf(noteId);
          if (entry.wasThumbnail && now && !now.thumbnailResourceId) {
            patchNote(at.note, { thumbnailResourceId: resourceId, thumbnailMime: entry.mimeType });
            await thumbRow(at, { thumbnailResourceId: resourceId, thumbnailMime: entry.mimeType }).catch(() => undefined);
          }
        } catch (err) {
          showError(`${RESTORE_FAILED_TEXT}: ${reasonOf(err)}`);
        }
      });
    },

    async permanentlyDeleteResource(noteId, resourceId) {
      try {
        const at = await encryptedTarget(noteId);
        if (!at) return;
        const entry = at.lists.resources.find((r) => r.id === resourceId);
        if (!entry || !isTrashed(entry.folder)) return;
        forgetPending(at.nb.id, noteId, [resourceId]);
        const saved = await saveEncryptedNoteResources(at.note.path, [], [], at.ext, at.nb.id, { excludedResourceIds: [resourceId] });
        await mirror(at, saved, { resourceIds: [resourceId] });
        const path = encryptedResourcePath(at.note.path, entry, at.lists.resourceFolders, at.ext);
        const info = await fs.lstat(path).catch(() => null);
        const guarded =
          componentsInside(noteDataDir(at.note.path), path) !== null &&
          normalizePath(path) !== '/' &&
          !(info && (info.isDirectory || info.isSymlink));
        if (guarded) await deleteEncryptedResourceFile(path).catch(() => false);
        else void appendOpLog('PERMANENT_DELETE_RESOURCE_PATH_BLOCKED', 'guard failed', { id: noteId });
        if (at.note.thumbnailResourceId === resourceId) {
          patchNote(at.note, { thumbnailResourceId: undefined, thumbnailMime: undefined, thumbnailExplicit: undefined });
          await thumbRow(at, { clearThumbResource: true, thumbExplicit: false }).catch(() => undefined);
        }
      } catch (err) {
        showError(`${PERMANENT_DELETE_FAILED_TEXT}: ${reasonOf(err)}`);
      }
    },

    async setNoteThumbnail(noteId, resourceId, mime) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb || !encrypted(nb) || !unlocked(nb.id) || !(await writable(nb))) return;
      const set = { thumbnailResourceId: resourceId, thumbnailMime: mime, thumbnailExplicit: true as const };
      patchNote(note, set);
      try {
        await thumbRow({ nb, note }, { thumbnailResourceId: resourceId, thumbnailMime: mime, thumbExplicit: true });
      } catch {
        await reconcileCover(note, nb, set);
      }
    },

    async clearNoteThumbnailExplicit(noteId) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb || !encrypted(nb) || !note.thumbnailExplicit || get().readOnlyFutureVersionByNotebook[nb.id] !== undefined) return;
      patchNote(note, { thumbnailExplicit: undefined });
      await thumbRow({ nb, note }, { thumbExplicit: false }).catch(() => undefined);
    },

    async setPlainNoteThumbnail(noteId, filePath) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb || encrypted(nb) || !(await writable(nb))) return;
      const inside = componentsInside(note.path, filePath);
      if (inside === null) return;
      const src = inside.join('/');
      patchNote(note, { thumbnailSrc: src });
      try {
        await thumbRow({ nb, note }, { thumbnailSrc: src });
      } catch {
        await reconcileCover(note, nb, { thumbnailSrc: src });
      }
    },

    async createEncryptedResourceFolder(noteId, name, parentPath) {
      try {
        const at = await encryptedTarget(noteId);
        if (!at) return null;
        const entry = newFolderEntry(at.view, parentPath, name);
        const saved = await saveEncryptedNoteResources(at.note.path, [], [entry], at.ext, at.nb.id);
        await mirror(at, saved);
        return saved.resourceFolders.find((f) => f.id === entry.id) ?? entry;
      } catch (err) {
        const reason = reasonOf(err);
        if (reason === 'folder_already_exists') showError(t('resource.folder_already_exists'));
        else if (reason === 'invalid_folder_name' || reason === '無効なフォルダ名' || reason === 'reserved_folder_name')
          showError(t('resource.folder_name_invalid'));
        else showError(`${FOLDER_CREATE_FAILED_TEXT}: ${reason}`);
        return null;
      }
    },

    async deleteEncryptedResourceFolder(noteId, folderPath) {
      try {
        const at = await encryptedTarget(noteId);
        if (!at) return;
        const key = resourceFolderKey(folderPath);
        const folders = at.lists.resourceFolders.filter((f) => resourceFolderKey(f.path) === key);
        if (folders.length === 0) return showError(FOLDER_NOT_FOUND_TEXT);
        const inside = (p: string | undefined) => resourceFolderKey(p) === key || resourceFolderKey(p).startsWith(`${key}/`);
        if (at.lists.resources.some((r) => !isTrashed(r.folder) && inside(r.folder))) return showError(FOLDER_HAS_FILES_TEXT);
        if (at.lists.resourceFolders.some((f) => resourceFolderKey(f.path).startsWith(`${key}/`)))
          return showError(FOLDER_HAS_SUBFOLDERS_TEXT);
        const ids = new Set(folders.map((f) => f.id));
        let saved;
        try {
          saved = await saveEncryptedNoteResources(at.note.path, [], [], at.ext, at.nb.id, {
            mutate: (current) => {
              if (
                current.resources.some((r) => !isTrashed(r.folder) && inside(r.folder)) ||
                current.resourceFolders.some((f) => resourceFolderKey(f.path).startsWith(`${key}/`))
              )
                throw new Error('folder_not_empty');
              return { resources: current.resources, resourceFolders: current.resourceFolders, excludedFolderIds: ids };
            },
          });
        } catch (err) {
          if (reasonOf(err) === 'folder_not_empty') return showError(t('resource.folder_not_empty'));
          throw err;
        }
        await mirror(at, saved, { folderIds: ids });
        for (const f of folders) {
          if (!f.diskName) continue;
          const parent = f.parent ? at.lists.resourceFolders.find((x) => x.id === f.parent)?.diskName || null : null;
          await call('delete_resource_folder', { noteFolderPath: at.note.path, folderDiskName: f.diskName, parentDiskName: parent }).catch(
            (e: unknown) => appendOpLog('RESOURCE_FOLDER_DIR_KEPT', reasonOf(e), { id: noteId }),
          );
        }
      } catch (err) {
        showError(`${FOLDER_DELETE_FAILED_TEXT}: ${reasonOf(err)}`);
      }
    },

    moveEncryptedResourceToFolder(noteId, resourceId, folderPath) {
      return serial(noteId, async () => {
        try {
          const at = await encryptedTarget(noteId);
          if (!at) return;
          const folder =
            folderPath && folderPath !== '/'
              ? at.lists.resourceFolders.find((f) => resourceFolderKey(f.path) === resourceFolderKey(folderPath))
              : null;
          if (folderPath && folderPath !== '/' && !folder) throw new Error(FOLDER_NOT_FOUND_TEXT);
          const lists = await moveEntry(at.view, resourceId, folder ? folder.path : undefined, at.ext, { rename: true });
          const entry = lists.resources.find((r) => r.id === resourceId)!;
          const saved = await saveEncryptedNoteResources(at.note.path, [entry], [], at.ext, at.nb.id);
          await mirror(at, saved);
        } catch (err) {
          showError(`${MOVE_FAILED_TEXT}: ${reasonOf(err)}`);
        }
      });
    },

    async moveResourceAndRewriteRefs(noteId, idOrPath, targetFolder, hooks = {}) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb) return;
      if (isSelected(note)) {
        hooks.onBeforeAutoReplace?.();
        await get().saveCurrentNote();
      }
      // A changed body goes to the editor and is saved; the other windows hear of it.
      const applyBody = async (current: NoteRecord, body: string, move: { from: string; to: string; bodySkipped: number }) => {
        get().updateNoteContent(current.id, current.notebookId, body);
        const counters = get()._forceEditorRefresh;
        api.setState({ _forceEditorRefresh: { ...counters, [current.id]: (counters[current.id] ?? 0) + 1 } });
        hooks.onAfterAutoReplace?.(move);
        const result = await get().saveCurrentNote();
        const saved = noteOf(noteId);
        if ((result as { refused?: boolean } | undefined)?.refused !== true && saved?.content === body) {
          await sendWindowEvent('main-note-saved', { notebookId: current.notebookId, noteId }).catch(() => undefined);
        }
      };
      if (encrypted(nb)) {
        const before = (noteOf(noteId)?.encryptedResources ?? []) as EncryptedResourceEntry[];
        const was = before.find((r) => r.id === idOrPath);
        await get().moveEncryptedResourceToFolder(noteId, idOrPath, targetFolder);
        const after = (noteOf(noteId)?.encryptedResources ?? []) as EncryptedResourceEntry[];
        const now = after.find((r) => r.id === idOrPath);
        if (
          !was ||
          !now ||
          resourceFolderKey(now.folder) !== resourceFolderKey(targetFolder) ||
          resourceFolderKey(now.folder) === resourceFolderKey(was.folder)
        )
          return;
        const current = noteOf(noteId);
        if (!current || !isSelected(current) || typeof current.content !== 'string')
          return showError(t('resource.move_refs_not_updated_unknown'));
        const { body, skipped } = rewriteEncryptedImageRefs(current.content, idOrPath, before, after);
        if (skipped > 0) showError(t('resource.move_refs_not_updated', { count: skipped }));
        if (body !== current.content)
          await applyBody(current, body, { from: referenceOf(was), to: referenceOf(now), bodySkipped: skipped });
        return;
      }
      try {
        if (!(await writable(nb))) return;
        const resourcesDir = joinPath(note.path, 'resources');
        const fromParts = componentsInside(resourcesDir, idOrPath);
        const toDir = normalizePath(targetFolder) === normalizePath(resourcesDir) ? [] : componentsInside(resourcesDir, targetFolder);
        if (fromParts === null || toDir === null) throw new Error('not inside the note');
        const name = fromParts[fromParts.length - 1]!;
        const dir = joinPath(resourcesDir, ...toDir);
        if (normalizePath(joinPath(dir, name)) === normalizePath(idOrPath)) return;
        const free = await freePlainName(name, (c) => fs.exists(joinPath(dir, c)));
        if (free === null) throw new Error('target_exists');
        await fs.rename(idOrPath, joinPath(dir, free));
        await reloadPlainList(note);
        const fromRel = fromParts.join('/');
        const toRel = [...toDir, free].join('/');
        const current = noteOf(noteId);
        if (!current || !isSelected(current) || typeof current.content !== 'string') {
          showError(t('resource.move_refs_not_updated_unknown'));
        } else {
          const body = rewritePlainImageRefs(current.content, fromRel, toRel);
          if (body !== current.content) await applyBody(current, body, { from: fromRel, to: toRel, bodySkipped: 0 });
        }
        // The cover follows the file, whether the record or only the row still names it.
        const rowCover = await notesDbLoadNoteMeta(nb.path, { noteId }, keyOf(nb))
          .then((row) => row?.thumbnail_src ?? null)
          .catch(() => null);
        const was = `resources/${fromRel}`;
        if (noteOf(noteId)?.thumbnailSrc === was || rowCover === was) {
          patchNote(note, { thumbnailSrc: `resources/${toRel}` });
          if (await writable(nb)) await thumbRow({ nb, note }, { thumbnailSrc: `resources/${toRel}` }).catch(() => undefined);
        }
      } catch (err) {
        showError(`${MOVE_FAILED_TEXT}: ${reasonOf(err)}`);
      }
    },

    syncResourceShardNumbers,

    prepareEncryptedInsertRef(noteId, resourceId) {
      return serial(`insert:${noteId}`, async () => {
        try {
          const at = await encryptedTarget(noteId);
          const entry = at?.lists.resources.find((r) => r.id === resourceId);
          if (!at || !entry) return null;
          const reached = resolveEncrypted(referenceOf(entry), at.lists.resources);
          if (!reached || reached.entry.id === resourceId) return referenceOf(entry);
          const renamed = await renameEncryptedResourceForInsert(at.note.path, at.ext, at.nb.id, resourceId, reached.entry.id, {
            notebookPath: at.nb.path,
            noteId,
            columnWritesAllowed: true,
          });
          patchNote(at.note, listPatch(renamed));
          return referenceOf({ ...entry, name: renamed.name });
        } catch (err) {
          if (err instanceof InsertRenameNoopError) return null;
          void appendOpLog('RESOURCE_INSERT_RENAME_FAIL', reasonOf(err), { id: noteId });
          return null;
        }
      });
    },

    forgetPendingResourceAdditions: forgetPending,

    async restoreResourcesFromBackup(noteId, confirm) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb || !encrypted(nb) || !unlocked(nb.id) || !(await writable(nb))) return;
      const ext = resourceExtension(nb.encryption?.file_extension);
      const blocked = {
        not_needed: 'resource.restore_backup_not_needed',
        no_backup: 'resource.restore_backup_none',
        unreadable: 'resource.restore_backup_unreadable',
      } as const;
      try {
        await assertRootPresent(nb.path);
        const preview = await previewEncryptedResourcesBackup(note.path, ext, nb.id);
        const block = backupRestoreBlockReason(preview);
        if (block) return showError(t(blocked[block]));
        if (!(await confirm(preview.backupCount ?? 0))) return;
        const out = await restoreEncryptedResourcesFromBackup(note.path, ext, nb.id, preview, { notebookPath: nb.path, noteId });
        if (out.status === 'restored') return patchNote(note, listPatch(out));
        if (out.status === 'verify_failed') return showError(t('resource.restore_backup_verify_failed'));
        if (out.status in blocked) return showError(t(blocked[out.status as keyof typeof blocked]));
        // The files changed since the preview, or the copy aside or the write failed.
        throw new Error(out.status);
      } catch (err) {
        void appendOpLog('RESOURCES_BAK_RESTORE_FAIL', reasonOf(err), { id: noteId, path: note.path });
        showError(t('resource.restore_backup_unreadable'));
      }
    },

    addEncryptedResourceToNote(noteId, entry, folder) {
      const note = noteOf(noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb) return;
      const resources = [...(note.encryptedResources ?? []), entry];
      const folders = [...(note.encryptedResourceFolders ?? [])];
      const newFolder = folder && !folders.some((f) => resourceFolderKey(f.path) === resourceFolderKey(folder.path)) ? folder : null;
      if (newFolder) folders.push(newFolder);
      patchNote(note, listPatch({ resources, resourceFolders: folders }));
      if (!unlocked(nb.id)) return;
      const key = `${nb.id}::${noteId}`;
      const p = pending.get(key) ?? {
        notebookId: nb.id,
        noteId,
        resources: new Map(),
        folders: new Map(),
        timer: null,
        failures: 0,
        warned: false,
      };
      pending.set(key, p);
      p.resources.set(entry.id, entry);
      if (newFolder) p.folders.set(newFolder.id, newFolder);
      p.failures = 0;
      schedule(p, PENDING_FLUSH_MS);
    },
  };

  async function syncResourceShardNumbers(noteId: string): Promise<number> {
    const at = await encryptedTarget(noteId).catch(() => null);
    if (!at) return 0;
    const files = await resourceFilesOnDisk(at.note.path, at.ext);
    if (files === null) {
      void appendOpLog('RESOURCE_DISK_SYNC_FAIL', 'shard check: incomplete listing', { id: noteId });
      return 0;
    }
    const found = new Map<string, number>();
    for (const [id, path] of files) {
      const shard = resShardNumberOf(normalizePath(path).split('/').slice(-2)[0] ?? '');
      if (shard !== null) found.set(id, shard);
    }
    const differs = (r: EncryptedResourceEntry) => found.has(r.id) && r.resShardNum !== found.get(r.id);
    if (!at.lists.resources.some(differs)) return 0;
    try {
      const saved = await saveEncryptedNoteResources(at.note.path, [], [], at.ext, at.nb.id, {
        mutate: (current) => {
          const fixed = current.resources.map((r) => (differs(r) ? { ...r, resShardNum: found.get(r.id)! } : r));
          return { resources: fixed, resourceFolders: current.resourceFolders, info: current.resources.filter(differs).length };
        },
      });
      await mirror(at, saved);
      return saved.info as number;
    } catch (err) {
      void appendOpLog('RESOURCE_DISK_SYNC_FAIL', reasonOf(err), { id: noteId });
      return 0;
    }
  }

  // When a cover could not be written, the row decides what the record shows.
  async function reconcileCover(note: NoteRecord, nb: Notebook, set: Partial<NoteRecord>): Promise<void> {
    let outcome: 'skipped' | 'kept' | 'reverted' = 'skipped';
    try {
      const row = await notesDbLoadNoteMeta(nb.path, { noteId: note.id }, keyOf(nb));
      const now = noteOf(note.id);
      const shows = now && Object.entries(set).every(([k, v]) => (now as unknown as Record<string, unknown>)[k] === v);
      if (row && now && shows && now.isEncrypted === note.isEncrypted) {
        const held = {
          thumbnailSrc: row.thumbnail_src ?? undefined,
          thumbnailResourceId: row.thumbnail_resource_id ?? undefined,
          thumbnailMime: row.thumbnail_mime ?? undefined,
        };
        const keeps = Object.keys(set).every(
          (k) => k === 'thumbnailExplicit' || (held as Record<string, unknown>)[k] === (set as Record<string, unknown>)[k],
        );
        if (keeps) outcome = 'kept';
        else {
          patchNote(note, { ...held, thumbnailExplicit: row.thumbnail_explicit ? true : undefined });
          outcome = 'reverted';
        }
      }
    } catch {
      outcome = 'skipped';
    }
    void appendOpLog('COVER_RECONCILED', outcome, { id: note.id });
  }
}
