// The strips that offer an update: the main window's banner of a newer version, and the
// notice of a notebook only a newer version may change, whose button asks for the update.

import { Download, X } from 'lucide-react';
import { useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { dismissUpdateBanner, requestUpdateInstall, startUpdateDownload } from './updateService';

const busy = (status: string) => status === 'downloading' || status === 'installing';

/** The main window's banner while a newer version is known and the banner is not closed. */
export function UpdateBanner() {
  const t = useTranslation();
  const available = useAppStore((s) => s.updateAvailable);
  const dismissed = useAppStore((s) => s.updateDismissedForSession);
  const status = useAppStore((s) => s.updateStatus);
  if (!available || dismissed) return null;
  const label = status === 'downloading' ? 'update.downloading' : status === 'installing' ? 'update.installing' : 'update.download';
  return (
    <div className="qm-notice" role="status" data-testid="update-banner">
      <span className="qm-notice-text" title={available.notes || undefined}>
        {t('update.banner_available', { version: available.version })}
      </span>
      <button type="button" data-testid="update-download" disabled={busy(status)} onClick={() => void startUpdateDownload()}>
        <Download size={14} aria-hidden /> {t(label)}
      </button>
      <button
        type="button"
        className="qm-error-close"
        data-testid="update-dismiss"
        aria-label={t('update.dismiss')}
        title={t('update.dismiss')}
        onClick={dismissUpdateBanner}
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

/** The read-only notice's button while an update is known: the main window installs, the others ask it to. */
export function UpdateRequestButton() {
  const t = useTranslation();
  const known = useAppStore((s) => s.updateAvailable !== null);
  const status = useAppStore((s) => s.updateStatus);
  if (!known) return null;
  return (
    <button type="button" data-testid="read-only-update" disabled={busy(status)} onClick={requestUpdateInstall}>
      <Download size={14} aria-hidden /> {t(busy(status) ? 'forceUpdate.updating' : 'forceUpdate.update_btn')}
    </button>
  );
}

/** The notice of a notebook written by a newer version, for the notebook shown. */
export function ReadOnlyUpdateBanner(props: { notebookId: string | null }) {
  const t = useTranslation();
  const readOnly = useAppStore((s) => props.notebookId !== null && s.readOnlyFutureVersionByNotebook[props.notebookId] !== undefined);
  if (!readOnly) return null;
  return (
    <div className="qm-notice qm-notice-warn" role="status" data-testid="read-only-banner">
      <span className="qm-notice-text">{t('error.notesDbReadOnlyFuture')}</span>
      <UpdateRequestButton />
    </div>
  );
}
