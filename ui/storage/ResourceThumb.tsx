// The picture of one item of the resource panel: a folder's icon, a plain image's file, an
// encrypted image's thumbnail (made when the upload left none), or a file's icon.

import { useEffect, useState } from 'react';
import { File, Folder } from 'lucide-react';
import { localFileUrl } from './storedHtml';
import type { NoteEntry } from '../state/noteEntry';
import { encryptedThumbnailDataUrl, isCancelledError, mainResourceView } from './resourceDisplay';
import { encryptedResourcePath, resourceExtension, thumbnailPathFor } from './resourcePaths';
import type { EncryptedResourceFolderEntry } from './resourceTypes';
import type { PanelItem } from './resourcePanelView';

/** What the panel needs of the note's notebook. */
export interface PanelNotebook {
  id: string;
  path: string;
  encryption?: { file_extension?: string | null } | null;
}

export function ResourceThumb(props: { item: PanelItem; note: NoteEntry; nb: PanelNotebook; folders: EncryptedResourceFolderEntry[] }) {
  const [src, setSrc] = useState<string | null>(null);
  const { item, note, nb } = props;
  const image = item.mime?.startsWith('image/') || item.mime === 'application/octet-stream';
  useEffect(() => {
    let gone = false;
    setSrc(null);
    if (item.kind !== 'file' || !image) return;
    if (item.entry) {
      setSrc(localFileUrl(item.ref));
      return;
    }
    const r = item.resource!;
    const ext = resourceExtension(nb.encryption?.file_extension);
    const path = encryptedResourcePath(note.path, r, props.folders, ext);
    const thumb = thumbnailPathFor(path, ext);
    // The thumbnail the upload made is shown as it is; only a missing one is generated.
    encryptedThumbnailDataUrl(mainResourceView, path, thumb, r.mimeType, nb.id, () => gone)
      .then((u) => !gone && setSrc(u))
      .catch((e: unknown) => void (isCancelledError(e) || console.warn('[resources] thumbnail:', e)));
    return () => {
      gone = true;
    };
    // Made again only when the item is another file or its content changed, not for each new record.
  }, [item.ref, item.resource?.updatedAt, image]); // eslint-disable-line react-hooks/exhaustive-deps
  if (item.kind === 'folder') return <Folder className="qm-res-icon" aria-hidden size={36} />;
  if (src) return <img className="qm-res-thumb" src={src} alt="" draggable={false} />;
  return <File className="qm-res-icon" aria-hidden size={36} />;
}
