// The notebooks of a vault: which folders are notebooks, their display order, their store
// records, and creating and deleting their folders.

import { generateShortId, joinPath, normalizePath, withConcurrency } from '../client/helpers';
import { errorText } from '../client/errors';
import { appendOpLog } from '../client/oplog';
import { notesDbCloseAndRename, purgeNotesDbPathState, sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { renameWithRetry } from './atomicText';
import { ManifestReadError, loadManifest, updateManifestOrder, type ManifestRead } from './manifest';
import { NOTEBOOKINFO, mutateNotebookInfoLocked, readNotebookInfoFile, writeNotebookInfoFile, type NotebookInfo } from './notebookInfo';
import type { Notebook } from '../state/records';
export type { Notebook };

export const DEFAULT_COVER_COLOR = '#4a9eff';
export const DEFAULT_NOTEBOOK_EMOJI = '📓';
export const LOCK_EMOJI = '🔒';
export const TRASH_FOLDER = '.trash';
export const FOLDER_PROBE_CONCURRENCY = 8;

const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

/** The extension of an encrypted notebook's files, as its encryption record names it. */
export const fileExtensionOf = (nb: { encryption?: Record<string, unknown> }): string | null => text(nb.encryption?.file_extension) ?? null;

/** The store record of a notebook folder. */
export function mapNotebookInfoToNotebook(vaultPath: string, id: string, info: NotebookInfo): Notebook {
  const encryption =
    info.encryption !== null && typeof info.encryption === 'object' && !Array.isArray(info.encryption)
      ? (info.encryption as Record<string, unknown>)
      : undefined;
  const maskName = text(info.mask_name);
  const maskEmoji = text(info.mask_emoji);
  const count = info.noteCount;
  const nb: Notebook = {
    id,
    name: encryption ? (maskName ?? LOCK_EMOJI) : (text(info.name) ?? ''),
    emoji: encryption ? (maskEmoji ?? LOCK_EMOJI) : (text(info.emoji) ?? DEFAULT_NOTEBOOK_EMOJI),
    theme: text(info.theme) ?? 'default',
    coverColor: text(info.coverColor) ?? DEFAULT_COVER_COLOR,
    isLocked: encryption !== undefined,
    noteCount: typeof count === 'number' && Number.isSafeInteger(count) && count >= 0 ? count : 0,
    path: joinPath(vaultPath, id),
  };
  if (info.lineSpacing !== undefined) nb.lineSpacing = info.lineSpacing as string;
  if (info.pinnedNoteIds !== undefined) nb.pinnedNoteIds = info.pinnedNoteIds;
  if (info.persistentId !== undefined) nb.persistentId = info.persistentId as string;
  if (encryption) nb.encryption = encryption;
  if (maskName !== undefined) nb.maskName = maskName;
  if (maskEmoji !== undefined) nb.maskEmoji = maskEmoji;
  return nb;
}

export interface DiscoveredFolder {
  name: string;
  /** Whether `.notebookinfo` is there; null when the check failed. */
  hasInfo: boolean | null;
}

/** The vault's non-hidden folders and whether each holds a settings file. */
export async function discoverNotebookFolders(vaultPath: string): Promise<DiscoveredFolder[]> {
  let entries;
  try {
    entries = await fs.readDir(vaultPath);
  } catch (err) {
    throw new Error(`Vaultフォルダの読み込みに失敗しました: ${errorText(err)}`, { cause: err });
  }
  const folders = entries.filter((e) => e.isDirectory && !e.name.startsWith('.')).map((e) => e.name);
  const probes = await withConcurrency(folders, FOLDER_PROBE_CONCURRENCY, (name) => fs.exists(joinPath(vaultPath, name, NOTEBOOKINFO)));
  return folders.map((name, i) => {
    const p = probes[i]!;
    return { name, hasInfo: p.status === 'fulfilled' ? p.value : null };
  });
}

export interface LoadedNotebooks {
  notebooks: Notebook[];
  manifest: ManifestRead;
  folders: DiscoveredFolder[];
}

/** Finds the notebooks, brings new ones into the stored order and reads their records. */
export async function loadNotebooks(vaultPath: string): Promise<LoadedNotebooks> {
  const manifest = await loadManifest(vaultPath);
  await appendOpLog('LOAD_NOTEBOOKS', `order_count=${manifest.order.length} state=${manifest.state}`);
  const folders = await discoverNotebookFolders(vaultPath);
  const found = folders.filter((f) => f.hasInfo === true).map((f) => f.name);
  if (found.length === 0) {
    if (manifest.order.length > 0) await appendOpLog('LOAD_NOTEBOOKS_SKIP_SAVE', `order_count=${manifest.order.length}`);
    return { notebooks: [], manifest, folders };
  }
  let stored = manifest.order;
  if (manifest.state !== 'unreadable' && (manifest.state === 'missing' || found.some((id) => !stored.includes(id)))) {
    try {
      const r = await updateManifestOrder(vaultPath, (order) => {
        const missing = found.filter((id) => !order.includes(id));
        return missing.length === 0 ? null : [...order, ...missing];
      });
      stored = r.order;
    } catch (err) {
      if (!(err instanceof ManifestReadError)) throw err;
    }
  }
  const foundSet = new Set(found);
  const order: string[] = [];
  for (const id of [...stored, ...found]) if (foundSet.has(id) && !order.includes(id)) order.push(id);
  const infos = await withConcurrency(order, FOLDER_PROBE_CONCURRENCY, (id) => readNotebookInfoFile(joinPath(vaultPath, id)));
  const notebooks: Notebook[] = [];
  infos.forEach((r, i) => {
    if (r.status === 'fulfilled' && r.value) notebooks.push(mapNotebookInfoToNotebook(vaultPath, order[i]!, r.value));
  });
  await appendOpLog('LOAD_NOTEBOOKS_DONE', `loaded=${notebooks.length} discovered=${found.length}`);
  return { notebooks, manifest, folders };
}

/**
 * The stored order after a reorder: the slots of the given ids that the order holds are
 * refilled in the given sequence, other slots stay, and ids it lacks are appended.
 */
export function applyNotebookReorder(current: readonly string[], given: readonly string[]): string[] {
  const unique = [...new Set(given)];
  const inCurrent = new Set(current);
  const present = unique.filter((id) => inCurrent.has(id));
  const added = unique.filter((id) => !inCurrent.has(id));
  const wanted = new Set(present);
  let next = 0;
  const out = current.map((id) => (wanted.has(id) ? present[next++]! : id));
  return [...out, ...added];
}

/** Writes a reordering into the order file. */
export function reorderNotebooks(vaultPath: string, ids: readonly string[]): Promise<{ written: boolean; order: string[] }> {
  return updateManifestOrder(vaultPath, (order) => applyNotebookReorder(order, ids));
}

export const NOTEBOOK_ID_TRIES = 5;

// The notebook id a trash entry keeps: "nb_<id>_<ms>" of a deleted notebook.
function trashedNotebookId(name: string): string | null {
  const m = /^nb_(.+)_\d+$/.exec(name);
  return m ? m[1]! : null;
}

/** A fresh folder id that no folder of the vault and no deleted notebook in its trash uses. */
export async function generateUniqueNotebookFolderId(vaultPath: string, makeId: () => string = () => generateShortId(8)): Promise<string> {
  let trashed = new Set<string>();
  try {
    trashed = new Set(
      (await fs.readDir(joinPath(vaultPath, TRASH_FOLDER))).map((e) => trashedNotebookId(e.name)).filter((x): x is string => x !== null),
    );
  } catch {
    // no trash yet
  }
  for (let i = 0; i < NOTEBOOK_ID_TRIES; i++) {
    const id = makeId();
    if (trashed.has(id)) continue;
    if (!(await fs.exists(joinPath(vaultPath, id)))) return id;
  }
  throw new Error('notebook_id_exhausted');
}

export interface NewNotebook {
  name: string;
  theme?: string;
  emoji?: string;
  coverColor?: string;
}

/** Creates a notebook folder with its settings file and appends it to the order. */
export async function createNotebook(vaultPath: string, wanted: NewNotebook): Promise<Notebook> {
  const id = await generateUniqueNotebookFolderId(vaultPath);
  await fs.mkdir(joinPath(vaultPath, id));
  const info: NotebookInfo = {
    id,
    name: wanted.name,
    emoji: wanted.emoji ?? DEFAULT_NOTEBOOK_EMOJI,
    coverColor: wanted.coverColor ?? DEFAULT_COVER_COLOR,
    theme: wanted.theme ?? 'default',
    pinnedNoteIds: [],
    facetDefinitions: [],
    persistentId: globalThis.crypto.randomUUID(),
  };
  await writeNotebookInfoFile(vaultPath, id, info);
  try {
    await updateManifestOrder(vaultPath, (order) => (order.includes(id) ? null : [...order, id]), { storageBackendIfAbsent: true });
  } catch (err) {
    if (!(err instanceof ManifestReadError)) throw err;
    await appendOpLog('CREATE_NOTEBOOK_MANIFEST_SKIPPED', `reason=${err.reason}`);
  }
  return { ...mapNotebookInfoToNotebook(vaultPath, id, info), noteCount: 0 };
}

/**
 * The folder name when `notebookPath` is exactly one non-hidden folder of the vault; a path
 * that merely starts with the vault's text (a sibling "…/Vault2/x") or reaches deeper is not.
 */
export function notebookFolderInVault(vaultPath: string, notebookPath: string): string | null {
  const vault = normalizePath(vaultPath);
  const path = normalizePath(notebookPath);
  if (!path.startsWith(`${vault}/`)) return null;
  const name = path.slice(vault.length + 1);
  if (name === '' || name.includes('/') || name.startsWith('.') || name.includes('\0')) return null;
  return name;
}

export const deletedNotebookName = (folder: string, ms: number) => `nb_${folder}_${ms}`;

/**
 * Moves a notebook folder into the vault's trash (closing its database on the way) and drops
 * it from the order. The caller has stopped everything that still used the notebook.
 */
export async function deleteNotebook(
  vaultPath: string,
  notebook: Pick<Notebook, 'id' | 'path' | 'isLocked'>,
  options: { trashMaskName?: string } = {},
): Promise<string> {
  const folder = notebookFolderInVault(vaultPath, notebook.path);
  if (folder === null) throw new Error(`安全ガード: Vault外のパスを削除しようとしました: ${notebook.path}`);
  let relabel: { previous: unknown } | null = null;
  if (notebook.isLocked && options.trashMaskName !== undefined) {
    let previous: unknown;
    await mutateNotebookInfoLocked(notebook.path, (info) => {
      previous = info.mask_name;
      return { ...info, mask_name: options.trashMaskName };
    });
    relabel = { previous };
    await appendOpLog('NOTEBOOK_TRASH_RELABEL', '');
  }
  try {
    const trash = joinPath(vaultPath, TRASH_FOLDER);
    if (!(await fs.exists(trash))) await fs.mkdir(trash, { recursive: true });
    const name = deletedNotebookName(folder, sessionNow());
    const dest = joinPath(trash, name);
    await appendOpLog('DELETE_NOTEBOOK', 'moving to trash');
    // The back end closes the database and renames only within the folder's parent: first to
    // a hidden name beside it (never taken for a notebook), then into the trash.
    const aside = joinPath(vaultPath, `.${name}`);
    await notesDbCloseAndRename(notebook.path, aside);
    purgeNotesDbPathState(notebook.path);
    await renameWithRetry(aside, dest);
    try {
      await updateManifestOrder(vaultPath, (order) => (order.includes(notebook.id) ? order.filter((id) => id !== notebook.id) : null));
    } catch (err) {
      if (!(err instanceof ManifestReadError)) throw err;
      await appendOpLog('DELETE_NOTEBOOK_MANIFEST_SKIPPED', `reason=${err.reason}`);
    }
    return dest;
  } catch (err) {
    if (relabel) {
      const written = options.trashMaskName;
      const previous = relabel.previous;
      await mutateNotebookInfoLocked(notebook.path, (info) => {
        if (info.mask_name !== written) return null;
        const next = { ...info };
        if (previous === undefined) delete next.mask_name;
        else next.mask_name = previous;
        return next;
      })
        .then(() => appendOpLog('NOTEBOOK_TRASH_RELABEL_REVERT', ''))
        .catch(() => undefined);
    }
    throw err;
  }
}
