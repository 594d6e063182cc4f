// The whole-window overlay while a note is copied into another notebook with a side
// encrypted: the file count, the file at hand, a bar and a cancel button. A modal dialog that
// only its button ends.

import { useRef } from 'react';
import { X } from 'lucide-react';
import { Modal, OVERLAY } from '../controls/Modal';
import { useTranslation } from '../state/useTranslation';
import { useAppStore } from '../state/store';
import { ProgressBar, progressPercent } from './ProgressOverlays';

export function MoveNoteOverlay() {
  const t = useTranslation();
  const progress = useAppStore((s) => s.moveNoteProgress);
  const cancel = useAppStore((s) => s.cancelMoveNote);
  const button = useRef<HTMLButtonElement>(null);
  if (!progress) return null;
  const percent = progressPercent(progress);
  return (
    <Modal
      {...OVERLAY}
      panelClass="qm-overlay-box qm-move-note-box"
      labelledBy="qm-move-note-title"
      testId="move-note-overlay"
      initialFocus={button}
    >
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
    </Modal>
  );
}
