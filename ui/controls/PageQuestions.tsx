// Yes-or-no questions and notices asked in the window's own page, on the shared dialogs, in place
// of the desktop's message box: the page behind is dimmed and out of reach, the keyboard stays in
// the question, and it speaks the window's language. `pageDialogs.ask` and `pageDialogs.message`
// answer as the desktop's box does; a window that shows no page yet (no host mounted) still gets
// the desktop's box.

import { useEffect, useRef, useState } from 'react';
import { dialogs, type MessageOptions } from '../client/shell';
import { useTranslation } from '../state/useTranslation';
import { ConfirmDialog } from './ConfirmDialog';
import { Modal } from './Modal';

interface Asked {
  id: number;
  message: string;
  options: MessageOptions;
  /** A question with Cancel, or a notice with its one button. */
  ask: boolean;
  resolve(yes: boolean): void;
}

// The mounted host's intake; null while no page can show a question.
let intake: ((q: Asked) => void) | null = null;
let asked = 0;

function put(message: string, options: MessageOptions, ask: boolean): Promise<boolean> {
  const host = intake;
  if (!host) return ask ? dialogs.ask(message, options) : dialogs.message(message, options);
  return new Promise<boolean>((resolve) => host({ id: ++asked, message, options, ask, resolve }));
}

export const pageDialogs = {
  /** True when the person takes the action, false on Cancel, Escape or a press outside. */
  ask: (message: string, options: MessageOptions = {}) => put(message, options, true),
  /** A notice; settles once the person has closed it. */
  message: (message: string, options: MessageOptions = {}) => put(message, options, false),
};

const lines = (text: string) => text.split('\n').map((line, i) => <p key={i}>{line}</p>);

/** Shows the questions of `pageDialogs` one at a time, the oldest first. One per window. */
export function PageQuestions() {
  const t = useTranslation();
  const [queue, setQueue] = useState<Asked[]>([]);
  const answered = useRef<(() => void)[]>([]);
  const left = useRef(queue);
  left.current = queue;
  useEffect(() => {
    const take = (q: Asked) => setQueue((now) => [...now, q]);
    intake = take;
    return () => {
      if (intake === take) intake = null;
      left.current.forEach((q) => q.resolve(false));
    };
  }, []);
  // An answer settles once its dialog is gone, so that what the asker does next meets a page
  // that is no longer inert.
  useEffect(() => {
    const run = answered.current.splice(0);
    run.forEach((f) => f());
  }, [queue]);
  const q = queue[0];
  if (!q) return null;
  const done = (yes: boolean) => {
    answered.current.push(() => q.resolve(yes));
    setQueue((now) => now.filter((x) => x !== q));
  };
  const title = q.options.title;
  if (q.ask) {
    return (
      <ConfirmDialog
        key={q.id}
        title={title}
        testId="page-question"
        confirmTestId="page-question-ok"
        cancelTestId="page-question-cancel"
        confirmLabel={q.options.okLabel ?? t('common.ok')}
        cancelLabel={q.options.cancelLabel}
        danger={q.options.kind === 'warning'}
        onConfirm={() => done(true)}
        onCancel={() => done(false)}
      >
        {lines(q.message)}
      </ConfirmDialog>
    );
  }
  return (
    <PageNotice key={q.id} title={title} message={q.message} okLabel={q.options.okLabel ?? t('common.ok')} onDone={() => done(true)} />
  );
}

function PageNotice(props: { title?: string; message: string; okLabel: string; onDone(): void }) {
  const ok = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      label={props.title ?? props.message}
      testId="page-notice"
      panelClass="qm-sidebar-dialog qm-confirm-dialog"
      initialFocus={ok}
      onClose={props.onDone}
    >
      {props.title ? <h2>{props.title}</h2> : null}
      <div className="qm-confirm-body">{lines(props.message)}</div>
      <div className="qm-dialog-actions">
        <button type="button" ref={ok} className="qm-primary" data-testid="page-notice-ok" onClick={props.onDone}>
          {props.okLabel}
        </button>
      </div>
    </Modal>
  );
}
