// The security tab: the PIN, the start-up and idle locks, the notebook idle lock, screen
// capture protection, the recovery keys still waiting to be shown, and what encryption does
// and does not protect. Every change goes through the gate record, read again each time the
// tab opens.

import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { KeyRound, ListChecks, Trash2 } from 'lucide-react';
import { pageDialogs } from '../../controls/PageQuestions';
import {
  defaultGateRecord,
  pinActive,
  readGateRecord,
  removePin,
  setPin,
  writeGateSettings,
  type GateRecord,
  type GateSettingsPatch,
  type PinDigits,
} from '../../organise/gateRecord';
import { getWindowStore } from '../../state/store';
import { useTranslation } from '../../state/useTranslation';
import type { MessageKey } from '../../i18n/keys';
import { ChoiceButtons, SettingsSection, type SettingsTabProps } from './settingsParts';

const MIN = 60_000;
const HOUR = 60 * MIN;
/** How long after the last entry a start needs no PIN; 24 hours is the recommended one. */
export const STARTUP_LOCK_CHOICES: readonly { ms: number; label: MessageKey }[] = [
  { ms: 0, label: 'settings.sec_startup_lock_immediate' },
  { ms: MIN, label: 'settings.sec_startup_lock_1m' },
  { ms: 5 * MIN, label: 'settings.sec_startup_lock_5m' },
  { ms: 10 * MIN, label: 'settings.sec_startup_lock_10m' },
  { ms: 15 * MIN, label: 'settings.sec_startup_lock_15m' },
  { ms: 20 * MIN, label: 'settings.sec_startup_lock_20m' },
  { ms: 12 * HOUR, label: 'settings.sec_startup_lock_12h' },
  { ms: 24 * HOUR, label: 'settings.sec_startup_lock_24h' },
];
const RECOMMENDED_STARTUP_MS = 24 * HOUR;
export const IDLE_LOCK_CHOICES: readonly { ms: number; label: MessageKey }[] = [
  { ms: 0, label: 'settings.sec_idle_lock_none' },
  { ms: MIN, label: 'settings.sec_idle_lock_1m' },
  { ms: 5 * MIN, label: 'settings.sec_idle_lock_5m' },
  { ms: 10 * MIN, label: 'settings.sec_idle_lock_10m' },
  { ms: 15 * MIN, label: 'settings.sec_idle_lock_15m' },
  { ms: 20 * MIN, label: 'settings.sec_idle_lock_20m' },
  { ms: HOUR, label: 'settings.sec_idle_lock_1h' },
  { ms: 2 * HOUR, label: 'settings.sec_idle_lock_2h' },
  { ms: 4 * HOUR, label: 'settings.sec_idle_lock_4h' },
  { ms: 12 * HOUR, label: 'settings.sec_idle_lock_12h' },
];
export const NOTEBOOK_IDLE_LOCK_CHOICES: readonly { ms: number; label: MessageKey }[] = [
  { ms: 0, label: 'settings.sec_nb_idle_lock_none' },
  { ms: MIN, label: 'settings.sec_nb_idle_lock_1m' },
  { ms: 5 * MIN, label: 'settings.sec_nb_idle_lock_5m' },
  { ms: 10 * MIN, label: 'settings.sec_nb_idle_lock_10m' },
  { ms: 30 * MIN, label: 'settings.sec_nb_idle_lock_30m' },
  { ms: HOUR, label: 'settings.sec_nb_idle_lock_1h' },
];
const DIGITS: readonly PinDigits[] = [4, 5, 6];
const LIMITS = ['device', 'app_screen', 'unlocked', 'os_lock', 'memory', 'outside', 'rescue'] as const;

export type PinError = 'settings.sec_pin_err_length' | 'settings.sec_pin_err_mismatch';

/** What is wrong with a new PIN and its repetition, or null when it may be saved. */
export function pinFormError(pin: string, repeat: string, digits: PinDigits): PinError | null {
  if (pin.length !== digits || !/^\d+$/.test(pin)) return 'settings.sec_pin_err_length';
  return pin === repeat ? null : 'settings.sec_pin_err_mismatch';
}

const digitsOnly = (s: string, max: number) => s.replace(/\D/g, '').slice(0, max);

function PinForm(props: { change: boolean; initialDigits: PinDigits; onDone(): void; onCancel(): void }) {
  const t = useTranslation();
  const [digits, setDigits] = useState<PinDigits>(props.initialDigits);
  const [pin, setPinText] = useState('');
  const [repeat, setRepeat] = useState('');
  const [error, setError] = useState<MessageKey | null>(null);
  const [saving, setSaving] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const wrong = pinFormError(pin, repeat, digits);
    setError(wrong);
    if (wrong) return;
    setSaving(true);
    try {
      await setPin(pin, digits);
      props.onDone();
    } catch (err) {
      console.error('[settings] PIN not saved:', err);
      setError('settings.sec_pin_err_failed');
    } finally {
      setSaving(false);
    }
  };
  return (
    <form className="qm-settings-pin" data-testid="settings-pin-form" onSubmit={(e) => void submit(e)}>
      <h4>{t(props.change ? 'settings.sec_pin_change_title' : 'settings.sec_pin_setup_title')}</h4>
      <ChoiceButtons
        label={t('settings.sec_pin_digits_label')}
        testId="settings-pin-digits"
        value={digits}
        choices={DIGITS.map((d) => ({ value: d, label: String(d) }))}
        onChoose={(d) => {
          setDigits(d);
          setPinText((p) => p.slice(0, d));
          setRepeat((p) => p.slice(0, d));
        }}
      />
      <label>
        {t('settings.sec_pin_input_label')}
        <input
          type="password"
          inputMode="numeric"
          autoComplete="off"
          data-testid="settings-pin-new"
          value={pin}
          onChange={(e) => setPinText(digitsOnly(e.currentTarget.value, digits))}
        />
      </label>
      <label>
        {t('settings.sec_pin_confirm_label')}
        <input
          type="password"
          inputMode="numeric"
          autoComplete="off"
          data-testid="settings-pin-repeat"
          value={repeat}
          onChange={(e) => setRepeat(digitsOnly(e.currentTarget.value, digits))}
        />
      </label>
      {error && (
        <p className="qm-settings-error" role="alert" data-testid="settings-pin-error">
          {t(error)}
        </p>
      )}
      <div className="qm-settings-row">
        <button type="submit" className="qm-primary" data-testid="settings-pin-save" disabled={saving}>
          {t(saving ? 'settings.sec_pin_saving' : 'settings.sec_pin_save')}
        </button>
        <button type="button" data-testid="settings-pin-cancel" onClick={props.onCancel}>
          {t('settings.sec_pin_cancel')}
        </button>
      </div>
    </form>
  );
}

export function SettingsSecurityTab(props: SettingsTabProps) {
  const t = useTranslation();
  const [record, setRecord] = useState<GateRecord | null>(null);
  const [form, setForm] = useState<'setup' | 'change' | null>(null);
  const reload = useCallback(() => void readGateRecord().then(setRecord), []);
  useEffect(reload, [reload]);
  const r = record ?? defaultGateRecord();
  const hasPin = pinActive(r);
  const write = async (patch: GateSettingsPatch) => {
    try {
      setRecord(await writeGateSettings(patch));
    } catch (err) {
      console.error('[settings] gate setting not saved:', err);
      reload();
    }
  };
  const remove = async () => {
    const ok = await pageDialogs.ask(t('settings.sec_pin_remove_confirm'), { title: t('settings.sec_pin_title') }).catch(() => false);
    if (!ok) return;
    try {
      await removePin();
    } catch (err) {
      console.error('[settings] PIN not removed:', err);
    }
    reload();
  };
  const openPendingList = () => {
    props.onClose();
    getWindowStore().setState({ pendingRecoveryListOpen: true });
  };
  return (
    <div className="qm-settings-tab" data-testid="settings-security" data-loaded={record ? 'true' : 'false'}>
      <SettingsSection title={t('settings.sec_pin_title')} description={t('settings.sec_pin_desc')} testId="settings-sec-pin">
        <p className="qm-hint">{t('settings.sec_pin_disclaimer')}</p>
        {form ? (
          <PinForm
            change={form === 'change'}
            initialDigits={r.pin.digits}
            onCancel={() => setForm(null)}
            onDone={() => (setForm(null), reload())}
          />
        ) : (
          <div className="qm-settings-row" data-testid="settings-pin-state" data-pin={hasPin ? 'set' : 'none'}>
            {hasPin && <span>{t('settings.sec_pin_current')}</span>}
            <button
              type="button"
              data-testid={hasPin ? 'settings-pin-change' : 'settings-pin-setup'}
              disabled={record === null}
              onClick={() => setForm(hasPin ? 'change' : 'setup')}
            >
              <KeyRound size={14} aria-hidden />
              {t(hasPin ? 'settings.sec_pin_change' : 'settings.sec_pin_setup')}
            </button>
            {hasPin && (
              <button type="button" data-testid="settings-pin-remove" onClick={() => void remove()}>
                <Trash2 size={14} aria-hidden />
                {t('settings.sec_pin_remove')}
              </button>
            )}
          </div>
        )}
      </SettingsSection>
      {hasPin && (
        <SettingsSection
          title={t('settings.sec_startup_lock_title')}
          description={t('settings.sec_startup_lock_desc')}
          testId="settings-sec-startup"
        >
          <ChoiceButtons
            label={t('settings.sec_startup_lock_title')}
            testId="settings-startup-lock"
            value={r.ttl.windowMs}
            choices={STARTUP_LOCK_CHOICES.map((c) => ({
              value: c.ms,
              label: c.ms === RECOMMENDED_STARTUP_MS ? `${t(c.label)} ★` : t(c.label),
              description: c.ms === RECOMMENDED_STARTUP_MS ? t('settings.sec_ttl_recommended') : undefined,
            }))}
            onChoose={(ms) => void write({ windowMs: ms, clearOnBlur: false })}
          />
        </SettingsSection>
      )}
      {hasPin && (
        <SettingsSection
          title={t('settings.sec_idle_lock_title')}
          description={t('settings.sec_idle_lock_desc')}
          testId="settings-sec-idle"
        >
          <ChoiceButtons
            label={t('settings.sec_idle_lock_title')}
            testId="settings-idle-lock"
            value={r.ttl.idleLockMs}
            choices={IDLE_LOCK_CHOICES.map((c) => ({ value: c.ms, label: t(c.label) }))}
            onChoose={(ms) => void write({ idleLockMs: ms })}
          />
        </SettingsSection>
      )}
      <SettingsSection
        title={t('settings.sec_nb_idle_lock_title')}
        description={t('settings.sec_nb_idle_lock_desc')}
        testId="settings-sec-nb-idle"
      >
        <ChoiceButtons
          label={t('settings.sec_nb_idle_lock_title')}
          testId="settings-nb-idle-lock"
          value={r.notebookIdleLockMs}
          choices={NOTEBOOK_IDLE_LOCK_CHOICES.map((c) => ({ value: c.ms, label: t(c.label) }))}
          onChoose={(ms) => void write({ notebookIdleLockMs: ms })}
        />
      </SettingsSection>
      <SettingsSection title={t('settings.sec_capture_title')} description={t('settings.sec_capture_desc')} testId="settings-sec-capture">
        <label className="qm-settings-switch">
          <input
            type="checkbox"
            role="switch"
            data-testid="settings-capture"
            checked={r.screenCaptureProtection}
            disabled={record === null}
            onChange={(e) => void write({ screenCaptureProtection: e.currentTarget.checked })}
          />
          {t('settings.sec_capture_title')}
        </label>
        <p className="qm-hint">{t('settings.sec_capture_disclaimer')}</p>
      </SettingsSection>
      <SettingsSection
        title={t('settings.sec_pending_rk_title')}
        description={t('settings.sec_pending_rk_desc')}
        testId="settings-sec-pending"
      >
        <button type="button" data-testid="settings-pending-rk" onClick={openPendingList}>
          <ListChecks size={14} aria-hidden />
          {t('rkd.manage_title')}
        </button>
      </SettingsSection>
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
