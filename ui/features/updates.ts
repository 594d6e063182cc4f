// The update check at start and the forced update: whether the newest release locks this
// version out (it is below the release's minimum, or notebooks were written by a version
// only the update reads), and the start-up gate that waits for the answer, failing open;
// the check from the settings and the download and install that saves everything first.

import type { HeaderVersionEntry } from '../client/records';
import type { NoteSaveState } from '../window/framePorts';
import type { InstallReadiness } from '../window/exit';
import type { UpdateNotice, ForceUpdateLock } from '../state/records';
export type { UpdateNotice, ForceUpdateLock };

export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export const CHECK_MS = 4_000;
export const CHECK_OUTER_MS = 5_000;
export const PEEK_MS = 3_000;
export const FORCED_INSTALL_MS = 300_000;

/** What the window shows of an offer. */
export const noticeOf = (offer: UpdateOffer): UpdateNotice => ({ version: offer.version, notes: offer.body ?? '' });

/** Three decimal numbers joined by dots, else null. */
export function parseVersion(v: unknown): [number, number, number] | null {
  if (typeof v !== 'string' || !/^\d+\.\d+\.\d+$/.test(v)) return null;
  const [a, b, c] = v.split('.').map(Number) as [number, number, number];
  return [a, b, c];
}

function compare(a: readonly number[], b: readonly number[]): number {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return 0;
}

/** The raw manifest as an object, whether it came as text or as JSON. */
function manifestOf(offer: UpdateOffer): Record<string, unknown> {
  let raw = offer.rawJson;
  if (typeof raw === 'string') {
    try {
      raw = JSON.parse(raw);
    } catch {
      return {};
    }
  }
  return raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
}

/** running < minimum <= offered, all three parsed. */
export function locksByVersion(running: string, offer: UpdateOffer): boolean {
  const [cur, min, next] = [parseVersion(running), parseVersion(manifestOf(offer).min_required_version), parseVersion(offer.version)];
  return !!cur && !!min && !!next && compare(cur, min) < 0 && compare(min, next) <= 0;
}

/** The notebooks written by a newer version that the offered one can read. */
export function schemaLockCount(offer: UpdateOffer, entries: readonly HeaderVersionEntry[]): number {
  const max = manifestOf(offer).max_readable_notes_db_schema;
  if (max !== undefined && !(typeof max === 'number' && Number.isInteger(max) && max >= 0)) return 0;
  return entries.filter(
    (e) => e.future && typeof e.userVersion === 'number' && Number.isFinite(e.userVersion) && (max === undefined || e.userVersion <= max),
  ).length;
}

/** Starts a timer and answers its cancel; tests hand in a clock of their own. */
export type Timer = (ms: number, fire: () => void) => () => void;
export const realTimer: Timer = (ms, fire) => {
  const id = setTimeout(fire, ms);
  return () => clearTimeout(id);
};

/** A promise that loses to a timer. */
export function within<T>(ms: number, work: Promise<T>, error: string, timer: Timer = realTimer): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const cancel = timer(ms, () => reject(new Error(error)));
    work.then(
      (v) => (cancel(), resolve(v)),
      (e: unknown) => (cancel(), reject(e instanceof Error ? e : new Error(String(e)))),
    );
  });
}

export interface LockPorts {
  runningVersion: string;
  savedVaultPath(): Promise<string | null>;
  peek(vaultPath: string): Promise<HeaderVersionEntry[]>;
  /** The clock of the time limits; the real one when absent. */
  timer?: Timer;
}

export async function evaluateLock(offer: UpdateOffer, ports: LockPorts): Promise<ForceUpdateLock | null> {
  try {
    if (locksByVersion(ports.runningVersion, offer)) return { reason: 'minVersion' };
    const vault = await ports.savedVaultPath();
    if (!vault) return null;
    const count = schemaLockCount(offer, await within(PEEK_MS, ports.peek(vault), 'peek_timeout', ports.timer));
    return count > 0 ? { reason: 'schema', count } : null;
  } catch (err) {
    console.warn('[updater] force-update lock evaluation skipped:', err);
    return null;
  }
}

export interface GateState {
  startupGate: 'pending' | 'locked' | 'passed';
  autoCheckUpdates: boolean;
  updateStatus: string;
  updateAvailable: UpdateNotice | null;
  forceUpdateLock: ForceUpdateLock | null;
}

export interface GatePorts extends LockPorts {
  get(): GateState;
  set(patch: Partial<GateState>): void;
  check(timeoutMs: number): Promise<UpdateOffer | null>;
  keep(offer: UpdateOffer | null): void;
  initVault(): void;
}

let gateRunning = false;

/** Runs the start-up gate once at a time; any failure lets start-up pass. */
export async function runStartupUpdateGate(ports: GatePorts): Promise<void> {
  if (gateRunning) return;
  gateRunning = true;
  try {
    const gate = ports.get().startupGate;
    if (gate !== 'pending') {
      if (gate === 'passed') ports.initVault();
      return;
    }
    let lock: ForceUpdateLock | null = null;
    try {
      if (ports.get().autoCheckUpdates) {
        ports.set({ updateStatus: 'checking' });
        const offer = await within(CHECK_OUTER_MS, ports.check(CHECK_MS), 'check_timeout', ports.timer).catch(
          (err: unknown) => (console.warn('[updater] startup check failed:', err), null),
        );
        if (offer) {
          ports.keep(offer);
          ports.set({ updateAvailable: noticeOf(offer), updateStatus: 'available' });
          lock = await evaluateLock(offer, ports);
        } else ports.set({ updateStatus: 'idle' });
      }
    } catch (err) {
      console.warn('[updater] startup check failed:', err);
      lock = null;
    }
    if (lock) return ports.set({ forceUpdateLock: lock, startupGate: 'locked' });
    ports.set({ startupGate: 'passed' });
    ports.initVault();
  } finally {
    gateRunning = false;
  }
}

/** The fields of the window's state that the check and the download change. */
export interface UpdateFields {
  updateStatus: string;
  updateAvailable: UpdateNotice | null;
}

export interface CheckPorts {
  get(): UpdateFields;
  set(patch: Partial<UpdateFields>): void;
  check(timeoutMs: number): Promise<UpdateOffer | null>;
  keep(offer: UpdateOffer | null): void;
  timer?: Timer;
}

const busy = (status: string) => status === 'downloading' || status === 'installing';

/** The settings' check: what it found replaces what was known; a failure forgets it too. True when the check found nothing. */
export async function checkForUpdates(ports: CheckPorts): Promise<boolean> {
  if (busy(ports.get().updateStatus)) return false;
  ports.set({ updateStatus: 'checking' });
  try {
    const offer = await within(CHECK_OUTER_MS, ports.check(CHECK_MS), 'check_timeout', ports.timer);
    ports.keep(offer);
    ports.set(offer ? { updateAvailable: noticeOf(offer), updateStatus: 'available' } : { updateAvailable: null, updateStatus: 'idle' });
    return offer === null;
  } catch (err) {
    console.warn('[updater] checkForUpdates failed:', err);
    ports.keep(null);
    ports.set({ updateAvailable: null, updateStatus: 'error' });
    return false;
  }
}

export type UpdateAbort = 'update.aborted_restart' | 'update.aborted_unsaved' | 'update.install_failed_restart';

export interface DownloadPorts {
  get(): UpdateFields;
  set(patch: Partial<UpdateFields>): void;
  kept(): UpdateOffer | null;
  keep(offer: UpdateOffer | null): void;
  exiting(): boolean;
  download(offer: UpdateOffer): Promise<unknown>;
  /** Takes the keyboard focus off the page, so that no typing lands while it installs. */
  blurPage(): void;
  /** The main window's save-and-close before an install; none when no window registered one. */
  beforeInstall: (() => Promise<InstallReadiness>) | null;
  flushPendingNoteUpdates(): void;
  currentNoteSaveState(): Promise<NoteSaveState>;
  saveCurrentNote(): Promise<void>;
  install(offer: UpdateOffer): Promise<unknown>;
  relaunch(): Promise<unknown>;
  showError(key: UpdateAbort): void;
}

const savedEnough = (state: NoteSaveState) => state === 'saved' || state === 'unknown';

/** Download, save and close everything, install, relaunch; nothing installs unless every note is saved. */
export async function startUpdateDownload(ports: DownloadPorts): Promise<void> {
  const offer = ports.kept();
  if (busy(ports.get().updateStatus) || ports.exiting() || !offer) return;
  const forget = () => (ports.keep(null), ports.set({ updateStatus: 'idle', updateAvailable: null }));
  const abort = (key?: UpdateAbort) => {
    ports.set({ updateStatus: 'available' });
    if (key) ports.showError(key);
  };
  ports.set({ updateStatus: 'downloading' });
  try {
    await ports.download(offer);
  } catch (err) {
    console.warn('[updater] startUpdateDownload: download failed:', err);
    return forget();
  }
  if (ports.exiting()) return abort();
  ports.set({ updateStatus: 'installing' });
  ports.blurPage();
  if (!ports.beforeInstall) {
    console.warn('[updater] startUpdateDownload: no before-install hook; install skipped');
    return abort();
  }
  let readiness: InstallReadiness;
  try {
    readiness = await ports.beforeInstall();
  } catch (err) {
    console.error('[updater] startUpdateDownload: before-install hook failed:', err);
    return abort('update.aborted_restart');
  }
  if (readiness === 'cancelled') return abort();
  if (readiness === 'unsaved') return abort('update.aborted_unsaved');
  try {
    ports.flushPendingNoteUpdates();
    if (!savedEnough(await ports.currentNoteSaveState())) {
      await ports.saveCurrentNote();
      if (!savedEnough(await ports.currentNoteSaveState())) return abort('update.aborted_restart');
    }
  } catch (err) {
    console.error('[updater] startUpdateDownload: the last save failed:', err);
    return abort('update.aborted_restart');
  }
  try {
    await ports.install(offer);
  } catch (err) {
    console.error('[updater] startUpdateDownload: install failed:', err);
    return abort('update.install_failed_restart');
  }
  try {
    await ports.relaunch();
  } catch (err) {
    console.error('[updater] startUpdateDownload: relaunch failed:', err);
    forget();
  }
}
