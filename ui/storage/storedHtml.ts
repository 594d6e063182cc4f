// The stored form of a note body as the rest of the interface knows it: the empty body,
// resource references and the local-file addresses they are shown under, and the note's
// thumbnail. The editor's rewriting between stored and shown HTML is in displayHtml.

import { generateShortId } from '../client/helpers';
import type { EncryptedResourceEntry } from './resourceTypes';

/** Where an encrypted image parked until its resource list arrives keeps its own source. */
export const HELD_SRC_ATTRIBUTE = 'data-kq-held-src';

export const EMPTY_STORED_BODY = '<p></p>';
/** A 3:2 grey picture shown while an encrypted image waits for its resource list. */
export const HELD_PLACEHOLDER =
  'data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20width%3D%22300%22%20height%3D%22200%22%3E%3Crect%20width%3D%22300%22%20height%3D%22200%22%20fill%3D%22%23ccc%22%2F%3E%3C%2Fsvg%3E';

/** One encrypted resource of a note as the body resolves references against it. */
export type EncryptedResourceRef = Pick<EncryptedResourceEntry, 'id' | 'name' | 'folder'>;

export interface NoteDisplayContext {
  noteId: string;
  notebookId: string;
  /** Absolute path of the note folder. */
  folderPath: string;
  isEncrypted: boolean;
  /** The encrypted-resource list, or null while it is not known yet. */
  encryptedResources?: EncryptedResourceRef[] | null;
  /** The notebook's encrypted-file extension, ".dat" when unset. */
  encryptedExtension?: string;
  /** Display address -> stored reference, for every address this note's view made. */
  displayMap: Map<string, string>;
}

/** The last two components of a note folder path ("shard_0001/abcd1234"). */
export function noteRelativePath(folderPath: string): string {
  return folderPath
    .replace(/[\\/]+$/, '')
    .split(/[\\/]/)
    .slice(-2)
    .join('/');
}

// Local files as the hosts serve them: the desktop shell under its "asset" scheme, the
// loopback host under the "/asset/" path of the page's own origin.
const DESKTOP_FILE_BASE = 'asset://localhost';
const SERVE_FILE_BASE = '/asset';

/** The base of local-file addresses for the host running this page. */
export function localFileBase(): string {
  return typeof window !== 'undefined' && window.__QUILLMAR__ ? DESKTOP_FILE_BASE : SERVE_FILE_BASE;
}

export function localFileUrl(path: string, base: string = localFileBase()): string {
  return `${base}${path
    .split('/')
    .map((part) => encodeURIComponent(part))
    .join('/')}`;
}

/** A local-file address of either host. */
export const isLocalFileUrl = (src: string) => /^asset:/i.test(src) || src.startsWith(`${SERVE_FILE_BASE}/`);

/** The still-encoded absolute path of a local-file address of either host, or null. */
export function localFileUrlPath(src: string): string | null {
  if (src.startsWith(`${SERVE_FILE_BASE}/`)) return src.slice(SERVE_FILE_BASE.length);
  const m = /^asset:\/\/localhost(\/.*)$/i.exec(src);
  return m ? m[1] : null;
}

const LEGACY_REFERENCE = /^resources([^/?#%\\:]+)\/(.*)$/;

/** A `resources/...` reference, with the old form that lost its first "/" repaired. */
export function repairReference(src: string): { reference: string; repaired: boolean } | null {
  if (src.startsWith('resources/')) return { reference: src, repaired: false };
  const m = LEGACY_REFERENCE.exec(src);
  return m ? { reference: `resources/${m[1]}/${m[2]}`, repaired: true } : null;
}

export const isTrashPath = (path: string) => path === '.trash' || path.startsWith('.trash/');
const isTrashFolder = (folder: string) => folder === '/.trash' || folder.startsWith('/.trash/');

export function safeDecode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function resolveEncrypted<R extends EncryptedResourceRef>(reference: string, list: R[]): { entry: R; byName: boolean } | null {
  const inside = reference.slice('resources/'.length);
  const slash = inside.lastIndexOf('/');
  const folder = slash < 0 ? '/' : `/${inside.slice(0, slash)}`;
  const name = safeDecode(slash < 0 ? inside : inside.slice(slash + 1));
  const live = list.filter((r) => !isTrashFolder(r.folder ?? '/'));
  const folderOf = (r: R) => r.folder || '/';
  const exact =
    live.find((r) => folderOf(r) === folder && r.name === name) ??
    (folder === '/' ? live.find((r) => r.name === name) : undefined) ??
    (folder === '/images' ? live.find((r) => folderOf(r) === '/' && r.name === name) : undefined);
  if (exact) return { entry: exact, byName: false };
  const named = live.filter((r) => r.name === name);
  return named.length === 1 ? { entry: named[0], byName: true } : null;
}

export const IMG_TAG = /<img\b[^>]*>/gi;
export const SRC_ATTR = /\ssrc="([^"]*)"/i;
export const unescapeAttr = (s: string) =>
  s
    .replace(/&quot;/g, '"')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');

/** The stored reference of the note's thumbnail: the cover image, else the first image outside the trash. */
export function thumbnailReference(stored: string): string | null {
  let first: string | null = null;
  for (const tag of stored.match(IMG_TAG) ?? []) {
    const src = unescapeAttr(SRC_ATTR.exec(tag)?.[1] ?? '');
    if (!src.startsWith('resources/')) continue;
    if (/\sdata-cover-image="true"/.test(tag)) return src;
    if (first === null && !isTrashPath(src.slice('resources/'.length))) first = src;
  }
  return first;
}

/**
 * The thumbnail resource of an encrypted note's body: the resource its cover image (else its
 * first image outside the trash) refers to; null when the body has no image that resolves.
 */
export function encryptedThumbnailOf<R extends EncryptedResourceRef & { mimeType?: string }>(
  stored: string,
  list: readonly R[],
): { resourceId: string; mime: string | null } | null {
  const reference = thumbnailReference(stored);
  const hit = reference === null ? null : resolveEncrypted(reference, [...list]);
  return hit ? { resourceId: hit.entry.id, mime: hit.entry.mimeType ?? null } : null;
}

/** A new image file name: "img_", 8 URL-safe characters and the MIME subtype. */
export function newImageName(mime: string): string {
  const subtype = (mime.split('/')[1] ?? '').split('+')[0].trim().toLowerCase();
  return `img_${generateShortId(8)}.${subtype || 'png'}`;
}
