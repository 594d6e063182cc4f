// The whole-window overlays of long work in the main window: adding files to a note, and
// removing a notebook's encryption (its count, remaining time, bar and the wait for the
// final rename). Each is a modal dialog that cannot be dismissed: the work ends it.

import { useEffect, useRef, useState } from 'react';
import { LoaderCircle, X } from 'lucide-react';
import { Modal, OVERLAY } from '../controls/Modal';
import { addFinalizeWaitingListener } from '../storage/conversionRun';
import type { UploadProgress } from '../storage/resourceUpload';
import { progressTimeText, type Translate } from '../i18n/translator';
import { useTranslation } from '../state/useTranslation';
import { uploadTimeText, withoutTrailingDots } from './notices';
import { useAppStore } from '../state/store';
import './notices.css';

const TICK_MS = 1_000;

/** The current time, refreshed every second while `active`. */
function useSecondClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

/** The share of `current` in `total` (at least 1), in whole percent. */
export const progressPercent = (p: { current: number; total: number }) => Math.round((p.current / Math.max(p.total, 1)) * 100);

/** A progress bar at `percent`, or a moving one when the share is not known. */
export function ProgressBar(props: { percent: number | null; label: string }) {
  const known = props.percent !== null;
  return (
    <div
      className={known ? 'qm-progress-bar' : 'qm-progress-bar qm-progress-bar-moving'}
      role="progressbar"
      aria-label={props.label}
      aria-valuemin={known ? 0 : undefined}
      aria-valuemax={known ? 100 : undefined}
      aria-valuenow={props.percent ?? undefined}
    >
      <div style={known ? { width: `${props.percent}%` } : undefined} />
    </div>
  );
}

/** A text that says work goes on: itself when it is not `special`, else without its dots and with moving ones. */
function WorkingText(props: { text: string; special: string }) {
  if (props.text !== props.special) return <>{props.text}</>;
  return (
    <>
      {withoutTrailingDots(props.text)}
      <span className="qm-moving-dots" aria-hidden />
    </>
  );
}

function uploadLines(t: Translate, p: UploadProgress, language: string, now: number) {
  const saving = t('resource.uploadingSaving');
  const finishing = t('resource.uploadingFinalizing');
  if (p.total === 0) {
    return (
      <>
        <p className="qm-overlay-file" title={p.fileName}>
          <WorkingText text={p.fileName} special={saving} />
        </p>
        <ProgressBar percent={null} label={t('app.uploading')} />
        {p.current > 0 && <p data-testid="upload-count">{t('common.item_count', { count: p.current })}</p>}
      </>
    );
  }
  const time = uploadTimeText(language, p, now);
  return (
    <>
      <p className="qm-overlay-file" title={p.fileName}>
        {p.fileName}
      </p>
      <ProgressBar percent={progressPercent(p)} label={t('app.uploading')} />
      <p data-testid="upload-count">
        {p.fileName === finishing ? (
          <WorkingText text={p.fileName} special={finishing} />
        ) : (
          <>
            {t('common.item_count_of', { current: p.current, total: p.total })}
            {time !== null && <span className="qm-overlay-time"> {time}</span>}
          </>
        )}
      </p>
    </>
  );
}

export function UploadOverlay() {
  const t = useTranslation();
  const progress = useAppStore((s) => s.uploadProgress);
  const cancelled = useAppStore((s) => s.uploadCancelled);
  const cancelUpload = useAppStore((s) => s.cancelUpload);
  const language = useAppStore((s) => s.appLanguage);
  const now = useSecondClock(progress !== null);
  if (!progress) return null;
  return (
    <Modal {...OVERLAY} panelClass="qm-overlay-box qm-progress-box" labelledBy="qm-upload-title" testId="upload-overlay">
      <h2 id="qm-upload-title">{t('app.uploading')}</h2>
      {uploadLines(t, progress, language, now)}
      <button type="button" data-testid="upload-cancel" disabled={cancelled} onClick={() => void cancelUpload()}>
        <X size={14} aria-hidden /> {t(cancelled ? 'app.cancelling' : 'app.cancel_upload')}
      </button>
    </Modal>
  );
}

/** When the conversion's counting began and when it reached its total, for the time texts. */
function useProgressTimes(progress: { current: number; total: number } | null): { startedAt: number; finishedAt: number | null } {
  const times = useRef<{ startedAt: number; finishedAt: number | null } | null>(null);
  if (progress === null) times.current = null;
  else {
    times.current ??= { startedAt: Date.now(), finishedAt: null };
    if (progress.total > 0 && progress.current >= progress.total) times.current.finishedAt ??= Date.now();
    else times.current.finishedAt = null;
  }
  return times.current ?? { startedAt: 0, finishedAt: null };
}

export function RemoveEncryptionOverlay(props: { target: string | null; progress: { current: number; total: number } | null }) {
  const t = useTranslation();
  const language = useAppStore((s) => s.appLanguage);
  const [finalizeWaiting, setFinalizeWaiting] = useState(false);
  const shown = props.target !== null;
  const progress = shown ? props.progress : null;
  const times = useProgressTimes(progress);
  const now = useSecondClock(progress !== null);
  useEffect(() => {
    if (!shown) return;
    const release = addFinalizeWaitingListener((wait) => setFinalizeWaiting(wait !== null));
    return () => {
      release();
      setFinalizeWaiting(false);
    };
  }, [shown]);
  if (!shown) return null;
  const time = progress
    ? progressTimeText(language, {
        done: progress.current,
        total: progress.total,
        startedAt: times.startedAt,
        finishedAt: times.finishedAt,
        now,
      })
    : null;
  return (
    <Modal
      {...OVERLAY}
      panelClass="qm-overlay-box qm-progress-box"
      labelledBy="qm-remove-encryption-title"
      testId="remove-encryption-overlay"
    >
      <h2 id="qm-remove-encryption-title">
        <LoaderCircle size={16} className="qm-overlay-spin" aria-hidden /> {t('app.removing_encryption')}
      </h2>
      {progress && (
        <>
          <p data-testid="remove-encryption-count">
            {t('app.notes_processed', { current: progress.current, total: progress.total })}
            {time !== null && <span className="qm-overlay-time"> {time}</span>}
          </p>
          <ProgressBar percent={progressPercent(progress)} label={t('app.removing_encryption')} />
        </>
      )}
      {finalizeWaiting && <p data-testid="remove-encryption-finalize-waiting">{t('app.preserve_finalize_waiting')}</p>}
    </Modal>
  );
}
