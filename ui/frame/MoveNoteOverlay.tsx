// The whole-window overlay while a note is copied into another notebook with a side
// encrypted: the file count, the file at hand, a bar and a cancel button.

import { useEffect, useRef } from 'react';
import { X } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { useAppStore } from '../state/store';
import { ProgressBar, progressPercent } from './ProgressOverlays';

export function MoveNoteOverlay() {
  const t = useTranslation();
  const progress = useAppStore((s) => s.moveNoteProgress);
  const cancel = useAppStore((s) => s.cancelMoveNote);
  const button = useRef<HTMLButtonElement>(null);
  const shown = progress !== null;
  useEffect(() => {
    if (shown) button.current?.focus();
  }, [shown]);
  if (!progress) return null;
  const percent = progressPercent(progress);
  return (
    <div className="qm-overlay" role="dialog" aria-modal="true" aria-labelledby="qm-move-note-title" data-testid="move-note-overlay">
      <div className="qm-overlay-box qm-move-note-box">
        <h2 id="qm-move-note-title">{t('app.moving_note')}</h2>
        {progress.total > 0 ? (
          <>
            <p data-testid="move-note-count">{t('app.files_processed', { current: progress.current, total: progress.total })}</p>
            <p className="qm-move-note-file" title={progress.fileName ?? ''}>
              {progress.fileName ?? ''}
            </p>
            <ProgressBar percent={percent} label={t('app.moving_note')} />
            <p className="qm-move-note-percent">{percent}%</p>
          </>
        ) : (
          <p>{t('app.preparing')}</p>
        )}
        <button type="button" ref={button} data-testid="move-note-cancel" onClick={() => cancel()}>
          <X size={14} aria-hidden /> {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}
