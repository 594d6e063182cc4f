// The dialog that sets up encryption for a plain notebook, or rebuilds it for an encrypted
// one: the form (password, the name and emoji shown while locked, the disguise extension),
// the progress of the copy, the one-time display of the new recovery key, and the last step
// where the original notebook is kept or moved to the trash. After a removal of encryption
// the same last step asks about the encrypted original.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { KeyRound, Lock, ShieldCheck } from 'lucide-react';
import { messageOf } from '../client/errors';
import { progressTimeText } from '../i18n/translator';
import { shownText } from '../i18n/shownText';
import { useTranslation } from '../state/useTranslation';
import type { FinishedConversion } from '../state/records';
import { useAppStore } from '../state/store';
import {
  DEFAULT_MASK_EMOJI,
  MASK_EMOJI,
  drawDisguiseExtension,
  exampleStoredName,
  missingSetupField,
  setupFormError,
} from './encryptionRules';
import type { SetupProgress, SetupRequest, SetupResult } from './encryptionSetup';
import { KeyDialogFrame, SecretToggle } from './KeyDialogFrame';
import { RecoveryKeyDisplay } from './RecoveryKeyDisplay';

export type { FinishedConversion };

export type EncryptionDialogMode = 'setup' | 'rebuild' | 'decrypt';

export interface EncryptionDialogPorts {
  /** Runs the set-up or rebuild; null when it ended without a result, "declined" when the user said no to a question. */
  submit(request: SetupRequest, progress: SetupProgress): Promise<SetupResult | null | 'declined'>;
  /** Stops a running set-up; absent: the dialog skips the index, cancels the batch and closes. */
  abort?(): void;
  /** Stops the thumbnails of the new notebook. */
  skipIndex(): void;
  /** Moves the original to the trash; true when it went. */
  deleteOriginal(finished: FinishedConversion): Promise<boolean>;
  /** Registers for the wait of the final rename; answers the release. */
  watchFinalizeWait?(listener: (waiting: boolean) => void): () => void;
  close(): void;
}

type Step = 'form' | 'running' | 'recovery' | 'last';

interface Progress {
  done: number;
  total: number;
  startedAt: number;
}

const percent = (p: Progress | null) => (p && p.total > 0 ? Math.round((p.done / p.total) * 100) : 0);

export function EncryptionDialog(props: {
  mode: EncryptionDialogMode;
  notebookName: string;
  noteCount: number;
  initialMaskName?: string;
  initialMaskEmoji?: string;
  ports: EncryptionDialogPorts;
  finished?: FinishedConversion;
}) {
  const t = useTranslation();
  const language = useAppStore((s) => s.appLanguage);
  const { mode, ports } = props;
  const [step, setStep] = useState<Step>(props.finished ? 'last' : 'form');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [shown, setShown] = useState(false);
  const [maskName, setMaskName] = useState(props.initialMaskName ?? '');
  const [maskEmoji, setMaskEmoji] = useState<string>(
    () => (MASK_EMOJI as readonly string[]).find((e) => e === props.initialMaskEmoji) ?? DEFAULT_MASK_EMOJI,
  );
  const [disguise, setDisguise] = useState(true);
  const [drawn] = useState(drawDisguiseExtension);
  const [example] = useState(() => exampleStoredName(''));
  const [error, setError] = useState<string | null>(null);
  const [encrypting, setEncrypting] = useState<Progress | null>(null);
  const [thumbnails, setThumbnails] = useState<Progress | null>(null);
  const [finalizeWait, setFinalizeWait] = useState(false);
  const [aborting, setAborting] = useState(false);
  const [tooLate, setTooLate] = useState(false);
  const [result, setResult] = useState<SetupResult | null>(null);
  const [finished, setFinished] = useState<FinishedConversion | null>(props.finished ?? null);
  const [deleting, setDeleting] = useState(false);
  // The recovery key is on screen and not yet confirmed: the dialog stays until Done.
  const [keyShown, setKeyShown] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const skipped = useRef(false);
  const aborted = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => void (live.current = false);
  }, []);
  useEffect(() => {
    if (step !== 'running') return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    const release = ports.watchFinalizeWait?.((waiting) => live.current && setFinalizeWait(waiting));
    return () => {
      clearInterval(timer);
      release?.();
    };
  }, [step, ports]);

  const extension = disguise ? drawn : '';
  const rekey = mode === 'rebuild';

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (step !== 'form') return;
    const problem = setupFormError({ password, confirmation, maskName });
    if (problem) return setError(t(problem));
    setError(null);
    setStep('running');
    aborted.current = false;
    skipped.current = false;
    const progress: SetupProgress = {
      onProgress: (done, total) => live.current && setEncrypting((p) => ({ done, total, startedAt: p?.startedAt ?? Date.now() })),
      onThumbnailProgress: (done, total) => live.current && setThumbnails((p) => ({ done, total, startedAt: p?.startedAt ?? Date.now() })),
      skipThumbnails: () => skipped.current,
    };
    try {
      const out = await ports.submit({ password, extension, maskName: maskName.trim(), maskEmoji }, progress);
      if (!live.current) return;
      if (out === 'declined') return setStep('form');
      if (out === null) return ports.close();
      setTooLate(aborted.current);
      setPassword('');
      setConfirmation('');
      setResult(out);
      setFinished(out);
      setStep('recovery');
    } catch (err) {
      if (!live.current) return;
      setError(t('enc.err_setup_failed', { error: shownText(language, messageOf(err)) }));
      setStep('form');
    } finally {
      if (live.current) {
        setAborting(false);
        setEncrypting(null);
        setFinalizeWait(false);
      }
    }
  };

  const abort = () => {
    if (ports.abort) {
      if (aborted.current) return;
      aborted.current = true;
      setAborting(true);
      ports.abort();
      return;
    }
    skipped.current = true;
    ports.skipIndex();
    ports.close();
  };
  const skipIndex = () => {
    skipped.current = true;
    ports.skipIndex();
  };
  const deleteOriginal = async () => {
    if (!finished) return;
    setDeleting(true);
    try {
      if (await ports.deleteOriginal(finished)) ports.close();
    } finally {
      if (live.current) setDeleting(false);
    }
  };

  const running = step === 'running';
  const title = t(rekey ? 'enc.rekey_title_named' : mode === 'decrypt' ? 'sidebar.remove_encryption_title' : 'enc.title_named', {
    name: props.notebookName,
  });
  const missing = missingSetupField({ password, confirmation, maskName });
  const fieldsFilled = missing === null;
  // Closing the recovery step leads to the last step, which offers to move the original to
  // the trash; a key not yet revealed stays in the pending list.
  const closeStep = step === 'recovery' ? () => setStep('last') : ports.close;
  const timeText = (p: Progress | null) => (p ? progressTimeText(language, { ...p, now }) : null);

  return (
    <KeyDialogFrame
      title={title}
      icon={<Lock size={16} aria-hidden />}
      testId="encryption-dialog"
      onClose={closeStep}
      closeDisabled={running || (step === 'recovery' && keyShown)}
      wide
    >
      {(step === 'form' || running) && (
        <form className="qm-unlock-body" style={{ padding: 0 }} onSubmit={(e) => void submit(e)} data-testid="encryption-form">
          {rekey && <p className="qm-key-note">{t('enc.rekey_form_hint')}</p>}
          {!rekey && props.noteCount > 0 && <p className="qm-key-warn">{t('enc.existing_notes_warn')}</p>}
          <label className="qm-unlock-field">
            <span>{t('enc.label_pw')}</span>
            <span className="qm-unlock-secret">
              <input
                type={shown ? 'text' : 'password'}
                data-testid="encryption-password"
                autoComplete="new-password"
                spellCheck={false}
                placeholder={t('enc.ph_pw')}
                value={password}
                disabled={running}
                onChange={(e) => setPassword(e.target.value)}
                autoFocus
              />
              <SecretToggle shown={shown} onToggle={() => setShown(!shown)} />
            </span>
          </label>
          <label className="qm-unlock-field">
            <span>{t('enc.label_pw_confirm')}</span>
            <input
              type={shown ? 'text' : 'password'}
              data-testid="encryption-password-confirm"
              autoComplete="new-password"
              spellCheck={false}
              placeholder={t('enc.ph_pw_confirm')}
              value={confirmation}
              disabled={running}
              onChange={(e) => setConfirmation(e.target.value)}
            />
          </label>
          <section className="qm-key-section">
            <h3>{t('enc.mask_section_title')}</h3>
            <div className="qm-key-emoji-row" role="group" aria-label={t('enc.emoji_picker_title')}>
              {MASK_EMOJI.map((e) => (
                <button
                  key={e}
                  type="button"
                  data-testid="encryption-mask-emoji"
                  data-emoji={e}
                  aria-pressed={maskEmoji === e}
                  aria-label={e}
                  disabled={running}
                  onClick={() => setMaskEmoji(e)}
                >
                  {e}
                </button>
              ))}
            </div>
            <label className="qm-unlock-field">
              <input
                data-testid="encryption-mask-name"
                placeholder={t('enc.mask_ph')}
                aria-label={t('enc.mask_ph')}
                value={maskName}
                disabled={running}
                onChange={(e) => setMaskName(e.target.value)}
              />
            </label>
            <p className="qm-hint">{t('enc.mask_hint')}</p>
          </section>
          <section className="qm-key-section">
            <label className="qm-key-check">
              <input
                type="checkbox"
                data-testid="encryption-disguise"
                checked={disguise}
                disabled={running}
                onChange={(e) => setDisguise(e.target.checked)}
              />
              <span>{t('enc.dummy_ext_label')}</span>
            </label>
            <p className="qm-hint">{t('enc.dummy_ext_desc')}</p>
            <p className="qm-hint" data-testid="encryption-format">
              {t('enc.save_format')}: <code>{`${example}${extension}`}</code> {disguise ? t('enc.random_assigned') : t('enc.no_ext_label')}
            </p>
            <p className="qm-key-warn">{t('enc.ext_warning')}</p>
          </section>
          {error && (
            <div className="qm-unlock-error" role="alert" data-testid="encryption-error">
              <p>{error}</p>
            </div>
          )}
          {running && (
            <div className="qm-key-progress" role="status" data-testid="encryption-progress">
              <span>
                {t('enc.encryption_progress_label')} {percent(encrypting)}% {timeText(encrypting) ?? ''}
              </span>
              <div className="qm-key-bar">
                <span style={{ width: `${percent(encrypting)}%` }} />
              </div>
              {thumbnails && (
                <span>
                  {t('enc.phase_thumbnail')} {percent(thumbnails)}% {timeText(thumbnails) ?? ''}
                </span>
              )}
              {finalizeWait && <span>{t('app.preserve_finalize_waiting')}</span>}
            </div>
          )}
          {!running && missing && (
            <p className="qm-hint" data-testid="encryption-missing">
              {t(missing)}
            </p>
          )}
          <div className="qm-modal-actions">
            {running && thumbnails && (
              <button type="button" onClick={skipIndex}>
                {t('enc.skip_index')}
              </button>
            )}
            {running ? (
              <button type="button" data-testid="encryption-abort" disabled={aborting} onClick={abort}>
                {t(aborting ? 'enc.btn_aborting' : 'enc.btn_abort')}
              </button>
            ) : (
              <button type="button" onClick={ports.close}>
                {t('common.cancel')}
              </button>
            )}
            <button
              type="submit"
              className="qm-primary"
              data-testid="encryption-submit"
              disabled={running || !fieldsFilled}
              title={!running && missing ? t(missing) : undefined}
            >
              {running ? t('enc.btn_encrypting') : t(rekey ? 'enc.rekey_btn_setup' : 'enc.btn_setup')}
            </button>
          </div>
        </form>
      )}
      {step === 'recovery' && result && (
        <div className="qm-key-step" data-testid="encryption-recovery-step">
          {tooLate && <p className="qm-key-warn">{t('enc.abort_too_late_notice')}</p>}
          <h3 className="qm-key-note">
            <KeyRound size={14} aria-hidden /> {t('enc.rk_save_title')}
          </h3>
          <p className="qm-key-note">{t('enc.rk_save_desc')}</p>
          <p className="qm-hint">
            {extension ? `${t('enc.rk_info_prefix')}${extension}${t('enc.rk_info_ext_suffix')}` : t('enc.rk_info_noext')}
          </p>
          <p className="qm-key-warn">{t('enc.rk_warning')}</p>
          <RecoveryKeyDisplay
            token={result.recovery_display_token}
            notebookId={result.newNotebookId}
            confirmLabel={t('enc.rk_confirm_text')}
            onStage={setKeyShown}
            onFinished={() => setStep('last')}
          />
        </div>
      )}
      {step === 'last' && finished && (
        <div className="qm-key-step" data-testid="encryption-last-step">
          <h3 className="qm-key-note">
            <ShieldCheck size={14} aria-hidden />{' '}
            {t(rekey ? 'enc.rekey_created_title' : mode === 'decrypt' ? 'enc.copy_plain_created_title' : 'enc.copy_created_title')}
          </h3>
          <p className="qm-key-note">
            {t(rekey ? 'enc.rekey_created_desc' : mode === 'decrypt' ? 'enc.copy_plain_created_desc' : 'enc.copy_created_desc')}
          </p>
          <section className="qm-key-section">
            <h3>{t(rekey ? 'enc.rekey_trash_warning_title' : 'enc.trash_warning_title')}</h3>
            <p className="qm-hint">
              {t(rekey ? 'enc.rekey_trash_warning_body' : mode === 'decrypt' ? 'enc.trash_warning_body_enc' : 'enc.trash_warning_body')}
            </p>
          </section>
          <div className="qm-modal-actions">
            <button type="button" data-testid="encryption-keep-original" disabled={deleting} onClick={ports.close}>
              {t('enc.keep_original')}
            </button>
            <button
              type="button"
              className="qm-primary"
              data-testid="encryption-delete-original"
              disabled={deleting}
              onClick={() => void deleteOriginal()}
            >
              {t('enc.delete_original')}
            </button>
          </div>
        </div>
      )}
    </KeyDialogFrame>
  );
}
