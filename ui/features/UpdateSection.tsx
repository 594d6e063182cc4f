// The settings' update section: the running version, automatic checking at start (turning
// it off is asked first), the check-now button with what the last check found, and the
// download of a found update.

import { useEffect, useState } from 'react';
import { Download, RefreshCw } from 'lucide-react';
import { pageDialogs } from '../controls/PageQuestions';
import { useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import type { MessageKey } from '../i18n/keys';
import { appVersion, checkForUpdates, setAutoCheckUpdates, startUpdateDownload } from './updateService';
import './updates.css';

/** The status text beside the check-now button; none before any check. */
export function updateStatusKey(status: string, known: boolean, foundNothing: boolean): MessageKey | null {
  if (status === 'checking') return 'update.checking';
  if (status === 'downloading') return 'update.downloading';
  if (status === 'installing') return 'update.installing';
  if (known) return 'update.available_short';
  if (status === 'error') return 'update.check_failed';
  return foundNothing ? 'update.up_to_date' : null;
}

export function UpdateSection() {
  const t = useTranslation();
  const status = useAppStore((s) => s.updateStatus);
  const available = useAppStore((s) => s.updateAvailable);
  const auto = useAppStore((s) => s.autoCheckUpdates);
  const [version, setVersion] = useState('');
  const [foundNothing, setFoundNothing] = useState(false);
  useEffect(() => {
    let live = true;
    void appVersion().then((v) => live && setVersion(v));
    return () => void (live = false);
  }, []);
  const busy = status === 'checking' || status === 'downloading' || status === 'installing';
  const statusKey = updateStatusKey(status, available !== null, foundNothing);
  const switchAuto = async (on: boolean) => {
    if (!on) {
      const ok = await pageDialogs
        .ask(t('settings.update_auto_check_off_confirm'), {
          title: t('settings.update_label'),
          okLabel: t('settings.update_auto_check_off_ok'),
          cancelLabel: t('common.cancel'),
        })
        .catch(() => false);
      if (!ok) return;
    }
    setAutoCheckUpdates(on);
  };
  return (
    <section className="qm-settings-section qm-update-section" data-testid="settings-update">
      <h3>{t('settings.update_label')}</h3>
      <p className="qm-hint">{t('settings.update_desc')}</p>
      {version !== '' && <p data-testid="settings-update-version">{t('settings.update_current_version', { version })}</p>}
      <label className="qm-settings-switch">
        <input
          type="checkbox"
          role="switch"
          data-testid="settings-update-auto"
          checked={auto}
          onChange={(e) => void switchAuto(e.currentTarget.checked)}
        />
        {t('settings.update_auto_check')}
      </label>
      <div className="qm-settings-row">
        <button
          type="button"
          data-testid="settings-update-check"
          disabled={busy}
          onClick={() => void checkForUpdates().then(setFoundNothing)}
        >
          <RefreshCw size={14} aria-hidden /> {t('settings.update_check_now')}
        </button>
        {statusKey && (
          <span data-testid="settings-update-status" role="status">
            {t(statusKey)}
          </span>
        )}
        {available && !busy && (
          <button type="button" data-testid="settings-update-download" onClick={() => void startUpdateDownload()}>
            <Download size={14} aria-hidden /> {t('update.download')}
          </button>
        )}
      </div>
    </section>
  );
}
