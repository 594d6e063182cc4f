// The note import's preview of the files read: each note with its title, format, date,
// attachments and first tags, all taken unless left out here.

import { localDate } from '../client/dates';
import { useTranslation } from '../state/useTranslation';
import type { ImportFormat } from './importedNote';
import type { NoteToImport } from './noteImport';

const BADGE: Record<ImportFormat, string | null> = { md: 'Markdown', enex: 'Evernote', html: 'HTML', txt: null };

export function NoteImportPreview(props: { notes: NoteToImport[]; excluded: Set<number>; onExcluded(excluded: Set<number>): void }) {
  const t = useTranslation();
  const { notes, excluded } = props;
  const toggle = (i: number) => {
    const next = new Set(excluded);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    props.onExcluded(next);
  };
  return (
    <>
      <div className="qm-note-import-bar">
        <span data-testid="note-import-found">{t('import_notes.notes_found', { count: notes.length })}</span>
        <span>{t('import_notes.selected_count', { count: notes.length - excluded.size })}</span>
        <button type="button" data-testid="note-import-select-all" onClick={() => props.onExcluded(new Set())}>
          {t('import_notes.select_all')}
        </button>
        <button type="button" data-testid="note-import-deselect-all" onClick={() => props.onExcluded(new Set(notes.map((_, i) => i)))}>
          {t('import_notes.deselect_all')}
        </button>
      </div>
      <ul className="qm-note-import-list" data-testid="note-import-preview">
        {notes.map((n, i) => (
          <li key={i} data-testid="note-import-row">
            <label className="qm-note-import-check">
              <input
                type="checkbox"
                checked={!excluded.has(i)}
                aria-label={n.title || t('import_notes.no_title')}
                onChange={() => toggle(i)}
              />
              <strong>{n.title || t('import_notes.no_title')}</strong>
              <span className="qm-note-import-badge">{BADGE[n.sourceFormat] ?? t('import_notes.format_txt')}</span>
            </label>
            <span className="qm-hint">
              {localDate(n.createdAt)}
              {n.attachments.length > 0 && ` · ${t('import_notes.attachments_count', { count: n.attachments.length })}`}
              {n.tags.length > 0 &&
                ` · ${n.tags
                  .slice(0, 3)
                  .map((tag) => `#${tag}`)
                  .join(' ')}${n.tags.length > 3 ? ' ...' : ''}`}
            </span>
          </li>
        ))}
      </ul>
    </>
  );
}
