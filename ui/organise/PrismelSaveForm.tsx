// The save buttons of the layered image search: a press opens a name field prefilled with the
// default name; Enter or Save stores it and the outcome shows for two seconds.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from '../state/useTranslation';

/** What a save came to: stored, stored after setting a damaged file aside, or a failure with its text. */
export type SaveState = { kind: 'done' } | { kind: 'recovered' } | { kind: 'failed'; text?: string };

export const SAVED_SHOWN_MS = 2_000;

export function SaveNameForm(props: {
  title: string;
  icon: ReactNode;
  testId: string;
  defaultName: string;
  onSave(name: string): Promise<SaveState>;
  onEditing?(editing: boolean): void;
}) {
  const t = useTranslation();
  const [phase, setPhase] = useState<'idle' | 'editing' | 'saving' | 'done'>('idle');
  const [name, setName] = useState('');
  const [outcome, setOutcome] = useState<SaveState | null>(null);
  const field = useRef<HTMLInputElement | null>(null);
  const { onEditing } = props;
  useEffect(() => onEditing?.(phase === 'editing' || phase === 'saving'), [phase, onEditing]);
  useEffect(() => {
    if (phase === 'editing') field.current?.select();
    if (phase !== 'done') return;
    const timer = setTimeout(() => (setPhase('idle'), setOutcome(null)), SAVED_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [phase]);
  const save = async () => {
    if (phase !== 'editing' || name.trim() === '') return;
    setPhase('saving');
    const got = await props.onSave(name.trim());
    setOutcome(got);
    setPhase(got.kind === 'failed' ? 'editing' : 'done');
  };
  const message =
    outcome === null
      ? null
      : outcome.kind === 'done'
        ? t('prismel.saved')
        : outcome.kind === 'recovered'
          ? t('prismel.results_recovered')
          : (outcome.text ?? t('prismel.save_failed'));
  return (
    <span className="qm-prismel-save" data-testid={props.testId}>
      {phase === 'editing' || phase === 'saving' ? (
        <>
          <input
            ref={field}
            data-testid={`${props.testId}-name`}
            aria-label={props.title}
            placeholder={t('prismel.save_name_placeholder')}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === 'Enter') void save();
              if (e.key !== 'Escape') return;
              e.preventDefault();
              setPhase('idle');
              setOutcome(null);
            }}
          />
          <button
            type="button"
            className="qm-primary"
            data-testid={`${props.testId}-confirm`}
            disabled={phase === 'saving' || name.trim() === ''}
            onClick={() => void save()}
          >
            {t('common.save')}
          </button>
        </>
      ) : (
        <button
          type="button"
          title={props.title}
          aria-label={props.title}
          disabled={phase === 'done'}
          onClick={() => (setName(props.defaultName), setOutcome(null), setPhase('editing'))}
        >
          {props.icon} {props.title}
        </button>
      )}
      {message !== null && (
        <span
          role="status"
          className={outcome?.kind === 'failed' ? 'qm-prismel-error' : 'qm-prismel-ok'}
          data-testid={`${props.testId}-status`}
        >
          {message}
        </span>
      )}
    </span>
  );
}
