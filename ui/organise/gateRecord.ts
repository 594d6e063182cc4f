// The PIN gate's settings in the store file `gate.json` (key `data`): the PIN hash and its
// length, the failsafe counter, the re-entry window, the idle locks and the screen-capture
// switch. Every change is a read-modify-write of the whole record, queued one after another
// so that two changes never overwrite each other; a record that cannot be read counts as
// all defaults (no PIN, no protection).

import { createStore } from 'zustand/vanilla';
import { hashPinArgon2, verifyPinArgon2 } from '../client/commands';
import { stores } from '../client/shell';
import { createChain } from '../window/chain';
import { sendWindowEvent } from '../window/windowEvents';

export const GATE_FILE = 'gate.json';
export const GATE_KEY = 'data';
export const DEFAULT_WINDOW_MS = 24 * 60 * 60 * 1000;
export const DEFAULT_FAILSAFE_MAX = 5;

export type PinDigits = 4 | 5 | 6;

export interface GateRecord {
  schemaVersion: number;
  authMode: 'local';
  pin: { hash: string | null; digits: PinDigits; enabled: boolean; isArgon2?: true };
  failsafe: { enabled: boolean; max: number; count: number; locked: boolean };
  ttl: { windowMs: number; lastAuthAt: number | null; clearOnBlur: boolean; idleLockMs: number };
  migration: { fromLocalStorageV1Done: boolean };
  screenCaptureProtection: boolean;
  notebookIdleLockMs: number;
}

/** The settings other than the PIN itself, as the settings screen changes them. */
export interface GateSettingsPatch {
  windowMs?: number;
  clearOnBlur?: boolean;
  idleLockMs?: number;
  notebookIdleLockMs?: number;
  screenCaptureProtection?: boolean;
  digits?: PinDigits;
  failsafe?: Partial<GateRecord['failsafe']>;
}

export function defaultGateRecord(): GateRecord {
  return {
    schemaVersion: 1,
    authMode: 'local',
    pin: { hash: null, digits: 4, enabled: false },
    failsafe: { enabled: false, max: DEFAULT_FAILSAFE_MAX, count: 0, locked: false },
    ttl: { windowMs: DEFAULT_WINDOW_MS, lastAuthAt: null, clearOnBlur: false, idleLockMs: 0 },
    migration: { fromLocalStorageV1Done: false },
    screenCaptureProtection: false,
    notebookIdleLockMs: 0,
  };
}

const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const int = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : fallback);
const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);
export const pinDigitsOf = (v: unknown): PinDigits => (v === 5 || v === 6 ? v : 4);

/** The stored value with every missing or malformed field at its default. */
export function normaliseGateRecord(raw: unknown): GateRecord {
  const d = defaultGateRecord();
  const r = obj(raw);
  const pin = obj(r.pin);
  const fs = obj(r.failsafe);
  const ttl = obj(r.ttl);
  const out: GateRecord = {
    schemaVersion: int(r.schemaVersion, d.schemaVersion),
    authMode: 'local',
    pin: {
      hash: typeof pin.hash === 'string' && pin.hash !== '' ? pin.hash : null,
      digits: pinDigitsOf(pin.digits),
      enabled: bool(pin.enabled, false),
    },
    failsafe: {
      enabled: bool(fs.enabled, false),
      max: int(fs.max, DEFAULT_FAILSAFE_MAX),
      count: int(fs.count, 0),
      locked: bool(fs.locked, false),
    },
    ttl: {
      windowMs: int(ttl.windowMs, DEFAULT_WINDOW_MS),
      lastAuthAt: typeof ttl.lastAuthAt === 'number' && Number.isFinite(ttl.lastAuthAt) ? ttl.lastAuthAt : null,
      clearOnBlur: bool(ttl.clearOnBlur, false),
      idleLockMs: int(ttl.idleLockMs, 0),
    },
    migration: { fromLocalStorageV1Done: bool(obj(r.migration).fromLocalStorageV1Done, false) },
    screenCaptureProtection: bool(r.screenCaptureProtection, false),
    notebookIdleLockMs: int(r.notebookIdleLockMs, 0),
  };
  if (pin.isArgon2 === true) out.pin.isArgon2 = true;
  return out;
}

/** The gate is active: a PIN is set and switched on. */
export const pinActive = (r: GateRecord) => r.pin.enabled && r.pin.hash !== null;

/** A hash from before Argon2: 64 characters, not in the "$" form, not marked as Argon2. */
export const needsPinMigration = (r: GateRecord) =>
  r.pin.isArgon2 !== true && r.pin.hash !== null && r.pin.hash.length === 64 && !r.pin.hash.startsWith('$');

/** Whether the last successful entry is too old (or absent) for a start without the PIN. */
export function isTtlExpired(ttl: Pick<GateRecord['ttl'], 'lastAuthAt' | 'windowMs'>, now: number): boolean {
  return ttl.lastAuthAt === null || now - ttl.lastAuthAt >= ttl.windowMs;
}

const file = () => stores.open(GATE_FILE);
const queue = createChain();
let clock: () => number = () => Date.now();

/** The clock of the gate's time stamps (tests). */
export function setGateClock(now: (() => number) | null): void {
  clock = now ?? (() => Date.now());
}

/** The record as stored; all defaults when it cannot be read. */
export async function readGateRecord(): Promise<GateRecord> {
  try {
    return normaliseGateRecord(await file().get(GATE_KEY));
  } catch {
    return defaultGateRecord();
  }
}

/** `screenCaptureProtection`; false on any failure. */
export const getScreenCaptureProtection = async () => (await readGateRecord()).screenCaptureProtection;

async function store(record: GateRecord): Promise<void> {
  await file().set(GATE_KEY, record);
  await file().save();
}

/**
 * One read-modify-write, after every earlier one; resolves to the record written. A file
 * that cannot be read is not written over with defaults (that would drop the PIN): the
 * change fails instead.
 */
export function updateGateRecord(change: (r: GateRecord) => GateRecord | void): Promise<GateRecord> {
  return queue(async () => {
    const current = normaliseGateRecord(await file().get(GATE_KEY));
    const next = change(current) ?? current;
    await store(next);
    return next;
  });
}

// --- The flag the sidebar's lock button reads -------------------------------------------

export const pinEnabledStore = createStore<{
  pinEnabled: boolean;
  setPinEnabled(on: boolean): void;
  refreshPinEnabled(): Promise<boolean>;
}>()((set) => ({
  pinEnabled: false,
  setPinEnabled: (on) => set({ pinEnabled: on }),
  refreshPinEnabled: async () => {
    const on = pinActive(await readGateRecord());
    set({ pinEnabled: on });
    return on;
  },
}));

const publish = (r: GateRecord) => {
  pinEnabledStore.getState().setPinEnabled(pinActive(r));
  return r;
};

// --- The PIN ------------------------------------------------------------------------------

/** Stores an Argon2 hash of `pin` and switches the gate on. */
export async function setPin(pin: string, digits: PinDigits = pinDigitsOf(pin.length)): Promise<void> {
  const hash = await hashPinArgon2({ pin });
  publish(await updateGateRecord((r) => void (r.pin = { hash, enabled: true, digits, isArgon2: true })));
}

export interface VerifyResult {
  success: boolean;
  /** With the failsafe on: whether this failure locked the application. */
  failsafeLocked?: boolean;
  /** With the failsafe on: wrong PINs left before the lock. */
  remaining?: number;
}

/** Records a successful entry: the time, and the failsafe count back to 0. */
export function recordAuth(): Promise<GateRecord> {
  return updateGateRecord((r) => {
    r.ttl.lastAuthAt = clock();
    r.failsafe.count = 0;
  });
}

/** One wrong PIN: counted only with the failsafe on, which locks at its limit. */
export async function countFailedPin(): Promise<VerifyResult> {
  let result: VerifyResult = { success: false };
  await updateGateRecord((r) => {
    if (!r.failsafe.enabled) return;
    r.failsafe.count += 1;
    r.failsafe.locked = r.failsafe.locked || r.failsafe.count >= r.failsafe.max;
    result = { success: false, failsafeLocked: r.failsafe.locked, remaining: Math.max(0, r.failsafe.max - r.failsafe.count) };
  });
  return result;
}

/** Checks `pin` against the stored Argon2 hash; an error of the check counts as a wrong PIN. */
export async function verifyPin(pin: string): Promise<VerifyResult> {
  const { pin: stored } = await readGateRecord();
  if (stored.hash === null) return { success: false };
  const ok = await verifyPinArgon2({ pin, storedHash: stored.hash }).catch(() => false);
  if (ok === true) {
    await recordAuth();
    return { success: true };
  }
  return countFailedPin();
}

/** Takes the PIN away; the failsafe and the gate's idle lock go with it, the re-entry window stays. */
export async function removePin(storage: Pick<Storage, 'removeItem'> | null = pageStorage()): Promise<void> {
  publish(
    await updateGateRecord((r) => {
      r.pin = { hash: null, enabled: false, digits: 4 };
      r.failsafe = { enabled: false, max: DEFAULT_FAILSAFE_MAX, count: 0, locked: false };
      r.ttl = { windowMs: r.ttl.windowMs, lastAuthAt: null, clearOnBlur: false, idleLockMs: 0 };
    }),
  );
  try {
    storage?.removeItem(LEGACY_NEEDS_MIGRATION);
  } catch {
    // A page without storage has nothing to remove.
  }
}

/** Forgets the last successful entry, so that the next start asks for the PIN. */
export const clearAuth = () => updateGateRecord((r) => void (r.ttl.lastAuthAt = null));

/**
 * Changes the other settings; a change of the screen-capture switch is told to every window,
 * which applies it to itself.
 */
export async function writeGateSettings(patch: GateSettingsPatch): Promise<GateRecord> {
  const next = await updateGateRecord((r) => {
    if (patch.windowMs !== undefined) r.ttl.windowMs = int(patch.windowMs, r.ttl.windowMs);
    if (patch.clearOnBlur !== undefined) r.ttl.clearOnBlur = patch.clearOnBlur;
    if (patch.idleLockMs !== undefined) r.ttl.idleLockMs = int(patch.idleLockMs, r.ttl.idleLockMs);
    if (patch.notebookIdleLockMs !== undefined) r.notebookIdleLockMs = int(patch.notebookIdleLockMs, r.notebookIdleLockMs);
    if (patch.screenCaptureProtection !== undefined) r.screenCaptureProtection = patch.screenCaptureProtection;
    if (patch.digits !== undefined) r.pin.digits = pinDigitsOf(patch.digits);
    if (patch.failsafe) r.failsafe = normaliseGateRecord({ failsafe: { ...r.failsafe, ...patch.failsafe } }).failsafe;
  });
  if (patch.screenCaptureProtection !== undefined) {
    await sendWindowEvent('kq-content-protection-changed', { enabled: next.screenCaptureProtection }).catch(() => undefined);
  }
  return next;
}

// --- The older release's localStorage keys --------------------------------------------------

const LEGACY = {
  hash: 'quillmar_gate_pin_hash',
  enabled: 'quillmar_gate_pin_enabled',
  digits: 'quillmar_gate_pin_digits',
  failsafeEnabled: 'quillmar_failsafe_enabled',
  failsafeMax: 'quillmar_failsafe_max',
  failsafeCount: 'quillmar_failsafe_count',
  failsafeLocked: 'quillmar_failsafe_locked',
};
const LEGACY_MIGRATED = 'quillmar_pin_migrated';
const LEGACY_NEEDS_MIGRATION = 'quillmar_pin_needs_migration';
export const LEGACY_GATE_KEYS: readonly string[] = [...Object.values(LEGACY), LEGACY_MIGRATED, LEGACY_NEEDS_MIGRATION];

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

const legacyInt = (text: string, fallback: number) => (/^\d+$/.test(text.trim()) ? Number.parseInt(text, 10) : fallback);

/**
 * Moves the older release's keys into the record once: the keys present override the stored
 * values, the last entry is forgotten, the keys are deleted, and the move is marked done. A
 * failure is left for the next start.
 */
export async function migrateLegacyGateStorage(storage: Pick<Storage, 'getItem' | 'removeItem'> | null = pageStorage()): Promise<void> {
  try {
    if ((await readGateRecord()).migration.fromLocalStorageV1Done) return;
    const get = (k: string) => storage?.getItem(k) ?? null;
    await updateGateRecord((r) => {
      const hash = get(LEGACY.hash);
      if (hash !== null) r.pin.hash = hash === '' ? null : hash;
      const enabled = get(LEGACY.enabled);
      if (enabled !== null) r.pin.enabled = enabled === 'true';
      const digits = get(LEGACY.digits);
      if (digits !== null) r.pin.digits = digits === '5' ? 5 : digits === '6' ? 6 : 4;
      const fe = get(LEGACY.failsafeEnabled);
      if (fe !== null) r.failsafe.enabled = fe === 'true';
      const fm = get(LEGACY.failsafeMax);
      if (fm !== null) r.failsafe.max = legacyInt(fm, DEFAULT_FAILSAFE_MAX);
      const fc = get(LEGACY.failsafeCount);
      if (fc !== null) r.failsafe.count = legacyInt(fc, 0);
      const fl = get(LEGACY.failsafeLocked);
      if (fl !== null) r.failsafe.locked = fl === 'true';
      r.ttl.lastAuthAt = null;
    });
    for (const k of LEGACY_GATE_KEYS) storage?.removeItem(k);
    await updateGateRecord((r) => void (r.migration.fromLocalStorageV1Done = true));
  } catch (err) {
    console.warn('[gateMigration] migration failed; will retry next startup', err);
  }
}
