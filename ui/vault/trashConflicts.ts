// The conflict files ("conflict_<ms>_...") in the vault's trash: deleted once they are a week
// old.

import { joinPath } from '../client/helpers';
import { fs } from '../client/shell';
import { conflictFileTime, isExpiredConflictTime, vaultTrashPath } from './trashNames';

/** Deletes the trash's conflict files that are at least 7 days old (none dated after `now`); answers how many went. */
export async function purgeExpiredTrashConflictFiles(vaultPath: string, now: number): Promise<number> {
  const trash = vaultTrashPath(vaultPath);
  let entries;
  try {
    entries = await fs.readDir(trash);
  } catch {
    return 0;
  }
  let count = 0;
  for (const e of entries) {
    if (!e.isFile || e.isDirectory || e.isSymlink) continue;
    const ms = conflictFileTime(e.name);
    if (ms === null || !isExpiredConflictTime(ms, now)) continue;
    try {
      await fs.remove(joinPath(trash, e.name));
      count++;
    } catch (err) {
      console.warn('[trash] conflict file not deleted:', e.name, err);
    }
  }
  return count;
}
