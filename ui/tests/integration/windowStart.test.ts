// A sub-window's start over `quillmar --serve` when it runs twice at once, as React's
// development mode runs a window's start effect twice: one vault load, and the notebook
// the window then selects stays selected with its notes.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../frame/store';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { seedNotebook } from '../noteSeed';
import { servedWithHolds } from '../holdingBridge';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('a sub-window start over quillmar --serve', () => {
  let loads = 0;
  const served = servedWithHolds('quillmar-window-start-', (cmd) => {
    if (cmd === 'grant_asset_scope') loads++;
  });

  it('loads the vault once and keeps the notebook it selects when the start runs twice at once', async () => {
    const vault = join(served.dir, 'vault');
    await seedNotebook(join(vault, 'NB000001'), 2);
    writeFileSync(join(vault, 'NB000001', '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Walks', theme: 'diary' }));
    const store = createAppStore(quietStorePorts, null);
    const s = () => store.getState();
    const first = s().initVaultForWindow(vault, 'NB000001');
    const second = s().initVaultForWindow(vault, 'NB000001');
    await second;
    await s().selectNotebook('NB000001');
    await first;
    expect(s().selectedNotebookId).toBe('NB000001');
    expect(s().notes.filter((n) => n.notebookId === 'NB000001')).toHaveLength(2);
    expect(loads).toBe(1);
    // A later start, once that one is over, loads again.
    await s().initVaultForWindow(vault, 'NB000001');
    expect(loads).toBe(2);
  });
});
