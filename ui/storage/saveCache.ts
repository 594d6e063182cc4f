// The note's content cache file: the last saved body beside the note, used when the
// database cannot say which body is current. A cache that failed to be written is deleted,
// so that a stale one can never win a later body choice.

import { encryptNoteData } from '../client/commandWrappers';
import { noteCacheWrite } from '../client/commands';
import { joinPath } from '../client/helpers';
import { UNRECOVERABLE_MARKER } from '../client/noteBody';
import { fs } from '../client/shell';
import { nextTask } from './saveStorage';

export const noteCachePath = (noteFolder: string, encrypted: boolean) =>
  joinPath(noteFolder, encrypted ? '.content_cache.enc' : '.content_cache');

/** The cache text: {"version":1,"content":…}, or the JSON of its encrypted blob. */
export async function buildNoteCacheText(body: string, notebookId: string | null): Promise<string> {
  const plain = JSON.stringify({ version: 1, content: body });
  if (notebookId === null) return plain;
  return JSON.stringify(await encryptNoteData(plain, notebookId));
}

/**
 * Writes the cache (encrypted when a notebook id is given). The marker is never cached, nor
 * the empty text of a body never loaded: an empty note is stored as an empty paragraph.
 */
export async function writeNoteCacheFile(noteFolder: string, body: string, notebookId: string | null): Promise<void> {
  if (body === '' || body === UNRECOVERABLE_MARKER) return;
  const text = await buildNoteCacheText(body, notebookId);
  await noteCacheWrite({ path: noteCachePath(noteFolder, notebookId !== null), text, createOnly: false });
}

export async function removeNoteCacheFileAfterWriteFailure(noteFolder: string, encrypted: boolean): Promise<void> {
  await Promise.resolve()
    .then(() => fs.remove(noteCachePath(noteFolder, encrypted)))
    .catch(() => undefined);
}

/**
 * Writes the cache and deletes it when that fails; never throws. It starts in the next
 * task, so that the save that asked answers first; every refresh waits the same way, so
 * they keep the order they were asked in.
 */
export async function refreshNoteCache(noteFolder: string, body: string, notebookId: string | null): Promise<void> {
  await nextTask();
  try {
    await writeNoteCacheFile(noteFolder, body, notebookId);
  } catch {
    await removeNoteCacheFileAfterWriteFailure(noteFolder, notebookId !== null);
  }
}
