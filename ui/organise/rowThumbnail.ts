// Which picture a note row shows: a plain note's thumbnail file (or the cover image of its
// loaded body), an encrypted note's thumbnail resource (decrypted while its notebook is
// unlocked). Every file path stays inside the notebook or note folder it was resolved from.

import { splitSafeRelativePath } from '../client/errors';
import { joinPath } from '../client/helpers';
import { extractResourceIdFromVaultSrc, firstImageSource } from '../client/thumbnails';
import type { NoteEntry } from '../state/noteEntry';

export type RowThumbnail =
  | { kind: 'file'; path: string }
  | { kind: 'url'; url: string }
  | { kind: 'encrypted'; resourceId: string; mime: string | null }
  | null;

const DIRECT = /^(data:image\/|blob:|asset:|\/asset\/|vault:|https?:\/\/vault\.localhost\/|\/vault\/)/i;

/** `rel` below `base`, or null when it would leave it. */
function below(base: string, rel: string): string | null {
  const parts = splitSafeRelativePath(rel);
  return parts && parts.length > 0 ? joinPath(base, ...parts) : null;
}

/** The picture of a plain note's row, from its thumbnail column or its loaded body. */
function plainThumbnail(note: Pick<NoteEntry, 'thumbnailSrc' | 'content' | 'path'>, notebookPath: string): RowThumbnail {
  const src = note.thumbnailSrc;
  if (src) {
    if (DIRECT.test(src)) return { kind: 'url', url: src };
    const path = src.startsWith('cache/')
      ? below(notebookPath, `.${src}`)
      : src.startsWith('resources/')
        ? below(note.path, src)
        : below(notebookPath, src);
    return path ? { kind: 'file', path } : null;
  }
  const image = firstImageSource(note.content ?? '');
  if (!image) return null;
  if (DIRECT.test(image)) return { kind: 'url', url: image };
  const path = image.startsWith('resources/') ? below(note.path, image) : null;
  return path ? { kind: 'file', path } : null;
}

/** The picture a row shows, or null for none. */
export function rowThumbnail(
  note: Pick<NoteEntry, 'thumbnailSrc' | 'thumbnailResourceId' | 'thumbnailMime' | 'content' | 'path'>,
  notebookPath: string,
  encrypted: boolean,
): RowThumbnail {
  if (!encrypted) return plainThumbnail(note, notebookPath);
  if (note.thumbnailResourceId) return { kind: 'encrypted', resourceId: note.thumbnailResourceId, mime: note.thumbnailMime ?? null };
  const image = firstImageSource(note.content ?? '');
  const id = image ? extractResourceIdFromVaultSrc(image) : null;
  return id ? { kind: 'encrypted', resourceId: id, mime: null } : null;
}

// Sources that failed to load are not asked for again in this window.
const failed = new Set<string>();
export const markThumbnailFailed = (key: string) => void failed.add(key);
export const thumbnailFailed = (key: string) => failed.has(key);
