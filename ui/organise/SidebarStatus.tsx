// The sidebar's state marks: the application's lock button and the selected notebook's
// encryption state, in the full sidebar's footer and in the activity bar.

import { useStore } from 'zustand';
import { Lock, LockOpen, ShieldOff } from 'lucide-react';
import { framePorts } from '../window/framePorts';
import { useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { pinEnabledStore } from './gateRecord';

/** The application's lock, shown while a PIN is set: every encrypted notebook locks, then the PIN pad shows. */
export function AppLockButton(props: { iconOnly?: boolean }) {
  const t = useTranslation();
  const on = useStore(pinEnabledStore, (s) => s.pinEnabled);
  if (!on) return null;
  return (
    <button
      type="button"
      className="qm-app-lock"
      data-testid="app-lock"
      aria-label={t('sidebar.lock_app_title')}
      title={t('sidebar.lock_app_title')}
      onClick={() => void framePorts.gateLock().catch((err: unknown) => console.error('[gate] lock failed:', err))}
    >
      <Lock size={props.iconOnly ? 18 : 14} aria-hidden />
      {!props.iconOnly && <span>{t('sidebar.lock')}</span>}
    </button>
  );
}

/** The footer: encryption state of the selected notebook and the settings button. */
export function EncryptionState(props: { iconOnly?: boolean }) {
  const t = useTranslation();
  const nb = useAppStore((s) => s.notebooks.find((n) => n.id === s.selectedNotebookId) ?? null);
  const unlocked = useAppStore((s) => (nb ? s.unlockedKeys[nb.id] === true : false));
  if (!nb) return null;
  const [key, cls, Icon] = !nb.isLocked
    ? (['sidebar.plaintext_mode', 'qm-enc-plain', ShieldOff] as const)
    : unlocked
      ? (['sidebar.encryption_unlocked', 'qm-enc-open', LockOpen] as const)
      : (['sidebar.encryption_locked', 'qm-enc-locked', Lock] as const);
  return (
    <span className={`qm-enc-state ${cls}`} data-testid="encryption-state" title={t(key)} aria-label={t(key)}>
      <Icon size={14} aria-hidden />
      {!props.iconOnly && <span>{t(key)}</span>}
    </span>
  );
}
