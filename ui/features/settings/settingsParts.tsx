// What the settings tabs share: the props the dialog gives each tab, a titled section, a row
// of exclusive choices and the setter run that logs a failure.

import type { ReactNode } from 'react';
import { useTranslation } from '../../state/useTranslation';

/** What every tab is given by the dialog. */
export interface SettingsTabProps {
  /** Closes the dialog (the vault change leaves it). */
  onClose(): void;
  /** The preference file cannot be read: the settings it holds are disabled. */
  prefsLocked: boolean;
  /**
   * While a tab holds the keyboard (a shortcut capture), Escape and a click outside go to
   * `cancel` instead of closing the dialog; null gives them back.
   */
  holdDismiss(cancel: (() => void) | null): void;
}

/** One titled group of a tab. */
export function SettingsSection(props: { title: string; description?: string; testId?: string; children?: ReactNode }) {
  return (
    <section className="qm-settings-section" data-testid={props.testId}>
      <h3>{props.title}</h3>
      {props.description && <p className="qm-hint">{props.description}</p>}
      {props.children}
    </section>
  );
}

/** A row of mutually exclusive choices, disabled with the reason while `locked`. */
export function ChoiceButtons<T extends string | number>(props: {
  label: string;
  testId: string;
  value: T;
  choices: readonly { value: T; label: ReactNode; description?: string }[];
  /** The setting lives in the preference file, which cannot be read now. */
  locked?: boolean;
  onChoose(value: T): void;
}) {
  const t = useTranslation();
  return (
    <div
      className="qm-settings-choices"
      role="radiogroup"
      aria-label={props.label}
      data-testid={props.testId}
      title={props.locked ? t('settings.prefsUnavailable.locked') : undefined}
    >
      {props.choices.map((c) => (
        <button
          key={String(c.value)}
          type="button"
          role="radio"
          aria-checked={c.value === props.value}
          data-testid={`${props.testId}-${String(c.value)}`}
          data-value={String(c.value)}
          disabled={props.locked}
          onClick={() => c.value !== props.value && props.onChoose(c.value)}
        >
          <span>{c.label}</span>
          {c.description && <small>{c.description}</small>}
        </button>
      ))}
    </div>
  );
}

/** Runs a setter; a failure is logged and leaves the selection the store still holds. */
export async function applySetting(what: string, write: () => Promise<unknown>): Promise<boolean> {
  try {
    await write();
    return true;
  } catch (err) {
    console.error(`[settings] ${what} not saved:`, err);
    return false;
  }
}
