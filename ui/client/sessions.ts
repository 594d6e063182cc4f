// Notebook database sessions of one window: the database is opened on demand with the
// right key, kept open while calls run and closed shortly after the last one, so that the
// window in which a synchronised notes.db is held open stays short. A call leaves out the
// open when this window opened the database under the same key and nothing since can have
// closed it; should the back end have closed it anyway, the call opens and runs once more.
// Everything runs on the page's single script thread; calls interleave at every await.

import {
  NOTEBOOK_KEY_UNRESOLVED,
  NOTEBOOK_LOCKED,
  errorText,
  isDbNotOpenError,
  isNotesDbRecoveringError,
  isNotesDbSchemaUnreadableError,
  schemaUnreadableVersion,
} from './errors';
import { listenBackend } from './events';
import { normalizePath } from './helpers';
import { call, callCommand, listen, setDbCallGuard, type KeyContext } from './invoke';
import * as raw from './commandWrappers';

export const DB_IDLE_CLOSE_MS = 1500;
export const DB_MIN_CLOSE_INTERVAL_MS = 5000;
export const RECOVERY_WAIT_MS = 120_000;
export const HOLD_ACK_WAIT_MS = 1000;
const MAX_BACKUP_FAILURES = 3;

/** The clock the session layer waits on; tests put a manual one in. */
export interface SessionClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}
const realClock: SessionClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};
let clock: SessionClock = realClock;
export function setSessionClock(c: SessionClock | null): void {
  clock = c ?? realClock;
}
export const sessionNow = () => clock.now();
/** Timers on the session clock, for waits that must move with it. */
export const sessionTimers: Pick<SessionClock, 'setTimeout' | 'clearTimeout'> = {
  setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
  clearTimeout: (handle) => clock.clearTimeout(handle),
};
export const sessionSleep = (ms: number) => new Promise<void>((resolve) => clock.setTimeout(resolve, ms));

/** Waits for `p` to settle, or `ms` on the session clock: true when it settled first. */
export async function settlesWithin(p: Promise<unknown>, ms: number): Promise<boolean> {
  let timer: unknown = null;
  try {
    const settled = p.then(
      () => true,
      () => true,
    );
    return await Promise.race([settled, new Promise<boolean>((resolve) => (timer = clock.setTimeout(() => resolve(false), ms)))]);
  } finally {
    clock.clearTimeout(timer);
  }
}

interface KeyEntry {
  key?: string;
  notebookId?: string;
}

interface PathSession {
  useCount: number;
  idleTimer: unknown;
  lastIdleClose: number | null;
  idleWaiters: (() => void)[];
  keyStack: KeyEntry[];
  closedSince: boolean;
  backup: { failedAttempts: number; done: boolean } | null;
  backupInFlight: Promise<void> | null;
  /** The number of the latest call started on the path (numbers never repeat). */
  latestCall: number;
  /** The key (see `openIdentity`) the database is known to be open under, or null. */
  openAs: string | null;
  /** Moves at every open started and at everything that may close the database. */
  openMark: number;
  /** This window's close of the path while it is on its way (settles, never rejects). */
  closing: Promise<void> | null;
  /** The `openMark` of the open during which a save last sent the write mark, or null. */
  writeMarkedAt: number | null;
}

const sessions = new Map<string, PathSession>();
const lockedPaths = new Set<string>();
let callCounter = 0;

function sessionOf(path: string): PathSession {
  let s = sessions.get(path);
  if (!s) {
    s = {
      useCount: 0,
      idleTimer: null,
      lastIdleClose: null,
      idleWaiters: [],
      keyStack: [],
      closedSince: false,
      backup: null,
      backupInFlight: null,
      latestCall: 0,
      openAs: null,
      openMark: 0,
      closing: null,
      writeMarkedAt: null,
    };
    sessions.set(path, s);
  }
  return s;
}

const lockedError = () => new Error(NOTEBOOK_LOCKED);
const ignore = () => undefined;

/** What an open is keyed by: plain or the notebook's key, and the recovery token. */
const openIdentity = (notebookId: string | undefined, recoveryToken: string | undefined) =>
  JSON.stringify([notebookId ?? null, recoveryToken ?? null]);

/** The database may have been closed (or is being closed): the next call opens again. */
function forgetOpen(path: string): void {
  const s = sessions.get(path);
  if (!s) return;
  s.openAs = null;
  s.openMark++;
}

/** Runs `step`, forgetting the open before it starts and after it ends. */
async function closingStep<T>(path: string, step: () => Promise<T>): Promise<T> {
  forgetOpen(path);
  try {
    return await step();
  } finally {
    forgetOpen(path);
  }
}

// ---- Lock epochs ----

let epochCounter = 0;
let globalEpoch = 0;
const pathEpochs = new Map<string, number>();

export interface LockStamp {
  key: string;
  epoch: number;
}

export function getNotebookLockEpoch(path: string): number {
  return Math.max(pathEpochs.get(normalizePath(path)) ?? 0, globalEpoch);
}
function advanceEpoch(path: string): void {
  pathEpochs.set(normalizePath(path), ++epochCounter);
}
export function bumpAllNotebookLockEpochs(): void {
  globalEpoch = ++epochCounter;
}
export function takeLockStamp(path: string): LockStamp {
  return { key: normalizePath(path), epoch: getNotebookLockEpoch(path) };
}
export function isLockStampCurrent(stamp: LockStamp): boolean {
  return getNotebookLockEpoch(stamp.key) === stamp.epoch;
}

export function markNotebookLocked(path: string): void {
  lockedPaths.add(path);
  forgetOpen(path);
  advanceEpoch(path);
}
export function markNotebookUnlocked(path: string): void {
  lockedPaths.delete(path);
}
export const isNotebookLockedPath = (path: string) => lockedPaths.has(path);

// ---- Compatibility state ----

export type NotesDbCompat = { kind: 'current' } | { kind: 'future'; version: number } | { kind: 'schemaUnreadable'; version: number };
type ReadOnlyListener = (path: string, version: number | null) => void;
const compat = new Map<string, NotesDbCompat>();
const readOnlyListeners = new Set<ReadOnlyListener>();

export function getNotesDbCompatCached(path: string): NotesDbCompat | undefined {
  return compat.get(normalizePath(path));
}
export function getNotesDbReadOnlyVersion(path: string): number | null {
  const c = getNotesDbCompatCached(path);
  return c?.kind === 'future' ? c.version : null;
}
export const isNotesDbReadOnlyPath = (path: string) => getNotesDbReadOnlyVersion(path) !== null;
export const isNotesDbSchemaUnreadablePath = (path: string) => getNotesDbCompatCached(path)?.kind === 'schemaUnreadable';

export function onNotesDbReadOnlyChange(listener: ReadOnlyListener): () => void {
  readOnlyListeners.add(listener);
  return () => readOnlyListeners.delete(listener);
}

function setCompat(path: string, next: NotesDbCompat | undefined): void {
  const key = normalizePath(path);
  const before = getNotesDbReadOnlyVersion(path);
  if (next) compat.set(key, next);
  else compat.delete(key);
  const after = getNotesDbReadOnlyVersion(path);
  if (before !== after) for (const l of [...readOnlyListeners]) l(path, after);
}

// ---- Key resolution ----

export type KeyAnswer = { kind: 'plain' } | { kind: 'unlocked-notebook'; notebookId: string } | { kind: 'locked' };
export type KeyProvider = (path: string, key: string | undefined, notebookId: string | undefined) => KeyAnswer;
let keyProvider: KeyProvider | null = null;
export function registerNotesDbKeyProvider(provider: KeyProvider | null): void {
  keyProvider = provider;
}

function defaultKeyAnswer(_path: string, key: string | undefined, notebookId: string | undefined): KeyAnswer {
  if (notebookId) return { kind: 'unlocked-notebook', notebookId };
  if (key === 'plain') return { kind: 'plain' };
  throw new Error(NOTEBOOK_KEY_UNRESOLVED);
}

/**
 * The store's provider: a given notebook id or "plain" decides; otherwise the listed
 * notebook at the path does (plain, unlocked with its key held, or locked).
 */
export function listedNotebookKeyProvider(
  find: (normalisedPath: string) => { id: string; encrypted: boolean } | null,
  keyHeld: (notebookId: string) => boolean,
): KeyProvider {
  return (path, key, notebookId) => {
    if (notebookId) return { kind: 'unlocked-notebook', notebookId };
    if (key === 'plain') return { kind: 'plain' };
    const nb = find(normalizePath(path));
    if (!nb) throw new Error(NOTEBOOK_KEY_UNRESOLVED);
    if (!nb.encrypted) return { kind: 'plain' };
    return keyHeld(nb.id) ? { kind: 'unlocked-notebook', notebookId: nb.id } : { kind: 'locked' };
  };
}

export function currentAmbientOverride(path: string): string | undefined {
  const stack = sessions.get(path)?.keyStack;
  return stack?.[stack.length - 1]?.key;
}
export function currentAmbientNotebookId(path: string): string | undefined {
  const stack = sessions.get(path)?.keyStack;
  return stack?.[stack.length - 1]?.notebookId;
}

async function withKeyEntry<T>(path: string, entry: KeyEntry, fn: () => Promise<T>): Promise<T> {
  const stack = sessionOf(path).keyStack;
  stack.push(entry);
  try {
    return await fn();
  } finally {
    // Parallel callbacks may have pushed after this one: take out exactly this entry.
    const i = stack.lastIndexOf(entry);
    if (i >= 0) stack.splice(i, 1);
  }
}
export function withNotesDbOverrideKey<T>(path: string, key: string, fn: () => Promise<T>, notebookId?: string): Promise<T> {
  return withKeyEntry(path, { key, notebookId }, fn);
}
export function withNotesDbOverrideNotebookId<T>(path: string, notebookId: string, fn: () => Promise<T>): Promise<T> {
  return withKeyEntry(path, { notebookId }, fn);
}

/**
 * Resolves the call's key and opens the database; with `mayReuse`, leaves the open out when
 * the database is known to be open under that key and no pre-open backup is due. True when
 * the open was left out.
 */
async function resolveAndOpen(path: string, ctx: KeyContext, mayReuse: boolean): Promise<boolean> {
  if (lockedPaths.has(path)) throw lockedError();
  const fromCall = ctx.overrideKey !== undefined || ctx.overrideNotebookId !== undefined;
  const key = fromCall ? ctx.overrideKey : currentAmbientOverride(path);
  const notebookId = fromCall ? ctx.overrideNotebookId : currentAmbientNotebookId(path);
  const answer = (keyProvider ?? defaultKeyAnswer)(path, key, notebookId);
  if (answer.kind === 'locked') throw lockedError();
  const s = sessions.get(path);
  const identity = openIdentity(answer.kind === 'plain' ? undefined : answer.notebookId, ctx.recoveryToken);
  if (mayReuse && s?.openAs === identity && !s.backupInFlight && !preOpenBackupDue(path, s)) return true;
  const options = ctx.recoveryToken === undefined ? {} : { recoveryToken: ctx.recoveryToken };
  if (answer.kind === 'plain') await notesDbOpen(path, options);
  else await notesDbOpenForNotebook(path, answer.notebookId, ctx.recoveryToken, {});
  if (lockedPaths.has(path)) {
    await closeQuietly(path);
    throw lockedError();
  }
  return false;
}

// ---- Pre-open backup ----

export type PreOpenBackup = (path: string) => Promise<'ok' | 'skipped' | 'failed'>;
let preOpenBackup: PreOpenBackup | null = null;
export function registerNotesDbPreOpenBackup(backup: PreOpenBackup | null): void {
  preOpenBackup = backup;
}

function backupRecordDue(s: PathSession): boolean {
  const rec = s.backup;
  return rec === null || (!rec.done && rec.failedAttempts < MAX_BACKUP_FAILURES && s.closedSince);
}
/** Whether an open of the path now would run the pre-open backup. */
const preOpenBackupDue = (path: string, s: PathSession) => preOpenBackup !== null && !isNotebookPreserveHeld(path) && backupRecordDue(s);

async function runPreOpenBackup(path: string): Promise<void> {
  const s = sessionOf(path);
  if (s.backupInFlight) return s.backupInFlight;
  const rec = s.backup;
  if (!backupRecordDue(s) || !preOpenBackup) return;
  const backup = preOpenBackup;
  s.closedSince = false;
  const record = rec ?? { failedAttempts: 0, done: false };
  s.backup = record;
  s.backupInFlight = (async () => {
    try {
      const result = await backup(path);
      if (result === 'failed') record.failedAttempts++;
      else record.done = true;
    } catch {
      record.failedAttempts++;
    } finally {
      s.backupInFlight = null;
    }
  })();
  return s.backupInFlight;
}

// ---- Opening and closing ----

/**
 * Waits while this window closes the path. An open sent meanwhile could reach the back end
 * before the close does, and the command after it would then meet a closed database.
 */
async function afterClosing(path: string): Promise<void> {
  let seen: Promise<void> | null = null;
  for (let c = sessions.get(path)?.closing ?? null; c !== null && c !== seen; c = sessions.get(path)?.closing ?? null) {
    seen = c;
    await c;
  }
}

async function openSession(
  path: string,
  notebookId: string | undefined,
  options: { recoveryToken?: string; allowCreate?: boolean },
): Promise<number | null> {
  await afterClosing(path);
  if (lockedPaths.has(path)) throw lockedError();
  const s = sessionOf(path);
  // An open under another key replaces the entry, and a failed one may drop it: until this
  // open answers, nothing is known; afterwards only if nothing else started meanwhile.
  forgetOpen(path);
  const mark = s.openMark;
  if (!isNotebookPreserveHeld(path)) await runPreOpenBackup(path);
  let version: number | null;
  try {
    version = notebookId === undefined ? await raw.notesDbOpen(path, options) : await raw.notesDbOpenForNotebook(path, notebookId, options);
  } catch (err) {
    forgetOpen(path);
    if (isNotesDbSchemaUnreadableError(err))
      setCompat(path, { kind: 'schemaUnreadable', version: schemaUnreadableVersion(err) ?? Number.NaN });
    throw err;
  }
  setCompat(path, version === null ? { kind: 'current' } : { kind: 'future', version });
  if (lockedPaths.has(path)) {
    await closeQuietly(path);
    throw lockedError();
  }
  if (sessions.get(path) === s && s.openMark === mark) s.openAs = openIdentity(notebookId, options.recoveryToken);
  scheduleIdleClose(path);
  return version;
}

/** Opens a plain notebook's database (a number: the future schema it was opened read-only at). */
export function notesDbOpen(path: string, options: { recoveryToken?: string; allowCreate?: boolean } = {}): Promise<number | null> {
  return openSession(path, undefined, options);
}
export function notesDbOpenForNotebook(
  path: string,
  notebookId: string,
  recoveryToken?: string,
  options: { allowCreate?: boolean } = {},
): Promise<number | null> {
  return openSession(path, notebookId, recoveryToken === undefined ? options : { ...options, recoveryToken });
}

function cancelTimer(s: PathSession): void {
  if (s.idleTimer !== null) clock.clearTimeout(s.idleTimer);
  s.idleTimer = null;
}

/**
 * The write mark a save sends before its write, once per open of the database: the close
 * that ends the open marks again, so a second mark within the same open tells nothing new.
 * While the database is not known open (the write will open it) the mark always goes out.
 */
/**
 * Whether the database is known to be open (plain, or under the notebook's key), so that a
 * call on it now opens nothing first.
 */
export function isNotesDbKnownOpen(path: string, notebookId?: string): boolean {
  const s = sessions.get(path);
  return (
    s !== undefined &&
    s.openAs === openIdentity(notebookId, undefined) &&
    !lockedPaths.has(path) &&
    !s.backupInFlight &&
    !preOpenBackupDue(path, s)
  );
}

export function markNotesDbWrittenForSave(path: string): Promise<void> {
  const s = sessionOf(path);
  if (s.openAs !== null && s.writeMarkedAt === s.openMark) return Promise.resolve();
  if (s.openAs !== null) s.writeMarkedAt = s.openMark;
  return call('mark_notes_db_written', {}).then(ignore);
}

/**
 * Closes the notebook's database. `idle`: only this window lets it go; the back end keeps it
 * open while another window that opened it still holds it.
 */
export async function notesDbClose(path: string, options: { idle?: boolean } = {}): Promise<void> {
  const s = sessionOf(path);
  s.closedSince = true;
  cancelTimer(s);
  const args = options.idle ? { notebookPath: path, idle: true } : { notebookPath: path };
  const run = closingStep(path, async () => {
    await call('mark_notes_db_written', {}).catch(ignore);
    await call('notes_db_close', args);
  });
  const closing = run.then(ignore, ignore);
  s.closing = closing;
  try {
    await run;
  } finally {
    if (s.closing === closing) s.closing = null;
  }
}
const closeQuietly = (path: string) => notesDbClose(path).catch(ignore);

export async function notesDbCloseAndRename(path: string, destPath: string): Promise<void> {
  cancelTimer(sessionOf(path));
  await closingStep(path, async () => {
    await call('mark_notes_db_written', {}).catch(ignore);
    await call('notes_db_close_and_rename', { notebookPath: path, destPath });
  });
}

export function cancelNotesDbIdleClose(path: string): void {
  const s = sessions.get(path);
  if (s) cancelTimer(s);
}

export function scheduleIdleClose(path: string): void {
  const s = sessionOf(path);
  cancelTimer(s);
  s.idleTimer = clock.setTimeout(() => idleFired(path, false), DB_IDLE_CLOSE_MS);
}

function idleFired(path: string, spaced: boolean): void {
  const s = sessions.get(path);
  if (!s) return;
  s.idleTimer = null;
  if (s.useCount > 0) return scheduleIdleClose(path);
  if (lockedPaths.has(path)) {
    void closeQuietly(path);
    return;
  }
  if (!spaced && s.lastIdleClose !== null) {
    const wait = s.lastIdleClose + DB_MIN_CLOSE_INTERVAL_MS - clock.now();
    if (wait > 0) {
      s.idleTimer = clock.setTimeout(() => idleFired(path, true), wait);
      return;
    }
  }
  s.lastIdleClose = clock.now();
  void notesDbClose(path, { idle: true }).catch(ignore);
}

function endUse(path: string, s: PathSession): void {
  s.useCount--;
  if (sessions.get(path) !== s) return;
  scheduleIdleClose(path);
  if (s.useCount === 0) for (const wake of s.idleWaiters.splice(0)) wake();
}

/** Resolves once no call runs on the path (at once when none does). */
export function awaitNotesDbIdle(path: string): Promise<void> {
  const s = sessions.get(path);
  if (!s || s.useCount === 0) return Promise.resolve();
  return new Promise((resolve) => s.idleWaiters.push(resolve));
}

/** Runs `fn` with the use count raised, without opening. */
export async function withNotesDbHold<T>(path: string, fn: () => Promise<T>): Promise<T> {
  const s = sessionOf(path);
  s.useCount++;
  try {
    return await fn();
  } finally {
    endUse(path, s);
  }
}

/** Forgets everything known of the path. */
export function purgeNotesDbPathState(path: string): void {
  const s = sessions.get(path);
  if (s) {
    cancelTimer(s);
    sessions.delete(path);
    for (const wake of s.idleWaiters.splice(0)) wake();
  }
  lockedPaths.delete(path);
  advanceEpoch(path);
  setCompat(path, undefined);
}

// ---- Guarded calls ----

async function attempt<T>(path: string, fn: () => Promise<T>): Promise<{ value: T } | { error: unknown; callNo: number }> {
  const s = sessionOf(path);
  s.useCount++;
  const callNo = ++callCounter;
  s.latestCall = callNo;
  try {
    return { value: await fn() };
  } catch (error) {
    // Whatever failed, the back end may have let the database go: the next call opens.
    forgetOpen(path);
    return { error, callNo };
  } finally {
    endUse(path, s);
  }
}

async function innerCall<T>(
  path: string,
  fn: () => Promise<T>,
  ctx: KeyContext,
  state: { retried: boolean; repeatable: boolean },
): Promise<T> {
  // The call counts as in use from its open on: an idle close that comes due while the open
  // is still on its way would otherwise close the database under the command that follows.
  // Its end schedules no close of its own: only a command that ran does (in `attempt`).
  const s = sessionOf(path);
  s.useCount++;
  try {
    return await callInSession(path, fn, ctx, state);
  } finally {
    s.useCount--;
    if (s.useCount === 0 && sessions.get(path) === s) for (const wake of s.idleWaiters.splice(0)) wake();
  }
}

async function callInSession<T>(
  path: string,
  fn: () => Promise<T>,
  ctx: KeyContext,
  state: { retried: boolean; repeatable: boolean },
): Promise<T> {
  const reused = await resolveAndOpen(path, ctx, state.repeatable);
  const first = await attempt(path, fn);
  if ('value' in first) return first.value;
  if (!isDbNotOpenError(first.error) || state.retried) throw first.error;
  state.retried = true;
  if (reused) {
    // The back end closed the database behind this window (another window, a recovery, a
    // key eviction): make the open that was left out, whose refusal is then the answer,
    // and run the command once more. It did nothing the first time: the back end answers
    // "DB not open" before a command touches the database.
    await resolveAndOpen(path, ctx, false);
    const again = await attempt(path, fn);
    if ('value' in again) return again.value;
    throw again.error;
  }
  try {
    await resolveAndOpen(path, ctx, false);
  } catch {
    throw first.error;
  }
  // Another call on the path started meanwhile: its open may be what the retry would undo.
  if (sessionOf(path).latestCall !== first.callNo) throw first.error;
  const second = await attempt(path, fn);
  if ('value' in second) return second.value;
  throw first.error;
}

/** The notebook path an ended-recovery event names (sent as a JSON string, or plain). */
function recoveryEndedPath(payload: unknown): string | null {
  if (typeof payload !== 'string') return null;
  if (payload.startsWith('"')) {
    try {
      const parsed: unknown = JSON.parse(payload);
      return typeof parsed === 'string' ? parsed : null;
    } catch {
      return payload;
    }
  }
  return payload;
}

/**
 * Runs one command (`fn`) inside the notebook's session: opens the database first, retries
 * once on "DB not open", and without a recovery token waits out a recovery session.
 * `repeatable` (the default): `fn` issues one database command, which may run a second time
 * after a "DB not open" answer; only such calls leave out an open the session knows is done.
 */
export async function guardedCall<T>(
  path: string,
  fn: () => Promise<T>,
  ctx: KeyContext = {},
  options: { repeatable?: boolean } = {},
): Promise<T> {
  const state = { retried: false, repeatable: options.repeatable !== false };
  try {
    return await innerCall(path, fn, ctx, state);
  } catch (err) {
    if (!isNotesDbRecoveringError(err) || ctx.recoveryToken !== undefined) throw err;
  }
  let ended!: () => void;
  const endedSignal = new Promise<void>((resolve) => (ended = resolve));
  const release = await listenBackend('notes-db-recovery-ended', (p) => {
    if (recoveryEndedPath(p) === path) ended();
  });
  try {
    try {
      return await innerCall(path, fn, ctx, state);
    } catch (err) {
      if (!isNotesDbRecoveringError(err)) throw err;
    }
    await settlesWithin(endedSignal, RECOVERY_WAIT_MS);
  } finally {
    release();
  }
  return innerCall(path, fn, ctx, state);
}

/** Hears every database call that succeeded (the main window's rollback bookkeeping). */
export type DbCallObserver = (cmd: string, notebookPath: string, args: Record<string, unknown>, result: unknown) => void;

// Key commands that go through the database wrappers: they close the database themselves
// and act once (a revocation consumes its verdict), so they always open and never repeat.
const KEY_COMMANDS_CLOSING_DB = new Set(['notes_db_revoke_key_after_mismatch']);

/** Puts the session layer under every database wrapper of this window. */
export function installNotesDbSessions(observer?: DbCallObserver): void {
  setDbCallGuard(async (cmd, notebookPath, args, key) => {
    const run = () => callCommand(cmd, { notebookPath, ...args });
    const closing = KEY_COMMANDS_CLOSING_DB.has(cmd);
    const result = closing
      ? await closingStep(notebookPath, () => guardedCall(notebookPath, run, key ?? {}, { repeatable: false }))
      : await guardedCall(notebookPath, run, key ?? {});
    try {
      observer?.(cmd, notebookPath, args, result);
    } catch {
      // Bookkeeping never changes a call's outcome.
    }
    return result;
  });
}

// ---- Recovery sessions ----

// Beginning a recovery closes the database; ending one may close it too.
export function beginNotesDbRecovery(path: string): Promise<string> {
  return closingStep(path, () => call('notes_db_begin_recovery', { notebookPath: path }));
}
export function endNotesDbRecovery(path: string, token: string): Promise<void> {
  return closingStep(path, () => raw.notesDbEndRecovery({ notebookPath: path, token }));
}

// ---- Compatibility probe and the write gate ----

export type CompatProbe = NotesDbCompat['kind'] | 'locked' | 'error';

export async function probeNotesDbCompat(path: string, ctx: KeyContext = {}): Promise<CompatProbe> {
  const cached = getNotesDbCompatCached(path);
  if (cached) return cached.kind;
  try {
    await guardedCall(path, async () => undefined, ctx);
    return getNotesDbCompatCached(path)?.kind ?? 'error';
  } catch (err) {
    if (isNotesDbSchemaUnreadableError(err)) return 'schemaUnreadable';
    if (errorText(err).includes(NOTEBOOK_LOCKED)) return 'locked';
    return 'error';
  }
}

/** What the write gate asks of the store. */
export interface WriteGatePorts {
  /** The read-only version the store records for the notebook id, if any. */
  readOnlyVersion(notebookId: string | null): number | null | undefined;
  /** The listed notebook by id, else by normalised path; null when not listed. */
  notebook(notebookId: string | null, path: string): { encrypted: boolean; unlocked: boolean } | null;
  /** Shows a catalogue error by its key. */
  showError(key: 'error.notesDbReadOnlyFuture' | 'error.notesDbSchemaUnreadable' | 'error.notesDbWriteUnverifiable'): void;
}

export type WriteVerdict = 'ok' | 'future' | 'locked' | 'unreadable' | 'other';

async function writeVerdict(path: string, notebookId: string | null, noOpenProbe: boolean, ports: WriteGatePorts): Promise<WriteVerdict> {
  const cached = getNotesDbCompatCached(path);
  const storeVersion = ports.readOnlyVersion(notebookId);
  if ((storeVersion !== null && storeVersion !== undefined) || cached?.kind === 'future') return 'future';
  const nb = ports.notebook(notebookId, normalizePath(path));
  if (nb?.encrypted && !nb.unlocked) return 'locked';
  if (cached?.kind === 'schemaUnreadable') return 'unreadable';
  if (cached?.kind === 'current' || noOpenProbe) return 'ok';
  try {
    if (!(await call('notes_db_exists', { notebookPath: path }))) return 'ok';
  } catch {
    return 'other';
  }
  const ctx: KeyContext = nb?.encrypted && notebookId ? { overrideNotebookId: notebookId } : { overrideKey: 'plain' };
  const probed = await probeNotesDbCompat(path, ctx);
  return probed === 'current'
    ? 'ok'
    : probed === 'future'
      ? 'future'
      : probed === 'schemaUnreadable'
        ? 'unreadable'
        : probed === 'locked'
          ? 'locked'
          : 'other';
}

/** Whether a write the user started may go ahead; a refusal shows its message unless `quiet`. */
export async function checkNotebookWritable(
  path: string | null | undefined,
  notebookId: string | null,
  options: { mode: 'strict' | 'futureOnly'; quiet?: boolean; noOpenProbe?: boolean },
  ports: WriteGatePorts,
): Promise<boolean> {
  const verdict: WriteVerdict = path ? await writeVerdict(path, notebookId, options.noOpenProbe === true, ports) : 'other';
  const allowed = verdict === 'ok' || (options.mode === 'futureOnly' && verdict !== 'future');
  if (!allowed && !options.quiet) {
    ports.showError(
      verdict === 'future'
        ? 'error.notesDbReadOnlyFuture'
        : verdict === 'unreadable'
          ? 'error.notesDbSchemaUnreadable'
          : 'error.notesDbWriteUnverifiable',
    );
  }
  return allowed;
}

// ---- Preservation hold ----
// Written below as a listener the frame starts once in the main window.

type HoldWaiter = (path: string) => Promise<unknown> | void | undefined;
let holdWaiter: HoldWaiter | null = null;
export function registerPreserveHoldWaiter(waiter: HoldWaiter | null): void {
  holdWaiter = waiter;
}

const holds = new Map<string, string>();
let holdStarted = false;
let holdReady = false;
type HoldEvent = { kind: 'request'; sessionId: string; notebookPath: string } | { kind: 'release'; sessionId: string };
const holdQueue: HoldEvent[] = [];

export function isNotebookPreserveHeld(path: string): boolean {
  if (!holdStarted) return false;
  if (!holdReady) return true;
  const key = normalizePath(path);
  for (const p of holds.values()) if (normalizePath(p) === key) return true;
  return false;
}

function ack(sessionId: string): Promise<void> {
  return callCommand('preserve_hold_ack', { sessionId }).then(ignore, ignore);
}

async function handleHold(ev: HoldEvent): Promise<void> {
  if (ev.kind === 'release') {
    holds.delete(ev.sessionId);
    return;
  }
  holds.set(ev.sessionId, ev.notebookPath);
  const pending = holdWaiter?.(ev.notebookPath);
  if (!pending) return ack(ev.sessionId);
  await settlesWithin(Promise.resolve(pending), HOLD_ACK_WAIT_MS);
  return ack(ev.sessionId);
}

function holdEvent(ev: HoldEvent): void {
  if (!holdReady) holdQueue.push(ev);
  else void handleHold(ev);
}

/**
 * Starts hearing preservation holds (once per window). Where the hold commands are not
 * built, register and status fail and holds are acknowledged as they come.
 */
export async function startPreserveHoldListener(): Promise<void> {
  if (holdStarted) return;
  holdStarted = true;
  try {
    await listen('preserve-hold-request', (p) => {
      const r = (p ?? {}) as { sessionId?: unknown; notebookPath?: unknown };
      if (typeof r.sessionId === 'string' && typeof r.notebookPath === 'string')
        holdEvent({ kind: 'request', sessionId: r.sessionId, notebookPath: r.notebookPath });
    });
    await listen('preserve-hold-release', (p) => {
      if (typeof p === 'string') holdEvent({ kind: 'release', sessionId: p });
    });
  } catch {
    // Without the events no hold can be asked for; every later hold is answered at once.
    holdReady = true;
    return;
  }
  await callCommand('preserve_hold_register', {}).catch(ignore);
  const known: HoldEvent[] = [];
  try {
    const status = (await raw.preserveHoldStatus(null)) as unknown;
    for (const entry of Array.isArray(status) ? (status as { sessionId?: unknown; notebookPath?: unknown }[]) : []) {
      if (typeof entry?.sessionId === 'string' && typeof entry.notebookPath === 'string')
        known.push({ kind: 'request', sessionId: entry.sessionId, notebookPath: entry.notebookPath });
    }
  } catch {
    // No hold commands in this back end: nothing is held yet.
  }
  holdQueue.unshift(...known);
  holdReady = true;
  for (const ev of holdQueue.splice(0)) await handleHold(ev);
}

// ---- Locking and leaving ----

export const LOCK_IDLE_WAIT_MS = 3000;
export const LOCK_CLOSE_WAIT_MS = 10_000;
export const EXIT_CLOSE_BUDGET_MS = 30_000;

/** Before a notebook is locked (its note already saved): idle, closed, then marked locked. */
export async function closeNotebookForLock(path: string): Promise<void> {
  await settlesWithin(awaitNotesDbIdle(path), LOCK_IDLE_WAIT_MS);
  await settlesWithin(notesDbClose(path), LOCK_CLOSE_WAIT_MS);
  markNotebookLocked(path);
}

/** On leaving the program: each open notebook (plain or unlocked) checkpointed and closed, in one budget. */
export async function closeNotebooksForExit(paths: string[]): Promise<boolean> {
  const all = Promise.all(
    paths.map(async (path) => {
      await guardedCall(path, () => call('notes_db_checkpoint', { notebookPath: path })).catch(ignore);
      await notesDbClose(path).catch(ignore);
    }),
  );
  return settlesWithin(all, EXIT_CLOSE_BUDGET_MS);
}
