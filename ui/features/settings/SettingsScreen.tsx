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
import type { SettingsTabProps } from './settingsParts';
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
        <button
          type="button"
          className="qm-icon-button"
          data-testid="settings-close"
          aria-label={t('common.close')}
          title={t('common.close')}
          onClick={props.onClose}
        >
          <X size={16} aria-hidden />
        </button>
      </div>
      <div className="qm-settings-tabs" role="tablist">
        {SETTINGS_TABS.map((x) => (
          <button
            key={x.id}
            type="button"
            role="tab"
            id={`settings-tab-${x.id}`}
            data-testid={`settings-tab-${x.id}`}
            aria-selected={tab === x.id}
            aria-controls="settings-panel"
            onClick={() => {
              held.current = null;
              setTab(x.id);
            }}
          >
            {t(x.label)}
          </button>
        ))}
      </div>
      {/* A panel of its own per tab, so that each tab opens at its top, not where the last was scrolled to. */}
      <div
        key={tab}
        className="qm-settings-body"
        role="tabpanel"
        id="settings-panel"
        aria-labelledby={`settings-tab-${tab}`}
        data-testid={`settings-panel-${tab}`}
      >
        {unavailable && <PrefsBanner reason={unavailable} />}
        {body[tab]()}
      </div>
    </Modal>
  );
}
