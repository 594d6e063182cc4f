// The trash's folio section: each trashed top folio with its notebook, the time it went and
// its child count, and its restore and permanent-delete buttons; a folio of a notebook that
// is not unlocked shows as locked and takes neither.

import { Folder, Lock, RotateCcw, Trash2 } from 'lucide-react';
import { formatDate } from '../client/helpers';
import { useTranslation } from '../state/useTranslation';
import type { Folio } from '../storage/folioRows';
import type { Notebook } from '../vault/registry';
import { descendantsOf } from './FolioTree';

export function TrashFolioRows(props: {
  folios: Folio[];
  /** The active and the trashed folios, where children are counted. */
  allFolios: Folio[];
  language: string;
  notebookOf(f: Folio): Notebook | undefined;
  usable(nb: Notebook): boolean;
  notebookName(nb: Notebook): string;
  onRestore(f: Folio): void;
  onPurge(f: Folio): void;
}) {
  const t = useTranslation();
  return (
    <section aria-label={t('trash.folios_section')}>
      <h3>{t('trash.folios_section')}</h3>
      {props.folios.map((f) => {
        const nb = props.notebookOf(f);
        const open = nb ? props.usable(nb) : false;
        const kids = descendantsOf(
          props.allFolios.filter((x) => x.notebookId === f.notebookId),
          f.id,
        ).length;
        const name = open ? `${f.emoji ? `${f.emoji} ` : ''}${f.name || t('trash.folio_unnamed')}` : t('trash.folio_locked_name');
        return (
          <div key={`${f.notebookId}/${f.id}`} className="qm-trash-row" data-testid="trash-folio-row">
            {open ? <Folder size={16} aria-hidden /> : <Lock size={16} aria-hidden />}
            <div className="qm-trash-row-main">
              <div className="qm-trash-label">{name}</div>
              <div className="qm-trash-meta">
                {nb ? props.notebookName(nb) : ''} · {f.trashedAt ? formatDate(new Date(f.trashedAt).toISOString(), props.language) : ''}
              </div>
              <div className="qm-trash-meta">
                {!open ? t('trash.folio_locked') : kids > 0 ? t('trash.folio_children_count', { count: kids }) : ''}
              </div>
            </div>
            <button
              type="button"
              aria-label={t('history.restore')}
              title={t('history.restore')}
              disabled={!open}
              onClick={() => props.onRestore(f)}
            >
              <RotateCcw size={14} aria-hidden />
            </button>
            <button
              type="button"
              aria-label={t('resource.delete')}
              title={t('resource.delete')}
              disabled={!open}
              onClick={() => props.onPurge(f)}
            >
              <Trash2 size={14} aria-hidden />
            </button>
          </div>
        );
      })}
    </section>
  );
}
