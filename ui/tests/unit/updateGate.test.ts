// The forced-update lock and the start-up gate: version and schema rules, and a gate that
// fails open when the check or the database look hangs (a clock of the test's own); the
// settings' check and the download that installs only once everything is saved.

import { describe, expect, it, vi } from 'vitest';
import {
  checkForUpdates,
  evaluateLock,
  locksByVersion,
  runStartupUpdateGate,
  schemaLockCount,
  startUpdateDownload,
  type DownloadPorts,
  type GatePorts,
  type GateState,
  type Timer,
  type UpdateFields,
  type UpdateOffer,
} from '../../features/updates';
import { updateStatusKey } from '../../features/UpdateSection';

/** A clock that moves only when the test says. */
function manualClock() {
  let now = 0;
  const timers = new Set<{ at: number; fire: () => void }>();
  const timer: Timer = (ms, fire) => {
    const t = { at: now + ms, fire };
    timers.add(t);
    return () => void timers.delete(t);
  };
  // Lets the promise chains run that wait for nothing but each other.
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const advance = async (ms: number) => {
    await settle();
    now += ms;
    for (const t of [...timers].filter((x) => x.at <= now)) {
      timers.delete(t);
      t.fire();
    }
    await settle();
  };
  return { timer, advance };
}

const offer = (version: string, raw: Record<string, unknown> = {}, asText = false): UpdateOffer => ({
  rid: 1,
  version,
  currentVersion: '1.0.0',
  rawJson: asText ? JSON.stringify(raw) : raw,
});
const entry = (userVersion: number, future = true) => ({ folder: `nb${userVersion}`, userVersion, future, name: null });

describe('the forced-update lock', () => {
  it.each([
    ['1.0.0', offer('1.2.0', { min_required_version: '1.1.0' }), true],
    ['1.0.0', offer('1.2.0', { min_required_version: '1.1.0' }, true), true],
    ['1.0.0', offer('1.1.0', { min_required_version: '1.1.0' }), true],
    ['1.1.0', offer('1.2.0', { min_required_version: '1.1.0' }), false],
    ['1.0.0', offer('1.2.0', { min_required_version: '1.2' }), false],
    ['1.0.0', offer('1.2.0', { min_required_version: '1.3.0' }), false],
    ['1.0.0', offer('1.2.0-beta', { min_required_version: '1.1.0' }), false],
    ['1.0', offer('1.2.0', { min_required_version: '1.1.0' }), false],
    ['1.2', offer('1.3.0', { min_required_version: '1.3.0' }), false],
    ['1.0.0', offer('1.3', { min_required_version: '1.2.0' }), false],
    ['1.0.0', offer('1.2.0', { min_required_version: '1.2.0.0' }), false],
    ['1.9.0', offer('1.10.0', { min_required_version: '1.10.0' }), true],
  ])('running %s against %j locks by version: %s', (running, o, expected) => {
    expect(locksByVersion(running, o)).toBe(expected);
  });

  it.each([
    [{}, [entry(9), entry(10), entry(3, false)], 2],
    [{ max_readable_notes_db_schema: 9 }, [entry(9), entry(10)], 1],
    [{ max_readable_notes_db_schema: -1 }, [entry(9)], 0],
    [{ max_readable_notes_db_schema: '9' }, [entry(9)], 0],
    [{ max_readable_notes_db_schema: 0 }, [entry(0), entry(1)], 1],
  ])('with %j the notebooks %j count %i', (raw, entries, count) => {
    expect(schemaLockCount(offer('2.0.0', raw), entries)).toBe(count);
  });

  it('locks by schema only when a vault is saved, and a failed look locks nothing', async () => {
    const base = { runningVersion: '1.0.0', peek: async () => [entry(5)] };
    expect(await evaluateLock(offer('2.0.0'), { ...base, savedVaultPath: async () => '/v' })).toEqual({ reason: 'schema', count: 1 });
    expect(await evaluateLock(offer('2.0.0'), { ...base, savedVaultPath: async () => null })).toBeNull();
    expect(
      await evaluateLock(offer('2.0.0'), { ...base, savedVaultPath: async () => '/v', peek: () => Promise.reject(new Error('no')) }),
    ).toBeNull();
  });
});

describe('the start-up gate', () => {
  function ports(overrides: Partial<GatePorts> = {}, state: Partial<GateState> = {}) {
    let s: GateState = {
      startupGate: 'pending',
      autoCheckUpdates: true,
      updateStatus: 'idle',
      updateAvailable: null,
      forceUpdateLock: null,
      ...state,
    };
    const p: GatePorts & { initVault: ReturnType<typeof vi.fn>; check: ReturnType<typeof vi.fn> } = {
      runningVersion: '1.0.0',
      savedVaultPath: async () => '/vault',
      peek: async () => [],
      get: () => s,
      set: (patch: Partial<GateState>) => void (s = { ...s, ...patch }),
      check: vi.fn(async () => null),
      keep: () => undefined,
      initVault: vi.fn(),
      ...(overrides as object),
    } as never;
    return { p, state: () => s };
  }

  it('passes on a check that never answers, after the outer limit', async () => {
    const clock = manualClock();
    const { p, state } = ports({ check: vi.fn(() => new Promise<never>(() => undefined)), timer: clock.timer });
    const run = runStartupUpdateGate(p);
    expect(state().updateStatus).toBe('checking');
    await clock.advance(4_999);
    expect(state().startupGate).toBe('pending');
    await clock.advance(1);
    await run;
    expect(state()).toMatchObject({ startupGate: 'passed', updateStatus: 'idle' });
    expect(p.initVault).toHaveBeenCalledTimes(1);
    expect(p.check).toHaveBeenCalledWith(4_000);
  });

  it('passes when the database look hangs, keeping the update known', async () => {
    const clock = manualClock();
    const { p, state } = ports({
      check: vi.fn(async () => offer('2.0.0')),
      peek: () => new Promise<never>(() => undefined),
      timer: clock.timer,
    });
    const run = runStartupUpdateGate(p);
    await clock.advance(2_999);
    expect(state().startupGate).toBe('pending');
    await clock.advance(1);
    await run;
    expect(state()).toMatchObject({ startupGate: 'passed', updateStatus: 'available', updateAvailable: { version: '2.0.0' } });
  });

  it('locks on a minimum above the running version and makes no check when checking is off', async () => {
    const locked = ports({ check: vi.fn(async () => offer('2.0.0', { min_required_version: '2.0.0' })) });
    await runStartupUpdateGate(locked.p);
    expect(locked.state()).toMatchObject({ startupGate: 'locked', forceUpdateLock: { reason: 'minVersion' } });
    expect(locked.p.initVault).not.toHaveBeenCalled();

    const off = ports({}, { autoCheckUpdates: false });
    await runStartupUpdateGate(off.p);
    expect(off.p.check).not.toHaveBeenCalled();
    expect(off.state().startupGate).toBe('passed');
    expect(off.p.initVault).toHaveBeenCalledTimes(1);
  });
});

describe('the check from the settings', () => {
  it.each([
    [
      'finds an update',
      async (): Promise<UpdateOffer | null> => offer('2.0.0'),
      { updateStatus: 'available', updateAvailable: { version: '2.0.0', notes: '' } },
      'kept',
      false,
    ],
    ['finds nothing', async (): Promise<UpdateOffer | null> => null, { updateStatus: 'idle', updateAvailable: null }, null, true],
    [
      'fails',
      (): Promise<UpdateOffer | null> => Promise.reject(new Error('offline')),
      { updateStatus: 'error', updateAvailable: null },
      null,
      false,
    ],
  ] as const)('%s', async (_name, check, after, kept, nothing) => {
    let s: UpdateFields = { updateStatus: 'available', updateAvailable: { version: '1.5.0', notes: '' } };
    let keptOffer: UpdateOffer | null = offer('1.5.0');
    const found = await checkForUpdates({ get: () => s, set: (p) => void (s = { ...s, ...p }), check, keep: (o) => void (keptOffer = o) });
    expect(s).toEqual(after);
    expect(keptOffer === null ? null : 'kept').toBe(kept);
    expect(found).toBe(nothing);
  });

  it('is ignored while a download runs', async () => {
    const check = vi.fn(async () => null);
    const s: UpdateFields = { updateStatus: 'downloading', updateAvailable: null };
    await checkForUpdates({ get: () => s, set: () => undefined, check, keep: () => undefined });
    expect(check).not.toHaveBeenCalled();
  });
});

describe('the download and install', () => {
  function run(overrides: Partial<DownloadPorts> = {}, saveStates: string[] = ['saved']) {
    let s: UpdateFields = { updateStatus: 'available', updateAvailable: { version: '2.0.0', notes: '' } };
    let kept: UpdateOffer | null = offer('2.0.0');
    const log: string[] = [];
    const step = (name: string) => async () => void log.push(name);
    const ports: DownloadPorts = {
      get: () => s,
      set: (p) => void ((s = { ...s, ...p }), p.updateStatus && log.push(p.updateStatus)),
      kept: () => kept,
      keep: (o) => void (kept = o),
      exiting: () => false,
      download: step('download'),
      blurPage: () => void log.push('blur'),
      beforeInstall: async (): Promise<'ready'> => (log.push('hook'), 'ready'),
      flushPendingNoteUpdates: () => void log.push('flush'),
      currentNoteSaveState: async () => (saveStates.shift() ?? 'saved') as never,
      saveCurrentNote: step('save'),
      install: step('install'),
      relaunch: step('relaunch'),
      showError: (key) => void log.push(`error ${key}`),
      ...overrides,
    };
    return { go: () => startUpdateDownload(ports), log, state: () => s, kept: () => kept };
  }
  const fail = (): Promise<never> => Promise.reject(new Error('no'));

  it.each([
    ['everything saved', {}, [], ['downloading', 'download', 'installing', 'blur', 'hook', 'flush', 'install', 'relaunch']],
    ['a failed download', { download: fail }, [], ['downloading', 'idle']],
    ['no hook', { beforeInstall: null }, [], ['downloading', 'download', 'installing', 'blur', 'available']],
    [
      'a failing hook',
      { beforeInstall: fail },
      [],
      ['downloading', 'download', 'installing', 'blur', 'available', 'error update.aborted_restart'],
    ],
    [
      'drive files kept open',
      { beforeInstall: async (): Promise<'cancelled'> => 'cancelled' },
      [],
      ['downloading', 'download', 'installing', 'blur', 'available'],
    ],
    [
      'a note the hook could not save',
      { beforeInstall: async (): Promise<'unsaved'> => 'unsaved' },
      [],
      ['downloading', 'download', 'installing', 'blur', 'available', 'error update.aborted_unsaved'],
    ],
    [
      'a note saved by the last save',
      {},
      ['unsaved', 'saved'],
      ['downloading', 'download', 'installing', 'blur', 'hook', 'flush', 'save', 'install', 'relaunch'],
    ],
    [
      'a note still unsaved',
      {},
      ['unsaved', 'titleOnly'],
      ['downloading', 'download', 'installing', 'blur', 'hook', 'flush', 'save', 'available', 'error update.aborted_restart'],
    ],
    [
      'a failed install',
      { install: fail },
      [],
      ['downloading', 'download', 'installing', 'blur', 'hook', 'flush', 'available', 'error update.install_failed_restart'],
    ],
    ['a failed relaunch', { relaunch: fail }, [], ['downloading', 'download', 'installing', 'blur', 'hook', 'flush', 'install', 'idle']],
  ] as const)('%s', async (_name, overrides, saveStates, steps) => {
    const r = run(overrides as Partial<DownloadPorts>, [...saveStates]);
    await r.go();
    expect(r.log).toEqual(steps);
    const dropped = steps.at(-1) === 'idle';
    expect(r.kept() === null).toBe(dropped);
    expect(r.state().updateAvailable === null).toBe(dropped);
  });

  it('installs nothing when the exit began during the download, and ignores a second start', async () => {
    let exiting = false;
    const r = run({ download: async () => void (exiting = true), exiting: () => exiting });
    const first = r.go();
    await r.go();
    await first;
    expect(r.log).toEqual(['downloading', 'available']);
    const none = run({ kept: () => null });
    await none.go();
    expect(none.log).toEqual([]);
  });
});

describe('the settings status text', () => {
  it.each([
    ['checking', false, false, 'update.checking'],
    ['downloading', true, false, 'update.downloading'],
    ['installing', true, false, 'update.installing'],
    ['available', true, false, 'update.available_short'],
    ['error', false, false, 'update.check_failed'],
    ['idle', false, true, 'update.up_to_date'],
    ['idle', false, false, null],
  ])('%s (known %s, found nothing %s): %s', (status, known, nothing, key) => {
    expect(updateStatusKey(status, known, nothing)).toBe(key);
  });
});
