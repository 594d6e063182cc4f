// The one-time display of a new recovery key. The back end keeps the key under a token until
// this window takes it; from then on the key lives only in this component's state, and it is
// forgotten when the display finishes. A key copied to the clipboard is overwritten with
// empty text when the display goes, however it goes.

import { useEffect, useRef, useState } from 'react';
import { Check, Copy, Eye } from 'lucide-react';
import { takePendingRecoveryKey } from '../client/commands';
import { messageOf } from '../client/errors';
import { useTranslation } from '../state/useTranslation';
import { CONCEALED_RECOVERY_KEY } from './encryptionRules';

export const PENDING_RECOVERY_NOT_FOUND = 'pending_recovery_not_found';

export interface ClipboardPort {
  writeText(text: string): Promise<void>;
}

const systemClipboard: ClipboardPort = { writeText: (text) => navigator.clipboard.writeText(text) };

type Stage = 'before' | 'taking' | 'revealed' | 'not-found' | 'take-failed';

export interface RecoveryKeyDisplayProps {
  token: string;
  notebookId: string;
  /** The label of the box the user ticks once the key is kept. */
  confirmLabel: string;
  /** The window's content is concealed: the key is masked and cannot be copied or taken. */
  concealed?: boolean;
  onFinished(): void;
  /**
   * Tells the caller whether the key is on screen. Until it is confirmed with Done the dialog
   * around it does not close (neither Escape nor its close button), so that the clipboard the
   * copy filled is emptied only once the person says the key is kept.
   */
  onStage?(revealed: boolean): void;
  openLimits?(): void;
  clipboard?: ClipboardPort;
}

export function RecoveryKeyDisplay(props: RecoveryKeyDisplayProps) {
  const t = useTranslation();
  const clipboard = props.clipboard ?? systemClipboard;
  const [stage, setStage] = useState<Stage>('before');
  const [key, setKey] = useState<string | null>(null);
  const [takeError, setTakeError] = useState('');
  const [copied, setCopied] = useState(false);
  const [ticked, setTicked] = useState(false);
  const [clearFailed, setClearFailed] = useState(false);
  const [finishing, setFinishing] = useState(false);
  // Whether the clipboard may still hold the key, for the clean-up when the display goes.
  const onClipboard = useRef(false);
  const clipboardRef = useRef(clipboard);
  clipboardRef.current = clipboard;
  const { onStage } = props;

  useEffect(
    () => () => {
      if (onClipboard.current) void clipboardRef.current.writeText('').catch(() => undefined);
    },
    [],
  );
  useEffect(() => onStage?.(stage === 'taking' || stage === 'revealed'), [stage, onStage]);

  const reveal = async () => {
    setStage('taking');
    try {
      setKey(await takePendingRecoveryKey({ token: props.token, notebookId: props.notebookId }));
      setStage('revealed');
    } catch (err) {
      const text = messageOf(err);
      if (text.includes(PENDING_RECOVERY_NOT_FOUND)) setStage('not-found');
      else {
        setTakeError(text);
        setStage('take-failed');
      }
    }
  };
  const copy = async () => {
    if (!key) return;
    try {
      await clipboard.writeText(key);
      onClipboard.current = true;
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  const done = async () => {
    if (stage === 'take-failed' || clearFailed) return props.onFinished();
    setKey(null);
    if (onClipboard.current) {
      setFinishing(true);
      try {
        await clipboard.writeText('');
        onClipboard.current = false;
      } catch {
        setClearFailed(true);
        return;
      } finally {
        setFinishing(false);
      }
    }
    props.onFinished();
  };

  const revealed = stage === 'revealed';
  const canFinish = !finishing && ((revealed && ticked) || stage === 'not-found' || stage === 'take-failed' || clearFailed);
  return (
    <div className="qm-key-section" data-testid="recovery-display" data-stage={stage}>
      {(stage === 'before' || stage === 'taking') && (
        <>
          <p className="qm-key-note">{t('enc.rk_reveal_hint')}</p>
          <button
            type="button"
            className="qm-primary"
            data-testid="recovery-reveal"
            disabled={stage === 'taking' || props.concealed}
            onClick={() => void reveal()}
          >
            <Eye size={14} aria-hidden /> {t('enc.rk_reveal_btn')}
          </button>
        </>
      )}
      {stage === 'not-found' && (
        <p className="qm-key-warn" role="alert" data-testid="recovery-not-found">
          {t('enc.rk_take_not_found')}
        </p>
      )}
      {stage === 'take-failed' && (
        <p className="qm-key-warn" role="alert" data-testid="recovery-take-failed">
          {t('enc.rk_take_failed', { error: takeError })}
        </p>
      )}
      {(stage === 'before' || stage === 'take-failed') && <p className="qm-hint">{t('enc.rk_kept_until_shown')}</p>}
      {revealed && (
        <>
          <p className="qm-key-note">{t('enc.rk_onscreen_notice')}</p>
          <p className="qm-key-text" data-testid="recovery-key" aria-label={t('enc.rk_label')}>
            {props.concealed ? CONCEALED_RECOVERY_KEY : (key ?? '')}
          </p>
          {props.concealed && <p className="qm-hint">{t('enc.rk_concealed')}</p>}
          <div className="qm-modal-actions">
            <button type="button" data-testid="recovery-copy" disabled={props.concealed || key === null} onClick={() => void copy()}>
              {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />} {copied ? t('enc.copied') : t('enc.copy')}
            </button>
          </div>
          <p className="qm-hint">{t('enc.rk_clipboard_summary', { copy: t('enc.copy'), done: t('enc.btn_done') })}</p>
          <p className="qm-hint">{t('enc.rk_reuse_summary', { menu: t('sidebar.recovery_key') })}</p>
          <details className="qm-unlock-details">
            <summary>{t('enc.rk_details_toggle')}</summary>
            <p>{t('enc.rk_clipboard_clear_note')}</p>
            <p>{t('enc.rk_reuse_notice', { reissue: t('recovery.generate_btn'), menu: t('sidebar.recovery_key') })}</p>
            {props.openLimits && (
              <button type="button" className="qm-link" onClick={() => props.openLimits?.()}>
                {t('enc.limits_link')}
              </button>
            )}
          </details>
        </>
      )}
      <label className="qm-key-check">
        <input
          type="checkbox"
          data-testid="recovery-confirm"
          checked={ticked}
          disabled={!revealed}
          onChange={(e) => setTicked(e.target.checked)}
        />
        <span>{props.confirmLabel}</span>
      </label>
      {clearFailed && (
        <p className="qm-key-warn" role="alert" data-testid="recovery-clear-failed">
          {t('enc.rk_clipboard_clear_failed')}
        </p>
      )}
      <div className="qm-modal-actions">
        <button type="button" className="qm-primary" data-testid="recovery-done" disabled={!canFinish} onClick={() => void done()}>
          {t('enc.btn_done')}
        </button>
      </div>
    </div>
  );
}
