// The note list's row menu and what it opens: the folio picker, the copy into another notebook
// (a submenu, then a confirmation) and the picker of existing notes to add to the folio.

import { useState } from 'react';
import { Copy, CopyPlus, FileDown, Folder, FolderPlus, ImageUp, SquareArrowOutUpRight, TextCursorInput, Trash2 } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { AppStore } from '../state/store';
import { FOLIO_MISSING, folioTree, type ListFolio } from './actions';
import type { BulkAction, BulkOptions } from '../storage/bulk';
import type { CopyWarning } from './noteCopyMenu';
import type { NoteEntry } from '../state/noteEntry';
import { AddExistingNotesDialog, ContextMenu, CopyConfirmPanel, ICON } from './noteListMenus';
import { CopyToNotebookItem, PinLabel } from './noteRowMenuItems';
import type { rowMenuActions } from './noteListMenuActions';
import type { MenuState, NoteListProps } from './noteListProps';
import type { ListNotebook } from '../storage/paging';
import type { SortMode } from '../storage/order';

export interface FolioPicker {
  x: number;
  y: number;
  ids: string[];
}

/** Which of the list's menus and dialogs is open. */
export function useNoteRowMenus() {
  const [contextMenu, setContextMenu] = useState<MenuState | null>(null);
  const [picker, setPicker] = useState<FolioPicker | null>(null);
  const [addExisting, setAddExisting] = useState(false);
  return { contextMenu, setContextMenu, picker, setPicker, addExisting, setAddExisting };
}

export interface NoteRowMenusProps {
  menus: ReturnType<typeof useNoteRowMenus>;
  actions: ReturnType<typeof rowMenuActions>;
  props: NoteListProps;
  store: AppStore;
  nb: ListNotebook | null;
  folios: readonly ListFolio[];
  sortMode: SortMode;
  reorderLocked: boolean;
  pinSet: readonly string[];
  bulk(ids: string[], action: BulkAction, options?: BulkOptions): Promise<boolean>;
}

export function NoteRowMenus({ menus, actions, props, store, nb, folios, sortMode, reorderLocked, pinSet, bulk }: NoteRowMenusProps) {
  const t = useTranslation();
  const [copyConfirm, setCopyConfirm] = useState<{ ids: string[]; notebook: ListNotebook; warning: CopyWarning | null } | null>(null);
  const [pickerFilter, setPickerFilter] = useState('');
  const { contextMenu, setContextMenu, picker, setPicker, addExisting, setAddExisting } = menus;
  const {
    menuTargets,
    entryOf,
    writeLinks,
    moveTo,
    folioRef,
    firstNotebookFolios,
    fail,
    folioAction,
    deleteOne,
    duplicateOne,
    mergeTitles,
    menuSources,
    exportableNote,
    exportOne,
    exportSelected,
    refreshThumbnails,
    copyNotes,
    bulkDelete,
  } = actions;
  const m = contextMenu;
  const count = m?.multi ? `${menuTargets(m).length} ` : '';
  const moveHint = reorderLocked ? t('notelist.reorder_locked_hint') : undefined;

  return (
    <>
      {m && (
        <ContextMenu x={m.x} y={m.y} onClose={() => setContextMenu(null)}>
          {!m.multi && (
            <button type="button" role="menuitem" data-menu-item="copy-link" onClick={() => void writeLinks([m.noteId])}>
              <Copy size={ICON} aria-hidden /> {t('notelist.copy_link')}
            </button>
          )}
          {m.multi && menuTargets(m).length > 0 && (
            <button
              type="button"
              role="menuitem"
              data-menu-item="copy-links"
              onClick={() => void bulk(menuTargets(m), (ids) => writeLinks(ids), { fromSelection: true })}
            >
              <Copy size={ICON} aria-hidden /> {t('notelist.copy_link_count', { n: menuTargets(m).length })}
            </button>
          )}
          {!m.multi && exportableNote(m.noteId) && (
            <button
              type="button"
              role="menuitem"
              data-menu-item="export-md"
              onClick={() => (setContextMenu(null), void exportOne(m.noteId))}
            >
              <FileDown size={ICON} aria-hidden /> {t('notelist.export_md')}
            </button>
          )}
          {m.multi && menuTargets(m).length > 0 && (
            <button
              type="button"
              role="menuitem"
              data-menu-item="export-md-count"
              onClick={() => (setContextMenu(null), void exportSelected(m))}
            >
              <FileDown size={ICON} aria-hidden /> {t('notelist.export_md_count', { n: menuTargets(m).length })}
            </button>
          )}
          <button type="button" role="menuitem" data-menu-item="refresh-thumbnail" onClick={() => void refreshThumbnails(menuTargets(m))}>
            <ImageUp size={ICON} aria-hidden />{' '}
            {m.multi ? t('notelist.refresh_thumbnail_count', { n: menuTargets(m).length }) : t('notelist.refresh_thumbnail')}
          </button>
          {m.multi && (
            <button type="button" role="menuitem" data-menu-item="merge-titles" onClick={() => void mergeTitles(menuTargets(m))}>
              <TextCursorInput size={ICON} aria-hidden /> {t('notelist.merge_title_into_content_count', { n: menuTargets(m).length })}
            </button>
          )}
          {props.onTogglePin && (
            <button
              type="button"
              role="menuitem"
              data-menu-item="pin"
              onClick={() => {
                const ids = menuTargets(m);
                // Several notes in a selected notebook flip in one batch, each against the pins as they were.
                if (ids.length >= 2 && props.selectedNotebookId)
                  void store.getState().togglePinNotesBatch(ids, props.selectedNotebookId, props.selectedFolioId ?? null);
                else for (const id of ids) props.onTogglePin!({ noteId: id, notebookId: entryOf(id)?.notebookId ?? nb?.id ?? '' });
              }}
            >
              <PinLabel ids={menuTargets(m)} multi={m.multi} pinSet={pinSet} />
            </button>
          )}
          {sortMode === 'custom' && (
            <>
              <button type="button" role="menuitem" disabled={reorderLocked} title={moveHint} onClick={() => moveTo('top', menuTargets(m))}>
                {t('notelist.move_to_top')}
              </button>
              <button
                type="button"
                role="menuitem"
                disabled={reorderLocked}
                title={moveHint}
                onClick={() => moveTo('bottom', menuTargets(m))}
              >
                {t('notelist.move_to_bottom')}
              </button>
            </>
          )}
          {folioRef && props.onRemoveNotesFromFolio && (
            <button
              type="button"
              role="menuitem"
              onClick={() => (setContextMenu(null), void folioAction('remove', menuTargets(m), folioRef))}
            >
              {count}
              {t('notelist.remove_from_folio')}
            </button>
          )}
          {firstNotebookFolios.length > 0 && props.onAddNotesToFolio && (
            <button
              type="button"
              role="menuitem"
              onClick={() => (setPicker({ x: m.x, y: m.y, ids: menuTargets(m) }), setPickerFilter(''), setContextMenu(null))}
            >
              <FolderPlus size={ICON} aria-hidden /> {count}
              {t('notelist.add_to_folio')}
            </button>
          )}
          {props.onMoveNoteToNotebook && (
            <CopyToNotebookItem
              notebooks={props.notebooks}
              unlockedIds={props.unlockedNotebookIds ?? []}
              sources={() => menuSources(m)}
              onChoose={(notebook, warning) => setCopyConfirm({ ids: menuTargets(m), notebook, warning })}
            />
          )}
          {!m.multi && props.onOpenInWindow && (
            <>
              <hr />
              <button
                type="button"
                role="menuitem"
                data-menu-item="open-in-window"
                onClick={() => props.onOpenInWindow!(entryOf(m.noteId)!)}
              >
                <SquareArrowOutUpRight size={ICON} aria-hidden /> {t('notelist.open_in_window')}
              </button>
            </>
          )}
          {!m.multi && (
            <button type="button" role="menuitem" data-menu-item="duplicate" onClick={() => void duplicateOne(m.noteId)}>
              <CopyPlus size={ICON} aria-hidden /> {t('notelist.duplicate_note')}
            </button>
          )}
          <hr />
          <button
            type="button"
            role="menuitem"
            data-menu-item="delete"
            onClick={() => (setContextMenu(null), void (m.multi ? bulkDelete(menuTargets(m)) : deleteOne(m.noteId)))}
          >
            <Trash2 size={ICON} aria-hidden /> {count}
            {t('notelist.delete_to_trash')}
          </button>
        </ContextMenu>
      )}
      {picker && nb && (
        <ContextMenu x={picker.x} y={picker.y} onClose={() => setPicker(null)} testId="folio-picker">
          <div className="qm-menu-header">{t('notelist.select_folio')}</div>
          <input
            autoFocus
            placeholder={t('notelist.search_folios_ph')}
            value={pickerFilter}
            onChange={(e) => setPickerFilter(e.target.value)}
          />
          {(() => {
            const rows = folioTree(firstNotebookFolios, pickerFilter);
            if (rows.length === 0) return <div className="qm-hint">{t('notelist.not_found')}</div>;
            return rows.map(({ folio: f, indent }) => (
              <button
                key={f.id}
                type="button"
                role="menuitem"
                style={{ paddingLeft: indent }}
                onClick={() => (setPicker(null), void folioAction('add', picker.ids, { folioId: f.id, notebookId: nb.id }))}
              >
                {f.emoji ?? <Folder size={ICON} aria-hidden />} {f.name}
              </button>
            ));
          })()}
        </ContextMenu>
      )}
      {addExisting && folioRef && (
        <AddExistingNotesDialog
          notes={props.notes.filter((e: NoteEntry) => e.notebookId === folioRef.notebookId && !e.memberFolioIds.includes(folioRef.folioId))}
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
    </>
  );
}
