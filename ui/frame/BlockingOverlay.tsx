// The full-window modal shown while the application closes (and while an update installs).
// Only the first mounted instance draws; it keeps focus inside and swallows keys.

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from './i18n/useTranslation';
import { overlayLetsKeyThrough } from './overlayKeys';
import { useAppStore } from './store';

let owner: symbol | null = null;

/** Whether an overlay instance is mounted (the exit shows its notices only then). */
export const overlayMounted = () => owner !== null;

export function BlockingOverlay(props: { onSkip(): void; onConfirm(): void; updateInstalling?: boolean }) {
  const t = useTranslation();
  const state = useAppStore((s) => s.exitWait);
  const notices = useAppStore((s) => s.winfspStickyNotices);
  const [me] = useState(() => Symbol('overlay'));
  const [isOwner, setOwner] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const shown = isOwner && (state !== 'none' || props.updateInstalling === true);

  useEffect(() => {
    if (owner === null) owner = me;
    setOwner(owner === me);
    return () => {
      if (owner === me) owner = null;
    };
  }, [me]);

  useEffect(() => {
    if (!shown) return;
    const keep = () => (button.current ?? box.current)?.focus();
    keep();
    const onKey = (e: KeyboardEvent) => {
      if (overlayLetsKeyThrough(state, e, e.target === button.current && button.current !== null)) return;
      e.preventDefault();
      e.stopPropagation();
    };
    const onFocus = (e: FocusEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) keep();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocus, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocus, true);
    };
  }, [shown, state]);

  if (!shown) return null;
  const notice = state === 'notice';
  return (
    <div className="qm-overlay" role="dialog" aria-modal="true" data-testid="blocking-overlay" data-state={state} tabIndex={-1} ref={box}>
      <div className="qm-overlay-box">
        <h2>{t(notice ? 'app.exit_notice_title' : 'app.exit_wait_title')}</h2>
        <p>{t(notice ? 'app.exit_notice_detail' : 'app.exit_wait_detail')}</p>
        {state === 'can-skip' && <p>{t('app.exit_wait_slow')}</p>}
        {notice && (
          <ul className="qm-overlay-notices">
            {notices.map((n, i) => (
              <li key={i}>{typeof n === 'string' ? n : String((n as { message?: unknown }).message ?? '')}</li>
            ))}
          </ul>
        )}
        {state === 'can-skip' && (
          <button type="button" ref={button} onClick={props.onSkip}>
            {t('app.exit_wait_skip')}
          </button>
        )}
        {notice && (
          <button type="button" ref={button} onClick={props.onConfirm}>
            {t('app.exit_notice_ack')}
          </button>
        )}
      </div>
    </div>
  );
}
