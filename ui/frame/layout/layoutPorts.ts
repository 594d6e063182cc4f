// The frame ports the main window's working layout answers: history, new notes, the note
// list's search and the refreshes of the selected notebook. The layout plugs them all when it
// is drawn; before that (the start-up and vault screens) there is no list, history or
// notebook to act on, and each says so in its own way below.

import type { FramePorts } from '../../window/framePorts';

export type LayoutPortName =
  | 'navigateBack'
  | 'navigateForward'
  | 'newNote'
  | 'newNotesSettled'
  | 'openNoteSearch'
  | 'refreshNotes'
  | 'refreshNotesAllowed'
  | 'reconcileIndexes'
  | 'retryPendingReopen'
  | 'reopenAfterOutsideChange';
export type LayoutPorts = Pick<FramePorts, LayoutPortName>;

let drawn: LayoutPorts | null = null;

/** The layout is drawn (its ports, every one required) or gone (null). */
export function plugLayoutPorts(ports: LayoutPorts | null): void {
  drawn = ports;
}

/** Whether the layout's ports are plugged. */
export const layoutPortsPlugged = (): boolean => drawn !== null;

/** The main window's frame ports for the layout: the drawn layout's, else the answers of a window without one. */
export function layoutFramePorts(): LayoutPorts {
  return {
    // No history exists before the layout.
    navigateBack: () => drawn?.navigateBack(),
    navigateForward: () => drawn?.navigateForward(),
    // "+" lives in the layout; no note can be made without it, so none is waited for.
    newNote: async () => drawn?.newNote(),
    newNotesSettled: async () => drawn?.newNotesSettled(),
    // Without the list there is no search field to open.
    openNoteSearch: () => drawn?.openNoteSearch(),
    refreshNotes: () => drawn?.refreshNotes(),
    refreshNotesAllowed: () => drawn?.refreshNotesAllowed() ?? false,
    // No notebook is shown before the layout: nothing to reconcile or reopen.
    reconcileIndexes: async (id, reason) => drawn?.reconcileIndexes(id, reason),
    retryPendingReopen: async () => drawn?.retryPendingReopen(),
    reopenAfterOutsideChange: async (id) => drawn?.reopenAfterOutsideChange(id),
  };
}
