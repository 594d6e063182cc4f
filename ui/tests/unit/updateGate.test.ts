// The forced-update lock and the start-up gate: version and schema rules, and a gate that
// fails open when the check or the database look hangs (fake clock).

import { afterEach, describe, expect, it, vi } from 'vitest';
import { evaluateLock, locksByVersion, runStartupGate, schemaLockCount, type GatePorts, type GateState, type UpdateOffer } from '../../features/updates';

const offer = (version: string, raw: Record<string, unknown> = {}, asText = false): UpdateOffer => ({ rid: 1, version, currentVersion: '1.0.0', rawJson: asText ? JSON.stringify(raw) : raw });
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
    expect(await evaluateLock(offer('2.0.0'), { ...base, savedVaultPath: async () => '/v', peek: () => Promise.reject(new Error('no')) })).toBeNull();
  });
});

describe('the start-up gate', () => {
  afterEach(() => void vi.useRealTimers());

  function ports(overrides: Partial<GatePorts> = {}, state: Partial<GateState> = {}) {
    let s: GateState = { startupGate: 'pending', autoCheckUpdates: true, updateStatus: 'idle', updateAvailable: null, forceUpdateLock: null, ...state };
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
    vi.useFakeTimers();
    const { p, state } = ports({ check: vi.fn(() => new Promise<never>(() => undefined)) });
    const run = runStartupGate(p);
    expect(state().updateStatus).toBe('checking');
    await vi.advanceTimersByTimeAsync(4_999);
    expect(state().startupGate).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(state()).toMatchObject({ startupGate: 'passed', updateStatus: 'idle' });
    expect(p.initVault).toHaveBeenCalledTimes(1);
    expect(p.check).toHaveBeenCalledWith(4_000);
  });

  it('passes when the database look hangs, keeping the update known', async () => {
    vi.useFakeTimers();
    const { p, state } = ports({ check: vi.fn(async () => offer('2.0.0')), peek: () => new Promise<never>(() => undefined) });
    const run = runStartupGate(p);
    await vi.advanceTimersByTimeAsync(3_000);
    await run;
    expect(state()).toMatchObject({ startupGate: 'passed', updateStatus: 'available', updateAvailable: { version: '2.0.0' } });
  });

  it('locks on a minimum above the running version and makes no check when checking is off', async () => {
    const locked = ports({ check: vi.fn(async () => offer('2.0.0', { min_required_version: '2.0.0' })) });
    await runStartupGate(locked.p);
    expect(locked.state()).toMatchObject({ startupGate: 'locked', forceUpdateLock: { reason: 'minVersion' } });
    expect(locked.p.initVault).not.toHaveBeenCalled();

    const off = ports({}, { autoCheckUpdates: false });
    await runStartupGate(off.p);
    expect(off.p.check).not.toHaveBeenCalled();
    expect(off.state().startupGate).toBe('passed');
    expect(off.p.initVault).toHaveBeenCalledTimes(1);
  });
});
