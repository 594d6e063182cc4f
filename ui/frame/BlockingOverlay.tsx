// The full-window modal shown while the application closes (and while an update installs),
// on the shared modal dialog, which cannot be dismissed here. Only the first mounted instance
// draws; it swallows the keys its state does not let through.

import { useEffect, useRef, useState } from 'react';
import { Modal, OVERLAY } from '../controls/Modal';
import { useTranslation } from '../state/useTranslation';
import { driveNoticeLines, noticeLineText } from './notices';
import { overlayLetsKeyThrough } from './overlayKeys';
import { useAppStore } from '../state/store';

let owner: symbol | null = null;

/** The overlay's texts by exit-wait state, for leaving the app or for preparing an install. */
export function overlayTexts(state: string, installing: boolean): { title: string; detail: string; slow?: string; button?: string } {
  if (installing) {
    if (state === 'notice')
      return { title: 'update.prepare_notice_title', detail: 'update.prepare_notice_detail', button: 'update.prepare_notice_ack' };
    if (state === 'can-skip')
      return {
        title: 'update.prepare_wait_title',
        detail: 'update.prepare_wait_detail',
        slow: 'update.prepare_wait_slow',
        button: 'update.prepare_wait_skip',
      };
    if (state === 'waiting') return { title: 'update.prepare_wait_title', detail: 'update.prepare_wait_detail' };
    return { title: 'update.installing', detail: 'update.installing_detail' };
  }
  if (state === 'notice') return { title: 'app.exit_notice_title', detail: 'app.exit_notice_detail', button: 'app.exit_notice_ack' };
  if (state === 'can-skip')
    return { title: 'app.exit_wait_title', detail: 'app.exit_wait_detail', slow: 'app.exit_wait_slow', button: 'app.exit_wait_skip' };
  return { title: 'app.exit_wait_title', detail: 'app.exit_wait_detail' };
}

/** Whether an overlay instance is mounted (the exit shows its notices only then). */
export const overlayMounted = () => owner !== null;

export function BlockingOverlay(props: { onSkip(): void; onConfirm(): void; updateInstalling?: boolean }) {
  const t = useTranslation();
  const state = useAppStore((s) => s.exitWait);
  const notices = useAppStore((s) => s.winfspStickyNotices);
  const storeInstalling = useAppStore((s) => s.updateStatus === 'installing');
  const installing = storeInstalling || props.updateInstalling === true;
  const [me] = useState(() => Symbol('overlay'));
  const [isOwner, setOwner] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const shown = isOwner && (state !== 'none' || installing);

  useEffect(() => {
    if (owner === null) owner = me;
    setOwner(owner === me);
    return () => {
      if (owner === me) owner = null;
    };
  }, [me]);

  useEffect(() => {
    if (!shown) return;
    // A button that comes with a later state takes the focus.
    button.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (overlayLetsKeyThrough(state, e, e.target === button.current && button.current !== null)) return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [shown, state]);

  if (!shown) return null;
  const notice = state === 'notice';
  const texts = overlayTexts(state, installing);
  return (
    <Modal
      {...OVERLAY}
      panelClass="qm-overlay-box"
      labelledBy="qm-blocking-title"
      testId="blocking-overlay"
      data={{ 'data-state': state }}
      initialFocus={button}
    >
      <h2 id="qm-blocking-title">{t(texts.title)}</h2>
      <p>{t(texts.detail)}</p>
      {texts.slow && <p>{t(texts.slow)}</p>}
      {notice && (
        <ul className="qm-overlay-notices">
          {/* The exit locks the notebooks first, so sealed notices show folded here. */}
          {driveNoticeLines(notices, new Map(), () => false, Infinity).lines.map((line, i) => (
            <li key={i}>{noticeLineText(t, line).text}</li>
          ))}
        </ul>
      )}
      {state === 'can-skip' && (
        <button type="button" ref={button} onClick={props.onSkip}>
          {t(texts.button!)}
        </button>
      )}
      {notice && (
        <button type="button" ref={button} onClick={props.onConfirm}>
          {t(texts.button!)}
        </button>
      )}
    </Modal>
  );
}
