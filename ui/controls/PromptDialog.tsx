// The one question that asks for a line of text (a name), on the shared dialog: a heading, an
// explanation, the field with its first value, Cancel and the action. Return in the field
// answers with its text, Escape and Cancel with null.

import { useState, type FormEvent } from 'react';
import { Modal } from './Modal';

let counter = 0;

export interface PromptDialogProps {
  title: string;
  message?: string;
  initial?: string;
  okLabel: string;
  cancelLabel: string;
  testId: string;
  inputTestId?: string;
  okTestId?: string;
  onDone(value: string | null): void;
}

export function PromptDialog(props: PromptDialogProps) {
  const [value, setValue] = useState(props.initial ?? '');
  const [id] = useState(() => `qm-prompt-${++counter}`);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    props.onDone(value);
  };
  return (
    <Modal labelledBy={id} testId={props.testId} onClose={() => props.onDone(null)}>
      <form onSubmit={submit}>
        <h3 id={id}>{props.title}</h3>
        {props.message && <p className="qm-trash-prompt-text">{props.message}</p>}
        <input aria-label={props.title} data-testid={props.inputTestId} value={value} onChange={(e) => setValue(e.target.value)} />
        <div className="qm-dialog-actions">
          <button type="button" onClick={() => props.onDone(null)}>
            {props.cancelLabel}
          </button>
          <button type="submit" className="qm-primary" data-testid={props.okTestId}>
            {props.okLabel}
          </button>
        </div>
      </form>
    </Modal>
  );
}
