// The window's pointer-drag state, shared by the list and the sidebar, and the drop
// resolution: the first registered drop zone up from the element under the pointer that
// accepts the current kind takes the drop.

import { createStore } from 'zustand/vanilla';

export type DragKind = 'none' | 'note' | 'note-reorder' | 'folio-reorder' | 'nb-reorder' | 'resource';
export interface NoteRef {
  noteId: string;
  notebookId: string;
}
export interface FolioRef {
  folioId: string;
  notebookId: string;
}

export interface DragFields {
  dragKind: DragKind;
  isDragging: boolean;
  pointerX: number;
  pointerY: number;
  draggingNotes: NoteRef[];
  draggingNoteIds: string[];
  draggingNotebookId: string | null;
  draggingFromFolioId: string | null;
  draggingFromFolio: FolioRef | null;
  draggingFolioId: string | null;
  draggingFolioNotebookId: string | null;
  draggingNbId: string | null;
  draggingResourceId: string | null;
  reorderNoteId: string | null;
}

export interface DragActions {
  setPointer(x: number, y: number): void;
  setDragging(on: boolean): void;
  startNoteDrag(notes: NoteRef[], notebookId: string | null, fromFolioId: string | null, fromFolio: FolioRef | null): void;
  startNoteReorder(noteId: string, fromFolioId: string | null, fromFolio: FolioRef | null): void;
  startFolioReorder(folioId: string, notebookId: string): void;
  startNotebookReorder(notebookId: string): void;
  startResourceDrag(resourceId: string): void;
  endDrag(): void;
}

const idle: DragFields = {
  dragKind: 'none',
  isDragging: false,
  pointerX: 0,
  pointerY: 0,
  draggingNotes: [],
  draggingNoteIds: [],
  draggingNotebookId: null,
  draggingFromFolioId: null,
  draggingFromFolio: null,
  draggingFolioId: null,
  draggingFolioNotebookId: null,
  draggingNbId: null,
  draggingResourceId: null,
  reorderNoteId: null,
};

export const DRAG_START_DISTANCE = 5;

export function createDragStore() {
  return createStore<DragFields & DragActions>()((set) => ({
    ...idle,
    setPointer: (pointerX, pointerY) => set({ pointerX, pointerY }),
    setDragging: (isDragging) => set({ isDragging }),
    startNoteDrag: (notes, notebookId, fromFolioId, fromFolio) =>
      set({
        dragKind: 'note',
        draggingNotes: notes,
        draggingNoteIds: notes.map((n) => n.noteId),
        draggingNotebookId: notebookId,
        draggingFromFolioId: fromFolioId,
        draggingFromFolio: fromFolio,
      }),
    startNoteReorder: (noteId, fromFolioId, fromFolio) =>
      set({ dragKind: 'note-reorder', reorderNoteId: noteId, draggingFromFolioId: fromFolioId, draggingFromFolio: fromFolio }),
    startFolioReorder: (folioId, notebookId) =>
      set({ dragKind: 'folio-reorder', draggingFolioId: folioId, draggingFolioNotebookId: notebookId }),
    startNotebookReorder: (notebookId) => set({ dragKind: 'nb-reorder', draggingNbId: notebookId }),
    startResourceDrag: (resourceId) => set({ dragKind: 'resource', draggingResourceId: resourceId }),
    endDrag: () => set({ ...idle }),
  }));
}

export type DragStore = ReturnType<typeof createDragStore>;

let windowDragStore: DragStore | null = null;
/** The one drag store of this window. */
export function getDragStore(): DragStore {
  windowDragStore ??= createDragStore();
  return windowDragStore;
}

export interface DropZone {
  accepts: readonly DragKind[];
  onDrop(info: { kind: DragKind; x: number; y: number; element: Element }): void;
}

const zones = new Map<string, DropZone>();

export function registerDropZone(id: string, zone: DropZone): () => void {
  zones.set(id, zone);
  return () => {
    if (zones.get(id) === zone) zones.delete(id);
  };
}

/** Calls the drop handler of the nearest accepting zone at or above `start`; false when none. */
export function resolveDrop(start: Element | null, kind: DragKind, x: number, y: number): boolean {
  for (let el: Element | null = start; el; el = el.parentElement) {
    const id = el.getAttribute('data-droppable-id');
    const zone = id === null ? undefined : zones.get(id);
    if (zone && zone.accepts.includes(kind)) {
      zone.onDrop({ kind, x, y, element: el });
      return true;
    }
  }
  return false;
}

/** Whether the pointer is past the start distance (Euclidean). */
export const pastDragStart = (dx: number, dy: number) => Math.hypot(dx, dy) >= DRAG_START_DISTANCE;
