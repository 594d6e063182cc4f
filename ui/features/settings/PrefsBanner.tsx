// The notice over every settings tab while the vault's preference file cannot be read: why,
// a retry, and for a file that does not parse, setting it aside for fresh defaults. The
// settings kept in that file are disabled until it can be read again.

import { useEffect, useState } from 'react';
import { AlertTriangle, RefreshCw, RotateCcw } from 'lucide-react';
import { pageDialogs } from '../../controls/PageQuestions';
import {
  currentVaultPath,
  getVaultPrefsUnavailableReason,
  resetCorruptVaultPrefs,
  retryVaultPrefs,
  subscribeVaultPrefsAvailability,
  type UnavailableReason,
} from '../../client/vaultPrefs';
import { useTranslation } from '../../state/useTranslation';

/** Why the preference file is unreadable now, or null while it reads; follows every change. */
export function usePrefsUnavailable(): UnavailableReason | null {
  const [reason, setReason] = useState<UnavailableReason | null>(() => getVaultPrefsUnavailableReason());
  useEffect(() => {
    setReason(getVaultPrefsUnavailableReason());
    return subscribeVaultPrefsAvailability((a) => setReason(a.available ? null : a.reason));
  }, []);
  return reason;
}

export function PrefsBanner(props: { reason: UnavailableReason }) {
  const t = useTranslation();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = async (work: () => Promise<boolean>, failed: string) => {
    setBusy(true);
    setFailure(null);
    try {
      if (!(await work())) setFailure(failed);
    } catch {
      setFailure(failed);
    } finally {
      setBusy(false);
    }
  };
  const retry = () => void run(() => retryVaultPrefs(), t('settings.prefsUnavailable.retryFailed'));
  const reset = async () => {
    const ok = await pageDialogs
      .ask(t('settings.prefsUnavailable.resetConfirm'), { title: t('settings.prefsUnavailable.resetConfirmTitle'), kind: 'warning' })
      .catch(() => false);
    if (!ok) return;
    const vault = currentVaultPath();
    await run(async () => vault !== null && (await resetCorruptVaultPrefs(vault)), t('settings.prefsUnavailable.resetFailed'));
  };
  return (
    <div className="qm-settings-banner" role="alert" data-testid="settings-prefs-banner" data-reason={props.reason}>
      <AlertTriangle size={16} aria-hidden />
      <div>
        <strong>{t('settings.prefsUnavailable.title')}</strong>
        <p>{t(props.reason === 'unavailable-corrupt' ? 'settings.prefsUnavailable.corrupt' : 'settings.prefsUnavailable.io')}</p>
        {failure && (
          <p className="qm-settings-error" data-testid="settings-prefs-failure">
            {failure}
          </p>
        )}
        <div className="qm-settings-row">
          <button type="button" data-testid="settings-prefs-retry" disabled={busy} onClick={retry}>
            <RefreshCw size={14} aria-hidden />
            {busy ? t('settings.prefsUnavailable.busy') : t('settings.prefsUnavailable.retry')}
          </button>
          {props.reason === 'unavailable-corrupt' && (
            <button type="button" data-testid="settings-prefs-reset" disabled={busy} onClick={() => void reset()}>
              <RotateCcw size={14} aria-hidden />
              {t('settings.prefsUnavailable.reset')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
