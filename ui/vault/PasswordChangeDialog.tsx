// Changing the password of an unlocked encrypted notebook: the current password, the new one
// twice. The notebook key stays; only its password wrap is replaced.

import { useState, type FormEvent } from 'react';
import { KeyRound } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';
import { canSubmitPasswordChange, passwordChangeFailureText, passwordChangeHints } from './encryptionRules';
import { keyChangePorts } from './keyChanges';
import { KeyDialogFrame } from './KeyDialogFrame';
import { NotebookInfoReadError } from './notebookInfo';
import { isPasswordSuperseded } from './unlock';
import { shownText } from '../i18n/shownText';

type Message = { tone: 'ok' | 'error'; lines: string[] };

export function PasswordChangeDialog(props: { notebookId: string; onClose(): void }) {
  const t = useTranslation();
  const language = useAppStore((s) => s.appLanguage);
  const nb = useAppStore((s) => s.notebooks.find((n) => n.id === props.notebookId));
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  if (!nb) return null;
  const name = nb.name;
  const hints = passwordChangeHints(next, confirmation);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !canSubmitPasswordChange(current, next, confirmation)) return;
    setBusy(true);
    setMessage(null);
    try {
      if (await isPasswordSuperseded(nb.id, nb.path, current))
        return setMessage({ tone: 'error', lines: [t('password_change.err_superseded')] });
      const saved = await getWindowStore().getState().changeNotebookPassword(nb.id, current, next);
      setCurrent('');
      setNext('');
      setConfirmation('');
      setMessage({
        tone: 'ok',
        lines:
          saved === 'unconfirmed'
            ? [t('password_change.save_unconfirmed')]
            : [t('password_change.success'), t('password_change.sync_notice_after')],
      });
    } catch (err) {
      const offered =
        err instanceof NotebookInfoReadError &&
        (await keyChangePorts()
          .offerCorruptNotebookInfoRestore(nb.id)
          .catch(() => false));
      setMessage({
        tone: 'error',
        lines: [offered ? t('notebookInfoCorrupt.modal_hint') : shownText(language, passwordChangeFailureText(err, t, name))],
      });
    } finally {
      setBusy(false);
    }
  };

  const field = (testId: string, label: string, value: string, set: (v: string) => void) => (
    <label className="qm-unlock-field">
      <span>{label}</span>
      <input
        type="password"
        data-testid={testId}
        autoComplete={testId === 'password-current' ? 'current-password' : 'new-password'}
        spellCheck={false}
        value={value}
        disabled={busy}
        onChange={(e) => set(e.target.value)}
      />
    </label>
  );
  return (
    <KeyDialogFrame
      title={t('password_change.title_named', { name })}
      icon={<KeyRound size={16} aria-hidden />}
      testId="password-change-dialog"
      onClose={props.onClose}
      closeDisabled={busy}
    >
      <form className="qm-unlock-body" style={{ padding: 0 }} onSubmit={(e) => void submit(e)}>
        <p className="qm-hint">{t('password_change.sync_notice_before')}</p>
        <p className="qm-hint">{t('password_change.notice_old_copies')}</p>
        <p className="qm-hint">{t('password_change.notice_other_devices')}</p>
        <p className="qm-hint">{t('password_change.notice_rebuild')}</p>
        {field('password-current', t('password_change.current'), current, setCurrent)}
        {field('password-new', t('password_change.new'), next, setNext)}
        {field('password-new-confirm', t('password_change.new_confirm'), confirmation, setConfirmation)}
        {hints.map((k) => (
          <p key={k} className="qm-key-warn" data-testid="password-change-hint">
            {t(k)}
          </p>
        ))}
        {message && (
          <div
            className={message.tone === 'error' ? 'qm-unlock-error' : 'qm-key-note'}
            role={message.tone === 'error' ? 'alert' : 'status'}
            data-testid="password-change-message"
            data-tone={message.tone}
          >
            {message.lines.map((l) => (
              <p key={l}>{l}</p>
            ))}
          </div>
        )}
        <div className="qm-modal-actions">
          <button type="button" onClick={props.onClose} disabled={busy}>
            {t(message?.tone === 'ok' ? 'common.close' : 'common.cancel')}
          </button>
          <button
            type="submit"
            className="qm-primary"
            data-testid="password-change-submit"
            disabled={busy || !canSubmitPasswordChange(current, next, confirmation)}
          >
            {t(busy ? 'password_change.submitting' : 'password_change.submit')}
          </button>
        </div>
      </form>
    </KeyDialogFrame>
  );
}
