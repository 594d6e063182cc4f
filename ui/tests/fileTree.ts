// The files below a folder, for tests that check what a run left on disk.

import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';

/** Every file below `dir` (links and all, folders walked), as sorted paths relative to it. */
export function filesBelow(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}
