// Window stores on a vault through the real back end (`quillmar --serve`): one served host
// per test file, a temporary root it may read and write, and stores opened on a vault the
// way a window starts.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import { setBridge } from '../client/bridge';
import { call } from '../client/invoke';
import { resetVaultPrefsCache, saveVaultPrefsPatch, writeVaultSettings } from '../client/vaultPrefs';
import { loadLanguage } from '../i18n/translator';
import { createAppStore } from '../frame/store';
import { type AppStore } from '../state/store';
import { listWindowPorts, setListPorts } from '../organise/listPorts';
import type { Notebook } from '../vault/registry';
import { startServe, type ServeHandle } from './serveHost';
import { quietStorePorts } from './unit/recordingBridge';
import { plugQuietVaultLoadPorts } from './vaultPortsStub';

export interface VaultStoreHost {
  /** The served host (set once the file's set-up ran). */
  readonly host: ServeHandle;
  readonly root: string;
  /** A store that has loaded the vault at `path`, as a starting window does. */
  openStore(path: string): Promise<AppStore>;
}

/**
 * Starts a served host for the file's tests (English texts) and stops it afterwards;
 * `input`: dialogs are answered on the program's standard input.
 */
export function serveVaultStores(prefix: string, options: { input?: boolean } = {}): VaultStoreHost {
  const root = mkdtempSync(join(tmpdir(), prefix));
  let host: ServeHandle | undefined;
  beforeAll(async () => {
    await loadLanguage('en');
    host = await startServe({ barePages: ['index.html'], ...(options.input ? { input: true } : {}) });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    // The list's folio mirror and storage, as every window plugs them; no order restore.
    setListPorts(listWindowPorts());
    plugQuietVaultLoadPorts();
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });
  return {
    get host() {
      if (!host) throw new Error('the host is not started yet');
      return host;
    },
    root,
    async openStore(path) {
      resetVaultPrefsCache();
      await writeVaultSettings({ vaultPath: path });
      const store = createAppStore({ ...quietStorePorts, writeVaultPrefs: saveVaultPrefsPatch }, null);
      await store.getState().initVault();
      return store;
    },
  };
}

export const notebookIds = (store: AppStore) => (store.getState().notebooks as Notebook[]).map((n) => n.id);
