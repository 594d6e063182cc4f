// Moving a file into a trash folder without ever replacing what is there: each candidate
// name is first taken by an empty placeholder created only if the name is free, and the
// rename then lands on that placeholder, which is ours.

import { joinPath } from './helpers';
import { fs } from './shell';

/**
 * Moves `source` into `trashDir` under the first of `names` that nothing has. Resolves to
 * the new path, or null when every name was taken; a failed rename removes its placeholder
 * and rejects.
 */
export async function moveIntoTrash(source: string, trashDir: string, names: string[]): Promise<string | null> {
  await fs.mkdir(trashDir, { recursive: true }).catch(() => undefined);
  for (const name of names) {
    const target = joinPath(trashDir, name);
    try {
      await fs.writeTextFile(target, '', { createNew: true });
    } catch {
      continue;
    }
    try {
      await fs.rename(source, target);
      return target;
    } catch (err) {
      await fs.remove(target).catch(() => undefined);
      throw err;
    }
  }
  return null;
}
