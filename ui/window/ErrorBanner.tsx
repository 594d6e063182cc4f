// The first banner of the main window (and, without actions, of the note window): the
// store's error, with the buttons of its error action.

import { useMemo, useState } from 'react';
import { X } from 'lucide-react';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { bannerActions, bannerView, restoreConfirmText } from './errorBanner';
import { framePorts } from './framePorts';
import { getTranslator } from '../i18n/translator';
import { shownText } from '../i18n/shownText';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore, type ErrorAction } from '../state/store';

export function ErrorBanner(props: { isMain: boolean }) {
  const t = useTranslation();
  const error = useAppStore((s) => s.error);
  const errorAction = useAppStore((s) => s.errorAction);
  const language = useAppStore((s) => s.appLanguage);
  const [confirm, setConfirm] = useState<'restore' | 'repair' | null>(null);
  const [restoring, setRestoring] = useState(false);
  const actions = useMemo(() => {
    const store = getWindowStore();
    return bannerActions(store, framePorts, () => getTranslator(store.getState().appLanguage));
  }, []);
  const view = bannerView(error, errorAction, props.isMain);
  if (!view) return null;
  const action: ErrorAction | null = view.action;
  const restore = (a: ErrorAction) => {
    setConfirm(null);
    setRestoring(true);
    void actions.restore(a).finally(() => setRestoring(false));
  };

  return (
    <div className="qm-error" role="alert" data-testid="error-banner">
      <span className="qm-error-text">{shownText(language, view.text)}</span>
      {action?.kind === 'restoreCorruptNotebookInfo' && (
        <button type="button" disabled={restoring} onClick={() => setConfirm('restore')}>
          {t('restorableNotebooks.restore_button')}
        </button>
      )}
      {action?.kind === 'recoverDespiteKeyCheck' && (
        <>
          <button type="button" onClick={() => setConfirm('repair')}>
            {t('error.recoverDespiteKeyCheck_button')}
          </button>
          {action.reason === 'undetermined' && confirm === null && (
            <button type="button" onClick={() => actions.retry(action)}>
              {t('error.dbQuarantineRetry')}
            </button>
          )}
        </>
      )}
      {action?.kind === 'retryNotebookReload' && (
        <button type="button" onClick={() => actions.retry(action)}>
          {t('error.dbQuarantineRetry')}
        </button>
      )}
      {action?.kind === 'managePendingRecoveryDisplays' && (
        <button type="button" onClick={() => actions.openRecoveryList()}>
          {t('rkd.open_manager')}
        </button>
      )}
      <button
        type="button"
        className="qm-error-close"
        aria-label={t('common.close')}
        title={t('common.close')}
        disabled={restoring}
        onClick={() => getWindowStore().getState().clearError()}
      >
        <X size={14} aria-hidden />
      </button>
      {action && confirm === 'restore' && (
        <ConfirmDialog
          testId="error-restore-confirm"
          cancelLabel={t('restorableNotebooks.confirm_cancel')}
          confirmLabel={t('restorableNotebooks.confirm_ok')}
          busy={restoring}
          onCancel={() => setConfirm(null)}
          onConfirm={() => restore(action)}
        >
          <p>{restoreConfirmText(t, (action.offer as { sourceModifiedAt?: unknown } | undefined)?.sourceModifiedAt)}</p>
        </ConfirmDialog>
      )}
      {action && confirm === 'repair' && (
        <ConfirmDialog
          testId="error-repair-confirm"
          cancelLabel={t('restorableNotebooks.confirm_cancel')}
          confirmLabel={t('error.recoverDespiteKeyCheck_ok')}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            setConfirm(null);
            actions.repair(action);
          }}
        >
          <p>{t('error.recoverDespiteKeyCheck_confirm')}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}
