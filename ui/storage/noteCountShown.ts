// The note count the sidebar shows for each notebook of a window.
//
// A note made or removed here changes the count at once. The first page of the list brings
// the database's count too, and that reading may or may not include a change whose delta
// lands just before or after it: added together, the two would count the note twice. So
// every reading holds a ticket taken before it was asked for, only a reading newer than the
// one shown replaces it, and each change is followed by one more reading. A notebook that was
// not opened (after a start, or changed by another window) is read on its own, since the
// count its information file keeps is written back only now and then.

import type { AppStore } from '../state/store';
import { notesDbCountNotesForNotebook } from '../client/commandWrappers';
import { notesDbExists } from '../client/commands';
import { perStore } from './perStore';

export interface NoteCountShown {
  /** Taken before a count is read from the database. */
  ticket(notebookId: string): number;
  /** Whether a count read under `ticket` may show: false once a newer reading showed. */
  accept(notebookId: string, ticket: number): boolean;
  /** A change made here: shown at once, then settled by a reading taken after it. */
  changed(nb: { id: string; path: string }, by: number): void;
  /** Reads the count from the notebook's database, when it has one, and shows it. */
  read(nb: { id: string; path: string }): void;
  /** The reading that a change started, if one runs (tests wait for it). */
  settled(notebookId: string): Promise<void>;
}

function createNoteCountShown(store: AppStore): NoteCountShown {
  let issued = 0;
  const shown = new Map<string, number>();
  const running = new Map<string, Promise<void>>();
  const again = new Set<string>();

  const ticket = () => ++issued;
  const accept = (notebookId: string, t: number) => {
    if (t <= (shown.get(notebookId) ?? 0)) return false;
    shown.set(notebookId, t);
    return true;
  };
  const setCount = (notebookId: string, count: (old: number) => number) =>
    store.setState({
      notebooks: store.getState().notebooks.map((n) => (n.id === notebookId ? { ...n, noteCount: count(n.noteCount ?? 0) } : n)),
    });

  // One reading at a time per notebook; changes during it ask for one more afterwards.
  async function recount(nb: { id: string; path: string }): Promise<void> {
    do {
      again.delete(nb.id);
      const t = ticket();
      const count = await notesDbCountNotesForNotebook(nb.path, nb.id).catch(() => -1);
      if (count >= 0 && store.getState().notebooks.some((n) => n.id === nb.id) && accept(nb.id, t)) setCount(nb.id, () => count);
    } while (again.has(nb.id));
  }

  function settle(nb: { id: string; path: string }): void {
    if (running.has(nb.id)) {
      again.add(nb.id);
      return;
    }
    const run = recount(nb).finally(() => running.delete(nb.id));
    running.set(nb.id, run);
  }

  return {
    ticket,
    accept,
    changed(nb, by) {
      setCount(nb.id, (old) => Math.max(0, old + by));
      settle(nb);
    },
    read(nb) {
      // A notebook without a database yet has no notes to count (and none is made for it).
      void notesDbExists({ notebookPath: nb.path })
        .then((there) => {
          if (there === true) settle(nb);
        })
        .catch(() => undefined);
    },
    settled: (notebookId) => running.get(notebookId) ?? Promise.resolve(),
  };
}

export const noteCountShown = perStore(createNoteCountShown);
