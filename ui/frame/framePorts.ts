// What the frame asks of features built elsewhere (navigation, note saves, the drive,
// locking, notebook sessions, the settings-file restore). The ports behind the frame's own
// buttons and keys throw until their feature plugs itself in with wireFramePorts; the
// others answer "nothing to do", which is right for a window without that feature.

import { notesDbCheckpoint, notesDbClose } from '../client/commands';
import type { ErrorAction } from './store';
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

const none = async () => undefined;

function defaults(): FramePorts {
  return {
    navigateBack: notWired('navigateBack'),
    navigateForward: notWired('navigateForward'),
    refreshNotes: notWired('refreshNotes'),
    openNoteSearch: notWired('openNoteSearch'),
    focusInEditor: () => false,
    newNote: async () => notWired('newNote')(),
    gateLock: async () => notWired('gateLock')(),
    refreshNotesAllowed: () => true,
    openDriveFiles: async () => [],
    saveCurrentNote: none,
    // Only the main layout makes notes with "+"; without it there is nothing to wait for.
    newNotesSettled: none,
    waitEncryptedResourceWrites: none,
    currentNoteSaveState: async () => 'unknown',
    rescueCurrentBody: async () => [],
    hasUnsavedEdits: async () => false,
    commitSourceDraft: none,
    keyRevoked: () => false,
    selectedNote: () => ({ noteId: null, notebookId: null }),
    stopDrive: none,
    flushNoteCounts: none,
    openNotebookPaths: () => [],
    checkpointNotebook: async (path) => void (await notesDbCheckpoint(path)),
    closeNotebook: async (path) => void (await notesDbClose({ notebookPath: path })),
    flushIndexWrites: none,
    notebookIds: () => [],
    lockEncryptedForExit: async () => 'locked',
    updateInstalling: () => false,
    reconcileIndexes: none,
    retryPendingReopen: none,
    reopenAfterOutsideChange: none,
    applyNotebookInfoRestore: async () => {
      throw new Error('settings-file restore is not available');
    },
    refreshNotebooks: none,
    grantRepairOverride: () => undefined,
    reloadNotebook: none,
  };
}

export const framePorts: FramePorts = defaults();

export function wireFramePorts(ports: Partial<FramePorts>): void {
  Object.assign(framePorts, ports);
}

/** Back to the unwired ports (tests). */
export function resetFramePorts(): void {
  Object.assign(framePorts, defaults());
}
