// The merge of what the virtual drive queued (new files and rename events) into a note's
// resource list: one pass in `seq` order over maps of the list, so that a folder rename
// carries everything below it in the same write.

import { generateShortId, getMimeType } from '../client/helpers';
import type { NewFileInfo, RenameEvent } from '../client/records';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

/** A new file of the drive, as the list takes it. */
export interface DriveNewFile {
  id: string;
  name: string;
  size: number;
  /** "/" or the virtual folder path. */
  folder: string;
  resShardNum: number;
  seq: number;
}

export function toDriveNewFile(f: NewFileInfo): DriveNewFile {
  return {
    id: f.resource_id,
    name: f.file_name,
    size: f.size,
    folder: virtualPath(f.virtual_path),
    resShardNum: f.res_shard_num,
    seq: f.seq,
  };
}

export interface DriveMergeOptions {
  /** Held events: each applies only when the list still looks as it did when it happened. */
  conditional?: boolean;
  /** Held new files whose resource file exists. */
  newFileIdsOnDisk?: ReadonlySet<string>;
  /** Folder paths missing from the list at mount time (their completion counts apart). */
  legacyMissingFolderPaths?: readonly string[];
  now: string;
}

export interface DriveMergeCounts {
  missingTargets: number;
  supplemented: number;
  legacySupplemented: number;
  conflicts: number;
}

export interface DriveMergeResult {
  resources: EncryptedResourceEntry[];
  resourceFolders: EncryptedResourceFolderEntry[];
  /** Removed resources as the list held them, with the encrypted path the drive gave. */
  deleted: { entry: EncryptedResourceEntry; encPath: string | null }[];
  removedFolderIds: string[];
  /** Folder paths that are gone: deleted ones and the old paths of renamed ones. */
  removedFolderPaths: string[];
  counts: DriveMergeCounts;
  /** Events per kind ("newFile" for new files). */
  breakdown: Record<string, number>;
}

/** "/a/b" for any spelling of a virtual folder path; "/" for the root. */
export function virtualPath(path: string | null | undefined): string {
  const parts = (path ?? '').replace(/\\/g, '/').split('/').filter(Boolean);
  return parts.length === 0 ? '/' : `/${parts.join('/')}`;
}
const keyOf = (path: string | null | undefined) => virtualPath(path).toLowerCase();
const parentOf = (path: string) => {
  const p = virtualPath(path);
  const i = p.lastIndexOf('/');
  return i <= 0 ? '/' : p.slice(0, i);
};
const lastPart = (path: string) => virtualPath(path).split('/').pop() ?? '';
const below = (key: string, prefix: string) => key === prefix || key.startsWith(`${prefix}/`);

export function mergeDriveEvents(
  lists: { resources: readonly EncryptedResourceEntry[]; resourceFolders: readonly EncryptedResourceFolderEntry[] },
  newFiles: readonly DriveNewFile[],
  events: readonly RenameEvent[],
  options: DriveMergeOptions,
): DriveMergeResult {
  const resources = new Map(lists.resources.map((r) => [r.id, { ...r }]));
  const folders = new Map(lists.resourceFolders.map((f) => [keyOf(f.path), { ...f }]));
  const counts: DriveMergeCounts = { missingTargets: 0, supplemented: 0, legacySupplemented: 0, conflicts: 0 };
  const breakdown: Record<string, number> = {};
  const deleted: DriveMergeResult['deleted'] = [];
  const removedFolderIds: string[] = [];
  const removedFolderPaths: string[] = [];
  const touched = new Set<string>();
  const conditional = options.conditional === true;

  // A virtual path spelled as the list spells it (the folder's own path), else as given.
  const resolve = (path: string) => {
    const p = virtualPath(path);
    return p === '/' ? '/' : (folders.get(p.toLowerCase())?.path ?? p);
  };
  const place = (r: EncryptedResourceEntry, folder: string) => {
    const p = resolve(folder);
    if (p === '/') delete r.folder;
    else {
      r.folder = p;
      touched.add(p);
    }
  };
  const sameOld = (r: EncryptedResourceEntry, e: { old_name?: string; old_folder?: string }) =>
    (e.old_name === undefined || r.name === e.old_name) && (e.old_folder === undefined || keyOf(r.folder) === keyOf(e.old_folder));
  const addFolder = (path: string, name: string) => {
    const p = virtualPath(path);
    const parent = parentOf(p);
    const entry: EncryptedResourceFolderEntry = {
      id: generateShortId(),
      name,
      path: p,
      parent: parent === '/' ? null : (folders.get(parent.toLowerCase())?.id ?? null),
    };
    folders.set(p.toLowerCase(), entry);
    return entry;
  };
  // Every missing level of `path`, outermost first; `names` gives display names by path.
  const ensureFolder = (path: string, names: (p: string) => string | undefined): number => {
    const parts = virtualPath(path).split('/').filter(Boolean);
    let made = 0;
    for (let i = 1; i <= parts.length; i++) {
      const p = `/${parts.slice(0, i).join('/')}`;
      if (folders.has(p.toLowerCase())) continue;
      addFolder(p, names(p) ?? parts[i - 1]!);
      made++;
    }
    return made;
  };

  type Step = { seq: number; file?: DriveNewFile; event?: RenameEvent };
  const steps: Step[] = [...newFiles.map((file) => ({ seq: file.seq, file })), ...events.map((event) => ({ seq: event.seq, event }))];
  steps.sort((a, b) => a.seq - b.seq);

  for (const step of steps) {
    if (step.file) {
      const f = step.file;
      breakdown.newFile = (breakdown.newFile ?? 0) + 1;
      if (resources.has(f.id)) continue;
      if (conditional && !options.newFileIdsOnDisk?.has(f.id)) {
        counts.conflicts++;
        continue;
      }
      const entry: EncryptedResourceEntry = {
        id: f.id,
        name: f.name,
        mimeType: getMimeType(f.name),
        size: f.size,
        createdAt: options.now,
        updatedAt: options.now,
        resShardNum: f.resShardNum,
      };
      place(entry, f.folder);
      resources.set(f.id, entry);
      continue;
    }
    const e = step.event!;
    breakdown[e.type] = (breakdown[e.type] ?? 0) + 1;
    switch (e.type) {
      case 'FileMoved':
      case 'FileRenamed':
      case 'FileRecovered':
      case 'FileContentUpdated':
      case 'FileDeleted': {
        const r = resources.get(e.resource_id);
        if (!r) {
          counts.missingTargets++;
          break;
        }
        if (conditional && e.type !== 'FileRecovered' && !sameOld(r, e)) {
          counts.conflicts++;
          break;
        }
        if (e.type === 'FileMoved') place(r, e.new_folder);
        else if (e.type === 'FileRenamed') {
          r.name = e.new_name;
          if (r.folder) touched.add(r.folder);
        } else if (e.type === 'FileRecovered') place(r, e.correct_folder);
        else if (e.type === 'FileContentUpdated') {
          r.updatedAt = options.now;
          if (typeof e.new_size === 'number') r.size = e.new_size;
        } else {
          resources.delete(r.id);
          deleted.push({ entry: r, encPath: e.enc_path || null });
        }
        break;
      }
      case 'FolderRenamed': {
        const oldKey = keyOf(e.old_path);
        const own = folders.get(oldKey);
        if (conditional && !own) {
          counts.conflicts++;
          break;
        }
        const newPath = virtualPath(e.new_path);
        if (oldKey === newPath.toLowerCase()) {
          if (own) own.name = e.new_name;
          break;
        }
        const parentPath = resolve(parentOf(newPath));
        const target = parentPath === '/' ? newPath : `${parentPath}/${lastPart(newPath)}`;
        const moved = [...folders.entries()].filter(([k]) => below(k, oldKey));
        for (const [k] of moved) folders.delete(k);
        for (const [k, f] of moved) {
          f.path = target + virtualPath(f.path).slice(virtualPath(e.old_path).length);
          if (k === oldKey) {
            f.name = e.new_name;
            f.parent = parentPath === '/' ? null : (folders.get(parentPath.toLowerCase())?.id ?? null);
          }
          folders.set(f.path.toLowerCase(), f);
        }
        for (const r of resources.values()) {
          if (!r.folder || !below(keyOf(r.folder), oldKey)) continue;
          r.folder = target + virtualPath(r.folder).slice(virtualPath(e.old_path).length);
        }
        removedFolderPaths.push(virtualPath(e.old_path));
        touched.add(target);
        break;
      }
      case 'FolderCreated': {
        const names = e.ancestor_display_names ?? {};
        const path = virtualPath(e.virtual_path);
        ensureFolder(path, (p) => (p === path ? e.display_name || undefined : (names[p] ?? names[`${p}/`])));
        break;
      }
      case 'FolderDeleted': {
        const key = keyOf(e.virtual_path);
        const own = folders.get(key);
        if (!own) break;
        if (
          conditional &&
          ([...resources.values()].some((r) => r.folder && below(keyOf(r.folder), key)) ||
            [...folders.keys()].some((k) => k !== key && below(k, key)))
        ) {
          counts.conflicts++;
          break;
        }
        folders.delete(key);
        removedFolderIds.push(own.id);
        removedFolderPaths.push(own.path);
        break;
      }
    }
  }

  // Every folder a touched path needs exists afterwards.
  const legacy = new Set((options.legacyMissingFolderPaths ?? []).map(keyOf));
  for (const path of touched) {
    const made = ensureFolder(path, () => undefined);
    if (made === 0) continue;
    if (legacy.has(keyOf(path))) counts.legacySupplemented += made;
    else counts.supplemented += made;
  }
  return {
    resources: [...resources.values()],
    resourceFolders: [...folders.values()],
    deleted,
    removedFolderIds,
    removedFolderPaths,
    counts,
    breakdown,
  };
}

/** The largest `seq` of a queue, for its acknowledgement. */
export const largestSeq = (items: readonly { seq: number }[]) => items.reduce((m, i) => Math.max(m, i.seq), -1);
