// The vault a desktop test starts from, as an earlier run left it: one plain notebook
// "NB000001" ("Book") made through the program's own commands, remembered as the vault
// and selected, written by a short-lived `--serve` program on the same data folder.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { seedNotebook, type SeedOptions } from '../noteSeed';
import { startServe } from '../serveHost';

/**
 * Runs `fill` against a short-lived `--serve` program on the data folder, then remembers
 * `vault` as the vault with `id` the selected notebook, as an earlier run would have left them.
 */
async function seedVault(
  root: string,
  data: string,
  vault: string,
  id: string,
  prefs: Record<string, unknown>,
  fill: () => Promise<void>,
): Promise<void> {
  const seed = await startServe({ barePages: ['index.html'], args: ['--data-dir', data] });
  try {
    const bridge = await seed.connect('/');
    setBridge(bridge);
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await fill();
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [id] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: id, ...prefs }));
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
  } finally {
    setBridge(null);
    await seed.stop();
  }
}

/** Seeds `vault` with one notebook of `count` notes; returns the notebook's folder. */
export async function seedPlainVault(root: string, data: string, vault: string, count: number, options: SeedOptions = {}): Promise<string> {
  const nb = join(vault, 'NB000001');
  await seedVault(root, data, vault, 'NB000001', {}, async () => {
    await seedNotebook(nb, count, options);
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
  });
  return nb;
}

/**
 * Seeds `vault` with one encrypted notebook `id` ("Secret Book", shown as "Locked Book" while
 * locked, password "right-pw") holding one note `noteId` titled "Sealed", in an English window.
 */
export async function seedEncryptedVault(root: string, data: string, vault: string, id: string, noteId: string): Promise<void> {
  await seedVault(root, data, vault, id, { appLanguage: 'en' }, async () => {
    await seedEncryptedNotebook(vault, id, { maskName: 'Locked Book', name: 'Secret Book' }, [{ id: noteId, title: 'Sealed' }]);
  });
}
