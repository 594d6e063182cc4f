// The places where loading, switching, refreshing and deleting hand over to features built
// elsewhere: the scan for notebooks that lost their settings file, the purges of old copies,
// the folio lists, the lock of every encrypted notebook before a vault switch, the key-wrap
// repair after a refresh, and the virtual drive. Each window plugs them all in one call of
// `plugVaultLoadPorts`; until then each throws PortNotWired (one that answers a promise
// rejects with it). The drive's routines come later, when the main window starts its drive:
// until then, and after its end, the window's answer is `DRIVE_NOT_MOUNTED`.

import type { Folio } from '../storage/folioRows';
import type { StoreApi } from 'zustand/vanilla';
import { call } from '../client/invoke';
import type { AppState } from '../state/store';
import { notWired, portSet } from '../window/unwired';
import type { DiscoveredFolder, Notebook } from './registry';

/** What the vault asks of the virtual drive. */
export interface VaultDrivePorts {
  /** An error when the virtual drive holds the notebook (refuses a delete unless forced). */
  driveHoldError(notebookId: string): Error | null;
  /** Stops the drive and applies its changes when it shows a note of the notebook. */
  stopDriveIfShowing(notebookId: string): Promise<void>;
  /** Whether the interface is mounting the drive right now. */
  driveMountStarting(): boolean;
}

export interface VaultLoadPorts extends VaultDrivePorts {
  /** Lost and damaged settings files: scans the vault and merges its findings into the store. */
  scanStrayNotebooks(vaultPath: string, folders: readonly DiscoveredFolder[], store: StoreApi<AppState>): Promise<void>;
  /** Offers the backup of a damaged settings file through the error banner; true when an offer was made. */
  offerCorruptNotebookInfoRestore(notebookId: string): Promise<boolean>;
  /** Damaged settings copies and temporary replacement files past their keeping time. */
  purgeExpiredNotebookInfoCorrupt(vaultPath: string): Promise<void>;
  /** Trash conflict files past their keeping time. */
  purgeExpiredTrashConflicts(vaultPath: string): Promise<void>;
  /** The folio lists of the plain notebooks, for the store's `folios`. */
  loadPlainFolios(vaultPath: string, notebooks: readonly Notebook[]): Promise<Folio[]>;
  /** Whether a lock of every encrypted notebook is under way (a vault switch then waits its turn). */
  lockOrchestrationRunning(): boolean;
  /**
   * Runs before a vault switch: closes the sub-windows, saves the note, locks every encrypted
   * notebook. False vetoes the switch (the hook has set the error).
   */
  preSwitch(): Promise<boolean>;
  /** The key-wrap repair of one unlocked encrypted notebook; the re-read `encryption` when it saved. */
  recoverRolledBackKeyWraps(notebook: Notebook): Promise<{ saved: boolean; encryption?: Record<string, unknown> }>;
}

const ASYNC_PORTS = new Set<keyof VaultLoadPorts>([
  'scanStrayNotebooks',
  'offerCorruptNotebookInfoRestore',
  'purgeExpiredNotebookInfoCorrupt',
  'purgeExpiredTrashConflicts',
  'loadPlainFolios',
  'preSwitch',
  'recoverRolledBackKeyWraps',
  'stopDriveIfShowing',
]);
const PORT_NAMES = [
  'scanStrayNotebooks',
  'offerCorruptNotebookInfoRestore',
  'purgeExpiredNotebookInfoCorrupt',
  'purgeExpiredTrashConflicts',
  'loadPlainFolios',
  'lockOrchestrationRunning',
  'preSwitch',
  'recoverRolledBackKeyWraps',
  'driveHoldError',
  'stopDriveIfShowing',
  'driveMountStarting',
] as const satisfies readonly (keyof VaultLoadPorts)[];
// A port added to the interface and not to the list fails here.
type Unlisted = Exclude<keyof VaultLoadPorts, (typeof PORT_NAMES)[number]>;
const everyPortListed: [Unlisted] extends [never] ? true : Unlisted = true;
void everyPortListed;

function standIn(port: keyof VaultLoadPorts): unknown {
  const fail = notWired(port);
  return ASYNC_PORTS.has(port) ? async (...args: unknown[]) => fail(...args) : fail;
}

const initial = (): VaultLoadPorts => Object.fromEntries(PORT_NAMES.map((name) => [name, standIn(name)])) as unknown as VaultLoadPorts;

const set = portSet(initial);

/** The drive's answers while no drive runs in this window: nothing held, nothing to stop, no mount starting. */
export const DRIVE_NOT_MOUNTED: Readonly<VaultDrivePorts> = Object.freeze({
  driveHoldError: () => null,
  stopDriveIfShowing: async () => undefined,
  driveMountStarting: () => false,
});

/**
 * Plugs every vault port of this window at once. The parameter lists each port as required,
 * so a window that leaves one out does not compile; the drive's start that comes later
 * replaces `DRIVE_NOT_MOUNTED` through `plugDrivePorts`.
 */
export function plugVaultLoadPorts(all: VaultLoadPorts): void {
  set.set(all);
}

/**
 * The running drive's answers; the release gives the window `DRIVE_NOT_MOUNTED` back, unless
 * a later start has plugged its own answers since.
 */
export function plugDrivePorts(drive: VaultDrivePorts): () => void {
  set.set(drive);
  return () => {
    if (set.get().driveHoldError === drive.driveHoldError) set.set(DRIVE_NOT_MOUNTED);
  };
}

/** A few ports at a time (tests). */
export const setVaultLoadPorts = set.set;

/** Back to the stand-ins (tests). */
export const resetVaultLoadPorts = set.reset;

/** Every port, by name. */
export const VAULT_LOAD_PORTS = set.names;

/** The ports still at their stand-in, for the window's port check. */
export const vaultLoadPortsCheck = (): (keyof VaultLoadPorts)[] => VAULT_LOAD_PORTS.filter((p) => !set.isPlugged(p));

export const vaultLoadPorts = (): Readonly<VaultLoadPorts> => set.get();

/** A drive mount or switch in flight, as the interface and the back end know it. */
export async function driveMountInFlight(): Promise<boolean> {
  if (set.get().driveMountStarting()) return true;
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
