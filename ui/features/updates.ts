// The update check at start and the forced update: whether the newest release locks this
// version out (it is below the release's minimum, or notebooks were written by a version
// only the update reads), and the start-up gate that waits for the answer, failing open.

import type { HeaderVersionEntry } from '../client/records';

export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

/** The newer release the window offers: its version and release notes. */
export interface UpdateNotice {
  version: string;
  notes: string;
}

export type ForceUpdateLock = { reason: 'minVersion' } | { reason: 'schema'; count: number };

export const CHECK_MS = 4_000;
export const CHECK_OUTER_MS = 5_000;
export const PEEK_MS = 3_000;
export const FORCED_INSTALL_MS = 300_000;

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
  return entries.filter((e) => e.future && typeof e.userVersion === 'number' && Number.isFinite(e.userVersion) && (max === undefined || e.userVersion <= max)).length;
}

/** A promise that loses to a timer. */
export function within<T>(ms: number, work: Promise<T>, error: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(error)), ms);
    work.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e: unknown) => (clearTimeout(timer), reject(e instanceof Error ? e : new Error(String(e)))),
    );
  });
}

export interface LockPorts {
  runningVersion: string;
  savedVaultPath(): Promise<string | null>;
  peek(vaultPath: string): Promise<HeaderVersionEntry[]>;
}

export async function evaluateLock(offer: UpdateOffer, ports: LockPorts): Promise<ForceUpdateLock | null> {
  try {
    if (locksByVersion(ports.runningVersion, offer)) return { reason: 'minVersion' };
    const vault = await ports.savedVaultPath();
    if (!vault) return null;
    const count = schemaLockCount(offer, await within(PEEK_MS, ports.peek(vault), 'peek_timeout'));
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
export async function runStartupGate(ports: GatePorts): Promise<void> {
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
        const offer = await within(CHECK_OUTER_MS, ports.check(CHECK_MS), 'check_timeout').catch((err: unknown) => (console.warn('[updater] startup check failed:', err), null));
        if (offer) {
          ports.keep(offer);
          ports.set({ updateAvailable: { version: offer.version, notes: offer.body ?? '' }, updateStatus: 'available' });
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
