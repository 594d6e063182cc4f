// The note list's header: what it shows (notebook, folio, tag, facet or search), its buttons,
// the sort and view menus with the custom order's reset, the search field and the count.

import { useRef, useState } from 'react';
import { ArrowUpDown, Diamond, Folder, FolderPlus, LayoutList, Plus, Search, Trash2 } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { ICON, MenuToggle } from './noteListMenus';
import { NoteListSearchBar, type NoteListSearchState } from './NoteListSearch';
import { SortMenu, ViewMenu } from './NoteListSortMenus';
import type { NoteListProps } from './noteListProps';
import type { SelectionState } from './selection';
import type { NoteListView, SettingTab } from './useNoteListView';

export interface NoteListHeaderProps {
  props: NoteListProps;
  view: NoteListView;
  search: NoteListSearchState;
  selection: SelectionState;
  displayedIds: string[];
  /** How many notes the search found, and how many the count shows. */
  matchCount: number;
  shownCount: number;
  filterActive: boolean;
  /** Every note of the notebook is still being read. */
  fullLoading: boolean;
  canAddToFolio: boolean;
  canAddExisting: boolean;
  onChooseSort(mode: Parameters<NoteListView['chooseSort']>[0], tab: SettingTab): void;
  onPickFolio(ids: string[]): void;
  onAddExisting(): void;
  onDeleteSelected(ids: string[]): void;
}

export function NoteListHeader({
  props,
  view,
  search,
  selection,
  displayedIds,
  matchCount,
  shownCount,
  filterActive,
  fullLoading,
  canAddToFolio,
  canAddExisting,
  onChooseSort,
  onPickFolio,
  onAddExisting,
  onDeleteSelected,
}: NoteListHeaderProps) {
  const t = useTranslation();
  const [menu, setMenu] = useState<'sort' | 'view' | null>(null);
  const [sortTab, setSortTab] = useState<SettingTab>('scope');
  const [viewTab, setViewTab] = useState<SettingTab>('scope');
  const [resetConfirm, setResetConfirm] = useState(false);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const sortButtonRef = useRef<HTMLButtonElement | null>(null);
  const viewButtonRef = useRef<HTMLButtonElement | null>(null);
  const { isSearching, query } = search;
  const tabLabel = props.folioName || props.notebookName;
  const selectedIds = () => displayedIds.filter((id) => selection.selected.has(id));
  const close = () => setMenu(null);

  return (
    <header className="qm-note-list-header">
      <div className="qm-note-list-title">
        {isSearching ? (
          <>
            {t('notelist.search_prefix')}“{query}”
            <span className="qm-match-count">{fullLoading ? '…' : t('resource.files_count', { n: matchCount })}</span>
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
          {canAddExisting && (
            <button type="button" data-testid="add-existing-notes" onClick={onAddExisting}>
              {t('notelist.add_to_existing_folio')}
            </button>
          )}
        </div>
      )}
      <div className="qm-note-list-buttons">
        {selection.selected.size > 0 && canAddToFolio && (
          <button
            type="button"
            aria-label={t('notelist.add_to_folio')}
            title={t('notelist.add_to_folio')}
            onClick={() => onPickFolio(selectedIds())}
          >
            <FolderPlus size={ICON} aria-hidden /> {selection.selected.size}
          </button>
        )}
        {selection.selected.size > 0 && props.onDeleteNote && (
          <button
            type="button"
            aria-label={t('notelist.delete_to_trash_btn')}
            title={t('notelist.delete_to_trash_btn')}
            onClick={() => onDeleteSelected(selectedIds())}
          >
            <Trash2 size={ICON} aria-hidden /> {selection.selected.size}
          </button>
        )}
        {props.onCreateNote && (
          <button
            type="button"
            data-testid="new-note"
            title={t('notelist.new_note_title')}
            aria-label={t('notelist.new_note_title')}
            onMouseDown={(e) => e.preventDefault()}
            onClick={(e) => props.onCreateNote?.(e.timeStamp)}
          >
            <Plus size={ICON} aria-hidden />
          </button>
        )}
        <button
          type="button"
          data-testid="note-search-toggle"
          title={t('notelist.search_btn')}
          aria-label={t('notelist.search_btn')}
          onClick={() => search.setSearchOpen((o) => !o)}
        >
          <Search size={ICON} aria-hidden />
        </button>
        {!isSearching && (
          <MenuToggle
            buttonRef={sortButtonRef}
            menuRef={menuRef}
            testId="note-sort-menu"
            label={t('notelist.sort_btn')}
            open={menu === 'sort'}
            onClick={() => (setMenu(menu === 'sort' ? null : 'sort'), setSortTab('scope'))}
          >
            <ArrowUpDown size={ICON} aria-hidden />
          </MenuToggle>
        )}
        {selection.selected.size > 0 && (
          <span data-testid="note-multi-selected">· {t('notelist.multi_selected', { n: selection.selected.size })}</span>
        )}
        {view.viewMode === 'thumbnail' && props.onToggleExpand && (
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
        <MenuToggle
          buttonRef={viewButtonRef}
          menuRef={menuRef}
          testId="note-view-menu"
          label={t('notelist.view_switch')}
          open={menu === 'view'}
          onClick={() => setMenu(menu === 'view' ? null : 'view')}
        >
          <LayoutList size={ICON} aria-hidden />
        </MenuToggle>
      </div>
      {menu === 'sort' && (
        <SortMenu
          tab={sortTab}
          onTab={setSortTab}
          tabLabel={tabLabel}
          onClose={close}
          toggleRef={sortButtonRef}
          boxRef={menuRef}
          sortMode={view.sortMode}
          defaultSort={view.defaults.sort}
          onChoose={(mode) => onChooseSort(mode, sortTab)}
          onReset={() => setResetConfirm(true)}
        />
      )}
      {menu === 'view' && (
        <ViewMenu
          tab={viewTab}
          onTab={setViewTab}
          tabLabel={tabLabel}
          onClose={close}
          toggleRef={viewButtonRef}
          boxRef={menuRef}
          viewMode={view.viewMode}
          defaultView={view.defaults.view}
          onChoose={(mode) => view.chooseView(mode, viewTab)}
        />
      )}
      <NoteListSearchBar search={search} onQueryChange={props.onSearchQueryChange} onOpenPrismelSearch={props.onOpenPrismelSearch} />
      {!isSearching && (
        <div className="qm-note-count" data-testid="note-count">
          {t('notelist.note_count', { n: shownCount })}
          {filterActive && fullLoading && <span data-testid="note-count-pending" className="qm-spinner" />}
        </div>
      )}
      {resetConfirm && (
        <ConfirmDialog
          title={t('notelist.sort_reset_confirm_title')}
          testId="sort-reset-confirm"
          confirmLabel={t('notelist.sort_reset_button')}
          onCancel={() => setResetConfirm(false)}
          onConfirm={() => {
            setResetConfirm(false);
            void view.resetOrder();
          }}
        >
          <p>{t('notelist.sort_reset_confirm_body')}</p>
        </ConfirmDialog>
      )}
    </header>
  );
}
