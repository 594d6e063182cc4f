// The store's settings ports for a window of the running program. The vault preference
// client and the store-file client plug in here as they are built; until a vault is open
// there is no preference file, so its writes are skipped and only the window state changes.

import { call, emit } from '../client/invoke';
import type { StorePorts, Theme } from '../state/store';
import { VaultPrefsStaleError, loadVaultPrefs, saveVaultPrefsPatch, writeVaultSettings } from '../client/vaultPrefs';
import { flushAllMetaIndexes } from '../client/indexFiles';
import { flushAllNoteCounts } from '../client/noteCount';
import type { FramePorts } from './framePorts';

let vaultPrefsWriter: ((patch: Record<string, unknown>) => Promise<void>) | null = null;
let settingsWriter: ((patch: Record<string, unknown>) => Promise<void>) | null = null;

export function setVaultPrefsWriter(w: typeof vaultPrefsWriter): void {
  vaultPrefsWriter = w;
}
export function setSettingsWriter(w: typeof settingsWriter): void {
  settingsWriter = w;
}

/** The page's local storage, or null where it cannot be reached. */
export function pageStorage(): StorePorts['localStorage'] {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function windowPorts(): StorePorts {
  return {
    writeVaultPrefs: async (patch) => {
      if (vaultPrefsWriter) await vaultPrefsWriter(patch);
    },
    writeSettings: async (patch) => {
      if (settingsWriter) await settingsWriter(patch);
    },
    emitAll: (event, payload) => emit(event, payload),
    setWindowTheme: async (theme: Theme) => {
      await call('set_window_theme', { theme });
    },
    localStorage: pageStorage(),
  };
}

// ---- Vault preferences as read at start-up and on a vault switch
/** "stale": the read lost a race with a newer one; "unavailable": the file cannot be used now. */
export type VaultPrefsRead = { state: 'ok'; prefs: Record<string, unknown> } | { state: 'stale' } | { state: 'unavailable' };
export type VaultPrefsReader = (vaultPath: string) => Promise<VaultPrefsRead>;

// Until the preference client plugs in its reader, the file is read as it stands (a
// missing file gives the defaults; nothing is created here).
const plainPrefsReader: VaultPrefsReader = async (vaultPath) => {
  try {
    const r = await call('vault_prefs_read', { vaultPath });
    if (!r.exists || !r.bytes) return { state: 'ok', prefs: {} };
    const parsed: unknown = JSON.parse(new TextDecoder().decode(new Uint8Array(r.bytes)));
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return { state: 'unavailable' };
    return { state: 'ok', prefs: parsed as Record<string, unknown> };
  } catch {
    return { state: 'unavailable' };
  }
};
let vaultPrefsReader: VaultPrefsReader = plainPrefsReader;
export function setVaultPrefsReader(r: VaultPrefsReader | null): void {
  vaultPrefsReader = r ?? plainPrefsReader;
}
export const readVaultPrefs: VaultPrefsReader = (vaultPath) => vaultPrefsReader(vaultPath);

// The preference file and the store file behind the store's setters.
setVaultPrefsWriter(saveVaultPrefsPatch);
setSettingsWriter(writeVaultSettings);
/** Leaving the application (or a note window) writes the pending mirror changes and the stale note counts. */
export const indexFramePorts: Pick<FramePorts, 'flushIndexWrites' | 'flushNoteCounts'> = {
  flushIndexWrites: flushAllMetaIndexes,
  flushNoteCounts: flushAllNoteCounts,
};
// The start-up read goes through the preference client: cached per window, the file made
// from the defaults when it is absent.
setVaultPrefsReader(async (vaultPath) => {
  try {
    return { state: 'ok', prefs: await loadVaultPrefs(vaultPath) };
  } catch (err) {
    return { state: err instanceof VaultPrefsStaleError ? 'stale' : 'unavailable' };
  }
});
