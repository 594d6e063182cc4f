// The PIN gate of the main window: the check at start, the lock by hand (sidebar button and
// Ctrl+L) and the idle rounds every 10 seconds that lock the application, or only the
// encrypted notebooks, after a time without input. Locking through the gate locks every
// encrypted notebook first; the gate shows only once none is left unlocked.

import { createStore } from 'zustand/vanilla';
import { isWinfspDriveMounted, notebookKeyHolders } from '../client/commands';
import { pageDialogs } from '../controls/PageQuestions';
import { framePorts, type FramePorts } from '../window/framePorts';
import { getTranslator, isLanguageCode, loadLanguage } from '../i18n/translator';
import { setPinGateCheck } from '../window/refreshGate';
import type { AppStore } from '../state/store';
import { vaultSwitchRunning } from '../vault/actions';
import { readSettingsValue } from '../vault/vaultFolder';
import { askDriveQuestion } from '../vault/driveQuestions';
import { hasPendingLocks, lockOrchestrationRunning, type LockAllOptions, type LockResult } from '../vault/keyActions';
import { isBulkRunActive } from '../storage/bulk';
import {
  clearAuth,
  isTtlExpired,
  migrateLegacyGateStorage,
  pinActive,
  pinEnabledStore,
  readGateRecord,
  updateGateRecord,
} from './gateRecord';

export const IDLE_ROUND_MS = 10_000;

export type GateState = 'checking' | 'gate' | 'open';
export type DriveState = 'unknown' | 'unmounted' | 'mounted';

/** What the main window shows: nothing but a spinner while checking, the PIN pad, or the application. */
export const gateView = createStore<{ state: GateState }>()(() => ({ state: 'checking' }));
export const openGate = () => gateView.setState({ state: 'open' });
const showGate = () => gateView.setState({ state: 'gate' });

let maintenanceActive: () => boolean = () => false;
/** The settings screen tells whether one of its maintenance runs is active (the idle locks wait for it). */
export function setSettingsMaintenanceCheck(check: (() => boolean) | null): void {
  maintenanceActive = check ?? (() => false);
}

/** Whether the drive is mounted (for `notebookPath`, or any); "unknown" when the back end cannot say. */
export async function driveState(notebookPath = ''): Promise<DriveState> {
  return isWinfspDriveMounted({ notebookPath }).then(
    (on) => (on ? 'mounted' : 'unmounted'),
    () => 'unknown',
  );
}

/** The first decision of the main window: open, or the PIN pad. */
export async function checkGateAtStart(now: number = Date.now()): Promise<GateState> {
  await migrateLegacyGateStorage();
  let record = await readGateRecord();
  // The old "forget on blur" option becomes a re-entry window of 0.
  if (record.ttl.clearOnBlur) {
    record = await updateGateRecord((r) => {
      r.ttl.windowMs = 0;
      r.ttl.clearOnBlur = false;
    }).catch(() => record);
  }
  pinEnabledStore.getState().setPinEnabled(pinActive(record));
  if (!pinActive(record)) return 'open';
  return isTtlExpired(record.ttl, now) ? 'gate' : 'open';
}

const lockErrorsOf = (store: AppStore) => {
  const t = getTranslator(store.getState().appLanguage);
  return [t('app.lock_incomplete'), t('app.lock_waiting_subwindow_save')];
};

/** Every encrypted notebook locked, nothing deferred or left behind. */
function lockedEverything(store: AppStore, r: LockResult): boolean {
  return r.incomplete.length === 0 && r.deferred.length === 0 && store.getState().getUnlockedNotebookIds().length === 0;
}

/**
 * Locks every encrypted notebook and then shows the gate. `interactive`: notebooks the drive
 * holds are locked anyway once the user agrees; otherwise they stay, and so does the
 * application. Resolves to whether the gate is shown.
 */
export async function lockWithGate(store: AppStore, options: { interactive: boolean; ttlLock?: boolean }): Promise<boolean> {
  if (!pinActive(await readGateRecord())) return false;
  const t = getTranslator(store.getState().appLanguage);
  await framePorts.saveCurrentNote();
  const lockOptions: LockAllOptions = { gateLock: true, ...(options.ttlLock ? { ttlLock: true } : {}) };
  const ask = (message: string, title: string, okLabel: string, cancelLabel: string) =>
    pageDialogs.ask(message, { title, okLabel, cancelLabel });
  const r = await store
    .getState()
    .lockAllEncryptedNotebooks(
      lockOptions,
      options.interactive ? { confirmDeferred: (deferred) => askDriveQuestion(ask, t, 'lock', deferred[0]?.reason ?? '') } : {},
    );
  if (!lockedEverything(store, r)) return false;
  if (lockErrorsOf(store).includes(store.getState().error ?? '')) store.setState({ error: null });
  await clearAuth().catch((err: unknown) => console.warn('[gate] last entry not cleared:', err));
  showGate();
  return true;
}

// --- Idle rounds ----------------------------------------------------------------------------

let lastActivity = Date.now();
let roundRunning = false;
export const recordActivity = (now: number = Date.now()) => void (lastActivity = now);

/** The encrypted notebooks only the main window still holds although it no longer counts them unlocked; null when the list failed. */
async function heldLeftovers(store: AppStore): Promise<string[] | null> {
  const holders = await notebookKeyHolders().catch(() => null);
  if (holders === null) return null;
  const s = store.getState();
  return holders
    .filter((h) => h.labels.length === 1 && h.labels[0] === 'main' && !s.isNotebookUnlocked(h.notebook_id))
    .map((h) => h.notebook_id);
}

async function lockQuietly(store: AppStore, options: LockAllOptions, what: string): Promise<void> {
  try {
    await store.getState().lockAllEncryptedNotebooks(options);
  } catch (err) {
    console.error(`lockAllEncryptedNotebooks failed (${what})`, err);
  }
}

async function notebookIdleLock(store: AppStore, drive: () => Promise<DriveState>): Promise<void> {
  const s = store.getState();
  const unlocked = s.notebooks.filter((n) => n.isLocked && s.isNotebookUnlocked(n.id));
  const pending = hasPendingLocks();
  const leftovers = pending ? await heldLeftovers(store) : [];
  if (unlocked.length === 0 && leftovers !== null && leftovers.length === 0) return;
  const lockLeftovers = () =>
    leftovers && leftovers.length > 0
      ? lockQuietly(store, { ttlLock: true, onlyNotebookIds: leftovers }, 'idle lock leftovers')
      : Promise.resolve();
  const state = await drive();
  if (state === 'unknown') return lockLeftovers();
  if (state === 'unmounted') {
    await framePorts.saveCurrentNote().catch(() => undefined);
    return lockQuietly(store, { ttlLock: true }, 'idle lock');
  }
  // The drive shows one notebook: keep that one (and, once a check said "mounted", the rest).
  const doomed: string[] = [];
  for (const nb of unlocked) {
    const one = await driveState(nb.path);
    if (one === 'unknown') return lockLeftovers();
    if (one === 'mounted') break;
    doomed.push(nb.id);
  }
  const ids = [...doomed, ...(leftovers ?? [])];
  if (ids.length === 0) return;
  await framePorts.saveCurrentNote().catch(() => undefined);
  await lockQuietly(store, { ttlLock: true, onlyNotebookIds: ids }, 'idle lock');
}

/** One idle round; skipped while another lock, a maintenance run or a bulk action is under way. */
export async function idleRound(store: AppStore, now: number = Date.now()): Promise<void> {
  if (roundRunning || gateView.getState().state !== 'open') return;
  if (lockOrchestrationRunning() || vaultSwitchRunning() || maintenanceActive() || isBulkRunActive()) return;
  roundRunning = true;
  try {
    const record = await readGateRecord();
    const idle = now - lastActivity;
    let asked: Promise<DriveState> | null = null;
    const drive = () => (asked ??= driveState());
    if (pinActive(record) && record.ttl.idleLockMs > 0 && idle >= record.ttl.idleLockMs) {
      const state = await drive();
      if (state === 'unknown') return;
      if (state === 'unmounted') {
        await lockWithGate(store, { interactive: false, ttlLock: true }).catch((err: unknown) =>
          console.error('lockAllEncryptedNotebooks failed (idle lock)', err),
        );
        if (gateView.getState().state !== 'open') return;
      }
    }
    if (record.notebookIdleLockMs > 0 && idle >= record.notebookIdleLockMs) await notebookIdleLock(store, drive);
  } finally {
    roundRunning = false;
  }
}

async function applyRememberedLanguage(store: AppStore): Promise<void> {
  const language = await readSettingsValue('appLanguage');
  if (!isLanguageCode(language) || language === store.getState().appLanguage) return;
  await loadLanguage(language).catch(() => undefined);
  store.setState({ appLanguage: language });
}

/** The lock behind Ctrl+L and the sidebar button: the gate's lock when a PIN is set. */
export function pinGateFramePorts(store: AppStore): Pick<FramePorts, 'gateLock'> {
  return {
    gateLock: async () => {
      if (gateView.getState().state === 'open') await lockWithGate(store, { interactive: true });
    },
  };
}

/**
 * The main window's gate: the check at start, the lock port behind Ctrl+L and the sidebar
 * button, activity tracking and the idle rounds. Resolves to what stops them.
 */
export async function startPinGate(store: AppStore, target: Window = window): Promise<() => void> {
  const unplugCheck = setPinGateCheck(() => gateView.getState().state === 'open');
  // Until the gate is open the window's content is covered: dialogs over it show nothing of the notebooks.
  const conceal = (state: GateState) => {
    const concealed = state !== 'open';
    if (store.getState().contentConcealed !== concealed) store.setState({ contentConcealed: concealed });
  };
  conceal(gateView.getState().state);
  const unfollow = gateView.subscribe((s) => conceal(s.state));
  const activity = () => recordActivity();
  const kinds = ['mousemove', 'keydown', 'mousedown', 'wheel'] as const;
  for (const k of kinds) target.addEventListener(k, activity, { capture: true, passive: true });
  const timer = setInterval(
    () => void idleRound(store).catch((err: unknown) => console.error('[gate] idle round failed:', err)),
    IDLE_ROUND_MS,
  );
  const first = await checkGateAtStart().catch((err: unknown) => {
    console.error('[gate] start-up check failed:', err);
    return 'open' as const;
  });
  // The pad shows before the vault's preferences are read: it speaks the language the
  // settings file remembers, as the vault screens do.
  if (first !== 'open') await applyRememberedLanguage(store);
  recordActivity();
  gateView.setState({ state: first });
  return () => {
    clearInterval(timer);
    for (const k of kinds) target.removeEventListener(k, activity, { capture: true });
    unplugCheck();
    unfollow();
  };
}
