// Keeps external file drops on the main window off while anything holds the guard (the
// file viewer, for one). The calls to the shell run on one chain, and only when the wanted
// state differs from the last one that was applied.

import { setMainWindowDragDrop } from '../client/commands';
import { createChain } from './chain';

export interface DragDropGuard {
  acquire(): void;
  release(): void;
  /** Applies the wanted state again, whatever was applied before (on focus). */
  reapply(): Promise<void>;
  /** Resolves once every queued change has been applied. */
  settled(): Promise<void>;
}

export function createDragDropGuard(setEnabled: (enabled: boolean) => Promise<unknown>): DragDropGuard {
  const chain = createChain();
  let holders = 0;
  let applied: boolean | null = null;
  let last: Promise<void> = Promise.resolve();
  const apply = () => {
    last = chain(async () => {
      const wanted = holders === 0;
      if (applied === wanted) return;
      try {
        await setEnabled(wanted);
        applied = wanted;
      } catch (err) {
        console.warn('[dragDropGuard] set_main_window_drag_drop failed', err);
        applied = null;
      }
    });
    return last;
  };
  return {
    acquire() {
      holders++;
      void apply();
    },
    release() {
      holders = Math.max(0, holders - 1);
      void apply();
    },
    reapply() {
      applied = null;
      return apply();
    },
    settled: () => last,
  };
}

/** The main window's guard; the file viewer holds it while it shows a file. */
export const mainDragDropGuard = createDragDropGuard((enabled) => setMainWindowDragDrop({ enabled }));
