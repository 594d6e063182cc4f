// The application's own keys: the bindings of the vault preferences for saving, searching,
// a new note, locking and refreshing, and Alt+Left and Alt+Right for the main window's history.

import type { FramePorts } from './framePorts';
import type { AppStore } from '../state/store';
import { sendWindowEvent } from './windowEvents';
import type { WindowKind } from './windowKind';

export interface KeyPress {
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  repeat?: boolean;
}

export function historyStep(e: KeyPress): 'back' | 'forward' | null {
  if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return null;
  return e.key === 'ArrowLeft' ? 'back' : e.key === 'ArrowRight' ? 'forward' : null;
}

/**
 * Whether a key press is the binding ("ctrl+shift+s", "f5"): each modifier pressed exactly
 * when named (Meta counts as Ctrl), and the key in lower case equal to the last part. An
 * empty binding matches nothing.
 */
export function matchesBinding(e: KeyPress, binding: string): boolean {
  if (!binding) return false;
  const parts = binding.split('+');
  const key = parts[parts.length - 1];
  if (!key) return false;
  const mods = new Set(parts.slice(0, -1));
  return (
    (e.ctrlKey || e.metaKey) === mods.has('ctrl') &&
    e.shiftKey === mods.has('shift') &&
    e.altKey === mods.has('alt') &&
    e.key.toLowerCase() === key
  );
}

export type FrameAction = 'save' | 'search' | 'newNote' | 'gateLock' | 'refreshNotes';

// Which windows answer each binding: the note list, new notes, locking and refreshing are
// the main view's; a compact window saves its own note.
const WINDOWS: Record<FrameAction, readonly WindowKind[]> = {
  save: ['main', 'compact'],
  search: ['main', 'compact'],
  newNote: ['main'],
  gateLock: ['main'],
  refreshNotes: ['main'],
};
const ACTIONS = Object.keys(WINDOWS) as FrameAction[];

/** The frame action a key press asks for in a window of this kind, if any. */
export function frameAction(e: KeyPress, bindings: Readonly<Record<string, string>>, kind: WindowKind): FrameAction | null {
  for (const action of ACTIONS) {
    if (!WINDOWS[action].includes(kind) || !matchesBinding(e, bindings[action] ?? '')) continue;
    if (action === 'refreshNotes' && e.repeat) return null;
    return action;
  }
  return null;
}

/** Runs a frame action with this window's features; failures are logged, never thrown. */
export async function runFrameAction(action: FrameAction, store: AppStore, ports: FramePorts): Promise<void> {
  try {
    switch (action) {
      case 'save': {
        await ports.saveCurrentNote();
        const { noteId, notebookId } = ports.selectedNote();
        if (noteId !== null && notebookId !== null) await sendWindowEvent('main-note-saved', { notebookId, noteId });
        return;
      }
      case 'search':
        if (!ports.focusInEditor()) ports.openNoteSearch();
        return;
      case 'newNote':
        return await ports.newNote();
      case 'gateLock':
        return await ports.gateLock();
      case 'refreshNotes': {
        const s = store.getState();
        if (s.uploadProgress !== null || s.moveNoteProgress !== null || s.copyFolioProgress !== null || !ports.refreshNotesAllowed())
          return;
        ports.refreshNotes();
        return;
      }
    }
  } catch (err) {
    console.error(`[shortcuts] ${action} failed:`, err);
  }
}

/**
 * Listens for the frame's keys in this window, with the bindings read at each press (so a
 * saved change of the preferences applies at once).
 */
export function listenFrameKeys(
  target: Pick<Window, 'addEventListener' | 'removeEventListener'>,
  kind: WindowKind,
  bindings: () => Readonly<Record<string, string>>,
  store: AppStore,
  ports: FramePorts,
): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (kind === 'main') {
      const step = historyStep(e);
      if (step) {
        e.preventDefault();
        if (step === 'back') ports.navigateBack();
        else ports.navigateForward();
        return;
      }
    }
    const action = frameAction(e, bindings(), kind);
    if (!action) return;
    e.preventDefault();
    void runFrameAction(action, store, ports);
  };
  target.addEventListener('keydown', onKey);
  return () => target.removeEventListener('keydown', onKey);
}
