// The PIN pad that covers the main window while the gate is shut, and the screen of an
// application the failsafe locked for good. A complete PIN is checked at once; a PIN kept
// from the older release (a plain SHA-256 hash) is accepted once and stored again as an
// Argon2 hash.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { Delete } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { sha256Hex } from '../storage/conversionGate';
import { needsPinMigration, readGateRecord, recordAuth, setPin, verifyPin, type PinDigits } from './gateRecord';
import { gateView, openGate, recordActivity } from './pinGate';
import './gate.css';

/** Equal texts, compared over their whole length whatever the first difference. */
export function constantTimeEqual(a: string, b: string): boolean {
  let diff = a.length ^ b.length;
  for (let i = 0; i < Math.max(a.length, b.length); i++) diff |= (a.charCodeAt(i) || 0) ^ (b.charCodeAt(i) || 0);
  return diff === 0;
}

interface Facts {
  locked: boolean;
  migration: boolean;
  digits: PinDigits;
  failsafe: boolean;
  max: number;
  count: number;
}

function LockedScreen() {
  const t = useTranslation();
  return (
    <main className="qm-gate" data-testid="gate-locked">
      <div className="qm-gate-card">
        <div className="qm-gate-icon" aria-hidden>
          🔒
        </div>
        <h1>{t('gate.locked_title')}</h1>
        <p>{t('gate.locked_desc')}</p>
        <ul className="qm-gate-facts">
          <li>{t('gate.locked_data_safe')}</li>
          <li>{t('gate.locked_reinstall')}</li>
          <li>{t('gate.locked_data_kept')}</li>
        </ul>
        <button type="button" className="qm-gate-ok" data-testid="gate-locked-ok">
          {t('gate.locked_ok')}
        </button>
      </div>
    </main>
  );
}

function PinPad(props: { facts: Facts; setFacts(f: Facts): void }) {
  const t = useTranslation();
  const { facts } = props;
  const [pin, setPinText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const busy = useRef(false);

  const submit = useCallback(
    async (typed: string) => {
      if (busy.current || typed.length < facts.digits) return;
      busy.current = true;
      setChecking(true);
      try {
        if (facts.migration) {
          const stored = (await readGateRecord()).pin.hash ?? '';
          if (constantTimeEqual(await sha256Hex(typed), stored)) {
            await setPin(typed, facts.digits);
            await recordAuth();
            recordActivity();
            openGate();
            return;
          }
        }
        const r = await verifyPin(typed);
        if (r.success) {
          if (facts.migration) await setPin(typed, facts.digits);
          recordActivity();
          openGate();
          return;
        }
        if (r.failsafeLocked) {
          window.location.reload();
          return;
        }
        const count = facts.failsafe ? facts.max - (r.remaining ?? facts.max - facts.count) : facts.count;
        props.setFacts({ ...facts, count });
        setError(facts.failsafe ? t('gate.err_wrong_remaining', { n: Math.max(0, facts.max - count) }) : t('gate.err_wrong'));
        setPinText('');
      } catch (err) {
        console.warn('[gate] PIN check failed:', err);
        setError(t('gate.err_wrong'));
        setPinText('');
      } finally {
        busy.current = false;
        setChecking(false);
      }
    },
    [facts, props, t],
  );

  const type = useCallback(
    (digit: string) => {
      if (busy.current) return;
      setError(null);
      setPinText((p) => (p.length >= facts.digits ? p : p + digit));
    },
    [facts.digits],
  );
  const back = useCallback(() => {
    if (!busy.current) setPinText((p) => p.slice(0, -1));
  }, []);

  // A complete PIN goes at once.
  useEffect(() => {
    if (pin.length === facts.digits) void submit(pin);
  }, [pin, facts.digits, submit]);

  // What a key does with the pad as it is now, brought up to date at every commit.
  const onKey = useRef<(e: KeyboardEvent) => void>(() => undefined);
  useLayoutEffect(() => {
    onKey.current = (e) => {
      if (e.ctrlKey || e.altKey || e.metaKey) return;
      if (/^[0-9]$/.test(e.key)) type(e.key);
      else if (e.key === 'Backspace') back();
      else if (e.key === 'Enter') void submit(pin);
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
  });
  // One listener for the pad's whole life, from the commit on (not after the paint), so that
  // digits typed as soon as the pad shows are taken. A listener added again at each render
  // could miss a key: a render while that key is being dispatched (set off by an earlier
  // listener of the same key, or by work left waiting for the page's next script) would take
  // it away before its turn, and the one added instead is not called for a key under way.
  useLayoutEffect(() => {
    const key = (e: KeyboardEvent) => onKey.current(e);
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, []);

  const remaining = Math.max(0, facts.max - facts.count);
  const digitButton = (d: string) => (
    <button key={d} type="button" data-testid={`gate-digit-${d}`} disabled={checking} onClick={() => type(d)}>
      {d}
    </button>
  );
  return (
    <main className="qm-gate" data-testid="pin-gate">
      <div className="qm-gate-card">
        <h1 data-testid="gate-title">{t('gate.title')}</h1>
        <p className="qm-gate-sub">{t('gate.subtitle')}</p>
        {facts.migration && (
          <p className="qm-gate-notice" data-testid="gate-migration">
            {t('gate.migration_required')}
          </p>
        )}
        <div className="qm-gate-dots" data-testid="gate-dots" aria-hidden>
          {Array.from({ length: facts.digits }, (_, i) => (
            <span key={i} className={i < pin.length ? 'qm-gate-dot qm-gate-dot-on' : 'qm-gate-dot'} />
          ))}
        </div>
        <p className="qm-gate-error" role="alert" data-testid="gate-error">
          {error ?? ''}
        </p>
        {facts.failsafe && (
          <p className="qm-gate-warn" data-testid="gate-warn">
            {t('gate.warn_remaining', { n: remaining })}
          </p>
        )}
        <div className="qm-gate-pad">
          {['1', '2', '3', '4', '5', '6', '7', '8', '9'].map(digitButton)}
          <button
            type="button"
            data-testid="gate-backspace"
            aria-label={t('gate.delete_digit')}
            title={t('gate.delete_digit')}
            disabled={checking}
            onClick={back}
          >
            <Delete size={20} aria-hidden />
          </button>
          {digitButton('0')}
          <button
            type="button"
            data-testid="gate-ok"
            className="qm-gate-ok"
            disabled={checking || pin.length < facts.digits}
            onClick={() => void submit(pin)}
          >
            {checking ? '…' : 'OK'}
          </button>
        </div>
      </div>
    </main>
  );
}

/** What the shut gate shows: the spinner while it reads its settings, then the pad or the locked screen. */
export function GateScreen() {
  const state = useStore(gateView, (s) => s.state);
  const [facts, setFacts] = useState<Facts | null>(null);
  useEffect(() => {
    if (state !== 'gate') return setFacts(null);
    let live = true;
    void readGateRecord().then((r) => {
      if (live)
        setFacts({
          locked: r.failsafe.locked,
          migration: needsPinMigration(r),
          digits: r.pin.digits,
          failsafe: r.failsafe.enabled,
          max: r.failsafe.max,
          count: r.failsafe.count,
        });
    });
    return () => {
      live = false;
    };
  }, [state]);
  if (state === 'open') return null;
  if (state === 'checking' || facts === null)
    return (
      <main className="qm-screen-center" data-testid="gate-checking">
        <span className="qm-spinner" aria-hidden />
      </main>
    );
  return facts.locked ? <LockedScreen /> : <PinPad facts={facts} setFacts={setFacts} />;
}
