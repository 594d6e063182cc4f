// Where the sidebar reaches work that lives in other modules: locking and unlocking a
// notebook, its encryption dialogs, and copying one note into another notebook. Each seam throws until the window's
// start-up plugs the real function in, so an unplugged one is seen at once.

import type { NoteEntry } from '../state/noteEntry';
import { PortNotWired, portSet } from '../window/unwired';

/** A notebook as the note copy between notebooks takes it. */
export interface CopyTargetNotebook {
  id: string;
  path: string;
  isEncrypted: boolean;
  fileExtension?: string | null;
}

export interface SidebarPorts {
  /** Locks an unlocked encrypted notebook. */
  lockNotebook(notebookId: string): Promise<void>;
  /** Opens the unlock dialog of a locked encrypted notebook. */
  unlockNotebook(notebookId: string): void;
  /** Opens the encryption set-up of a plain notebook. */
  setupEncryption(notebookId: string): void;
  /** Opens the rebuild of an unlocked encrypted notebook's encryption. */
  rebuildEncryption(notebookId: string): void;
  /** Moves a notebook to the trash, asking first while the virtual drive holds it. */
  deleteNotebook(notebookId: string): Promise<void>;
  /** Removes the encryption of an unlocked encrypted notebook (as a plain copy). */
  removeEncryption(notebookId: string): void;
  /** Opens the password change of an unlocked encrypted notebook. */
  changePassword(notebookId: string): void;
  /** Opens the reissue of an unlocked encrypted notebook's recovery key. */
  reissueRecoveryKey(notebookId: string): void;
  /**
   * Copies one note into another notebook with the given folio membership there; resolves to
   * the new note's entry. Refuses a note whose attachments are mounted on the virtual drive.
   */
  moveNoteToNotebook(
    source: NoteEntry,
    from: CopyTargetNotebook,
    to: CopyTargetNotebook,
    vaultPath: string,
    onProgress: null,
    signal: AbortSignal | null,
    memberFolioIds: readonly string[],
  ): Promise<NoteEntry>;
}

export class SidebarPortUnplugged extends PortNotWired {
  constructor(readonly port: keyof SidebarPorts) {
    super(port);
  }
}

const unplugged = (port: keyof SidebarPorts) => () => {
  throw new SidebarPortUnplugged(port);
};

const initial = (): SidebarPorts => ({
  lockNotebook: unplugged('lockNotebook'),
  unlockNotebook: unplugged('unlockNotebook'),
  setupEncryption: unplugged('setupEncryption'),
  rebuildEncryption: unplugged('rebuildEncryption'),
  removeEncryption: unplugged('removeEncryption'),
  deleteNotebook: unplugged('deleteNotebook'),
  changePassword: unplugged('changePassword'),
  reissueRecoveryKey: unplugged('reissueRecoveryKey'),
  moveNoteToNotebook: unplugged('moveNoteToNotebook'),
});

const set = portSet(initial);

export const setSidebarPorts = set.set;

/** The main window plugs every seam at once: the parameter lists each, so none is forgotten. */
export function plugSidebarPorts(all: SidebarPorts): void {
  set.set(all);
}

/** Back to the unplugged seams (tests). */
export const resetSidebarPorts = set.reset;

/** Every seam, by name. */
export const SIDEBAR_PORTS = set.names;

/** Whether a seam has been plugged in. */
export const sidebarPortPlugged = set.isPlugged;

export const sidebarPorts = set.get;
