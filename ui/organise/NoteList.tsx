// The middle pane: the notes of the selected notebook filtered, ordered, pinned first, in
// one of four row styles; selection, keys, the context menu and dragging.

import { Fragment, useCallback, useDeferredValue, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ArrowUpDown, BookCopy, Check, ChevronRight, Copy, CopyPlus, Diamond, FileDown, FileText, Folder, FolderPlus, Image, ImageUp, Layers, LayoutList, Paperclip, Pin, Plus, Search, SquareArrowOutUpRight, TextCursorInput, Trash2, X } from 'lucide-react';
import { getWindowStore, useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { useDismiss } from '../controls/useDismiss';
import { timeAgo } from '../i18n/translator';
import { buildCustomOrderScope } from '../client/errors';
import { CustomOrder } from './customOrder';
import { getDragStore, type FolioRef, type NoteRef } from './dragStore';
import { listPorts } from './listPorts';
import type { NoteEntry } from '../state/noteEntry';
import {
  attachmentNames,
  filterEntries,
  growRandomOrder,
  isSortMode,
  isViewMode,
  noteDisplayTitle,
  randomOrderKey,
  readRandomOrder,
  shuffle,
  sortEntries,
  splitPinned,
  type SortMode,
  type ViewMode,
} from '../storage/order';
import { isEncryptedNotebook, pagingServices, type ListNotebook } from '../storage/paging';
import { emptySelection, type SelectionState } from './selection';
import { folioModesNow, loadResolvedViewSettings, saveViewSetting } from './settings';
import { runBulk, type BulkAction, type BulkOptions, type Overlay } from '../storage/bulk';
import { FOLIO_MISSING, folioTree, readListFolio } from './actions';
import type { Folio } from '../storage/folioRows';
import { VirtualNoteRows } from './VirtualNoteRows';
import { RowThumbnailView, type RowThumbnailNotebook } from './RowThumbnail';
import { ROW_HEIGHT, isWindowed } from './windowing';
import { copyWarning, copyDestinations, type CopyWarning } from './noteCopyMenu';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { AddExistingNotesDialog, ContextMenu, CopyConfirmPanel, ICON, MENU_MARGIN, MenuToggle, stepMenuFocus } from './noteListMenus';
import { ReorderDropZone } from './noteListDrag';
import { useRowDrag } from './noteListDrag';
import { useNoteListKeys } from './noteListKeys';
import { rowClickHandler, useSelectAllFollows } from './noteListSelection';
import { useFullLoadWhenNeeded, useLoadingGiveUp, useNextPageSentinel } from './noteListLoading';
import { askNotWired, rowMenuActions } from './noteListMenuActions';
import './noteList.css';


export interface NoteListProps {
  notes: NoteEntry[];
  notebooks: ListNotebook[];
  selectedNoteId: string | null;
  selectedNotebookId: string | null;
  selectedFolioId: string | null;
  folioName?: string;
  isLoading: boolean;
  notebookName?: string;
  activeFacetLabel?: { className: string; value: string } | null;
  activeTagLabel?: string | null;
  folios?: Folio[];
  pinnedNoteIds: string[];
  unlockedNotebookIds?: string[];
  scrollToSelected?: number;
  isExpanded?: boolean;
  expandedColumns?: number;
  requestSearchOpen?: number;
  searchShortcut?: string;
  onSelectNote(noteId: string): void;
  /** "+" was pressed; a click passes its event's time. */
  onCreateNote?(pressedAt?: number): void;
  onDeleteNote?(noteId: string): void;
  onDoubleClickNote?(note: NoteEntry): void;
  onOpenInWindow?(note: NoteEntry): void;
  onTogglePin?(ref: NoteRef): void;
  onAddNotesToFolio?(refs: NoteRef[], folio: FolioRef): Promise<void> | void;
  onRemoveNotesFromFolio?(refs: NoteRef[], folio: FolioRef): Promise<void> | void;
  /** Copies one note into another notebook (the store's copy action). */
  onMoveNoteToNotebook?(noteId: string, notebookId: string): Promise<void> | void;
  onSearchQueryChange?(text: string): void;
  onToggleExpand?(): void;
  onSetExpandedColumns?(n: number): void;
  onViewModeChange?(mode: ViewMode): void;
  onOpenPrismelSearch?(): void;
  getBulkTargetNoteIds?(o: { isSearching: boolean }): string[];
  ask?(message: string, options: { title: string; kind?: 'warning' }): Promise<boolean>;
  /** Shows a notice (the outcome of moving titles into bodies). */
  notify?(message: string, options: { title: string }): Promise<unknown>;
  writeClipboard?(forms: { html: string; plain: string }): Promise<void>;
}

const SORT_FIELDS = [
  { field: 'created', key: 'notelist.sort_field_created' },
  { field: 'updated', key: 'notelist.sort_field_updated' },
  { field: 'title', key: 'notelist.sort_field_title' },
  { field: 'custom', key: 'notelist.sort_custom' },
  { field: 'random', key: 'notelist.sort_field_random' },
] as const;
type SortField = (typeof SORT_FIELDS)[number]['field'];

const VIEW_ROWS: { mode: ViewMode; key: string }[] = [
  { mode: 'thumbnail', key: 'notelist.view_grid_thumb' },
  { mode: 'list-thumb', key: 'notelist.view_list_thumb' },
  { mode: 'list', key: 'notelist.view_list' },
  { mode: 'compact', key: 'notelist.view_compact' },
];

function fieldOf(mode: SortMode): { field: SortField; dir: 'asc' | 'desc' } {
  switch (mode) {
    case 'oldest':
    case 'createdAsc':
      return { field: 'created', dir: 'asc' };
    case 'updatedAsc':
      return { field: 'updated', dir: 'asc' };
    case 'updatedDesc':
      return { field: 'updated', dir: 'desc' };
    case 'titleAsc':
      return { field: 'title', dir: 'asc' };
    case 'titleDesc':
      return { field: 'title', dir: 'desc' };
    case 'custom':
    case 'random':
      return { field: mode, dir: 'desc' };
    default:
      return { field: 'created', dir: 'desc' };
  }
}

function modeOf(field: SortField, dir: 'asc' | 'desc'): SortMode {
  if (field === 'custom' || field === 'random') return field;
  const cap = dir === 'asc' ? 'Asc' : 'Desc';
  return `${field}${cap}` as SortMode;
}

/** The local creation date as YYYY/MM/DD; empty for an invalid date. */
export function listDate(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())}`;
}

function Highlight({ text, query }: { text: string; query: string }) {
  const q = query.trim().toLowerCase();
  if (q === '') return <>{text}</>;
  const at = text.toLowerCase().indexOf(q);
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <mark>{text.slice(at, at + q.length)}</mark>
      {text.slice(at + q.length)}
    </>
  );
}

export interface MenuState {
  x: number;
  y: number;
  noteId: string;
  multi: boolean;
}

export function NoteList(props: NoteListProps) {
  const t = useTranslation();
  const folios = useMemo(() => (props.folios ?? []).map(readListFolio), [props.folios]);
  const store = getWindowStore();
  const language = useAppStore((s) => s.appLanguage);
  const pagination = useAppStore((s) => s.notesPagination);
  const isFullyLoaded = useAppStore((s) => (props.selectedNotebookId ? s.isFullyLoaded.get(props.selectedNotebookId) === true : false));
  const fullLoad = useAppStore((s) => (props.selectedNotebookId ? (s.fullLoadState[props.selectedNotebookId] ?? null) : null));
  // Between an unlock and its first page the notebook has no rows yet: that is loading, not empty.
  const unlockLoading = useAppStore((s) => (props.selectedNotebookId ? s.unlockReloadingNotebookIds[props.selectedNotebookId] === true : false));
  const externalNonce = useAppStore((s) => s.externalNotesDbChangeNonce);
  const drag = useStore(getDragStore());
  const paging = pagingServices(store);
  const nb = props.selectedNotebookId ? (props.notebooks.find((n) => n.id === props.selectedNotebookId) ?? null) : null;
  const folio = props.selectedFolioId ? (folios.find((f) => f.id === props.selectedFolioId) ?? null) : null;
  const scope = buildCustomOrderScope(props.selectedFolioId, props.selectedNotebookId);

  const [, bump] = useReducer((n: number) => n + 1, 0);
  const orderRef = useRef<CustomOrder | null>(null);
  orderRef.current ??= new CustomOrder(bump);
  const order = orderRef.current;

  const [viewMode, setViewMode] = useState<ViewMode>('list');
  const [sortMode, setSortMode] = useState<SortMode>('newest');
  const [defaults, setDefaults] = useState<{ view: ViewMode; sort: SortMode }>({ view: 'list', sort: 'newest' });
  const [settingsScope, setSettingsScope] = useState<string | null>(null);
  const [menu, setMenu] = useState<'sort' | 'view' | null>(null);
  const [sortTab, setSortTab] = useState<'default' | 'scope'>('scope');
  const [viewTab, setViewTab] = useState<'default' | 'scope'>('scope');
  const [randomOrder, setRandomOrder] = useState<string[]>([]);
  const [query, setQuery] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const [selection, setSelection] = useState<SelectionState>(emptySelection);
  const [contextMenu, setContextMenu] = useState<MenuState | null>(null);
  const [focusedRow, setFocusedRow] = useState<string | null>(null);
  const [resetConfirm, setResetConfirm] = useState(false);
  const [picker, setPicker] = useState<{ x: number; y: number; ids: string[] } | null>(null);
  const [pickerFilter, setPickerFilter] = useState('');
  const [addExisting, setAddExisting] = useState(false);
  const [copySubmenu, setCopySubmenu] = useState(false);
  const [copyConfirm, setCopyConfirm] = useState<{ ids: string[]; notebook: ListNotebook; warning: CopyWarning | null } | null>(null);
  const deleting = useRef(false);
  const [overlay, setOverlay] = useState<Overlay>(null);
  const bulkGen = useRef(0);
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const sentinelRef = useRef<HTMLDivElement | null>(null);
  const loadingRef = useRef(true);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const sortButtonRef = useRef<HTMLButtonElement | null>(null);
  const viewButtonRef = useRef<HTMLButtonElement | null>(null);
  const menuToggleRef = menu === 'sort' ? sortButtonRef : viewButtonRef;
  useDismiss(
    [menuRef, menuToggleRef],
    () => {
      // The focus inside the menu goes back to the button that opened it.
      if (menuRef.current?.contains(document.activeElement)) menuToggleRef.current?.focus();
      setMenu(null);
    },
    menu !== null,
  );

  const storageKey = randomOrderKey(props.selectedNotebookId, props.selectedFolioId);

  // Scope change: order, settings, search and selection start again.
  useEffect(() => {
    bulkGen.current++;
    setSelection(emptySelection);
    setQuery('');
    setSearchOpen(false);
    setRandomOrder(readRandomOrder(listPorts().localStorage, storageKey));
    void order.load(nb && scope ? { notebookPath: nb.path, notebookId: nb.id, isEncrypted: isEncryptedNotebook(nb), scope } : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope, nb?.path, props.notebookName, props.activeTagLabel, props.activeFacetLabel?.value]);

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
      props.onViewModeChange?.(view);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope, nb?.path, folios]);

  useEffect(() => {
    if (externalNonce > 0) void order.externalChange();
  }, [externalNonce, order]);

  useEffect(() => {
    if (props.requestSearchOpen) setSearchOpen(true);
  }, [props.requestSearchOpen]);
  useEffect(() => {
    if (!searchOpen) return;
    const timer = setTimeout(() => searchRef.current?.focus(), 50);
    return () => clearTimeout(timer);
  }, [searchOpen, props.requestSearchOpen]);

  const deferred = useDeferredValue(props.notes);
  const searchScope = 'folio' as const;
  const filtered = useMemo(() => filterEntries(deferred, { folioId: props.selectedFolioId, query, searchScope }), [deferred, props.selectedFolioId, query]);
  const isSearching = query.trim() !== '';
  const isFiltering = isSearching || !!props.activeTagLabel || !!props.activeFacetLabel;
  const sorted = useMemo(() => sortEntries(filtered, sortMode, { customOrder: order.order, randomOrder }), [filtered, sortMode, order.order, randomOrder]);
  const pinList = folio ? (folio.pinnedNoteIds ?? []) : props.pinnedNoteIds;
  // The pins arrive as a new array on most renders: kept while they hold the same ids, so
  // that a large list is not split again.
  const pinKey = JSON.stringify(pinList);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const pinSet = useMemo(() => pinList, [pinKey]);
  const { pinned, rest } = useMemo(() => splitPinned(sorted, pinSet), [sorted, pinSet]);
  const displayed = useMemo(() => (pinned.length === 0 ? rest : [...pinned, ...rest]), [pinned, rest]);
  const displayedIds = useMemo(() => displayed.map((e) => e.id), [displayed]);

  // Operations that need every note.
  const needsFull = sortMode === 'custom' || sortMode === 'random' || !!props.selectedFolioId || !!props.activeTagLabel || !!props.activeFacetLabel;
  useFullLoadWhenNeeded(needsFull, nb, isFullyLoaded, fullLoad, paging);

  // Custom order: restore when empty, then grow with notes it lacks.
  useEffect(() => {
    if (sortMode !== 'custom' || settingsScope !== scope) return;
    if (order.order.length === 0 && order.loadedScope !== scope) void order.ensureLoaded();
    else if (isFullyLoaded) order.grow(filtered, props.notes);
  }, [sortMode, settingsScope, scope, order.order, order.loadedScope, isFullyLoaded, filtered, props.notes, order]);

  // Random order: new notes go in front of the stored order.
  useEffect(() => {
    if (sortMode !== 'random' || !isFullyLoaded) return;
    const grown = growRandomOrder(randomOrder, filtered.map((e) => e.id));
    if (grown) storeRandom(grown);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sortMode, isFullyLoaded, filtered]);

  // Select-all follows the displayed list.
  useSelectAllFollows(selection, displayedIds, setSelection);

  function storeRandom(ids: string[]) {
    setRandomOrder(ids);
    try {
      listPorts().localStorage?.setItem(storageKey, JSON.stringify(ids));
    } catch {
      // a full storage keeps the order for this session only
    }
  }

  // The sentinel asks for the next page when it comes into view (not while the list itself waits).
  useNextPageSentinel(sentinelRef, scrollRef, loadingRef, store, paging);

  const ctx = useCallback(
    () => ({
      store,
      generation: () => bulkGen.current,
      isSelectAll: () => selectionRef.current.selectAll,
      endSelectAll: () => setSelection((s) => ({ ...s, selectAll: false })),
      getBulkTargetNoteIds: props.getBulkTargetNoteIds ? () => props.getBulkTargetNoteIds!({ isSearching }) : undefined,
      ask: props.ask ?? askNotWired,
      setOverlay,
    }),
    [store, props.getBulkTargetNoteIds, props.ask, isSearching],
  );
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const bulk = (ids: string[], action: BulkAction, options?: BulkOptions) => runBulk(ctx(), ids, action, options);

  // ---- Context menu actions
  const { menuTargets, entryOf, writeLinks, moveTo, folioRef, firstNotebookFolios, fail, folioAction, deleteOne, duplicateOne, mergeTitles, menuSources, exportableNote, exportOne, exportSelected, refreshThumbnails, copyNotes, bulkDelete } = rowMenuActions({ props, t, language, store, order, nb, folios, displayed, displayedIds, filtered, isSearching, selection, setSelection, deleting, bulk });
  // The keyboard handler is bound once per change of its dependencies; it deletes with the newest render's texts and handlers.
  const bulkDeleteNow = useRef(bulkDelete);
  bulkDeleteNow.current = bulkDelete;
  // Window keys while the list is mounted.
  useNoteListKeys({ searchShortcut: props.searchShortcut, selectedNoteId: props.selectedNoteId, displayedIds, contextMenu, picker, selection, paging, searchRef, setSearchOpen, setSelection, setPicker, setContextMenu, setQuery, bulkDelete: bulkDeleteNow });
  // Scroll the selected note into view on request.
  useEffect(() => {
    if (!props.scrollToSelected || !props.selectedNoteId) return;
    const sc = scrollRef.current;
    if (!sc) return;
    const row = sc.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(props.selectedNoteId)}"]`);
    const center = (el: HTMLElement) => {
      const r = el.getBoundingClientRect();
      const s = sc.getBoundingClientRect();
      if (r.top < s.top || r.bottom > s.bottom) sc.scrollTop += r.top - s.top - (s.height - r.height) / 2;
    };
    if (row) return center(row);
    const index = rest.findIndex((e) => e.id === props.selectedNoteId);
    if (index >= 0 && isWindowed(rest.length)) {
      const list = sc.querySelector<HTMLElement>('[data-virtual-list]');
      const top = list ? list.offsetTop : 0;
      sc.scrollTop = top + Math.floor(index / columns) * rowHeight - sc.clientHeight / 2;
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const r = sc.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(props.selectedNoteId!)}"]`);
          if (r) center(r);
        }),
      );
    } else if (!isFullyLoaded && (sortMode !== 'custom' || order.loadedScope === scope)) void paging.promoteCurrentNotebookToFullLoad();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.scrollToSelected, isFullyLoaded]);

  function chooseSort(next: SortMode) {
    if (!nb) return;
    const tab = sortTab;
    if (next === 'random') storeRandom(shuffle(filtered.map((e) => e.id)));
    if (next === 'custom') order.seed(props.notes);
    const folioTarget = tab === 'default' ? null : props.selectedFolioId;
    void saveViewSetting(nb.path, folioTarget, undefined, next, nb.id);
    if (tab === 'default') {
      setDefaults((d) => ({ ...d, sort: next }));
      setSortMode(isSortMode(folio?.sortMode) ? folio!.sortMode : next);
    } else setSortMode(next);
  }

  function chooseView(next: ViewMode) {
    if (!nb) return;
    const folioTarget = viewTab === 'default' ? null : props.selectedFolioId;
    void saveViewSetting(nb.path, folioTarget, next, undefined, nb.id);
    if (viewTab === 'default') {
      setDefaults((d) => ({ ...d, view: next }));
      if (!folio?.viewMode) setViewMode(next);
    } else setViewMode(next);
    props.onViewModeChange?.(next);
  }

  async function confirmReset() {
    setResetConfirm(false);
    if (!nb) return;
    await order.reset();
    setSortMode('createdDesc');
    void saveViewSetting(nb.path, props.selectedFolioId, undefined, 'createdDesc', nb.id);
  }

  const columns = viewMode === 'thumbnail' ? (props.isExpanded ? (props.expandedColumns ?? 3) : 2) : 1;
  const rowHeight = ROW_HEIGHT[viewMode];
  const reorderLocked = sortMode === 'custom' && isFiltering;

  // ---- Dragging rows out of the list, or within it in custom sort
  const { justDragged, onPointerDown, onPointerMove, onPointerUp, onPointerCancel } = useRowDrag({ sortMode, reorderLocked, selectedFolioId: props.selectedFolioId, nb, selection, isFullyLoaded, displayedIds, displayed });

  const onRowClick = rowClickHandler({ justDragged, selection, setSelection, displayedIds, onSelectNote: props.onSelectNote });
  const unlockedIds = props.unlockedNotebookIds ?? [];
  function thumbnailNotebook(notebookId: string): RowThumbnailNotebook | null {
    const owner = props.notebooks.find((n) => n.id === notebookId) as (ListNotebook & { encryption?: { file_extension?: string | null } | null }) | undefined;
    if (!owner) return null;
    return { id: owner.id, path: owner.path, encrypted: isEncryptedNotebook(owner), unlocked: unlockedIds.includes(owner.id), fileExtension: owner.encryption?.file_extension };
  }

  function openRowMenu(noteId: string, x: number, y: number) {
    setContextMenu({ x, y, noteId, multi: selection.selected.has(noteId) && selection.selected.size > 1 });
  }
  function openRowMenuBelow(noteId: string, rowElement: Element) {
    const r = rowElement.getBoundingClientRect();
    openRowMenu(noteId, r.left + 16, r.top + Math.min(r.height, 28));
  }
  // One row at a time is in the tab order: the one last focused, else the open note, else the first.
  const focusableRow = (focusedRow !== null && displayedIds.includes(focusedRow) ? focusedRow : null) ?? (props.selectedNoteId !== null && displayedIds.includes(props.selectedNoteId) ? props.selectedNoteId : displayedIds[0]);

  function renderRow(note: NoteEntry, isPinned: boolean): ReactNode {
    const selected = selection.selected.has(note.id);
    const current = props.selectedNoteId === note.id;
    const reorderTarget = drag.isDragging && drag.dragKind === 'note-reorder';
    const dragged = reorderTarget && drag.reorderNoteId === note.id;
    const title = noteDisplayTitle(note, 38);
    const cls = ['qm-note-row', `qm-note-${viewMode}`, current ? 'is-current' : '', selected ? 'is-selected' : '', dragged ? 'is-dragged' : ''].join(' ');
    return (
      <ReorderDropZone key={note.id} noteId={note.id} enabled={sortMode === 'custom' && !reorderLocked} onDrop={(upper) => order.drop(displayedIds, drag.reorderNoteId ?? '', note.id, upper)} active={reorderTarget}>
        <div
          className={cls}
          data-note-id={note.id}
          data-testid="note-item"
          style={viewMode === 'thumbnail' ? { height: ROW_HEIGHT.thumbnail - 8 } : { height: rowHeight, opacity: dragged ? 0.4 : undefined }}
          onPointerDown={(e) => onPointerDown(e, note)}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerCancel}
          onClick={(e) => onRowClick(e, note)}
          onDoubleClick={() => props.onDoubleClickNote?.(note)}
          tabIndex={focusableRow === note.id ? 0 : -1}
          aria-current={current || undefined}
          aria-haspopup={props.onDeleteNote ? 'menu' : undefined}
          onContextMenu={(e) => {
            if (!props.onDeleteNote) return;
            e.preventDefault();
            // A menu asked for from the keyboard opens below the row's title, one from the mouse at the pointer.
            if (e.button === 2) openRowMenu(note.id, e.clientX, e.clientY);
            else openRowMenuBelow(note.id, e.currentTarget);
          }}
          onKeyDown={(e) => {
            if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
              if (!props.onDeleteNote) return;
              e.preventDefault();
              openRowMenuBelow(note.id, e.currentTarget);
            } else if (e.key === 'Enter' && e.target === e.currentTarget) {
              e.preventDefault();
              props.onSelectNote(note.id);
            } else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && e.target === e.currentTarget) {
              const at = displayedIds.indexOf(note.id) + (e.key === 'ArrowDown' ? 1 : -1);
              const next = displayedIds[at];
              if (next === undefined) return;
              e.preventDefault();
              setFocusedRow(next);
              scrollRef.current?.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(next)}"]`)?.focus();
            }
          }}
          onFocus={(e) => e.target === e.currentTarget && setFocusedRow(note.id)}
        >
          {selected && <Check className="qm-check" size={ICON} aria-hidden />}
          {(viewMode === 'thumbnail' || viewMode === 'list-thumb') && thumbnailNotebook(note.notebookId) && (
            <RowThumbnailView
              note={note}
              notebook={thumbnailNotebook(note.notebookId)!}
              className={viewMode === 'thumbnail' ? 'qm-note-card-thumb' : 'qm-note-row-thumb'}
              onNeedBody={viewMode === 'thumbnail' ? () => void getWindowStore().getState().ensureNoteContent(note.id) : undefined}
            />
          )}
          <div className="qm-note-title">
            {isPinned && <Pin className="qm-pin-mark" size={12} aria-label={t('notelist.pinned')} />}
            <Highlight text={title} query={isSearching ? query : ''} />
          </div>
          {viewMode !== 'compact' && viewMode !== 'thumbnail' && (
            <div className="qm-note-preview">
              <Highlight text={note.preview} query={isSearching ? query : ''} />
            </div>
          )}
          {viewMode === 'list' && isSearching && (
            <div className="qm-note-attachments">
              {attachmentNames(note)
                .filter((n) => n.toLowerCase().includes(query.trim().toLowerCase()))
                .slice(0, 2)
                .map((n) => (
                  <span key={n}>
                    <Paperclip size={11} aria-hidden /> {n}
                  </span>
                ))}
            </div>
          )}
          <div className="qm-note-meta">
            {viewMode === 'thumbnail' ? timeAgo(note.updatedAt, language) : listDate(note.createdAt)}
            {(viewMode === 'list' || viewMode === 'compact') && note.resources.files > 0 && (
              <span className="qm-note-count-mark">
                <Paperclip size={11} aria-hidden />
                {viewMode === 'list' ? note.resources.files : ''}
              </span>
            )}
            {(viewMode === 'list' || viewMode === 'compact') && note.resources.images > 0 && (
              <span className="qm-note-count-mark">
                <Image size={11} aria-hidden />
                {viewMode === 'list' ? note.resources.images : ''}
              </span>
            )}
          </div>
        </div>
      </ReorderDropZone>
    );
  }

  const renderLine = (entries: NoteEntry[], line: number) =>
    columns > 1 ? (
      <div key={`line-${line}-${entries[0]?.id}`} className="qm-note-grid-line" style={{ height: ROW_HEIGHT.thumbnail, display: 'grid', gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
        {entries.map((e) => renderRow(e, false))}
      </div>
    ) : (
      <Fragment key={entries[0]!.id}>{renderRow(entries[0]!, false)}</Fragment>
    );

  const plainLines = (entries: readonly NoteEntry[]) => {
    const out: ReactNode[] = [];
    for (let i = 0; i < entries.length; i += columns) out.push(renderLine(entries.slice(i, i + columns), i / columns));
    return out;
  };

  const loading = props.isLoading || unlockLoading || settingsScope !== scope || (sortMode === 'custom' && order.loadedScope !== scope && order.order.length === 0);
  // Until the deferred copy catches up the rows are not the store's yet: an empty list then
  // is one still on its way (the rows of an unlock's first page, say), not "No notes".
  loadingRef.current = loading || deferred !== props.notes;
  useLoadingGiveUp({ loading, scope, sortMode, order, store, setSettingsScope, bump });

  const filterActive = !!props.selectedFolioId || !!props.activeTagLabel || !!props.activeFacetLabel;
  const shownCount = filterActive ? filtered.length : Math.max(nb?.noteCount ?? 0, filtered.length);
  const tabLabel = props.folioName || props.notebookName;

  return (
    <div className="qm-note-list">
      <header className="qm-note-list-header">
        <div className="qm-note-list-title">
          {isSearching ? (
            <>
              {t('notelist.search_prefix')}“{query}”<span className="qm-match-count">{fullLoad?.loading ? '…' : t('resource.files_count', { n: filtered.length })}</span>
            </>
          ) : props.activeFacetLabel ? (
            <>
              <div>{props.notebookName}</div>
              <div>
                <Diamond size={ICON} aria-hidden /> {props.activeFacetLabel.className}: {props.activeFacetLabel.value}
              </div>
            </>
          ) : props.activeTagLabel ? (
            <>
              <div>{props.notebookName}</div>
              <div># {props.activeTagLabel}</div>
            </>
          ) : (
            (props.notebookName ?? t('notelist.notebook_default'))
          )}
        </div>
        {props.selectedFolioId && !isSearching && (
          <div className="qm-note-list-folio">
            <Folder size={ICON} aria-hidden /> {props.folioName}
            {props.onAddNotesToFolio && folioRef && (
              <button type="button" data-testid="add-existing-notes" onClick={() => setAddExisting(true)}>
                {t('notelist.add_to_existing_folio')}
              </button>
            )}
          </div>
        )}
        <div className="qm-note-list-buttons">
          {selection.selected.size > 0 && firstNotebookFolios.length > 0 && props.onAddNotesToFolio && (
            <button type="button" aria-label={t('notelist.add_to_folio')} title={t('notelist.add_to_folio')} onClick={() => setPicker({ x: 200, y: 60, ids: displayedIds.filter((id) => selection.selected.has(id)) })}>
              <FolderPlus size={ICON} aria-hidden /> {selection.selected.size}
            </button>
          )}
          {selection.selected.size > 0 && props.onDeleteNote && (
            <button type="button" aria-label={t('notelist.delete_to_trash_btn')} title={t('notelist.delete_to_trash_btn')} onClick={() => void bulkDelete(displayedIds.filter((id) => selection.selected.has(id)))}>
              <Trash2 size={ICON} aria-hidden /> {selection.selected.size}
            </button>
          )}
          {props.onCreateNote && (
            <button type="button" data-testid="new-note" title={t('notelist.new_note_title')} aria-label={t('notelist.new_note_title')} onMouseDown={(e) => e.preventDefault()} onClick={(e) => props.onCreateNote?.(e.timeStamp)}>
              <Plus size={ICON} aria-hidden />
            </button>
          )}
          <button type="button" data-testid="note-search-toggle" title={t('notelist.search_btn')} aria-label={t('notelist.search_btn')} onClick={() => setSearchOpen((o) => !o)}>
            <Search size={ICON} aria-hidden />
          </button>
          {!isSearching && (
            <MenuToggle buttonRef={sortButtonRef} menuRef={menuRef} testId="note-sort-menu" label={t('notelist.sort_btn')} open={menu === 'sort'} onClick={() => (setMenu(menu === 'sort' ? null : 'sort'), setSortTab('scope'))}>
              <ArrowUpDown size={ICON} aria-hidden />
            </MenuToggle>
          )}
          {selection.selected.size > 0 && (
            <span data-testid="note-multi-selected">
              · {t('notelist.multi_selected', { n: selection.selected.size })}
            </span>
          )}
          {viewMode === 'thumbnail' && props.onToggleExpand && (
            <>
              {props.isExpanded &&
                [3, 4, 5].map((n) => (
                  <button key={n} type="button" onClick={() => props.onSetExpandedColumns?.(n)}>
                    {n}
                  </button>
                ))}
              <button type="button" onClick={() => props.onToggleExpand?.()}>
                {t(props.isExpanded ? 'notelist.shrink_list' : 'notelist.expand_list')}
              </button>
            </>
          )}
          <MenuToggle buttonRef={viewButtonRef} menuRef={menuRef} testId="note-view-menu" label={t('notelist.view_switch')} open={menu === 'view'} onClick={() => setMenu(menu === 'view' ? null : 'view')}>
            <LayoutList size={ICON} aria-hidden />
          </MenuToggle>
        </div>
        {menu === 'sort' && (
          <div className="qm-menu" role="menu" data-testid="sort-menu" ref={menuRef} onKeyDown={(e) => stepMenuFocus(e.currentTarget, e.key) && e.preventDefault()}>
            <div className="qm-menu-tabs">
              <button type="button" className={sortTab === 'default' ? 'is-on' : ''} onClick={() => setSortTab('default')}>
                {t('notelist.sort_tab_default')}
              </button>
              <button type="button" className={sortTab === 'scope' ? 'is-on' : ''} onClick={() => setSortTab('scope')}>
                {tabLabel || t('notelist.sort_tab_default')}
              </button>
            </div>
            {(() => {
              const cur = fieldOf(sortTab === 'default' ? defaults.sort : sortMode);
              return (
                <>
                  {SORT_FIELDS.map((f) => (
                    <button key={f.field} type="button" data-sort-field={f.field} onClick={() => chooseSort(modeOf(f.field, cur.dir))}>
                      {cur.field === f.field ? '• ' : ''}
                      {t(f.key)}
                    </button>
                  ))}
                  {cur.field !== 'custom' && cur.field !== 'random' && (
                    <>
                      <button type="button" onClick={() => chooseSort(modeOf(cur.field, 'asc'))}>
                        {cur.dir === 'asc' ? '• ' : ''}
                        {t('notelist.sort_asc')}
                      </button>
                      <button type="button" onClick={() => chooseSort(modeOf(cur.field, 'desc'))}>
                        {cur.dir === 'desc' ? '• ' : ''}
                        {t('notelist.sort_desc')}
                      </button>
                    </>
                  )}
                  {sortMode === 'custom' && (
                    <button type="button" onClick={() => (setResetConfirm(true), setMenu(null))}>
                      {t('notelist.sort_reset')}
                    </button>
                  )}
                </>
              );
            })()}
          </div>
        )}
        {menu === 'view' && (
          <div className="qm-menu" role="menu" data-testid="view-menu" ref={menuRef} onKeyDown={(e) => stepMenuFocus(e.currentTarget, e.key) && e.preventDefault()}>
            <div className="qm-menu-tabs">
              <button type="button" className={viewTab === 'default' ? 'is-on' : ''} onClick={() => setViewTab('default')}>
                {t('notelist.view_default')}
              </button>
              <button type="button" className={viewTab === 'scope' ? 'is-on' : ''} onClick={() => setViewTab('scope')}>
                {tabLabel || t('notelist.this_note')}
              </button>
            </div>
            {VIEW_ROWS.map((r) => (
              <button key={r.mode} type="button" data-view-mode={r.mode} onClick={() => (chooseView(r.mode), setMenu(null))}>
                {(viewTab === 'default' ? defaults.view : viewMode) === r.mode ? '• ' : ''}
                {t(r.key)}
              </button>
            ))}
          </div>
        )}
        {searchOpen && (
          <div className="qm-note-search">
            <input
              ref={searchRef}
              data-testid="note-search-input"
              placeholder={t('sidebar.search')}
              value={query}
              onChange={(e) => {
                setQuery(e.target.value);
                props.onSearchQueryChange?.(e.target.value);
              }}
            />
            <button
              type="button"
              aria-label={t('common.close')}
              title={t('common.close')}
              onClick={() => {
                setQuery('');
                props.onSearchQueryChange?.('');
                setSearchOpen(false);
              }}
            >
              <X size={ICON} aria-hidden />
            </button>
            {props.onOpenPrismelSearch && (
              <button type="button" data-testid="prismel-open" onClick={() => props.onOpenPrismelSearch?.()}>
                <Layers size={ICON} aria-hidden /> {t('notelist.prismel_search')}
              </button>
            )}
          </div>
        )}
        {!isSearching && (
          <div className="qm-note-count" data-testid="note-count">
            {t('notelist.note_count', { n: shownCount })}
            {filterActive && fullLoad?.loading && <span data-testid="note-count-pending" className="qm-spinner" />}
          </div>
        )}
      </header>
      <div className="qm-note-scroll" ref={scrollRef}>
        {loading || (displayed.length === 0 && deferred !== props.notes) ? (
          <div className="qm-note-loading" role="status" data-testid="note-list-loading">
            <div className="qm-spinner" />
            <span>{t('common.loading')}</span>
          </div>
        ) : displayed.length === 0 ? (
          isSearching ? (
            <div className="qm-empty">
              <Search size={28} aria-hidden />
              <p>{t('notelist.no_search_results')}</p>
            </div>
          ) : (
            <div className="qm-empty">
              <FileText size={28} aria-hidden />
              <p>{t('notelist.no_notes')}</p>
              {props.onCreateNote && (
                <button type="button" className="qm-link" data-testid="create-first-note" onClick={() => props.onCreateNote?.()}>
                  {t('notelist.create_first_note')}
                </button>
              )}
            </div>
          )
        ) : (
          <>
            {pinned.length > 0 && (
              <section className="qm-pinned">
                <div className="qm-pinned-header">
                  <Pin size={ICON} aria-hidden /> {t('notelist.pinned')}
                </div>
                {(() => {
                  const out: ReactNode[] = [];
                  for (let i = 0; i < pinned.length; i += columns) {
                    const line = pinned.slice(i, i + columns);
                    out.push(
                      columns > 1 ? (
                        <div key={`p-${line[0]!.id}`} className="qm-note-grid-line" style={{ display: 'grid', gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
                          {line.map((e) => renderRow(e, true))}
                        </div>
                      ) : (
                        renderRow(line[0]!, true)
                      ),
                    );
                  }
                  return out;
                })()}
                <hr />
              </section>
            )}
            {isWindowed(rest.length) ? (
              <VirtualNoteRows entries={rest} columns={columns} height={rowHeight} scrollContainer={() => scrollRef.current} renderLine={renderLine} />
            ) : (
              plainLines(rest)
            )}
          </>
        )}
        <div ref={sentinelRef} className="qm-note-sentinel" style={{ minHeight: 1 }}>
          {pagination?.isLoadingMore ? t('common.loading') : null}
        </div>
      </div>
      {contextMenu && (
        <ContextMenu x={contextMenu.x} y={contextMenu.y} onClose={() => (setContextMenu(null), setCopySubmenu(false))}>
          {!contextMenu.multi && (
            <button type="button" role="menuitem" data-menu-item="copy-link" onClick={() => void writeLinks([contextMenu.noteId])}>
              <Copy size={ICON} aria-hidden /> {t('notelist.copy_link')}
            </button>
          )}
          {contextMenu.multi && menuTargets(contextMenu).length > 0 && (
            <button type="button" role="menuitem" data-menu-item="copy-links" onClick={() => void bulk(menuTargets(contextMenu), (ids) => writeLinks(ids), { fromSelection: true })}>
              <Copy size={ICON} aria-hidden /> {t('notelist.copy_link_count', { n: menuTargets(contextMenu).length })}
            </button>
          )}
          {!contextMenu.multi && exportableNote(contextMenu.noteId) && (
            <button type="button" role="menuitem" data-menu-item="export-md" onClick={() => (setContextMenu(null), void exportOne(contextMenu.noteId))}>
              <FileDown size={ICON} aria-hidden /> {t('notelist.export_md')}
            </button>
          )}
          {contextMenu.multi && menuTargets(contextMenu).length > 0 && (
            <button type="button" role="menuitem" data-menu-item="export-md-count" onClick={() => (setContextMenu(null), void exportSelected(contextMenu))}>
              <FileDown size={ICON} aria-hidden /> {t('notelist.export_md_count', { n: menuTargets(contextMenu).length })}
            </button>
          )}
          <button type="button" role="menuitem" data-menu-item="refresh-thumbnail" onClick={() => void refreshThumbnails(menuTargets(contextMenu))}>
            <ImageUp size={ICON} aria-hidden /> {contextMenu.multi ? t('notelist.refresh_thumbnail_count', { n: menuTargets(contextMenu).length }) : t('notelist.refresh_thumbnail')}
          </button>
          {contextMenu.multi && (
            <button type="button" role="menuitem" data-menu-item="merge-titles" onClick={() => void mergeTitles(menuTargets(contextMenu))}>
              <TextCursorInput size={ICON} aria-hidden /> {t('notelist.merge_title_into_content_count', { n: menuTargets(contextMenu).length })}
            </button>
          )}
          {props.onTogglePin && (
            <button
              type="button"
              role="menuitem"
              data-menu-item="pin"
              onClick={() => {
                const ids = menuTargets(contextMenu);
                // Several notes in a selected notebook flip in one batch, each against the pins as they were.
                if (ids.length >= 2 && props.selectedNotebookId) void store.getState().togglePinNotesBatch(ids, props.selectedNotebookId, props.selectedFolioId ?? null);
                else for (const id of ids) props.onTogglePin!({ noteId: id, notebookId: entryOf(id)?.notebookId ?? nb?.id ?? '' });
              }}
            >
              {(() => {
                const ids = menuTargets(contextMenu);
                const unpin = ids.every((id) => pinSet.includes(id));
                const word = t(unpin ? 'notelist.unpin' : 'notelist.pin');
                return (
                  <>
                    <Pin size={ICON} aria-hidden /> {contextMenu.multi ? t('notelist.pin_with_count', { word, count: t('resource.files_count', { n: ids.length }) }) : word}
                  </>
                );
              })()}
            </button>
          )}
          {sortMode === 'custom' && (
            <>
              <button type="button" role="menuitem" disabled={reorderLocked} title={reorderLocked ? t('notelist.reorder_locked_hint') : undefined} onClick={() => moveTo('top', menuTargets(contextMenu))}>
                {t('notelist.move_to_top')}
              </button>
              <button type="button" role="menuitem" disabled={reorderLocked} title={reorderLocked ? t('notelist.reorder_locked_hint') : undefined} onClick={() => moveTo('bottom', menuTargets(contextMenu))}>
                {t('notelist.move_to_bottom')}
              </button>
            </>
          )}
          {folioRef && props.onRemoveNotesFromFolio && (
            <button type="button" role="menuitem" onClick={() => (setContextMenu(null), void folioAction('remove', menuTargets(contextMenu), folioRef))}>
              {contextMenu.multi ? `${menuTargets(contextMenu).length} ` : ''}
              {t('notelist.remove_from_folio')}
            </button>
          )}
          {firstNotebookFolios.length > 0 && props.onAddNotesToFolio && (
            <button type="button" role="menuitem" onClick={() => (setPicker({ x: contextMenu.x, y: contextMenu.y, ids: menuTargets(contextMenu) }), setPickerFilter(''), setContextMenu(null))}>
              <FolderPlus size={ICON} aria-hidden /> {contextMenu.multi ? `${menuTargets(contextMenu).length} ` : ''}
              {t('notelist.add_to_folio')}
            </button>
          )}
          {props.onMoveNoteToNotebook && (
            <div className="qm-submenu-anchor" onMouseEnter={() => setCopySubmenu(true)} onMouseLeave={() => setCopySubmenu(false)}>
              <button
                type="button"
                role="menuitem"
                data-menu-item="copy-to-notebook"
                aria-haspopup="menu"
                aria-expanded={copySubmenu}
                onClick={() => setCopySubmenu(true)}
                onKeyDown={(e) => {
                  if (e.key !== 'ArrowRight') return;
                  e.preventDefault();
                  e.stopPropagation();
                  setCopySubmenu(true);
                  requestAnimationFrame(() => (e.currentTarget.parentElement?.querySelector<HTMLElement>('.qm-submenu button') ?? null)?.focus());
                }}
              >
                <BookCopy size={ICON} aria-hidden /> {t('notelist.move_to_notebook')} <ChevronRight size={ICON} aria-hidden className="qm-submenu-chevron" />
              </button>
              {copySubmenu && (
                <div
                  className="qm-submenu"
                  role="menu"
                  aria-label={t('notelist.move_to_notebook')}
                  data-testid="copy-to-notebook-menu"
                  ref={(el) => {
                    // A submenu that would leave the window opens on the other side.
                    if (el && el.getBoundingClientRect().right > window.innerWidth - MENU_MARGIN) el.classList.add('to-left');
                  }}
                >
                  {copyDestinations(props.notebooks, unlockedIds).map((dest) => {
                    const warning = copyWarning(menuSources(contextMenu), dest);
                    return (
                      <button
                        key={dest.id}
                        type="button"
                        role="menuitem"
                        data-notebook-id={dest.id}
                        title={warning ? t(warning) : undefined}
                        onClick={() => setCopyConfirm({ ids: menuTargets(contextMenu), notebook: dest, warning })}
                      >
                        {dest.emoji ?? <FileText size={ICON} aria-hidden />} {dest.name ?? dest.id}
                      </button>
                    );
                  })}
                </div>
              )}
            </div>
          )}
          {!contextMenu.multi && props.onOpenInWindow && (
            <>
              <hr />
              <button type="button" role="menuitem" data-menu-item="open-in-window" onClick={() => props.onOpenInWindow!(entryOf(contextMenu.noteId)!)}>
                <SquareArrowOutUpRight size={ICON} aria-hidden /> {t('notelist.open_in_window')}
              </button>
            </>
          )}
          {!contextMenu.multi && (
            <button type="button" role="menuitem" data-menu-item="duplicate" onClick={() => void duplicateOne(contextMenu.noteId)}>
              <CopyPlus size={ICON} aria-hidden /> {t('notelist.duplicate_note')}
            </button>
          )}
          <hr />
          <button type="button" role="menuitem" data-menu-item="delete" onClick={() => (setContextMenu(null), void (contextMenu.multi ? bulkDelete(menuTargets(contextMenu)) : deleteOne(contextMenu.noteId)))}>
            <Trash2 size={ICON} aria-hidden /> {contextMenu.multi ? `${menuTargets(contextMenu).length} ` : ''}
            {t('notelist.delete_to_trash')}
          </button>
        </ContextMenu>
      )}
      {picker && nb && (
        <ContextMenu x={picker.x} y={picker.y} onClose={() => setPicker(null)} testId="folio-picker">
          <div className="qm-menu-header">{t('notelist.select_folio')}</div>
          <input autoFocus placeholder={t('notelist.search_folios_ph')} value={pickerFilter} onChange={(e) => setPickerFilter(e.target.value)} />
          {(() => {
            const rows = folioTree(firstNotebookFolios, pickerFilter);
            if (rows.length === 0) return <div className="qm-hint">{t('notelist.not_found')}</div>;
            return rows.map(({ folio: f, indent }) => (
              <button key={f.id} type="button" role="menuitem" style={{ paddingLeft: indent }} onClick={() => (setPicker(null), void folioAction('add', picker.ids, { folioId: f.id, notebookId: nb.id }))}>
                {f.emoji ?? <Folder size={ICON} aria-hidden />} {f.name}
              </button>
            ));
          })()}
        </ContextMenu>
      )}
      {addExisting && folioRef && (
        <AddExistingNotesDialog
          notes={props.notes.filter((e) => e.notebookId === folioRef.notebookId && !e.memberFolioIds.includes(folioRef.folioId))}
          onCancel={() => setAddExisting(false)}
          onAdd={(ids) => {
            setAddExisting(false);
            if (!folios.some((f) => f.id === folioRef.folioId)) return fail(FOLIO_MISSING);
            void folioAction('add', ids, folioRef);
          }}
        />
      )}
      {copyConfirm && (
        <CopyConfirmPanel
          count={copyConfirm.ids.length}
          name={copyConfirm.notebook.name ?? copyConfirm.notebook.id}
          warning={copyConfirm.warning}
          onCancel={() => setCopyConfirm(null)}
          onConfirm={() => {
            const { ids, notebook } = copyConfirm;
            setCopyConfirm(null);
            void copyNotes(ids, notebook.id);
          }}
        />
      )}
      {resetConfirm && (
        <ConfirmDialog title={t('notelist.sort_reset_confirm_title')} testId="sort-reset-confirm" confirmLabel={t('notelist.sort_reset_button')} onCancel={() => setResetConfirm(false)} onConfirm={() => void confirmReset()}>
          <p>{t('notelist.sort_reset_confirm_body')}</p>
        </ConfirmDialog>
      )}
      {overlay && (
        <div className="qm-bulk-overlay">
          {overlay.kind === 'loading' ? t('notelist.bulk_loading') : t('notelist.bulk_progress', { current: overlay.current, total: overlay.total })}
        </div>
      )}
    </div>
  );
}
