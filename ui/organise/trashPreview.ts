// What the trash view shows of a trashed note: a short preview, the whole body with its
// images (decrypted, within limits, for an encrypted note of an unlocked notebook), a
// thumbnail, and the attachment list the file viewer opens.

import { decryptResourceV2, scanResourcesDeep } from '../client/commands';
import { getMimeType, joinPath, withConcurrency } from '../client/helpers';
import { parseNoteFile } from '../client/noteBody';
import type { ResourceScanEntry } from '../client/records';
import { fs } from '../client/shell';
import { IMG_TAG, SRC_ATTR, localFileUrl, resolveEncrypted, safeDecode, thumbnailReference, unescapeAttr } from '../storage/storedHtml';
import type { ViewerFile } from '../storage/fileViewer';
import { readEncryptedNoteContent } from '../storage/noteBodies';
import { previewOf } from '../storage/noteBodyLoad';
import { DATA_DIR, encryptedResourcePath } from '../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { PLAIN_NOTE_FILE, encryptedExtOf, type TrashNotebook } from './trashMoveNote';
import type { TrashItem } from './trashStorage';

export const PREVIEW_CHARS = 100;
export const MAX_INLINE_IMAGES = 20;
export const MAX_INLINE_BYTES = 25 * 1024 * 1024;
export const UNKNOWN_IMAGE_BYTES = 2 * 1024 * 1024;
export const INLINE_DECRYPT_CONCURRENCY = 8;
export const MAX_LISTED_ATTACHMENTS = 500;
export const IMAGE_PLACEHOLDER = '🖼';

const fromBase64 = (b64: string) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const resourcesOf = (item: TrashItem) =>
  ((item.noteInfo?.encryptedResources ?? []) as EncryptedResourceEntry[]).filter((r) => r && typeof r.id === 'string');
const foldersOf = (item: TrashItem) => (item.noteInfo?.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[];

/** The body's text without markup, cut to 100 characters. */
export const previewTextOf = (html: string) => previewOf(html, PREVIEW_CHARS);

/** The trashed note's body: the plain note file, or the decrypted body file when the owner is unlocked; null when unreadable. */
export async function readTrashNoteFullHtml(item: TrashItem, owner: TrashNotebook | null): Promise<string | null> {
  if (item.isNotebook) return null;
  if (item.encrypted) {
    if (!owner || !owner.isEncrypted || !owner.unlocked) return null;
    return readEncryptedNoteContent(item.trashPath, owner.id, encryptedExtOf(owner)).catch(() => null);
  }
  for (const path of [joinPath(item.trashPath, DATA_DIR, PLAIN_NOTE_FILE), joinPath(item.trashPath, PLAIN_NOTE_FILE)]) {
    try {
      return parseNoteFile(await fs.readTextFile(path)).body;
    } catch {
      // the older place is tried next
    }
  }
  return null;
}

export async function readTrashNotePreviewSource(item: TrashItem, owner: TrashNotebook | null): Promise<string | null> {
  const body = await readTrashNoteFullHtml(item, owner);
  return body === null ? null : previewTextOf(body);
}

function mapImages(html: string, map: (src: string) => string | null): string {
  return html.replace(IMG_TAG, (tag) => {
    const m = SRC_ATTR.exec(tag);
    if (!m) return tag;
    const next = map(unescapeAttr(m[1]!));
    return next === null ? IMAGE_PLACEHOLDER : tag.replace(SRC_ATTR, ` src="${next.replace(/"/g, '&quot;')}"`);
  });
}

/** A plain body with its "resources/" images pointed at the trashed folder. */
export function pointPlainImagesAtTrash(html: string, trashPath: string): string {
  return mapImages(html, (src) => (src.startsWith('resources/') ? localFileUrl(joinPath(trashPath, safeDecode(src))) : src));
}

export interface InlineImages {
  html: string;
  capped: boolean;
  /** Object URLs made for the images; the caller releases them. */
  urls: string[];
}

/** The images of an encrypted body that are decrypted for the detail pane, and whether some were left out. */
export function chooseInlineImages(
  html: string,
  list: readonly EncryptedResourceEntry[],
): { refs: { src: string; entry: EncryptedResourceEntry }[]; capped: boolean } {
  const refs: { src: string; entry: EncryptedResourceEntry }[] = [];
  let capped = false;
  let bytes = 0;
  for (const tag of html.match(IMG_TAG) ?? []) {
    const m = SRC_ATTR.exec(tag);
    const src = m ? unescapeAttr(m[1]!) : '';
    const hit = src.startsWith('resources/') ? resolveEncrypted(src, [...list]) : null;
    if (!hit || refs.some((r) => r.src === src)) continue;
    const size = typeof hit.entry.size === 'number' && hit.entry.size > 0 ? hit.entry.size : UNKNOWN_IMAGE_BYTES;
    if (refs.length >= MAX_INLINE_IMAGES || bytes + size > MAX_INLINE_BYTES) {
      capped = true;
      continue;
    }
    bytes += size;
    refs.push({ src, entry: hit.entry });
  }
  return { refs, capped };
}

/**
 * The body of an encrypted trashed note with the chosen images decrypted into object URLs,
 * a few at a time; images past the caps are shown as placeholders.
 */
export async function resolveTrashNoteInlineImages(html: string, item: TrashItem, owner: TrashNotebook): Promise<InlineImages> {
  const folders = foldersOf(item);
  const { refs, capped } = chooseInlineImages(html, resourcesOf(item));
  const urls = new Map<string, string>();
  await withConcurrency(refs, INLINE_DECRYPT_CONCURRENCY, async (r) => {
    const path = encryptedResourcePath(item.trashPath, r.entry, folders, encryptedExtOf(owner));
    const got = await decryptResourceV2({ resourcePath: path, notebookId: owner.id });
    urls.set(
      r.src,
      URL.createObjectURL(new Blob([fromBase64(got.bytes_base64)], { type: got.mime_type || r.entry.mimeType || 'image/png' })),
    );
  });
  return { html: mapImages(html, (src) => urls.get(src) ?? null), capped, urls: [...urls.values()] };
}

/** The thumbnail of a trashed note: a plain note's first image file, an encrypted note's decrypted one. */
export async function readTrashNoteThumbnailSrc(item: TrashItem, owner: TrashNotebook | null): Promise<string | null> {
  const body = await readTrashNoteFullHtml(item, owner);
  const ref = body === null ? null : thumbnailReference(body);
  if (!ref) return null;
  if (!item.encrypted) return localFileUrl(joinPath(item.trashPath, safeDecode(ref)));
  if (!owner) return null;
  return readTrashNoteEncryptedThumbnailDataUrl(item, owner, ref);
}

export async function readTrashNoteEncryptedThumbnailDataUrl(item: TrashItem, owner: TrashNotebook, ref: string): Promise<string | null> {
  const hit = resolveEncrypted(ref, resourcesOf(item));
  if (!hit) return null;
  try {
    const got = await decryptResourceV2({
      resourcePath: encryptedResourcePath(item.trashPath, hit.entry, foldersOf(item), encryptedExtOf(owner)),
      notebookId: owner.id,
    });
    return `data:${got.mime_type || 'image/png'};base64,${got.bytes_base64}`;
  } catch {
    return null;
  }
}

export interface TrashAttachment {
  label: string;
  file: ViewerFile;
}

/** The attachments of a trashed note, at most 500, with whether the list was cut. */
export async function readTrashAttachments(
  item: TrashItem,
  owner: TrashNotebook | null,
): Promise<{ list: TrashAttachment[]; cut: boolean }> {
  const out: TrashAttachment[] = [];
  if (item.encrypted) {
    if (!owner) return { list: [], cut: false };
    for (const r of resourcesOf(item)) {
      let path: string;
      try {
        path = encryptedResourcePath(item.trashPath, r, foldersOf(item), encryptedExtOf(owner));
      } catch {
        continue;
      }
      const folder = r.folder && r.folder !== '/' ? `${r.folder.replace(/^\//, '')}/` : '';
      out.push({
        label: `${folder}${r.name}`,
        file: {
          name: r.name,
          mimeType: r.mimeType || getMimeType(r.name),
          encResourcePath: path,
          encNotebookId: owner.id,
          originalSize: r.size ?? null,
          directDecrypt: true,
        },
      });
    }
  } else {
    const scan = await scanResourcesDeep({ noteFolderPath: item.trashPath }).catch(() => null);
    const walk = (entries: readonly ResourceScanEntry[], prefix: string) => {
      for (const e of entries) {
        if (e.kind === 'folder') walk(e.children ?? [], `${prefix}${e.name}/`);
        else out.push({ label: `${prefix}${e.name}`, file: { name: e.name, mimeType: getMimeType(e.name), plainPath: e.path } });
      }
    };
    walk(scan?.entries ?? [], '');
  }
  return { list: out.slice(0, MAX_LISTED_ATTACHMENTS), cut: out.length > MAX_LISTED_ATTACHMENTS };
}
