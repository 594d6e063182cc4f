// The trash's detail pane: the selected entry's contents (a note's body and its attachments in
// two tabs), or why they cannot be shown.

import { BookOpen, Lock } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { ViewerFile } from '../storage/fileViewer';
import type { TrashAttachment } from './trashPreview';
import type { TrashItem } from './trashStorage';

export type Detail =
  | { state: 'loading' }
  | { state: 'ready'; html: string; capped: boolean; attachments: TrashAttachment[]; cut: boolean; urls: string[] }
  | null;

export interface TrashDetailProps {
  selectedItem: TrashItem | null;
  detail: Detail;
  tab: 'note' | 'resource';
  setTab(tab: 'note' | 'resource'): void;
  /** The entry's notebook is encrypted and locked. */
  locked: boolean;
  /** The entry's notebook as the trash names it; empty when it is gone. */
  ownerName: string;
  label: string;
  onOpenAttachment(files: ViewerFile[], index: number): void;
}

export function TrashDetail({ selectedItem, detail, tab, setTab, locked, ownerName, label, onOpenAttachment }: TrashDetailProps) {
  const t = useTranslation();
  return (
    <div className="qm-trash-detail" data-testid="trash-detail">
      {!selectedItem ? (
        <p className="qm-trash-hint">{t('trash.detail_placeholder')}</p>
      ) : selectedItem.isNotebook ? (
        <p>
          <BookOpen size={16} aria-hidden /> {selectedItem.displayName} · {t('trash.notebook_label')}
        </p>
      ) : locked ? (
        <div>
          <Lock size={20} aria-hidden />
          <p>{t('trash.preview_locked')}</p>
          <p>{t('trash.belonging_notebook', { name: ownerName })}</p>
          <p className="qm-trash-hint">{t('trash.locked_notebook_hint')}</p>
        </div>
      ) : (
        <div>
          <h3>{label}</h3>
          <p className="qm-trash-meta">{t('trash.belonging_notebook', { name: ownerName })}</p>
          {detail?.state === 'ready' && detail.capped && <p className="qm-trash-hint">{t('trash.image_limit_notice')}</p>}
          <div role="tablist" className="qm-trash-tabs">
            <button type="button" role="tab" aria-selected={tab === 'note'} onClick={() => setTab('note')}>
              {t('app.tab_note')}
            </button>
            <button type="button" role="tab" aria-selected={tab === 'resource'} onClick={() => setTab('resource')}>
              {t('app.tab_resource')} {detail?.state === 'ready' ? `(${detail.attachments.length})` : ''}
            </button>
          </div>
          {detail?.state !== 'ready' ? (
            <p>{t('trash.detail_loading')}</p>
          ) : tab === 'note' ? (
            detail.html.replace(/<[^>]*>/g, '').trim() === '' && !/<img\b/i.test(detail.html) ? (
              <p className="qm-trash-hint">{t('trash.detail_empty_note')}</p>
            ) : (
              <div className="qm-trash-note-body" data-testid="trash-detail-body" dangerouslySetInnerHTML={{ __html: detail.html }} />
            )
          ) : detail.attachments.length === 0 ? (
            <p className="qm-trash-hint">{t('trash.resource_empty')}</p>
          ) : (
            <ul className="qm-trash-attachments">
              {detail.attachments.map((a, i) => (
                <li key={`${a.label}-${i}`}>
                  <button
                    type="button"
                    onClick={() =>
                      onOpenAttachment(
                        detail.attachments.map((x) => x.file),
                        i,
                      )
                    }
                  >
                    {a.label}
                  </button>
                </li>
              ))}
              {detail.cut && <li className="qm-trash-hint">{t('trash.count', { count: detail.attachments.length })}</li>}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
