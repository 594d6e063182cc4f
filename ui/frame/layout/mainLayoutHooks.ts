// The main layout's own effects: the stored pane widths, the end of a drag whose release the
// page missed, and the new note made from "+" with the keys typed before its title field is there.

import { useEffect, useMemo, useRef } from 'react';
import { stores } from '../../client/shell';
import type { AppStore } from '../../state/store';
import { getDragStore } from '../../organise/dragStore';
import { readPanelWidths } from './paneWidths';
import type { MainView } from '../../window/mainView';
import { scheduleTitleSave } from './EditorPane';
import { createNewNoteTypeAhead } from './newNoteTypeAhead';
import { afterEarlierKeys } from './earlierKeys';
import { focusNoteBody, focusNoteTitle } from './mainLayoutActions';
import { createNewNote } from './mainWindowView';

/** The page's local storage, or null where it cannot be reached. */
export function localSettings(): Pick<Storage, 'getItem' | 'setItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The pane widths kept in the vault settings, read once the layout shows. */
export function useStoredWidths(store: AppStore) {
  useEffect(() => {
    void stores
      .open('vault-settings.json')
      .get('panelWidths')
      .catch(() => null)
      .then((v) => store.setState({ panelWidths: readPanelWidths(v) }));
  }, [store]);
}

/** A drag whose release the page missed (outside any pane, or the window lost focus) ends here. */
export function useMissedDragEnd() {
  useEffect(() => {
    const end = () => {
      const ds = getDragStore().getState();
      if (ds.isDragging || ds.dragKind !== 'none') ds.endDrag();
    };
    window.addEventListener('pointerup', end);
    window.addEventListener('blur', end);
    return () => {
      window.removeEventListener('pointerup', end);
      window.removeEventListener('blur', end);
    };
  }, []);
}

/** The type-ahead field, and the "+" press that makes a note and hands it what was typed. */
export function useNewNoteTypeAhead(store: AppStore, main: MainView) {
  const typeAheadField = useRef<HTMLTextAreaElement>(null);
  const typeAhead = useMemo(
    () =>
      createNewNoteTypeAhead({
        field: () => typeAheadField.current,
        create: (title) => createNewNote(store, title),
        save: async () => void (await store.getState().saveCurrentNote()),
        show: (n) => main.noteCreated(n.id, { focusTitle: false }),
        setTitle: (n, title) => {
          const s = store.getState();
          if (s.notes.find((x) => x.id === n.id && x.notebookId === n.notebookId)?.title === title) return;
          s.updateNoteTitle(n.id, title);
          scheduleTitleSave(store);
        },
        focusTitle: (n) => focusNoteTitle(n.id),
        focusBody: (n, text) => focusNoteBody(n.id, text),
        nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),
        afterEarlierKeys,
      }),
    [store, main],
  );
  return { field: typeAheadField, typeAhead };
}
