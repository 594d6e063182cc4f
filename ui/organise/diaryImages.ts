// The images of encrypted diary posts: a body names them by their virtual path under
// `resources/images/`, and they are shown decrypted from the note's resource list.

import { useEffect, useState } from 'react';
import { decryptResourceToDataUrl, mainResourceView } from '../storage/resourceDisplay';
import { encryptedResourcePath, resourceExtension, resourceFolderKey, TRASH_FOLDER } from '../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import type { DiaryNote } from './diaryModel';

/** The resource a `resources/...` reference of an encrypted note names, unless it lies in a deleted folder. */
export function encryptedResourceOf(note: Pick<DiaryNote, 'encryptedResources'>, reference: string): EncryptedResourceEntry | null {
  const m = /^resources\/(.*)\/([^/]+)$/.exec(reference);
  // A cover names its resource by id.
  if (!m) return ((note.encryptedResources ?? []) as EncryptedResourceEntry[]).find((r) => r.id === reference) ?? null;
  const folder = resourceFolderKey(`/${m[1]}`);
  if (folder === resourceFolderKey(TRASH_FOLDER) || folder.startsWith(`${resourceFolderKey(TRASH_FOLDER)}/`)) return null;
  const list = (note.encryptedResources ?? []) as EncryptedResourceEntry[];
  return list.find((r) => r.name === m[2] && resourceFolderKey(r.folder ?? '/') === folder) ?? null;
}

/** The shown address of an encrypted post image, once decrypted; null while it is not (or cannot be). */
export function useEncryptedImage(note: DiaryNote | undefined, reference: string, fileExtension: string | null | undefined): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    if (!note?.isEncrypted || !note.path) return;
    const entry = encryptedResourceOf(note, reference);
    if (!entry) return;
    let gone = false;
    const path = encryptedResourcePath(
      note.path,
      entry,
      (note.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[],
      resourceExtension(fileExtension),
    );
    void decryptResourceToDataUrl(mainResourceView, path, entry.mimeType ?? 'image/png', note.notebookId, () => gone)
      .then((u) => !gone && setUrl(u))
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [note, reference, fileExtension]);
  return url;
}
