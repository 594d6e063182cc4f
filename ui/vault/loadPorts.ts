// The places where loading, switching, refreshing and deleting hand over to features built
// elsewhere: the scan for notebooks that lost their settings file, the purges of old copies,
// the folio lists, the lock of every encrypted notebook before a vault switch, the key-wrap
// repair after a refresh, and the virtual drive. Each owner plugs its routine in; until then
// the step does nothing (or, for the drive, asks the back end only whether a switch runs).

import type { Folio } from '../organise/folioRows';
import type { StoreApi } from 'zustand/vanilla';
import { call } from '../client/invoke';
import type { AppState } from '../frame/store';
import { loadPlainFolios } from '../organise/folioMirrorWiring';
import type { DiscoveredFolder, Notebook } from './registry';

export interface VaultLoadPorts {
  /** Lost and damaged settings files: scans the vault and merges its findings into the store. */
  scanStrayNotebooks?(vaultPath: string, folders: readonly DiscoveredFolder[], store: StoreApi<AppState>): Promise<void>;
  /** Offers the backup of a damaged settings file through the error banner; true when an offer was made. */
  offerCorruptNotebookInfoRestore?(notebookId: string): Promise<boolean>;
  /** Damaged settings copies and temporary replacement files past their keeping time. */
  purgeExpiredNotebookInfoCorrupt?(vaultPath: string): Promise<void>;
  /** Trash conflict files past their keeping time. */
  purgeExpiredTrashConflicts?(vaultPath: string): Promise<void>;
  /** The folio lists of the plain notebooks, for the store's `folios`. */
  loadPlainFolios?(vaultPath: string, notebooks: readonly Notebook[]): Promise<Folio[]>;
  /** Whether a lock of every encrypted notebook is under way (a vault switch then waits its turn). */
  lockOrchestrationRunning?(): boolean;
  /**
   * Runs before a vault switch: closes the sub-windows, saves the note, locks every encrypted
   * notebook. False vetoes the switch (the hook has set the error).
   */
  preSwitch?(): Promise<boolean>;
  /** The key-wrap repair of one unlocked encrypted notebook; the re-read `encryption` when it saved. */
  recoverRolledBackKeyWraps?(notebook: Notebook): Promise<{ saved: boolean; encryption?: Record<string, unknown> }>;
  /** An error when the virtual drive holds the notebook (refuses a delete unless forced). */
  driveHoldError?(notebookId: string): Error | null;
  /** Stops the drive and applies its changes when it shows a note of the notebook. */
  stopDriveIfShowing?(notebookId: string): Promise<void>;
  /** Whether the interface is mounting the drive right now. */
  driveMountStarting?(): boolean;
}

let ports: VaultLoadPorts = { loadPlainFolios };

/** Plugs routines in; a field given as undefined unplugs it. */
export function setVaultLoadPorts(patch: Partial<VaultLoadPorts>): void {
  ports = { ...ports, ...patch };
}

export const vaultLoadPorts = (): Readonly<VaultLoadPorts> => ports;

/** A drive mount or switch in flight, as the interface and the back end know it. */
export async function driveMountInFlight(): Promise<boolean> {
  if (ports.driveMountStarting?.()) return true;
  return call('winfsp_drive_switching', {}).catch(() => false);
}

/** A lock refused because the virtual drive holds the notebook. */
export class NotebookLockBlockedError extends Error {
  constructor(
    readonly notebookId: string,
    readonly reason: string,
  ) {
    super(reason);
    this.name = 'NotebookLockBlockedError';
  }
}
