// Frame ports that answer as a quiet window does: nothing open, nothing unsaved, nothing to
// wait for. Tests of the frame's flows plug these and then replace the ports they look at.

import { notesDbCheckpoint, notesDbClose } from '../client/commands';
import { plugFramePorts, type FramePorts } from '../window/framePorts';

const none = async () => undefined;

export function quietFramePorts(): FramePorts {
  return {
    navigateBack: () => undefined,
    navigateForward: () => undefined,
    refreshNotes: () => undefined,
    openNoteSearch: () => undefined,
    focusInEditor: () => false,
    newNote: none,
    gateLock: none,
    refreshNotesAllowed: () => true,
    openDriveFiles: async () => [],
    saveCurrentNote: none,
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

/** Plugs the quiet ports into this window's frame. */
export function plugQuietFramePorts(): void {
  plugFramePorts(quietFramePorts());
}
