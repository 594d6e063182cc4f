// The main window's view and its wiring, made once per window store: its refresh and
// reconcile answers, the sidebar's lock, encryption and note-copy entries, the folio
// membership of the note list, and the new note made in the selected folio.

import { lockNotebookByHand } from '../../vault/manualLock';
import { windows } from '../../client/shell';
import { translate } from '../../i18n/translator';
import type { AppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { openEncryptionDialog } from '../../vault/EncryptionDialogs';
import { deleteNotebookByHand, removeEncryptionByHand } from '../../vault/encryptionWiring';
import { plugFolioMembership } from '../../organise/Sidebar';
import { plugSidebarPorts } from '../../organise/sidebarPorts';
import { moveNoteToNotebook } from '../../storage/noteCopy';
import { createMainView, type MainView } from '../../window/mainView';
import { folioMembershipStorage, storeMembership, type FolioMembershipPorts } from '../../organise/folioMembership';
import { joinMainWindow, mainJoinPorts } from './mainJoins';
import { manualRefreshAllowed } from '../../window/refreshGate';
import type { LayoutPorts } from './layoutPorts';
import { createNotebookRefresh, notebookRefreshPorts } from './manualRefresh';

const views = new WeakMap<AppStore, MainView>();
// The refresh and reconcile answers made with each main view, plugged with the layout.
const refreshParts = new WeakMap<
  AppStore,
  Pick<LayoutPorts, 'refreshNotes' | 'retryPendingReopen' | 'reopenAfterOutsideChange' | 'reconcileIndexes' | 'refreshNotesAllowed'>
>();
/** The main view of a window store, made once, with its refresh wired to the frame. */
export function mainViewOf(store: AppStore): MainView {
  let v = views.get(store);
  if (!v) {
    const main = createMainView(store, {
      t: (key) => translate(store.getState().appLanguage, key),
      focusWindow: () => void windows.focus().catch(() => undefined),
    });
    const refresh = createNotebookRefresh(store, (refreshing) => main.view.setState({ refreshing }));
    refreshParts.set(store, {
      ...notebookRefreshPorts({
        ...refresh,
        refresh: () => (manualRefreshAllowed(store.getState(), main.view.getState()) ? refresh.refresh() : Promise.resolve()),
      }),
      ...mainJoinPorts(store, main),
    });
    joinMainWindow(store);
    // The sidebar's lock, unlock, encryption and note-copy entries reach the key and copy modules here.
    plugSidebarPorts({
      // A lock by hand: the notebook's other windows save and close first.
      lockNotebook: async (id) => void (await lockNotebookByHand(store, id)),
      unlockNotebook: (id) => main.view.setState({ unlockTarget: id }),
      setupEncryption: (id) => void openEncryptionDialog(store, main, id, 'setup'),
      rebuildEncryption: (id) => void openEncryptionDialog(store, main, id, 'rebuild'),
      deleteNotebook: async (id) => void (await deleteNotebookByHand(store, id)),
      removeEncryption: (id) =>
        void removeEncryptionByHand(store, id, {
          setTarget: (removeEncryptionTarget) => main.view.setState({ removeEncryptionTarget }),
          setProgress: (conversionProgress) => main.view.setState({ conversionProgress }),
          offerDeleteOriginal: (notebookName, finished) => main.view.setState({ decryptOriginal: { notebookName, finished } }),
        }),
      changePassword: (id) => main.view.setState({ passwordTarget: id }),
      reissueRecoveryKey: (id) => main.view.setState({ recoveryTarget: id }),
      moveNoteToNotebook: (source, from, to, vaultPath, onProgress, signal, members) =>
        moveNoteToNotebook(source, from, to, vaultPath, onProgress, signal, members),
    });
    views.set(store, main);
    v = main;
  }
  return v;
}

/** The refresh and reconcile answers made with the store's main view. */
export const refreshPartsOf = (store: AppStore) => refreshParts.get(store)!;

let membershipPorts: FolioMembershipPorts | null = null;
/** The folio module plugs its add and remove in here; until then the list offers no folio actions. */
export function setFolioMembershipPorts(p: FolioMembershipPorts | null): void {
  membershipPorts = p;
}

/** The plugged ports, else the store's actions once the storage side of membership exists. */
export function membershipOf(store: AppStore): FolioMembershipPorts | null {
  if (!folioMembershipStorage()) plugFolioMembership(store);
  const storage = folioMembershipStorage();
  return membershipPorts ?? (storage ? storeMembership(store, storage) : null);
}

export const NEW_NOTE_FOLIO_MISSING = '選択中のフォリオが見つからないため、フォリオへの追加を行いませんでした';

/** A new note in the selected notebook, added to the selected folio when there is one. */
export async function createNewNote(store: AppStore, title: string): Promise<NoteEntry | null> {
  const made = await store.getState().createNewNote(title, { skipSelect: true });
  if (!made) return null;
  const folioId = store.getState().selectedFolioId;
  if (folioId) {
    const exists = (store.getState().folios as { id: string }[]).some((f) => f.id === folioId);
    if (!exists) store.getState().setError(NEW_NOTE_FOLIO_MISSING);
    else
      await membershipOf(store)?.addNoteToFolio({ noteId: made.id, notebookId: made.notebookId }, { folioId, notebookId: made.notebookId });
  }
  return made;
}
