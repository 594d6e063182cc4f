// The vault a main window opens at start, as an earlier run of the program would have left it
// in the settings file.

import type { ServeHandle } from '../serveHost';

export async function rememberVault(host: ServeHandle, vault: string): Promise<void> {
  const settings = await host.connect('/');
  await settings.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
  await settings.invoke('plugin:store|save', { path: 'vault-settings.json' });
  settings.close();
}
