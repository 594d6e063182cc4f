// The picture of a note row. Encrypted thumbnails are decrypted while the notebook is
// unlocked; a source that failed once stays empty in this window. A card whose body is not
// loaded yet but has an image asks for the body once it comes near the view.

import { useEffect, useRef, useState } from 'react';
import { isCancelledError, decryptResourceToThumbnail, mainResourceView } from '../storage/resourceDisplay';
import { encryptedResourcePath, resourceExtension, thumbnailPathFor } from '../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { localFileUrl } from '../storage/storedHtml';
import type { NoteEntry } from '../state/noteEntry';
import { markThumbnailFailed, rowThumbnail, thumbnailFailed } from './rowThumbnail';

export interface RowThumbnailNotebook {
  id: string;
  path: string;
  encrypted: boolean;
  unlocked: boolean;
  /** The notebook's resource file extension setting. */
  fileExtension?: string | null;
}

interface Props {
  note: NoteEntry;
  notebook: RowThumbnailNotebook;
  className: string;
  /** Asked once when the row nears the view while its body (and so its cover) is unknown. */
  onNeedBody?: () => void;
}

type Shown = { key: string; url: string } | null;

function encryptedPath(note: NoteEntry, nb: RowThumbnailNotebook, id: string): { file: string; thumb: string; mime: string } | null {
  const entry = ((note.encryptedResources ?? []) as EncryptedResourceEntry[]).find((r) => r && r.id === id);
  if (!entry) return null;
  const ext = resourceExtension(nb.fileExtension);
  try {
    const file = encryptedResourcePath(note.path, entry, (note.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[], ext);
    return { file, thumb: thumbnailPathFor(file, ext), mime: entry.mimeType || 'image/jpeg' };
  } catch {
    return null;
  }
}

export function RowThumbnailView({ note, notebook, className, onNeedBody }: Props) {
  const source = rowThumbnail(note, notebook.path, notebook.encrypted);
  const key =
    source === null
      ? ''
      : source.kind === 'encrypted'
        ? `enc:${notebook.id}:${note.id}:${source.resourceId}`
        : source.kind === 'file'
          ? `file:${source.path}`
          : `url:${source.url}`;
  const [shown, setShown] = useState<Shown>(null);
  const box = useRef<HTMLDivElement>(null);
  const asked = useRef(false);

  useEffect(() => {
    if (!source || thumbnailFailed(key)) return;
    if (source.kind !== 'encrypted') {
      setShown({ key, url: source.kind === 'file' ? localFileUrl(source.path) : source.url });
      return;
    }
    if (!notebook.unlocked) return;
    const paths = encryptedPath(note, notebook, source.resourceId);
    if (!paths) return;
    let live = true;
    decryptResourceToThumbnail(mainResourceView, paths.file, paths.thumb, source.mime ?? paths.mime, notebook.id, () => !live)
      .then((url) => live && setShown({ key, url }))
      .catch((err: unknown) => {
        if (!isCancelledError(err)) markThumbnailFailed(key);
      });
    return () => {
      live = false;
    };
    // The key names the source; the note's other fields do not change it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, notebook.unlocked]);

  const wantsBody = onNeedBody !== undefined && note.content === '' && !note.thumbnailResourceId && note.hasImage === true;
  useEffect(() => {
    const el = box.current;
    if (!wantsBody || !el || asked.current || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver(
      (entries) => {
        if (asked.current || !entries.some((e) => e.isIntersecting)) return;
        asked.current = true;
        seen.disconnect();
        onNeedBody();
      },
      { rootMargin: '100px', threshold: 0.1 },
    );
    seen.observe(el);
    return () => seen.disconnect();
  }, [wantsBody, onNeedBody]);

  const url = shown && shown.key === key ? shown.url : null;
  if (source === null && !wantsBody) return null;
  return (
    <div ref={box} className={className} data-testid="note-thumbnail">
      {url && (
        <img
          src={url}
          alt=""
          draggable={false}
          onError={() => {
            markThumbnailFailed(key);
            setShown(null);
          }}
        />
      )}
    </div>
  );
}
