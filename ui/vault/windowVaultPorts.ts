// Each window's vault load ports, in one call per window kind: the parameter of
// `plugVaultLoadPorts` lists every port, so a window that forgets one does not compile.

import { sessionNow } from '../client/sessions';
import { PortNotInWindow } from '../window/framePorts';
import type { AppStore } from '../state/store';
import { loadPlainFolios } from '../storage/folioMirrorWiring';
import { purgeExpiredTrashConflictFiles } from './trashConflicts';
import { lockOrchestrationRunning, mainKeyVaultPorts } from './keyActions';
import { DRIVE_NOT_MOUNTED, type VaultLoadPorts } from './loadPorts';
import { notebookInfoRestoreVaultPorts } from './notebookInfoRestore';

const purgeExpiredTrashConflicts = async (vaultPath: string): Promise<void> => {
  await purgeExpiredTrashConflictFiles(vaultPath, sessionNow());
};

/** The main window's: its upkeep of the vault, its switch hook; the drive's answers come with the drive's start. */
export const mainWindowVaultPorts = (store: AppStore): VaultLoadPorts => ({
  ...notebookInfoRestoreVaultPorts(store),
  ...mainKeyVaultPorts(store),
  purgeExpiredTrashConflicts,
  loadPlainFolios,
  ...DRIVE_NOT_MOUNTED,
});

/**
 * A sub-window's: the vault's upkeep (the scans, the purges, the key-wrap repair, the offer of
 * a settings backup) is the main window's, so it is left undone here on purpose and the plain
 * error shows; a vault switch never starts here, and no drive runs here.
 */
export const subWindowVaultPorts = (window: string): VaultLoadPorts => ({
  scanStrayNotebooks: async () => undefined,
  offerCorruptNotebookInfoRestore: async () => false,
  purgeExpiredNotebookInfoCorrupt: async () => undefined,
  purgeExpiredTrashConflicts: async () => undefined,
  loadPlainFolios,
  lockOrchestrationRunning,
  preSwitch: () => Promise.reject(new PortNotInWindow('preSwitch', window)),
  recoverRolledBackKeyWraps: async () => ({ saved: false }),
  ...DRIVE_NOT_MOUNTED,
});
