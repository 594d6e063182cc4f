// The main window's own view state (sidebar item, filters, tab, panels) and the selection
// actions of its children, each recording its back and forward entries.

import { createStore, type StoreApi } from 'zustand/vanilla';
import { cleanupAllTemp } from '../client/commands';
import { pageDialogs } from '../controls/PageQuestions';
import type { FinishedConversion } from '../state/records';
import type { AppStore } from '../state/store';
import {
  NavHistory,
  selectionEntries,
  type Facet,
  type NavEntry,
  type NoteViewTab,
  type SelectionAction,
  type SidebarItem,
  type ViewNow,
} from './navHistory';

export interface MainViewState {
  sidebarItem: SidebarItem;
  selectedTag: string | null;
  selectedFacet: Facet | null;
  noteViewTab: NoteViewTab;
  resourceInsertMode: boolean;
  infoPanelOpen: boolean;
  historyPanelOpen: boolean;
  diaryEditorOpen: boolean;
  searchOpenRequest: number;
  scrollToSelected: number;
  refreshing: boolean;
  newNoteId: string | null;
  unlockTarget: string | null;
  // The dialogs that hold the manual refresh back while open (their views land later).
  settingsOpen: boolean;
  searchDialogOpen: boolean;
  encryptionSetupTarget: string | null;
  rekeyTarget: string | null;
  removeEncryptionTarget: string | null;
  conversionProgress: { current: number; total: number } | null;
  /** The last step of a finished removal of encryption: the encrypted original, kept or deleted. */
  decryptOriginal: { notebookName: string; finished: FinishedConversion } | null;
  passwordTarget: string | null;
  recoveryTarget: string | null;
  canBack: boolean;
  canForward: boolean;
}

export const initialView = (): MainViewState => ({
  sidebarItem: 'notebooks',
  selectedTag: null,
  selectedFacet: null,
  noteViewTab: 'note',
  resourceInsertMode: false,
  infoPanelOpen: true,
  historyPanelOpen: false,
  diaryEditorOpen: false,
  searchOpenRequest: 0,
  scrollToSelected: 0,
  refreshing: false,
  newNoteId: null,
  unlockTarget: null,
  settingsOpen: false,
  searchDialogOpen: false,
  encryptionSetupTarget: null,
  rekeyTarget: null,
  removeEncryptionTarget: null,
  conversionProgress: null,
  decryptOriginal: null,
  passwordTarget: null,
  recoveryTarget: null,
  canBack: false,
  canForward: false,
});

/** Store actions behind the selection; the folio and trash ones are set directly until their modules plug in. */
export interface SelectionPorts {
  selectNote(store: AppStore, noteId: string): Promise<void>;
  selectFolio(store: AppStore, folioId: string | null): Promise<void>;
  loadTrash(store: AppStore): Promise<void>;
  alert(text: string): void;
}

const ports: SelectionPorts = {
  selectNote: (store, noteId) => store.getState().selectNote(noteId),
  selectFolio: async (store, folioId) => store.setState({ selectedFolioId: folioId }),
  loadTrash: async () => {
    throw new Error('the trash load is not plugged in');
  },
  alert: (text) => void pageDialogs.message(text, { title: 'Quillmar' }).catch(() => undefined),
};

export function setSelectionPorts(patch: Partial<SelectionPorts>): void {
  Object.assign(ports, patch);
}

const sameFacet = (a: Facet | null, b: Facet | null) => a?.facetId === b?.facetId && a?.value === b?.value;

async function cleanTemp(): Promise<void> {
  try {
    await cleanupAllTemp();
  } catch (err) {
    console.warn('[navigation] cleanup_all_temp failed:', err);
  }
}

export type MainView = ReturnType<typeof createMainView>;

export function createMainView(store: AppStore, options: { t?: (key: string) => string; focusWindow?: () => void } = {}) {
  const view: StoreApi<MainViewState> = createStore<MainViewState>()(() => initialView());
  const history = new NavHistory();
  const v = () => view.getState();
  const app = () => store.getState();
  const syncEnds = () => view.setState({ canBack: history.canBack, canForward: history.canForward });
  const push = (e: NavEntry) => {
    history.push(e);
    syncEnds();
  };
  const now = (): ViewNow => ({
    noteId: app().selectedNoteId,
    notebookId: app().selectedNotebookId,
    folioId: app().selectedFolioId,
    sidebarItem: v().sidebarItem,
    selectedTag: v().selectedTag,
    selectedFacet: v().selectedFacet,
    noteViewTab: v().noteViewTab,
  });
  /** Records the action's entries, then runs it: a step back pressed while a slow effect
   *  (a body load) still runs must already find the entry of this action. */
  const recorded = async (action: SelectionAction, effect: () => Promise<void> | void) => {
    const entries = selectionEntries(now(), action);
    for (const e of entries) push(e);
    await effect();
  };
  const bumpScroll = () => view.setState({ scrollToSelected: v().scrollToSelected + 1 });
  const setFilters = (patch: Partial<Pick<MainViewState, 'selectedTag' | 'selectedFacet'>>) => {
    view.setState(patch);
    bumpScroll();
  };
  const selectFolio = async (folioId: string | null) => {
    await ports.selectFolio(store, folioId);
    bumpScroll();
  };
  const switchNotebook = async (notebookId: string) => {
    if (app().selectedNotebookId === notebookId) return;
    await cleanTemp();
    view.setState({ diaryEditorOpen: false });
    await app().selectNotebook(notebookId);
  };
  const setTab = (tab: NoteViewTab) =>
    view.setState(tab === 'resource' ? { noteViewTab: tab } : { noteViewTab: tab, resourceInsertMode: false });
  /** Runs a note selection, then shows the note tab. The note shows before its body has
   *  loaded, so a tab the person chose meanwhile is theirs and stays. */
  const thenNoteTab = async (effect: () => Promise<void>) => {
    const before = v().noteViewTab;
    await effect();
    if (v().noteViewTab === before) setTab('note');
  };

  const applyEntry = async (e: NavEntry) => {
    view.setState({
      sidebarItem: e.sidebarItem ?? 'notebooks',
      selectedTag: e.selectedTag ?? null,
      selectedFacet: e.selectedFacet ?? null,
    });
    // The notebook first, so that the folio and the note are looked up in it.
    if (e.notebookId && e.notebookId !== app().selectedNotebookId) await switchNotebook(e.notebookId);
    await ports.selectFolio(store, e.folioId ?? null);
    if (e.noteId) await ports.selectNote(store, e.noteId);
    setTab(e.noteViewTab ?? 'note');
  };
  // Steps run one after another, so that quick presses apply their entries in order.
  let chain: Promise<void> = Promise.resolve();
  const step = (which: 'back' | 'forward') => {
    chain = chain.then(async () => {
      const e = which === 'back' ? history.back() : history.forward();
      syncEnds();
      if (!e) return;
      await applyEntry(e);
      bumpScroll();
    });
    return chain;
  };

  // A note window asked the main window to show its notebook filtered by a tag or facet value.
  const fromNoteWindow = (
    action: SelectionAction & { notebookId: string },
    filters: Pick<MainViewState, 'selectedTag' | 'selectedFacet'>,
  ) =>
    recorded(action, async () => {
      await switchNotebook(action.notebookId);
      await selectFolio(null);
      setFilters(filters);
      options.focusWindow?.();
    });

  // A tag chosen again clears the filter; the sidebar's shows every notebook's notes.
  const toggleTag = (tag: string, kind: 'sidebarTag' | 'editorTag', item: SidebarItem) => {
    const next = v().selectedTag === tag ? null : tag;
    return recorded({ kind, tag: next }, async () => {
      view.setState({ sidebarItem: item });
      setFilters({ selectedTag: next, selectedFacet: null });
      await selectFolio(null);
    });
  };

  return {
    view,
    history,
    back: () => step('back'),
    forward: () => step('forward'),
    setTab,

    selectNote: (noteId: string) => recorded({ kind: 'note', noteId }, () => thenNoteTab(() => ports.selectNote(store, noteId))),
    openSearchResult: (noteId: string, notebookId: string) =>
      recorded({ kind: 'searchResult', noteId, notebookId }, () =>
        thenNoteTab(async () => {
          if (notebookId !== app().selectedNotebookId) {
            view.setState({ sidebarItem: 'notebooks' });
            await switchNotebook(notebookId);
          }
          await ports.selectNote(store, noteId);
        }),
      ),
    async followNoteLink(noteId: string, persistentId?: string) {
      const nb = (app().notebooks as { id: string; persistentId?: string }[]).find((n) => n.id === app().selectedNotebookId);
      const loaded = (app().notes as { id: string }[]).some((n) => n.id === noteId);
      if ((persistentId && nb?.persistentId !== persistentId) || !loaded) {
        ports.alert(options.t?.('app.notelink_not_found') ?? 'app.notelink_not_found');
        return;
      }
      await recorded({ kind: 'noteLink', noteId }, () => thenNoteTab(() => ports.selectNote(store, noteId)));
    },
    /** A note window's link: the main window shows the linked note's notebook, then follows the link as its own. */
    async navigateToNoteLink(fromNotebookId: string, noteId: string, persistentId: string) {
      const target = persistentId
        ? (app().notebooks as { id: string; persistentId?: string }[]).find((n) => n.persistentId === persistentId)?.id
        : fromNotebookId;
      options.focusWindow?.();
      if (target) {
        view.setState({ sidebarItem: 'notebooks', selectedTag: null, selectedFacet: null });
        await switchNotebook(target);
      }
      await this.followNoteLink(noteId, persistentId || undefined);
    },
    async selectNotebook(notebookId: string) {
      if (app().selectedNotebookId === notebookId) return;
      await recorded({ kind: 'notebook', notebookId }, async () => {
        view.setState({ sidebarItem: 'notebooks', selectedTag: null, selectedFacet: null });
        await switchNotebook(notebookId);
      });
    },
    selectSidebarTag: (tag: string) => toggleTag(tag, 'sidebarTag', 'home'),
    selectEditorTag: (tag: string) => toggleTag(tag, 'editorTag', 'notebooks'),
    selectFacet: (facet: Facet) => {
      const next = sameFacet(v().selectedFacet, facet) ? null : facet;
      return recorded({ kind: 'facet', facet: next }, async () => {
        setFilters({ selectedFacet: next, selectedTag: null });
        await selectFolio(null);
      });
    },
    async selectSidebarFolio(folioId: string | null) {
      setFilters({ selectedTag: null, selectedFacet: null });
      await selectFolio(folioId);
    },
    goToFolioFromInfo: (folioId: string | null) =>
      recorded({ kind: 'infoFolio', folioId }, async () => {
        setFilters({ selectedTag: null, selectedFacet: null });
        await selectFolio(folioId);
        view.setState({ sidebarItem: 'notebooks' });
      }),
    goToFolioFromTab: (folioId: string | null) =>
      recorded({ kind: 'folioTab', folioId }, () =>
        thenNoteTab(async () => {
          setFilters({ selectedTag: null, selectedFacet: null });
          await selectFolio(folioId);
        }),
      ),
    navigateToTag: (notebookId: string, tag: string) =>
      fromNoteWindow({ kind: 'navigateTag', notebookId, tag }, { selectedTag: tag, selectedFacet: null }),
    navigateToFacet: (notebookId: string, facet: Facet) =>
      fromNoteWindow({ kind: 'navigateFacet', notebookId, facet }, { selectedFacet: facet, selectedTag: null }),
    async navigateToFolio(notebookId: string, folioId: string) {
      await switchNotebook(notebookId);
      setFilters({ selectedTag: null, selectedFacet: null });
      await selectFolio(folioId);
      options.focusWindow?.();
    },
    async navigateToNoteResource(notebookId: string, noteId: string) {
      await switchNotebook(notebookId);
      await ports.selectNote(store, noteId);
      view.setState({ noteViewTab: 'resource', diaryEditorOpen: true });
      options.focusWindow?.();
    },
    /**
     * A note just made here: shown on the note tab, its title field focused unless the
     * caller hands the focus over itself.
     */
    async noteCreated(noteId: string, options: { focusTitle?: boolean } = {}) {
      await ports.selectNote(store, noteId);
      view.setState({ newNoteId: options.focusTitle === false ? null : noteId });
      setTab('note');
    },
    async chooseSidebarItem(item: SidebarItem) {
      view.setState({ sidebarItem: item });
      if (item === 'trash') await ports.loadTrash(store).catch((err: unknown) => console.warn('[navigation] loadTrash failed:', err));
    },
    /** At most one side panel; opening history clears the note's pending conflict. */
    toggleHistoryPanel() {
      const open = !v().historyPanelOpen;
      view.setState({ historyPanelOpen: open, infoPanelOpen: open ? false : v().infoPanelOpen });
      const id = app().selectedNoteId;
      if (open && id) app().clearConflict(id);
    },
    toggleInfoPanel() {
      const open = !v().infoPanelOpen;
      view.setState({ infoPanelOpen: open, historyPanelOpen: open ? false : v().historyPanelOpen });
    },
  };
}
