// The parts the import dialogs share: the head with its close button, the progress of a run,
// and the outcome with its counts and error list. Test ids start with the dialog's prefix.

import { Lock, X } from 'lucide-react';
import type { ReactElement, ReactNode } from 'react';
import { useTranslation } from '../state/useTranslation';
import { LOCK_EMOJI, type Notebook } from '../vault/registry';
import './importSteps.css';

export const importFooter = (...buttons: ReactElement[]) => <div className="qm-modal-actions">{buttons}</div>;

/** The dialog's head; no close button while a run is going. */
export function ImportHead(props: { icon: ReactNode; title: string; running: boolean; onClose(): void }) {
  const t = useTranslation();
  return (
    <div className="qm-modal-head">
      {props.icon}
      <h2>{props.title}</h2>
      {!props.running && (
        <button type="button" className="qm-icon-button" aria-label={t('common.close')} title={t('common.close')} onClick={props.onClose}>
          <X size={16} aria-hidden />
        </button>
      )}
    </div>
  );
}

/** A run's progress: the count, the share done and what is being done now. */
export function ImportRunning(props: { prefix: string; progress: { total: number; done: number; current: string } }) {
  const t = useTranslation();
  const { total, done, current } = props.progress;
  return (
    <div role="status" data-testid={`${props.prefix}-running`}>
      <p>{t('import.running')}</p>
      <progress max={Math.max(total, 1)} value={done} />
      <p>
        {t('common.progress_count', { done, total })} ({Math.round((done / Math.max(total, 1)) * 100)}%) {current}
      </p>
      <p className="qm-hint">{t('import.please_wait')}</p>
    </div>
  );
}

/** The target notebook's choice, with the hint of a sealed one (locked or not). */
export function TargetNotebookField(props: {
  prefix: string;
  notebooks: readonly Notebook[];
  targetId: string | null;
  locked: boolean;
  onChange(id: string): void;
}) {
  const t = useTranslation();
  const target = props.notebooks.find((n) => n.id === props.targetId);
  return (
    <>
      <label className="qm-field">
        <span>{t('import.target_notebook')}</span>
        <select data-testid={`${props.prefix}-target`} value={props.targetId ?? ''} onChange={(e) => props.onChange(e.target.value)}>
          {props.notebooks.map((n) => (
            <option key={n.id} value={n.id}>
              {n.isLocked ? `${LOCK_EMOJI} ` : ''}
              {n.name}
              {n.theme === 'diary' ? ` ${t('common.notebook_diary_suffix')}` : ''}
            </option>
          ))}
        </select>
      </label>
      {target?.isLocked && (
        <p className="qm-hint" data-testid={`${props.prefix}-lock-hint`}>
          <Lock size={12} aria-hidden /> {t(props.locked ? 'import.locked_hint' : 'import.unlocked_hint')}
        </p>
      )}
    </>
  );
}

/** A run's outcome: complete or partial, the imported and skipped counts and any more, the errors, and Close. */
export function ImportDone(props: {
  prefix: string;
  result: { errors: readonly string[]; skippedCount: number };
  imported: string;
  more: ReactNode;
  onClose(): void;
}) {
  const t = useTranslation();
  const { errors } = props.result;
  return (
    <>
      <p role="status" data-testid={`${props.prefix}-done`}>
        {t(errors.length === 0 ? 'import.done_success' : 'import.done_partial')}
      </p>
      <ul className="qm-import-summary">
        <li data-testid={`${props.prefix}-imported`}>{props.imported}</li>
        <li data-testid={`${props.prefix}-skipped`}>{t('import.result_skipped', { count: props.result.skippedCount })}</li>
        {props.more}
      </ul>
      {errors.length > 0 && (
        <>
          <h3>{t('import.result_errors')}</h3>
          <ul className="qm-import-errors" data-testid={`${props.prefix}-errors`}>
            {errors.map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        </>
      )}
      {importFooter(
        <button key="close" type="button" className="qm-primary" data-testid={`${props.prefix}-close`} onClick={props.onClose}>
          {t('common.close')}
        </button>,
      )}
    </>
  );
}
