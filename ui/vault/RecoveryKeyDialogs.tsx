// The recovery-key dialogs of the main window: reissuing a notebook's recovery key after the
// current password is confirmed, the list of keys the back end still holds for display, and
// the display of one of them on request.

import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { KeyRound, ListChecks, Trash2 } from 'lucide-react';
import { discardPendingRecoveryDisplay, listPendingRecoveryDisplays } from '../client/commands';
import { messageOf } from '../client/errors';
import type { PendingRecoveryEntry } from '../client/records';
import { pageDialogs } from '../controls/PageQuestions';
import { getTranslator } from '../i18n/translator';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';
import { discardOlderPendingDisplays, pendingDisplayName, reissueRecoveryKey, type ReissueOutcome } from './keyChanges';
import { KeyDialogFrame } from './KeyDialogFrame';
import { RecoveryKeyDisplay } from './RecoveryKeyDisplay';

export function RecoveryReissueDialog(props: { notebookId: string; onClose(): void }) {
  const t = useTranslation();
  const nb = useAppStore((s) => s.notebooks.find((n) => n.id === props.notebookId));
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<Extract<ReissueOutcome, { ok: false }> | null>(null);
  const [issued, setIssued] = useState<Extract<ReissueOutcome, { ok: true }> | null>(null);
  const [keyShown, setKeyShown] = useState(false);
  if (!nb) return null;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || password === '') return;
    setBusy(true);
    setFailure(null);
    try {
      const store = getWindowStore();
      const out = await reissueRecoveryKey(store, nb.id, password, getTranslator(store.getState().appLanguage));
      if (out.ok) {
        setPassword('');
        setIssued(out);
      } else setFailure(out);
    } finally {
      setBusy(false);
    }
  };
  const finished = () => {
    if (issued?.written) void discardOlderPendingDisplays(nb.id, issued.token);
    props.onClose();
  };

  return (
    <KeyDialogFrame
      title={t('recovery.title', { name: nb.name })}
      icon={<KeyRound size={16} aria-hidden />}
      testId="recovery-reissue-dialog"
      onClose={props.onClose}
      closeDisabled={busy || keyShown}
      wide
    >
      {issued ? (
        <>
          <p className="qm-key-note" role="status" data-testid="recovery-reissue-notice">
            {t(issued.notice)}
          </p>
          <RecoveryKeyDisplay
            token={issued.token}
            notebookId={nb.id}
            confirmLabel={t('recovery.confirm_saved')}
            onStage={setKeyShown}
            onFinished={finished}
          />
        </>
      ) : (
        <form className="qm-unlock-body" style={{ padding: 0 }} onSubmit={(e) => void submit(e)}>
          <p className="qm-key-note">{t('recovery.warn_key_unchanged_summary')}</p>
          <p className="qm-hint">{t('recovery.warn_leak_rebuild')}</p>
          <p className="qm-hint">{t('recovery.desc')}</p>
          <p className="qm-hint">{t('recovery.sync_notice_before')}</p>
          <label className="qm-unlock-field">
            <span>{t('recovery.reauth_label')}</span>
            <input
              type="password"
              data-testid="recovery-reauth-password"
              autoComplete="current-password"
              spellCheck={false}
              value={password}
              disabled={busy}
              onChange={(e) => setPassword(e.target.value)}
              autoFocus
            />
          </label>
          <p className="qm-hint">{t('recovery.reauth_desc')}</p>
          {failure && (
            <div className="qm-unlock-error" role="alert" data-testid="recovery-reissue-error">
              <p>{failure.message}</p>
              {failure.openManager && (
                <button type="button" onClick={() => (props.onClose(), getWindowStore().setState({ pendingRecoveryListOpen: true }))}>
                  {t('rkd.open_manager')}
                </button>
              )}
            </div>
          )}
          <div className="qm-modal-actions">
            <button type="button" onClick={props.onClose} disabled={busy}>
              {t('common.cancel')}
            </button>
            <button type="submit" className="qm-primary" data-testid="recovery-reissue-submit" disabled={busy || password === ''}>
              {t(busy ? 'recovery.generating' : 'recovery.generate_btn')}
            </button>
          </div>
        </form>
      )}
    </KeyDialogFrame>
  );
}

type ListState = { kind: 'loading' } | { kind: 'failed'; error: string } | { kind: 'ready'; entries: PendingRecoveryEntry[] };

/** The keys still waiting to be shown, each with show and discard. */
export function PendingRecoveryList(props: { onClose(): void }) {
  const t = useTranslation();
  const notebooks = useAppStore((s) => s.notebooks);
  const [state, setState] = useState<ListState>({ kind: 'loading' });
  const load = useCallback(() => {
    setState({ kind: 'loading' });
    listPendingRecoveryDisplays()
      .then((entries) => setState({ kind: 'ready', entries }))
      .catch((err: unknown) => setState({ kind: 'failed', error: messageOf(err) }));
  }, []);
  useEffect(load, [load]);

  const show = (e: PendingRecoveryEntry) => {
    getWindowStore().setState({ recoveryRevealRequest: { token: e.token, notebookId: e.notebookId } });
    props.onClose();
  };
  const discard = async (e: PendingRecoveryEntry) => {
    const yes = await pageDialogs
      .ask(t('rkd.delete_confirm'), { title: 'Quillmar', okLabel: t('rkd.delete_yes'), cancelLabel: t('rkd.delete_no') })
      .catch(() => false);
    if (!yes) return;
    await discardPendingRecoveryDisplay({ token: e.token }).catch(() => undefined);
    load();
  };
  const entries = state.kind === 'ready' ? state.entries : [];
  const several = new Set(entries.map((e) => e.notebookId)).size < entries.length;
  return (
    <KeyDialogFrame
      title={t('rkd.manage_title')}
      icon={<ListChecks size={16} aria-hidden />}
      testId="pending-recovery-list"
      onClose={props.onClose}
    >
      {state.kind === 'loading' && <p className="qm-hint">{t('common.loading')}</p>}
      {state.kind === 'failed' && <p className="qm-key-warn">{t('enc.rk_take_failed', { error: state.error })}</p>}
      {state.kind === 'ready' && entries.length === 0 && <p className="qm-hint">{t('rkd.manage_empty')}</p>}
      {entries.length > 0 && (
        <ul className="qm-key-list">
          {entries.map((e) => (
            <li key={e.token} data-testid="pending-recovery-entry">
              <span>
                {t('rkd.list_item', { name: pendingDisplayName(notebooks.find((n) => n.id === e.notebookId)), minutes: e.minutesAgo })}
              </span>
              <button type="button" onClick={() => show(e)}>
                {t('rkd.btn_show')}
              </button>
              <button type="button" aria-label={t('rkd.btn_delete')} onClick={() => void discard(e)}>
                <Trash2 size={14} aria-hidden /> {t('rkd.btn_delete')}
              </button>
            </li>
          ))}
        </ul>
      )}
      {several && <p className="qm-hint">{t('rkd.manage_multiple_note')}</p>}
    </KeyDialogFrame>
  );
}

/** The display the store asks for (from the list, or after an ambiguous set-up). */
export function RecoveryRevealDialog(props: { request: { token: string; notebookId: string }; onClose(): void }) {
  const t = useTranslation();
  const [keyShown, setKeyShown] = useState(false);
  return (
    <KeyDialogFrame
      title={t('rkd.title')}
      icon={<KeyRound size={16} aria-hidden />}
      testId="recovery-reveal-dialog"
      onClose={props.onClose}
      closeDisabled={keyShown}
      wide
    >
      <RecoveryKeyDisplay
        token={props.request.token}
        notebookId={props.request.notebookId}
        confirmLabel={t('recovery.confirm_saved')}
        onStage={setKeyShown}
        onFinished={props.onClose}
      />
    </KeyDialogFrame>
  );
}
