// The settings dialog of the main window: one tab per group of settings, the banner of an
// unreadable preference file over every tab, and Escape, the close button or a click outside
// to leave it.

import { useCallback, useRef, useState, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { Modal } from '../../controls/Modal';
import { useTranslation } from '../../state/useTranslation';
import type { MessageKey } from '../../i18n/keys';
import { SettingsDisplayTab } from './SettingsDisplayTab';
import { SettingsDataTab } from './SettingsDataTab';
import { SettingsSecurityTab } from './SettingsSecurityTab';
import { SettingsShortcutsTab } from './SettingsShortcutsTab';
import { SettingsDeveloperTab } from './SettingsDeveloperTab';
import { PrefsBanner, usePrefsUnavailable } from './PrefsBanner';
import './settings.css';

export type SettingsTab = 'display' | 'data' | 'security' | 'shortcuts' | 'dev';

/** The tabs in the order they are shown, each with its label. */
export const SETTINGS_TABS: readonly { id: SettingsTab; label: MessageKey }[] = [
  { id: 'display', label: 'settings.tab_display' },
  { id: 'data', label: 'settings.tab_data' },
  { id: 'security', label: 'settings.tab_security' },
  { id: 'shortcuts', label: 'settings.shortcuts' },
  { id: 'dev', label: 'settings.tab_dev' },
];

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

export function SettingsScreen(props: { onClose(): void }) {
  const t = useTranslation();
  const [tab, setTab] = useState<SettingsTab>('display');
  const unavailable = usePrefsUnavailable();
  const held = useRef<(() => void) | null>(null);
  const holdDismiss = useCallback((cancel: (() => void) | null) => void (held.current = cancel), []);
  const tabProps: SettingsTabProps = { onClose: props.onClose, prefsLocked: unavailable !== null, holdDismiss };
  const dismiss = () => (held.current ? held.current() : props.onClose());
  const body: Record<SettingsTab, () => ReactNode> = {
    display: () => <SettingsDisplayTab {...tabProps} />,
    data: () => <SettingsDataTab {...tabProps} />,
    security: () => <SettingsSecurityTab {...tabProps} />,
    shortcuts: () => <SettingsShortcutsTab {...tabProps} />,
    dev: () => <SettingsDeveloperTab {...tabProps} />,
  };
  return (
    <Modal label={t('settings.title')} testId="settings-dialog" onClose={dismiss} className="qm-settings">
      <div className="qm-modal-head">
        <h2>{t('settings.title')}</h2>
        <button type="button" className="qm-icon-button" data-testid="settings-close" aria-label={t('common.close')} title={t('common.close')} onClick={props.onClose}>
          <X size={16} aria-hidden />
        </button>
      </div>
      <div className="qm-settings-tabs" role="tablist">
        {SETTINGS_TABS.map((x) => (
          <button key={x.id} type="button" role="tab" id={`settings-tab-${x.id}`} data-testid={`settings-tab-${x.id}`} aria-selected={tab === x.id} aria-controls="settings-panel" onClick={() => {
              held.current = null;
              setTab(x.id);
            }}>
            {t(x.label)}
          </button>
        ))}
      </div>
      <div className="qm-settings-body" role="tabpanel" id="settings-panel" aria-labelledby={`settings-tab-${tab}`} data-testid={`settings-panel-${tab}`}>
        {unavailable && <PrefsBanner reason={unavailable} />}
        {body[tab]()}
      </div>
    </Modal>
  );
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
    <div className="qm-settings-choices" role="radiogroup" aria-label={props.label} data-testid={props.testId} title={props.locked ? t('settings.prefsUnavailable.locked') : undefined}>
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
