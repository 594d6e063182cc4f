// The list's "refresh thumbnail" on one note: its cover image (the marked one, else the
// first) found again from the stored body and written to the row and the record.

import { notesDbLoadNoteContent } from '../client/commands';
import { notesDbUpdateThumbnail } from '../client/commandWrappers';
import { safeDecode } from '../storage/storedHtml';
import { extractResourceIdFromVaultSrc, firstImageSource, regeneratePlainThumbnail } from '../client/thumbnails';
import type { AppStore } from '../state/store';
import { openNotebookDb } from '../storage/noteBodies';
import { readEncryptedNoteResources } from '../storage/resourceList';
import { resourceExtension } from '../storage/resourcePaths';
import type { EncryptedResourceEntry } from '../storage/resourceTypes';
import type { NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook } from '../storage/paging';

const stemOf = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
};

/** The resource an image source names: by resource id, else by file name without extension. */
export function coverResource(src: string, resources: readonly EncryptedResourceEntry[]): EncryptedResourceEntry | null {
  const id = extractResourceIdFromVaultSrc(src);
  const byId = id === null ? undefined : resources.find((r) => r.id === id);
  if (byId) return byId;
  const last = safeDecode(src.split('?')[0]!.split('/').pop() ?? '');
  const stem = stemOf(last);
  return resources.find((r) => r.id === stem) ?? resources.find((r) => typeof r.name === 'string' && stemOf(r.name) === stem) ?? null;
}

/** Refreshes one note's thumbnail; false when it was skipped (locked, no image, unreadable). */
export async function refreshNoteThumbnail(store: AppStore, noteId: string, notebookId: string): Promise<boolean> {
  const s = store.getState();
  const note = s.notes.find((n) => n.id === noteId && n.notebookId === notebookId);
  const nb = findNotebook(store, notebookId);
  if (!note || !nb) return false;
  const encrypted = isEncryptedNotebook(nb);
  if (encrypted && !s.isNotebookUnlocked(nb.id)) return false;
  const key = encrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' };
  const patch = (fields: Partial<NoteEntry>) =>
    store.setState({
      notes: store.getState().notes.map((n) => (n.id === noteId && n.notebookId === notebookId ? { ...n, ...fields } : n)),
    });
  try {
    await openNotebookDb({ id: nb.id, path: nb.path, isEncrypted: encrypted });
    const body = (await notesDbLoadNoteContent(nb.path, { noteId }, key)) ?? note.content;
    const src = firstImageSource(body);
    if (!src) return false;
    if (!encrypted) {
      const rel = await regeneratePlainThumbnail(nb.path, {
        id: note.id,
        notePath: note.notePath,
        path: note.path,
        thumbnailSrc: note.thumbnailSrc,
        body,
      });
      if (!rel) return false;
      patch({ thumbnailSrc: rel });
      return true;
    }
    let resources = Array.isArray(note.encryptedResources) ? (note.encryptedResources as EncryptedResourceEntry[]) : null;
    if (!resources) {
      const ext = resourceExtension((nb as { encryption?: { file_extension?: string | null } }).encryption?.file_extension);
      const read = await readEncryptedNoteResources(note.path, ext, nb.id);
      resources = read.ok ? read.resources : [];
    }
    const hit = coverResource(src, resources);
    if (!hit) return false;
    await notesDbUpdateThumbnail(nb.path, noteId, { thumbnailResourceId: hit.id, thumbnailMime: hit.mimeType ?? null }, key);
    patch({ thumbnailResourceId: hit.id, thumbnailMime: hit.mimeType || undefined });
    return true;
  } catch {
    return false;
  }
}
