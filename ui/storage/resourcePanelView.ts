// What the resource panel shows of a note's attachments: the items of one folder in order,
// the grid's column count, the order scope, the shown sizes, and the drag rules.

import type { ResourceScanEntry } from '../client/records';
import { normalizePath } from '../client/helpers';
import { TRASH_FOLDER, isRootFolder, resourceFolderKey } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

export const LIST_ROW_PX = 40;
export const GRID_GAP_PX = 12;
/** A press must move this far before it drags. */
export const DRAG_START_PX = 6;
/** Near an edge (within this many pixels) a drag scrolls the panel... */
export const AUTOSCROLL_EDGE_PX = 48;
/** ...by this many pixels a frame. */
export const AUTOSCROLL_STEP_PX = 14;
/** The same drop again within this time is ignored. */
export const DROP_REPEAT_MS = 300;

const HIDDEN = new Set(['thumbs.db', '.ds_store', 'desktop.ini']);
export const isHiddenName = (name: string) => HIDDEN.has(name.toLowerCase());

/** Grid columns by the panel's width. */
export const gridColumns = (width: number) => (width < 640 ? 4 : width < 1024 ? 6 : 8);

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
export const naturalCompare = (a: string, b: string) => collator.compare(a, b);

/**
 * The order scope of a folder: "res:<note id>:<folder path>". These orders live in the
 * notebook's database only: the order index file takes no "res:" scope, and a conversion
 * of the notebook does not carry them over.
 */
export function orderScope(noteId: string, folder: string | readonly string[]): string {
  const path = typeof folder === 'string' ? (isRootFolder(folder) ? '/' : normalizePath(folder)) : `/${folder.join('/')}`;
  return `res:${noteId}:${path}`;
}

/** A size in bytes, kilobytes or megabytes with one decimal. */
export function shownSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export interface PanelItem {
  kind: 'file' | 'folder';
  /** The order key: the resource id (encrypted) or the file name (plain). */
  key: string;
  name: string;
  /** Encrypted: the folder's virtual path or the resource id; plain: the absolute path. */
  ref: string;
  mime?: string;
  size?: string;
  /** Encrypted: the entry; plain: the listing entry. */
  resource?: EncryptedResourceEntry;
  entry?: ResourceScanEntry;
  orphan?: boolean;
}

/** Folders first by name, then files in the custom order, then the rest by name. */
export function orderItems(items: PanelItem[], order: readonly string[]): PanelItem[] {
  const folders = items.filter((i) => i.kind === 'folder').sort((a, b) => naturalCompare(a.name, b.name));
  const files = items.filter((i) => i.kind === 'file');
  const rank = new Map(order.map((k, i) => [k, i]));
  const ranked = files.filter((f) => rank.has(f.key)).sort((a, b) => rank.get(a.key)! - rank.get(b.key)!);
  const rest = files.filter((f) => !rank.has(f.key)).sort((a, b) => naturalCompare(a.name, b.name));
  return [...folders, ...ranked, ...rest];
}

const isTrashed = (folder: string | undefined) =>
  !!folder && (resourceFolderKey(folder) === TRASH_FOLDER || resourceFolderKey(folder).startsWith(`${TRASH_FOLDER}/`));

/** The items of an encrypted note's virtual folder; entries of missing folders show at the top. */
export function encryptedItems(
  resources: readonly EncryptedResourceEntry[],
  folders: readonly EncryptedResourceFolderEntry[],
  current: string,
  hidden: ReadonlySet<string>,
): { items: PanelItem[]; orphans: EncryptedResourceEntry[] } {
  const key = resourceFolderKey(current);
  const folderKeys = new Set(folders.map((f) => resourceFolderKey(f.path)));
  const visible = resources.filter((r) => !isTrashed(r.folder) && !hidden.has(r.id) && !isHiddenName(r.name));
  const orphans = visible.filter((r) => !isRootFolder(r.folder) && !folderKeys.has(resourceFolderKey(r.folder)));
  const parentOf = (p: string) => {
    const k = resourceFolderKey(p);
    const i = k.lastIndexOf('/');
    return i <= 0 ? resourceFolderKey('/') : k.slice(0, i);
  };
  const items: PanelItem[] = folders
    .filter((f) => !isTrashed(f.path) && parentOf(f.path) === key)
    .map((f) => ({ kind: 'folder', key: f.id, name: f.name, ref: normalizePath(f.path) }));
  const file = (r: EncryptedResourceEntry, orphan = false): PanelItem => ({
    kind: 'file',
    key: r.id,
    name: r.name,
    ref: r.id,
    mime: r.mimeType,
    size: shownSize(r.size),
    resource: r,
    orphan,
  });
  for (const r of visible) if (resourceFolderKey(r.folder) === key && !orphans.includes(r)) items.push(file(r));
  return { items, orphans: isRootFolder(current) ? orphans : [] };
}

/** The trashed entries of an encrypted note. */
export const trashedItems = (resources: readonly EncryptedResourceEntry[], hidden: ReadonlySet<string>): PanelItem[] =>
  resources
    .filter((r) => isTrashed(r.folder) && !hidden.has(r.id))
    .map((r) => ({ kind: 'file', key: r.id, name: r.name, ref: r.id, mime: r.mimeType, size: shownSize(r.size), resource: r }));

/** The listing of a plain note's folder `path` (names below `resources`). */
export function plainItems(listing: readonly ResourceScanEntry[], path: readonly string[]): PanelItem[] {
  let level: readonly ResourceScanEntry[] = listing;
  for (const name of path) level = level.find((e) => e.kind === 'folder' && e.name === name)?.children ?? [];
  return level
    .filter((e) => !isHiddenName(e.name))
    .map((e) => ({
      kind: e.kind,
      key: e.name,
      name: e.name,
      ref: e.path,
      size: e.size,
      mime: e.type === 'image' ? 'image/*' : undefined,
      entry: e,
    }));
}

/**
 * A set of dropped paths seen within the repeat window is ignored; `seen` keeps the last
 * drop (its paths in order and its time).
 */
export function isRepeatedDrop(last: { key: string; at: number } | null, paths: readonly string[], now: number): boolean {
  return last !== null && last.key === paths.join('\n') && now - last.at < DROP_REPEAT_MS;
}

/** The scroll step a drag near the panel's edges asks for (negative: up). */
export function autoscrollStep(pointerY: number, top: number, bottom: number): number {
  if (pointerY < top + AUTOSCROLL_EDGE_PX) return -AUTOSCROLL_STEP_PX;
  if (pointerY > bottom - AUTOSCROLL_EDGE_PX) return AUTOSCROLL_STEP_PX;
  return 0;
}

/** The order after moving `dragged` onto `target`'s place. */
export function reordered(order: readonly string[], dragged: string, target: string): string[] {
  if (dragged === target) return [...order];
  const without = order.filter((k) => k !== dragged);
  const at = without.indexOf(target);
  const from = order.indexOf(dragged);
  const to = order.indexOf(target);
  without.splice(from < to ? at + 1 : at, 0, dragged);
  return without;
}
