// The security tab: the PIN, the start-up and idle locks, the notebook idle lock, screen
// capture protection, the recovery keys still waiting to be shown, and what encryption does
// and does not protect.

import { SettingsSection, type SettingsTabProps } from './SettingsScreen';
import { useTranslation } from '../../frame/i18n/useTranslation';
import type { MessageKey } from '../../frame/i18n/keys';

const LIMITS = ['device', 'app_screen', 'unlocked', 'os_lock', 'memory', 'outside', 'rescue'] as const;

export function SettingsSecurityTab(_props: SettingsTabProps) {
  const t = useTranslation();
  return (
    <div className="qm-settings-tab" data-testid="settings-security">
      <SettingsSection title={t('settings.sec_pin_title')} description={t('settings.sec_pin_desc')} testId="settings-sec-pin" />
      <SettingsSection title={t('settings.sec_enc_title')} testId="settings-sec-enc">
        <p>{t('settings.sec_enc_note')}</p>
        <p>{t('settings.sec_enc_plain_remains')}</p>
        <p>{t('settings.sec_enc_trash_remains')}</p>
      </SettingsSection>
      <SettingsSection title={t('settings.sec_limits_title')} description={t('settings.sec_limits_intro')} testId="settings-sec-limits">
        {LIMITS.map((k) => (
          <details key={k} data-testid={`settings-sec-limit-${k}`}>
            <summary>{t(`settings.sec_limits_h_${k}` as MessageKey)}</summary>
            <p>{t(`settings.sec_limits_${k}` as MessageKey)}</p>
          </details>
        ))}
      </SettingsSection>
    </div>
  );
}
