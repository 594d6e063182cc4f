// The vault a desktop test starts from, as an earlier run left it: one plain notebook
// "NB000001" ("Book") made through the program's own commands, remembered as the vault
// and selected, written by a short-lived `--serve` program on the same data folder.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { seedNotebook, type SeedOptions } from '../noteSeed';
import { startServe } from '../serveHost';

/** Seeds `vault` with one notebook of `count` notes; returns the notebook's folder. */
export async function seedPlainVault(root: string, data: string, vault: string, count: number, options: SeedOptions = {}): Promise<string> {
  const nb = join(vault, 'NB000001');
  const seed = await startServe({ barePages: ['index.html'], args: ['--data-dir', data] });
  try {
    const bridge = await seed.connect('/');
    setBridge(bridge);
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(nb, count, options);
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001' }));
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
  } finally {
    setBridge(null);
    await seed.stop();
  }
  return nb;
}
