// The one yes-or-no question of the windows, on the shared dialog: a heading, the question's
// lines, Cancel and the action. Escape and a press outside answer Cancel; the focus starts on
// the action, so Return confirms what the person just asked for, except for an action that
// destroys something, where it starts on Cancel.

import { useRef, useState, type ReactNode } from 'react';
import { useTranslation } from '../state/useTranslation';
import { Modal } from './Modal';

let counter = 0;

export interface ConfirmDialogProps {
  /** The heading; without one the first line names the dialog. */
  title?: string;
  children: ReactNode;
  /** The action's text. */
  confirmLabel: ReactNode;
  /** Cancel's text, when it is not the plain "Cancel". */
  cancelLabel?: ReactNode;
  onConfirm(): void;
  onCancel(): void;
  testId: string;
  confirmTestId?: string;
  cancelTestId?: string;
  /** The action destroys something: drawn in the warning colour. */
  danger?: boolean;
  /** The action cannot be taken now (a run is under way). */
  busy?: boolean;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const t = useTranslation();
  const confirm = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const [id] = useState(() => `qm-confirm-${++counter}`);
  return (
    <Modal
      labelledBy={id}
      testId={props.testId}
      onClose={() => !props.busy && props.onCancel()}
      panelClass="qm-sidebar-dialog qm-confirm-dialog"
      initialFocus={props.danger ? cancel : confirm}
    >
      {props.title ? <h2 id={id}>{props.title}</h2> : null}
      <div id={props.title ? undefined : id} className="qm-confirm-body">
        {props.children}
      </div>
      <div className="qm-dialog-actions">
        <button type="button" ref={cancel} data-testid={props.cancelTestId} disabled={props.busy} onClick={props.onCancel}>
          {props.cancelLabel ?? t('common.cancel')}
        </button>
        <button
          type="button"
          ref={confirm}
          className={props.danger ? 'qm-danger' : 'qm-primary'}
          data-testid={props.confirmTestId}
          disabled={props.busy}
          onClick={props.onConfirm}
        >
          {props.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
