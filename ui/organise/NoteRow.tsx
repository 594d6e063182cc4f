// One row of the note list in its row style: title, preview, dates and counts, the search's
// matches marked; its clicks, keys, context menu and dragging go to the list.

import { localDate } from '../client/dates';
import type { ReactNode } from 'react';
import { Check, Image, Paperclip, Pin } from 'lucide-react';
import { getWindowStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { timeAgo, type LanguageCode } from '../i18n/translator';
import type { CustomOrder } from './customOrder';
import type { DragFields } from './dragStore';
import type { NoteEntry } from '../state/noteEntry';
import { attachmentNames, noteDisplayTitle, type SortMode, type ViewMode } from '../storage/order';
import { RowThumbnailView, type RowThumbnailNotebook } from './RowThumbnail';
import { ROW_HEIGHT } from './windowing';
import { ICON } from './noteListMenus';
import { ReorderDropZone, type RowDrag } from './noteListDrag';
import type { SelectionState } from './selection';

/** The local creation date as YYYY/MM/DD; empty for an invalid date. */
export function listDate(iso: string): string {
  return Number.isNaN(Date.parse(iso)) ? '' : localDate(iso);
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

/** What every row of one render shares. */
export interface RowContext {
  viewMode: ViewMode;
  sortMode: SortMode;
  reorderLocked: boolean;
  order: CustomOrder;
  drag: DragFields;
  rowDrag: RowDrag;
  language: LanguageCode;
  selection: SelectionState;
  selectedNoteId: string | null;
  displayedIds: string[];
  focusableRow: string | undefined;
  setFocusedRow(id: string): void;
  /** The search's text while searching, else empty. */
  query: string;
  scrollContainer(): HTMLElement | null;
  thumbnailNotebook(notebookId: string): RowThumbnailNotebook | null;
  onRowClick(e: React.MouseEvent, note: NoteEntry): void;
  onSelectNote(noteId: string): void;
  onDoubleClickNote?(note: NoteEntry): void;
  /** Opens the row's menu at a point; absent when the list has no row menu. */
  openRowMenu?(noteId: string, x: number, y: number): void;
}

export function renderNoteRow(ctx: RowContext, note: NoteEntry, isPinned: boolean): ReactNode {
  return <NoteRow key={note.id} ctx={ctx} note={note} isPinned={isPinned} />;
}

function NoteRow({ ctx, note, isPinned }: { ctx: RowContext; note: NoteEntry; isPinned: boolean }) {
  const t = useTranslation();
  const { viewMode, drag, rowDrag, query } = ctx;
  const selected = ctx.selection.selected.has(note.id);
  const current = ctx.selectedNoteId === note.id;
  const reorderTarget = drag.isDragging && drag.dragKind === 'note-reorder';
  const dragged = reorderTarget && drag.reorderNoteId === note.id;
  const title = noteDisplayTitle(note, 38);
  const cls = [
    'qm-note-row',
    `qm-note-${viewMode}`,
    current ? 'is-current' : '',
    selected ? 'is-selected' : '',
    dragged ? 'is-dragged' : '',
  ].join(' ');
  const openMenuBelow = (rowElement: Element) => {
    const r = rowElement.getBoundingClientRect();
    ctx.openRowMenu?.(note.id, r.left + 16, r.top + Math.min(r.height, 28));
  };
  const thumbnail = viewMode === 'thumbnail' || viewMode === 'list-thumb' ? ctx.thumbnailNotebook(note.notebookId) : null;
  return (
    <ReorderDropZone
      noteId={note.id}
      enabled={ctx.sortMode === 'custom' && !ctx.reorderLocked}
      onDrop={(upper) => ctx.order.drop(ctx.displayedIds, drag.reorderNoteId ?? '', note.id, upper)}
      active={reorderTarget}
    >
      <div
        className={cls}
        data-note-id={note.id}
        data-testid="note-item"
        style={
          viewMode === 'thumbnail'
            ? { height: ROW_HEIGHT.thumbnail - 8 }
            : { height: ROW_HEIGHT[viewMode], opacity: dragged ? 0.4 : undefined }
        }
        onPointerDown={(e) => rowDrag.onPointerDown(e, note)}
        onPointerMove={rowDrag.onPointerMove}
        onPointerUp={rowDrag.onPointerUp}
        onPointerCancel={rowDrag.onPointerCancel}
        onClick={(e) => ctx.onRowClick(e, note)}
        onDoubleClick={() => ctx.onDoubleClickNote?.(note)}
        tabIndex={ctx.focusableRow === note.id ? 0 : -1}
        aria-current={current || undefined}
        aria-haspopup={ctx.openRowMenu ? 'menu' : undefined}
        onContextMenu={(e) => {
          if (!ctx.openRowMenu) return;
          e.preventDefault();
          // A menu asked for from the keyboard opens below the row's title, one from the mouse at the pointer.
          if (e.button === 2) ctx.openRowMenu(note.id, e.clientX, e.clientY);
          else openMenuBelow(e.currentTarget);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
            if (!ctx.openRowMenu) return;
            e.preventDefault();
            openMenuBelow(e.currentTarget);
          } else if (e.key === 'Enter' && e.target === e.currentTarget) {
            e.preventDefault();
            ctx.onSelectNote(note.id);
          } else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && e.target === e.currentTarget) {
            const at = ctx.displayedIds.indexOf(note.id) + (e.key === 'ArrowDown' ? 1 : -1);
            const next = ctx.displayedIds[at];
            if (next === undefined) return;
            e.preventDefault();
            ctx.setFocusedRow(next);
            ctx
              .scrollContainer()
              ?.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(next)}"]`)
              ?.focus();
          }
        }}
        onFocus={(e) => e.target === e.currentTarget && ctx.setFocusedRow(note.id)}
      >
        {selected && <Check className="qm-check" size={ICON} aria-hidden />}
        {thumbnail && (
          <RowThumbnailView
            note={note}
            notebook={thumbnail}
            className={viewMode === 'thumbnail' ? 'qm-note-card-thumb' : 'qm-note-row-thumb'}
            onNeedBody={viewMode === 'thumbnail' ? () => void getWindowStore().getState().ensureNoteContent(note.id) : undefined}
          />
        )}
        <div className="qm-note-title">
          {isPinned && <Pin className="qm-pin-mark" size={12} aria-label={t('notelist.pinned')} />}
          <Highlight text={title} query={query} />
        </div>
        {viewMode !== 'compact' && viewMode !== 'thumbnail' && (
          <div className="qm-note-preview">
            <Highlight text={note.preview} query={query} />
          </div>
        )}
        {viewMode === 'list' && query.trim() !== '' && (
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
          {viewMode === 'thumbnail' ? timeAgo(note.updatedAt, ctx.language) : listDate(note.createdAt)}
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
