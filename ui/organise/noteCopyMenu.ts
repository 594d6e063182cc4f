// The note list's "copy to notebook" choices: which notebooks can take a copy, and the
// warning a destination carries for the notes being copied.

import { isEncryptedNotebook, type ListNotebook } from '../storage/paging';

export type CopyWarning = 'notelist.warn_decrypt' | 'notelist.warn_encrypt' | 'notelist.warn_reencrypt';

/** Every notebook that is plain or unlocked, in the list's order. */
export function copyDestinations(notebooks: readonly ListNotebook[], unlockedIds: readonly string[]): ListNotebook[] {
  return notebooks.filter((nb) => !isEncryptedNotebook(nb) || unlockedIds.includes(nb.id));
}

/** The first warning that applies to any source notebook, in the order decrypt, encrypt, re-encrypt. */
export function copyWarning(sources: readonly ListNotebook[], dest: ListNotebook): CopyWarning | null {
  const destEncrypted = isEncryptedNotebook(dest);
  const encryptedSource = sources.some(isEncryptedNotebook);
  const plainSource = sources.some((nb) => !isEncryptedNotebook(nb));
  if (encryptedSource && !destEncrypted) return 'notelist.warn_decrypt';
  if (plainSource && destEncrypted) return 'notelist.warn_encrypt';
  // The same notebook keeps its key: nothing is re-encrypted with another one.
  if (destEncrypted && sources.some((nb) => isEncryptedNotebook(nb) && nb.id !== dest.id)) return 'notelist.warn_reencrypt';
  return null;
}
