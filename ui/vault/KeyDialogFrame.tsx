// The frame of the key dialogs (encryption set-up, password change, recovery keys): a dimmed
// backdrop, a box with an icon, a title and a close button. Escape and the close button close
// it unless the caller says it may not close now; a stray press on the backdrop does not, since
// these dialogs hold typed passwords and a recovery key that is shown only once. Also the
// toggle that shows a typed secret.

import { useId, type ReactNode } from 'react';
import { Eye, EyeOff, X } from 'lucide-react';
import { Modal } from '../controls/Modal';
import { useTranslation } from '../state/useTranslation';
import './unlockDialog.css';
import './keyDialogs.css';

export function KeyDialogFrame(props: {
  title: string;
  icon: ReactNode;
  testId: string;
  onClose(): void;
  closeDisabled?: boolean;
  wide?: boolean;
  children: ReactNode;
}) {
  const t = useTranslation();
  const titleId = useId();
  return (
    <Modal
      labelledBy={titleId}
      testId={props.testId}
      onClose={() => !props.closeDisabled && props.onClose()}
      keepOnBackdrop
      panelClass={`qm-unlock${props.wide ? ' qm-key-wide' : ''}`}
    >
      <header className="qm-modal-head qm-unlock-head">
        {props.icon}
        <h2 id={titleId}>{props.title}</h2>
        <button
          type="button"
          className="qm-icon-button"
          aria-label={t('common.close')}
          title={t('common.close')}
          onClick={() => props.onClose()}
          disabled={props.closeDisabled}
        >
          <X size={16} aria-hidden />
        </button>
      </header>
      <div className="qm-unlock-body">{props.children}</div>
    </Modal>
  );
}

/** The button that shows a typed secret in clear or hides it again. */
export function SecretToggle(props: { shown: boolean; onToggle(): void }) {
  const t = useTranslation();
  const label = t(props.shown ? 'unlock.hide_pw' : 'unlock.show_pw');
  return (
    <button type="button" className="qm-icon-button" aria-pressed={props.shown} aria-label={label} title={label} onClick={props.onToggle}>
      {props.shown ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
    </button>
  );
}
