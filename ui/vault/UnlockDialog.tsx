// The main window's unlock dialog of an encrypted notebook: a password tab and a recovery-key
// tab. The typed secret lives only in this dialog's state and the command it is sent with.

import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { KeyRound, Lock, X } from 'lucide-react';
import { errorText } from '../client/errors';
import { Modal } from '../controls/Modal';
import { shownText } from '../i18n/shownText';
import { useTranslation } from '../state/useTranslation';
import type { Translate } from '../i18n/translator';
import { KeyWrapCandidateRejectedError } from './keyWrap';
import { getWindowStore, useAppStore } from '../state/store';
import {
  KDF_PARAMS_OUT_OF_RANGE,
  KeyWrapSupersededError,
  NOTEBOOK_KEY_MISMATCH,
  NOTEBOOK_KEY_PIN_LIMIT,
  unlockWithPassword,
  unlockWithRecoveryKey,
  type UnlockOutcome,
} from './unlock';
import { SecretToggle } from './KeyDialogFrame';
import './unlockDialog.css';

export type UnlockTab = 'password' | 'recovery';

/** What the dialog needs of the window: the unlock itself, and what follows a success. */
export interface UnlockDialogPorts {
  unlockWithPassword(password: string): Promise<UnlockOutcome>;
  unlockWithRecoveryKey(key: string, options: { allowSuperseded: boolean }): Promise<UnlockOutcome>;
  complete(outcome: UnlockOutcome): void;
  close(): void;
  /** Opens the page about what the protection covers; without it the link is not offered. */
  openLimits?(): void;
}

export interface UnlockMessage {
  text: string;
  /** The button offered with the message. */
  offer?: 'escape' | 'recovery-tab';
}

/** The message an unlock failure shows on a tab. */
export function unlockErrorMessage(err: unknown, tab: UnlockTab, name: string, t: Translate): UnlockMessage {
  if (err instanceof KeyWrapSupersededError) {
    if (tab === 'recovery') return { text: t('unlock.superseded_recovery_escape'), offer: err.escapeAvailable ? 'escape' : undefined };
    return { text: t('unlock.superseded_password') };
  }
  if (err instanceof KeyWrapCandidateRejectedError) return { text: t(`unlock.err_${err.kind}_${err.field}`) };
  // The back end answers with bare texts; the tree passes them on as errors of the same text.
  const text = err instanceof Error ? err.message : errorText(err);
  if (text === KDF_PARAMS_OUT_OF_RANGE)
    return { text: t('unlock.err_kdf_params_out_of_range', { name }), offer: tab === 'password' ? 'recovery-tab' : undefined };
  if (text === NOTEBOOK_KEY_MISMATCH) return { text: t('unlock.err_key_mismatch') };
  if (text === NOTEBOOK_KEY_PIN_LIMIT) return { text: t('unlock.err_key_pin_limit') };
  return { text };
}

type Stage = 'form' | 'confirm-escape' | 'legacy';

export function UnlockDialog(props: { notebookName: string; ports: UnlockDialogPorts }) {
  const t = useTranslation();
  const language = useAppStore((s) => s.appLanguage);
  const { ports } = props;
  const [tab, setTab] = useState<UnlockTab>('password');
  const [password, setPassword] = useState('');
  const [recoveryKey, setRecoveryKey] = useState('');
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<UnlockMessage | null>(null);
  const [stage, setStage] = useState<Stage>('form');
  const [legacy, setLegacy] = useState<UnlockOutcome | null>(null);
  const titleId = useId();
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => void (live.current = false);
  }, []);
  useEffect(() => field.current?.focus(), [tab, stage]);

  const switchTab = (next: UnlockTab) => {
    setTab(next);
    setMessage(null);
    setStage('form');
  };

  const run = async (allowSuperseded: boolean) => {
    if (busy) return;
    if (tab === 'password' && password === '') return setMessage({ text: t('unlock.err_pw_required') });
    const key = recoveryKey.trim();
    if (tab === 'recovery' && key === '') return setMessage({ text: t('unlock.err_rk_required') });
    setBusy(true);
    setMessage(null);
    setStage('form');
    try {
      const outcome =
        tab === 'password' ? await ports.unlockWithPassword(password) : await ports.unlockWithRecoveryKey(key, { allowSuperseded });
      if (!live.current) return;
      if (outcome.via === 'legacy-recovery') {
        setLegacy(outcome);
        setStage('legacy');
        return;
      }
      ports.complete(outcome);
    } catch (err) {
      if (live.current) setMessage(unlockErrorMessage(err, tab, props.notebookName, t));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void run(false);
  };

  // The name in the quotation marks of the window's language (「」 in Japanese).
  const title = t('unlock.title_named', { name: props.notebookName });
  return (
    <Modal labelledBy={titleId} testId="unlock-dialog" panelClass="qm-unlock" onClose={() => !busy && ports.close()}>
      <header className="qm-modal-head qm-unlock-head">
        <Lock size={16} aria-hidden />
        <h2 id={titleId}>{title}</h2>
        <button
          type="button"
          className="qm-icon-button"
          aria-label={t('common.close')}
          title={t('common.close')}
          onClick={() => ports.close()}
          disabled={busy}
        >
          <X size={16} aria-hidden />
        </button>
      </header>
      {stage === 'legacy' && legacy ? (
        <div className="qm-unlock-body" data-testid="unlock-legacy">
          <p>{t('unlock.legacy_recovery_notice', { menu: t('sidebar.rebuild_encryption') })}</p>
          <div className="qm-modal-actions">
            <button type="button" className="qm-primary" data-testid="unlock-legacy-continue" onClick={() => ports.complete(legacy)}>
              {t('unlock.legacy_continue')}
            </button>
          </div>
        </div>
      ) : (
        <form className="qm-unlock-body" onSubmit={submit}>
          <div className="qm-unlock-tabs" role="tablist">
            {(['password', 'recovery'] as const).map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                data-testid={`unlock-tab-${id}`}
                aria-selected={tab === id}
                disabled={busy}
                onClick={() => switchTab(id)}
              >
                {id === 'password' ? <Lock size={14} aria-hidden /> : <KeyRound size={14} aria-hidden />}{' '}
                {t(id === 'password' ? 'unlock.tab_password' : 'unlock.tab_recovery')}
              </button>
            ))}
          </div>
          {tab === 'password' ? (
            <label className="qm-unlock-field">
              <span>{t('unlock.label_pw')}</span>
              <span className="qm-unlock-secret">
                <input
                  ref={field}
                  type={shown ? 'text' : 'password'}
                  data-testid="unlock-password"
                  autoComplete="off"
                  spellCheck={false}
                  placeholder={t('unlock.ph_pw')}
                  value={password}
                  disabled={busy}
                  onChange={(e) => setPassword(e.target.value)}
                />
                <SecretToggle shown={shown} onToggle={() => setShown(!shown)} />
              </span>
            </label>
          ) : (
            <>
              <label className="qm-unlock-field">
                <span>{t('unlock.label_rk')}</span>
                <textarea
                  ref={field}
                  rows={3}
                  data-testid="unlock-recovery"
                  autoComplete="off"
                  spellCheck={false}
                  placeholder="XXXXXXXX-XXXXXXXX-..."
                  value={recoveryKey}
                  disabled={busy}
                  onChange={(e) => setRecoveryKey(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !e.shiftKey) {
                      e.preventDefault();
                      void run(false);
                    }
                  }}
                />
              </label>
              <p className="qm-hint">{t('unlock.rk_hint')}</p>
              <p className="qm-hint">{t('enc.rk_reuse_summary', { menu: t('sidebar.recovery_key') })}</p>
              <details className="qm-unlock-details">
                <summary>{t('enc.rk_details_toggle')}</summary>
                <p>{t('unlock.rk_reuse_note')}</p>
                {ports.openLimits && (
                  <button type="button" className="qm-link" onClick={() => ports.openLimits?.()}>
                    {t('enc.limits_link')}
                  </button>
                )}
              </details>
            </>
          )}
          {busy && (
            <p className="qm-unlock-status" role="status" data-testid="unlock-verifying">
              {t('unlock.verifying')}
            </p>
          )}
          {message && (
            <div className="qm-unlock-error" role="alert" data-testid="unlock-error">
              <p>{shownText(language, message.text)}</p>
              {message.offer === 'recovery-tab' && (
                <button type="button" onClick={() => switchTab('recovery')}>
                  {t('unlock.btn_open_with_recovery_key')}
                </button>
              )}
              {message.offer === 'escape' && stage === 'form' && (
                <button type="button" data-testid="unlock-escape" onClick={() => setStage('confirm-escape')}>
                  {t('unlock.superseded_escape_btn')}
                </button>
              )}
              {stage === 'confirm-escape' && (
                <div className="qm-unlock-confirm" data-testid="unlock-escape-confirm">
                  <p>{t('unlock.superseded_escape_confirm')}</p>
                  <button type="button" onClick={() => setStage('form')}>
                    {t('common.cancel')}
                  </button>
                  <button type="button" className="qm-primary" data-testid="unlock-escape-continue" onClick={() => void run(true)}>
                    {t('unlock.legacy_continue')}
                  </button>
                </div>
              )}
            </div>
          )}
          <div className="qm-modal-actions">
            <button type="button" onClick={() => ports.close()} disabled={busy}>
              {t('common.cancel')}
            </button>
            <button type="submit" className="qm-primary" data-testid="unlock-submit" disabled={busy}>
              {t('unlock.btn')}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}

/** The dialog for one listed notebook of this window's store; it closes itself when the notebook goes. */
export function NotebookUnlockDialog(props: { notebookId: string; onClose(): void }) {
  const nb = useAppStore((s) => s.notebooks.find((n) => n.id === props.notebookId));
  const enc = nb?.encryption;
  const { onClose } = props;
  useEffect(() => {
    if (!enc) onClose();
  }, [enc, onClose]);
  if (!nb || !enc) return null;
  const ports: UnlockDialogPorts = {
    unlockWithPassword: (password) => unlockWithPassword(nb.id, nb.path, enc, password),
    unlockWithRecoveryKey: (key, o) => unlockWithRecoveryKey(nb.id, nb.path, enc, key, o),
    complete: (outcome) => {
      props.onClose();
      const options = outcome.via === 'rescued' && outcome.verifiedCandidate ? { verifiedCandidate: outcome.verifiedCandidate } : {};
      void getWindowStore().getState().unlockNotebook(nb.id, options);
    },
    close: props.onClose,
  };
  return <UnlockDialog notebookName={nb.name} ports={ports} />;
}
