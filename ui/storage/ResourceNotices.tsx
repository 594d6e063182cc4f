// The bars over the resource panel's items: the insert mode's banner, the upload's progress with
// its cancel, the reset of a custom order while reordering, and the trash's empty button.

import { X } from 'lucide-react';
import { shownText } from '../i18n/shownText';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';

export function ResourceNotices(props: { insertMode: boolean; onCancelInsert(): void }) {
  const t = useTranslation();
  const progress = useAppStore((s) => s.uploadProgress as { current: number; total: number; fileName: string } | null);
  const language = useAppStore((s) => s.appLanguage);
  const percent = progress && progress.total > 0 ? Math.round((progress.current / progress.total) * 100) : null;
  return (
    <>
      {props.insertMode && (
        <div className="qm-res-notice" role="status" data-testid="resource-insert-banner">
          <span>{t('resource.insert_mode_banner')}</span>
          <button type="button" onClick={props.onCancelInsert}>
            {t('resource.cancel')}
          </button>
        </div>
      )}
      {progress && (
        <div className="qm-res-progress" data-testid="resource-upload-progress" role="status">
          <span>{shownText(language, progress.fileName)}</span>
          {percent !== null && <progress max={100} value={percent} aria-label={shownText(language, progress.fileName)} />}
          <button
            type="button"
            aria-label={t('app.cancel_upload')}
            title={t('app.cancel_upload')}
            onClick={() => void getWindowStore().getState().cancelUpload()}
          >
            <X size={14} />
          </button>
        </div>
      )}
    </>
  );
}

/** The reset of the custom order while reordering, and the trash's empty button. */
export function ResourceListActions(props: {
  /** Reordering outside the trash: the order can be reset. */
  reordering: boolean;
  onResetOrder(): void;
  /** The trash shows files: it can be emptied. */
  trashFull: boolean;
  onEmptyTrash(): void;
}) {
  const t = useTranslation();
  return (
    <>
      {props.reordering && (
        <div className="qm-res-notice">
          <button type="button" onClick={props.onResetOrder}>
            {t('resource.reset_order')}
          </button>
        </div>
      )}
      {props.trashFull && (
        <div className="qm-res-notice">
          <button type="button" data-testid="resource-empty-trash" onClick={props.onEmptyTrash}>
            {t('resource.empty_trash')}
          </button>
        </div>
      )}
    </>
  );
}
