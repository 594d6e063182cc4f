// The run's set-up (vitest's global set-up, in the main process): the folder where the
// browser tests' shared builds of the interface go (tests/browser/uiBuild.ts). It is made
// empty and removed at the run's end; a watch-mode rerun empties it, so its files build
// again from the sources as they are then.

import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { TestProject } from 'vitest/node';

export default function setup(project: TestProject): () => void {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-ui-builds-'));
  project.provide('uiBuildRoot', root);
  project.onTestsRerun(() => {
    for (const name of readdirSync(root)) rmSync(join(root, name), { recursive: true, force: true });
  });
  return () => rmSync(root, { recursive: true, force: true });
}
