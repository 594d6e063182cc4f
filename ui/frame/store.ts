// The assembly of a window's store: the appearance setters, the error and exit-wait
// setters and the derived key queries, then the actions of every slice, each from its own
// module. The store's contract and the window's store hook are in ui/state.

import { createStore } from 'zustand/vanilla';
import { isLanguageCode, loadLanguage } from '../i18n/translator';
import type { AppState, AppStore, SidebarLayout, StorePorts, Theme, WindowLocation } from '../state/store';
import { initialFields } from '../state/store';
import { createSaveActions } from '../storage/save';
import { vaultActions } from '../vault/actions';
import { keyActions } from '../vault/keyActions';
import { noteBodyActions } from '../storage/noteActions';
import { pinActions } from '../organise/pins';
import { storeReconciles } from '../storage/mirrorRuns';
import { resourceStoreActions } from '../storage/resourceActions';
import { noteCopyActions } from '../storage/noteCopyActions';
import { folioActions } from '../organise/folioActions';
import { driveStoreActions } from '../storage/driveActions';
import { trashActions } from '../organise/trashActions';
import { noteListActions } from '../organise/noteListActions';
import { noteInfoActions } from '../features/noteInfoActions';
import { diaryActions } from '../organise/diaryActions';
import { encryptionActions } from '../vault/encryptionSetup';
import { encryptionRemovalActions } from '../vault/encryptionRemoval';

export function createAppStore(ports: StorePorts, location: WindowLocation | null): AppStore {
  const ignore = (p: Promise<unknown>) => p.catch(() => undefined);
  return createStore<AppState>()((set, get, api) => ({
    ...initialFields(location, ports.localStorage),

    async setGlobalLineSpacing(value) {
      await ports.writeVaultPrefs({ globalLineSpacing: value });
      set({ globalLineSpacing: value });
    },
    async setGlobalFontSize(value) {
      await ports.writeVaultPrefs({ globalFontSize: value });
      set({ globalFontSize: value });
    },
    async setAppLanguage(value) {
      if (!isLanguageCode(value)) return;
      // The texts first, so that the switch never shows a frame of bare keys.
      await loadLanguage(value);
      // While the vault is missing there is no preference file to write; the store file's
      // copy is what a start without a readable vault shows.
      if (!get().vaultMissing) await ports.writeVaultPrefs({ appLanguage: value });
      await ports.writeSettings({ appLanguage: value }).catch(() => undefined);
      set({ appLanguage: value });
    },
    async setAppTheme(value) {
      const theme: Theme = value === 'light' ? 'light' : 'dark';
      if (get().appTheme === theme) return;
      let prefsWritten = false;
      try {
        await ports.writeVaultPrefs({ appTheme: theme });
        prefsWritten = true;
      } catch (err) {
        console.error('[setAppTheme] vault preferences not written:', err);
      }
      if (prefsWritten) {
        try {
          ports.localStorage?.setItem('kq-theme', theme);
        } catch {
          // storage may be unavailable; the first paint then stays dark
        }
      }
      await ignore(ports.writeSettings({ appTheme: theme }));
      set({ appTheme: theme });
      await ignore(ports.emitAll('kq-theme-changed', { theme }));
      await ignore(ports.setWindowTheme(theme));
    },
    async setPanelWidths(value) {
      set({ panelWidths: value });
      await ignore(ports.writeSettings({ panelWidths: value }));
    },
    async setSidebarLayout(value) {
      const layout: SidebarLayout = value === 'collapsed' ? 'collapsed' : 'pinned';
      set({ sidebarLayout: layout });
      await ignore(ports.writeSettings({ sidebarLayout: layout }));
    },
    clearError() {
      set({ error: null, errorAction: null });
    },
    setError(error) {
      set({ error });
    },
    setExitWait(value) {
      if (get().exitWait !== value) set({ exitWait: value });
    },
    bumpExternalNotesDbChangeNonce() {
      set({ externalNotesDbChangeNonce: get().externalNotesDbChangeNonce + 1 });
    },
    isNotebookUnlocked(notebookId) {
      return Object.prototype.hasOwnProperty.call(get().unlockedKeys, notebookId);
    },
    getUnlockedNotebookIds() {
      return Object.keys(get().unlockedKeys);
    },
    async retryForceUpdate() {
      // Fetched when asked: the update service reads the window's store itself.
      const { runForcedUpdate } = await import('../features/updateService');
      await runForcedUpdate();
    },
    // The note save pipeline (ui/storage/save.ts).
    ...createSaveActions(get, set),

    // Vault set-up and the notebook registry
    ...vaultActions(set, get, ports, api),

    // Encrypted notebooks: loading one once its key is registered, locking one or all
    ...keyActions(set, get, api),

    // Note bodies: selecting, loading, creating, duplicating and deleting notes
    ...noteBodyActions(api),

    // Pins, and the reconciles from the mirror files
    ...pinActions(get, set),
    ...storeReconciles(get, set),

    // Encrypted resource lists: the rescan, and the absorption when a note opens
    ...resourceStoreActions(api),

    // Copying a note into another notebook, with its progress and cancel handle
    ...noteCopyActions(api),

    // Folios, facet definitions and tags (the sidebar's operations)
    ...folioActions(api),
    // The virtual drive: mount, poll, unmount, held events and notices
    ...driveStoreActions(api),
    // The trash: moving notes in, loading, restoring and deleting for good
    ...trashActions(api),
    // The note list's quiet re-read and the search index's refreshes
    ...noteListActions(api),
    // The information panel's writes: a note's times, facet values and line spacing
    ...noteInfoActions(api),
    // The diary: timeline pages, post flags, labels and finished posts
    ...diaryActions(api),
    // Encryption set-up and rebuild (as copies into a new notebook) and the password change
    ...encryptionActions(api),
    // Removing encryption (as a plain copy beside the notebook)
    ...encryptionRemovalActions(api),
  }));
}
