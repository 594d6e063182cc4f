// What the frame asks of features built elsewhere (navigation, note saves, the drive,
// locking, notebook sessions, the settings-file restore). Each window plugs them all with one
// call of `plugFramePorts` (ui/frame/windowPorts.ts); until then every port throws, naming itself.

import type { ErrorAction } from '../state/store';
import type { RescueKind } from './windowEvents';
import { notWired } from './unwired';

/** The current note's save state after the pre-exit save. */
export type NoteSaveState = 'saved' | 'unknown' | 'titleOnly' | 'unsaved' | 'error';
/** How the gate lock before the exit notice went. */
export type ExitLockResult = 'locked' | 'busy' | 'incomplete' | 'failed';

export interface RescueResult {
  kind: RescueKind;
  title: string;
  notebookId: string;
}

export interface FramePorts {
  // Navigation of the main window.
  navigateBack(): void;
  navigateForward(): void;
  refreshNotes(): void;
  // The frame's keys.
  openNoteSearch(): void;
  /** Whether the keyboard focus is inside the editor (its own search then takes the key). */
  focusInEditor(): boolean;
  newNote(): Promise<void>;
  /** Locks every encrypted notebook (the sidebar's lock). */
  gateLock(): Promise<void>;
  /** The PIN gate is passed or off and no conversion dialog is open. */
  refreshNotesAllowed(): boolean;
  // The exit and the sub-windows' saves.
  openDriveFiles(): Promise<string[]>;
  saveCurrentNote(): Promise<void>;
  /** Resolves once the notes made with "+" so far have their typed titles (none: at once). */
  newNotesSettled(): Promise<void>;
  waitEncryptedResourceWrites(ms: number): Promise<void>;
  currentNoteSaveState(): Promise<NoteSaveState>;
  rescueCurrentBody(): Promise<RescueResult[]>;
  hasUnsavedEdits(): Promise<boolean>;
  commitSourceDraft(): Promise<void>;
  keyRevoked(): boolean;
  selectedNote(): { noteId: string | null; notebookId: string | null };
  stopDrive(reason: 'shutdown'): Promise<void>;
  flushNoteCounts(deadlineMs: number): Promise<void>;
  /** Paths of the notebooks that are plain or unlocked in this window. */
  openNotebookPaths(): string[];
  checkpointNotebook(path: string): Promise<void>;
  closeNotebook(path: string): Promise<void>;
  flushIndexWrites(): Promise<void>;
  /** Notebook ids whose compact windows the exit asks to save and close. */
  notebookIds(): string[];
  lockEncryptedForExit(): Promise<ExitLockResult>;
  updateInstalling(): boolean;
  // The main window's refreshes on focus, every minute and after an outside change.
  reconcileIndexes(notebookId: string, reason: string): Promise<void>;
  retryPendingReopen(): Promise<void>;
  reopenAfterOutsideChange(notebookId: string): Promise<void>;
  // The error banner's actions.
  applyNotebookInfoRestore(action: ErrorAction): Promise<string>;
  refreshNotebooks(): Promise<void>;
  grantRepairOverride(notebookId: string, ms: number): void;
  reloadNotebook(notebookId: string): Promise<void>;
}

// The stand-ins until a window plugs its ports: each throws PortNotWired, naming the port (a
// port that answers a promise rejects with it), and is marked so that a check can list them.
const STAND_IN = Symbol('standIn');
type StandIn = { [STAND_IN]?: true };

const ASYNC_PORTS: ReadonlySet<keyof FramePorts> = new Set<keyof FramePorts>([
  'newNote',
  'gateLock',
  'openDriveFiles',
  'saveCurrentNote',
  'newNotesSettled',
  'waitEncryptedResourceWrites',
  'currentNoteSaveState',
  'rescueCurrentBody',
  'hasUnsavedEdits',
  'commitSourceDraft',
  'stopDrive',
  'flushNoteCounts',
  'checkpointNotebook',
  'closeNotebook',
  'flushIndexWrites',
  'lockEncryptedForExit',
  'reconcileIndexes',
  'retryPendingReopen',
  'reopenAfterOutsideChange',
  'applyNotebookInfoRestore',
  'refreshNotebooks',
  'reloadNotebook',
]);

const PORT_NAMES = [
  'navigateBack',
  'navigateForward',
  'refreshNotes',
  'openNoteSearch',
  'focusInEditor',
  'newNote',
  'gateLock',
  'refreshNotesAllowed',
  'openDriveFiles',
  'saveCurrentNote',
  'newNotesSettled',
  'waitEncryptedResourceWrites',
  'currentNoteSaveState',
  'rescueCurrentBody',
  'hasUnsavedEdits',
  'commitSourceDraft',
  'keyRevoked',
  'selectedNote',
  'stopDrive',
  'flushNoteCounts',
  'openNotebookPaths',
  'checkpointNotebook',
  'closeNotebook',
  'flushIndexWrites',
  'notebookIds',
  'lockEncryptedForExit',
  'updateInstalling',
  'reconcileIndexes',
  'retryPendingReopen',
  'reopenAfterOutsideChange',
  'applyNotebookInfoRestore',
  'refreshNotebooks',
  'grantRepairOverride',
  'reloadNotebook',
] as const satisfies readonly (keyof FramePorts)[];
// Every port is named above: a port added to the interface and not to the list fails here.
type Unlisted = Exclude<keyof FramePorts, (typeof PORT_NAMES)[number]>;
const everyPortListed: [Unlisted] extends [never] ? true : Unlisted = true;
void everyPortListed;

function standIn(port: keyof FramePorts): unknown {
  const fail = notWired(port);
  const f: ((...args: unknown[]) => unknown) & StandIn = ASYNC_PORTS.has(port) ? async (...args: unknown[]) => fail(...args) : fail;
  f[STAND_IN] = true;
  return f;
}

function defaults(): FramePorts {
  return Object.fromEntries(PORT_NAMES.map((name) => [name, standIn(name)])) as unknown as FramePorts;
}

export const framePorts: FramePorts = defaults();

/**
 * Plugs every frame port of this window at once. The parameter lists each port as required:
 * a window that leaves one out does not compile, and one it has no use for is answered
 * explicitly (see `notInThisWindow`).
 */
export function plugFramePorts(ports: FramePorts): void {
  Object.assign(framePorts, ports);
}

/** The ports still at their stand-in. */
export function unwiredFramePorts(): (keyof FramePorts)[] {
  return PORT_NAMES.filter((name) => (framePorts[name] as StandIn)[STAND_IN] === true);
}

/** A window's answer for a port it has no use for: reaching it is a fault, and says where. */
export class PortNotInWindow extends Error {
  constructor(
    readonly port: string,
    readonly window: string,
  ) {
    super(`interface port "${port}" has no use in the ${window} window`);
    this.name = 'PortNotInWindow';
  }
}

export const notInThisWindow =
  (port: string, window: string) =>
  (..._args: unknown[]): never => {
    throw new PortNotInWindow(port, window);
  };

/** Whether the keyboard focus is in a note's editor (its body, title or toolbar): its own keys then apply. */
export function focusInEditor(doc: Document = document): boolean {
  const at = doc.activeElement;
  return at instanceof Element && at.closest('[data-testid=note-editor]') !== null;
}

/** A window's answers for the ports it has no use for, named one by one. */
export function portsNotInWindow<K extends keyof FramePorts>(window: string, names: readonly K[]): Pick<FramePorts, K> {
  return Object.fromEntries(names.map((name) => [name, notInThisWindow(name, window)])) as unknown as Pick<FramePorts, K>;
}

/** The main window's history, list, exit and refresh ports, which no sub-window has. */
export const MAIN_ONLY_PORTS = [
  'navigateBack',
  'navigateForward',
  'refreshNotes',
  'newNote',
  'gateLock',
  'refreshNotesAllowed',
  'openDriveFiles',
  'newNotesSettled',
  'currentNoteSaveState',
  'stopDrive',
  'openNotebookPaths',
  'checkpointNotebook',
  'closeNotebook',
  'notebookIds',
  'lockEncryptedForExit',
  'updateInstalling',
  'reconcileIndexes',
  'retryPendingReopen',
  'reopenAfterOutsideChange',
  'applyNotebookInfoRestore',
  'refreshNotebooks',
  'grantRepairOverride',
  'reloadNotebook',
] as const satisfies readonly (keyof FramePorts)[];

// Other groups of ports a window plugs (the main layout's, the sidebar's) report theirs here.
const portChecks = new Map<string, () => readonly string[]>();

/** Adds a group whose unplugged ports the window's check lists, as "group.port". */
export function registerPortCheck(group: string, unplugged: () => readonly string[]): void {
  portChecks.set(group, unplugged);
}

/** Every port of this window still at its stand-in: the frame's, then each group's. */
export function unpluggedPorts(): string[] {
  const names: string[] = unwiredFramePorts();
  for (const [group, unplugged] of portChecks) for (const name of unplugged()) names.push(`${group}.${name}`);
  return names;
}

// A window's own check and the groups it covers, reachable from its page (the window tests ask them).
(globalThis as { quillmarUnpluggedPorts?: () => string[] }).quillmarUnpluggedPorts = unpluggedPorts;
(globalThis as { quillmarPortGroups?: () => string[] }).quillmarPortGroups = () => [...portChecks.keys()];

/** Back to the stand-ins (tests). */
export function resetFramePorts(): void {
  Object.assign(framePorts, defaults());
}
