// How the note list shows its scope: the row style and the sort, each read from the folio's own
// setting or else the notebook's default, the custom order on disk and the random order kept in
// the window's storage; and the choices of the sort and view menus that change them.

import { useEffect, useReducer, useRef, useState } from 'react';
import { useAppStore } from '../state/store';
import { CustomOrder } from './customOrder';
import { listPorts } from './listPorts';
import type { NoteEntry } from '../state/noteEntry';
import { isSortMode, isViewMode, readRandomOrder, shuffle, type SortMode, type ViewMode } from '../storage/order';
import { isEncryptedNotebook, type ListNotebook } from '../storage/paging';
import { folioModesNow, loadResolvedViewSettings, saveViewSetting } from './settings';
import type { ListFolio } from './actions';

/** Whether a menu's choice is the notebook's default or the shown folio's (or notebook's) own. */
export type SettingTab = 'default' | 'scope';

export interface NoteListViewInput {
  nb: ListNotebook | null;
  folio: ListFolio | null;
  folios: readonly ListFolio[];
  /** The custom order's scope; null without a notebook. */
  scope: string | null;
  /** Changes whenever the list shows another scope (notebook, folio, tag or facet). */
  resetKey: string;
  selectedFolioId: string | null;
  /** Where the random order of this scope is kept. */
  storageKey: string;
  onViewModeChange?(mode: ViewMode): void;
}

export function useNoteListView({ nb, folio, folios, scope, resetKey, selectedFolioId, storageKey, onViewModeChange }: NoteListViewInput) {
  const externalNonce = useAppStore((s) => s.externalNotesDbChangeNonce);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const orderRef = useRef<CustomOrder | null>(null);
  orderRef.current ??= new CustomOrder(bump);
  const order = orderRef.current;

  const [viewMode, setViewMode] = useState<ViewMode>('list');
  const [sortMode, setSortMode] = useState<SortMode>('newest');
  const [defaults, setDefaults] = useState<{ view: ViewMode; sort: SortMode }>({ view: 'list', sort: 'newest' });
  const [settingsScope, setSettingsScope] = useState<string | null>(null);
  const [randomOrder, setRandomOrder] = useState<string[]>([]);

  // Scope change: the orders start again.
  useEffect(() => {
    setRandomOrder(readRandomOrder(listPorts().localStorage, storageKey));
    void order.load(nb && scope ? { notebookPath: nb.path, notebookId: nb.id, isEncrypted: isEncryptedNotebook(nb), scope } : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [resetKey]);

  useEffect(() => {
    let live = true;
    if (!nb) {
      setViewMode('list');
      setSortMode('newest');
      setSettingsScope(scope);
      return;
    }
    void loadResolvedViewSettings(nb.path, null, null).then((d) => {
      if (!live) return;
      setDefaults({ view: d.viewMode, sort: d.sortMode });
      const own = folioModesNow(nb.path, folio ? folio.id : null, folio);
      const view = isViewMode(own.viewMode) ? own.viewMode : d.viewMode;
      setViewMode(view);
      setSortMode(isSortMode(own.sortMode) ? own.sortMode : d.sortMode);
      setSettingsScope(scope);
      onViewModeChange?.(view);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope, nb?.path, folios]);

  useEffect(() => {
    if (externalNonce > 0) void order.externalChange();
  }, [externalNonce, order]);

  function storeRandom(ids: string[]) {
    setRandomOrder(ids);
    try {
      listPorts().localStorage?.setItem(storageKey, JSON.stringify(ids));
    } catch {
      // a full storage keeps the order for this session only
    }
  }

  /** `filtered` is what the list shows now (a new random order shuffles it); `notes` seed a custom order. */
  function chooseSort(next: SortMode, tab: SettingTab, filtered: readonly NoteEntry[], notes: readonly NoteEntry[]) {
    if (!nb) return;
    if (next === 'random') storeRandom(shuffle(filtered.map((e) => e.id)));
    if (next === 'custom') order.seed(notes as NoteEntry[]);
    const folioTarget = tab === 'default' ? null : selectedFolioId;
    void saveViewSetting(nb.path, folioTarget, undefined, next, nb.id);
    if (tab === 'default') {
      setDefaults((d) => ({ ...d, sort: next }));
      setSortMode(isSortMode(folio?.sortMode) ? folio!.sortMode : next);
    } else setSortMode(next);
  }

  function chooseView(next: ViewMode, tab: SettingTab) {
    if (!nb) return;
    const folioTarget = tab === 'default' ? null : selectedFolioId;
    void saveViewSetting(nb.path, folioTarget, next, undefined, nb.id);
    if (tab === 'default') {
      setDefaults((d) => ({ ...d, view: next }));
      if (!folio?.viewMode) setViewMode(next);
    } else setViewMode(next);
    onViewModeChange?.(next);
  }

  /** Drops the custom order and sorts by creation, newest first. */
  async function resetOrder() {
    if (!nb) return;
    await order.reset();
    setSortMode('createdDesc');
    void saveViewSetting(nb.path, selectedFolioId, undefined, 'createdDesc', nb.id);
  }

  return {
    order,
    bump,
    viewMode,
    sortMode,
    defaults,
    settingsScope,
    setSettingsScope,
    randomOrder,
    storeRandom,
    chooseSort,
    chooseView,
    resetOrder,
  };
}

export type NoteListView = ReturnType<typeof useNoteListView>;
