// The note list's scroll area: the pinned notes first, then the others (windowed when they
// are many), in lines of one or more columns; the loading and empty states; and the
// sentinel whose coming into view asks for the next page.

import { Fragment, type ReactNode, type RefObject } from 'react';
import { FileText, Pin, Search } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { NoteEntry } from '../state/noteEntry';
import { isEncryptedNotebook, type ListNotebook } from '../storage/paging';
import { VirtualNoteRows } from './VirtualNoteRows';
import type { RowThumbnailNotebook } from './RowThumbnail';
import { ROW_HEIGHT, isWindowed } from './windowing';
import { ICON } from './noteListMenus';
import { renderNoteRow, type RowContext } from './NoteRow';

/** The notebook of a row's thumbnail, looked up among the list's notebooks. */
export function thumbnailNotebookOf(notebooks: readonly ListNotebook[], unlockedIds: readonly string[]) {
  return (notebookId: string): RowThumbnailNotebook | null => {
    const owner = notebooks.find((n) => n.id === notebookId) as
      | (ListNotebook & { encryption?: { file_extension?: string | null } | null })
      | undefined;
    if (!owner) return null;
    return {
      id: owner.id,
      path: owner.path,
      encrypted: isEncryptedNotebook(owner),
      unlocked: unlockedIds.includes(owner.id),
      fileExtension: owner.encryption?.file_extension,
    };
  };
}

export interface NoteListRowsProps {
  rowCtx: RowContext;
  pinned: readonly NoteEntry[];
  rest: readonly NoteEntry[];
  columns: number;
  rowHeight: number;
  /** The list waits for its rows (a load, a notebook's settings, a custom order). */
  loading: boolean;
  /** The rows shown are not the store's yet: an empty list then is one still on its way. */
  catchingUp: boolean;
  isSearching: boolean;
  loadingMore: boolean;
  onCreateNote?(): void;
  scrollRef: RefObject<HTMLDivElement | null>;
  sentinelRef: RefObject<HTMLDivElement | null>;
}

export function NoteListRows(p: NoteListRowsProps) {
  const t = useTranslation();
  const { rowCtx, pinned, rest, columns } = p;
  const gridLine = (key: string, entries: readonly NoteEntry[], isPinned: boolean, height?: number) => (
    <div key={key} className="qm-note-grid-line" style={{ height, display: 'grid', gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
      {entries.map((e) => renderNoteRow(rowCtx, e, isPinned))}
    </div>
  );
  const renderLine = (entries: NoteEntry[], line: number) =>
    columns > 1 ? (
      gridLine(`line-${line}-${entries[0]?.id}`, entries, false, ROW_HEIGHT.thumbnail)
    ) : (
      <Fragment key={entries[0]!.id}>{renderNoteRow(rowCtx, entries[0]!, false)}</Fragment>
    );
  const plainLines = (entries: readonly NoteEntry[]) => {
    const out: ReactNode[] = [];
    for (let i = 0; i < entries.length; i += columns) out.push(renderLine(entries.slice(i, i + columns), i / columns));
    return out;
  };
  const pinnedLines = () => {
    const out: ReactNode[] = [];
    for (let i = 0; i < pinned.length; i += columns) {
      const line = pinned.slice(i, i + columns);
      out.push(columns > 1 ? gridLine(`p-${line[0]!.id}`, line, true) : renderNoteRow(rowCtx, line[0]!, true));
    }
    return out;
  };
  const empty = pinned.length === 0 && rest.length === 0;

  return (
    <div className="qm-note-scroll" ref={p.scrollRef}>
      {p.loading || (empty && p.catchingUp) ? (
        <div className="qm-note-loading" role="status" data-testid="note-list-loading">
          <div className="qm-spinner" />
          <span>{t('common.loading')}</span>
        </div>
      ) : empty ? (
        p.isSearching ? (
          <div className="qm-empty">
            <Search size={28} aria-hidden />
            <p>{t('notelist.no_search_results')}</p>
          </div>
        ) : (
          <div className="qm-empty">
            <FileText size={28} aria-hidden />
            <p>{t('notelist.no_notes')}</p>
            {p.onCreateNote && (
              <button type="button" className="qm-link" data-testid="create-first-note" onClick={() => p.onCreateNote?.()}>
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
              {pinnedLines()}
              <hr />
            </section>
          )}
          {isWindowed(rest.length) ? (
            <VirtualNoteRows
              entries={rest}
              columns={columns}
              height={p.rowHeight}
              scrollContainer={() => p.scrollRef.current}
              renderLine={renderLine}
            />
          ) : (
            plainLines(rest)
          )}
        </>
      )}
      <div ref={p.sentinelRef} className="qm-note-sentinel" style={{ minHeight: 1 }}>
        {p.loadingMore ? t('common.loading') : null}
      </div>
    </div>
  );
}
