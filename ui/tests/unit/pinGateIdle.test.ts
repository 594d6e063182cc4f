// The idle rounds of the PIN gate: when the gate idle lock and the notebook idle lock fire,
// what the drive's state changes, and what each asks the store to lock; and the gate's hold
// on refreshes across overlapping starts. The back end's answers (the gate record, the
// drive's state) come from a table.

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { plugQuietFramePorts } from '../framePortsStub';
import { setBridge } from '../../client/bridge';
import { manualRefreshAllowed } from '../../window/refreshGate';
import { initialView } from '../../window/mainView';
import type { AppState, AppStore } from '../../state/store';
import { defaultGateRecord, type GateRecord } from '../../organise/gateRecord';
import { gateView, idleRound, openGate, recordActivity, startPinGate } from '../../organise/pinGate';
import type { LockAllOptions } from '../../vault/keyActions';
import { recordWindow } from './recordingBridge';

const MIN = 60_000;
const T0 = 1_000_000_000;
type Drive = boolean | 'error' | Record<string, boolean>;

function gate(patch: { pin?: boolean; idleLockMs?: number; notebookIdleLockMs?: number }): GateRecord {
  const r = defaultGateRecord();
  if (patch.pin) r.pin = { hash: '$argon2id$x', digits: 4, enabled: true, isArgon2: true };
  r.ttl.idleLockMs = patch.idleLockMs ?? 0;
  r.notebookIdleLockMs = patch.notebookIdleLockMs ?? 0;
  return r;
}

/** A store with the given encrypted notebooks unlocked, recording the locks asked of it (which all succeed). */
function storeWith(unlocked: string[]) {
  const locks: LockAllOptions[] = [];
  let open = new Set(unlocked);
  const state = {
    notebooks: ['A', 'B'].map((id) => ({ id, path: `/v/${id}`, isLocked: true })),
    isNotebookUnlocked: (id: string) => open.has(id),
    getUnlockedNotebookIds: () => [...open],
    error: null,
    appLanguage: 'en',
    lockAllEncryptedNotebooks: async (o: LockAllOptions = {}) => {
      locks.push(o);
      open = new Set([...open].filter((id) => o.onlyNotebookIds && !o.onlyNotebookIds.includes(id)));
      return { deferred: [], incomplete: [], forcedClosed: 0, waitingSubwindowSave: false };
    },
  };
  return { store: { getState: () => state, setState: () => undefined } as unknown as AppStore, locks };
}

function backEnd(record: GateRecord, drive: Drive) {
  recordWindow(({ cmd, args }) => {
    if (cmd === 'plugin:store|get') return record;
    if (cmd === 'plugin:store|set' || cmd === 'plugin:store|save') return null;
    if (cmd === 'notebook_key_holders') return [];
    if (cmd === 'is_winfsp_drive_mounted') {
      if (drive === 'error') return new Error('drive_state_unavailable');
      return typeof drive === 'boolean' ? drive : (drive[String(args.notebookPath)] ?? false);
    }
    return null;
  });
}

// The window's save before a lock answers as a window with nothing open.
beforeEach(() => plugQuietFramePorts());
afterEach(() => setBridge(null));

describe('the idle rounds', () => {
  it.each([
    [
      'the gate idle lock at its time, drive not mounted: every notebook locks and the gate shows',
      { pin: true, idleLockMs: MIN },
      MIN,
      false,
      ['A'],
      [{ gateLock: true, ttlLock: true }],
      'gate',
    ],
    ['a moment before its time: nothing', { pin: true, idleLockMs: MIN }, MIN - 1, false, ['A'], [], 'open'],
    ['the drive mounted: no gate idle lock', { pin: true, idleLockMs: MIN }, MIN, true, ['A'], [], 'open'],
    [
      'the drive state unknown: the round is skipped',
      { pin: true, idleLockMs: MIN, notebookIdleLockMs: MIN },
      MIN,
      'error',
      ['A'],
      [],
      'open',
    ],
    ['no PIN: no gate idle lock', { idleLockMs: MIN }, MIN, false, ['A'], [], 'open'],
    [
      'the notebook idle lock, drive not mounted: every encrypted notebook',
      { notebookIdleLockMs: MIN },
      MIN,
      false,
      ['A', 'B'],
      [{ ttlLock: true }],
      'open',
    ],
    [
      'the notebook idle lock while the drive shows B: only A',
      { notebookIdleLockMs: MIN },
      MIN,
      { '': true, '/v/B': true },
      ['A', 'B'],
      [{ ttlLock: true, onlyNotebookIds: ['A'] }],
      'open',
    ],
    [
      'the notebook idle lock while the drive shows A: the ones after it are kept too',
      { notebookIdleLockMs: MIN },
      MIN,
      { '': true, '/v/A': true },
      ['A', 'B'],
      [],
      'open',
    ],
    ['the notebook idle lock with nothing unlocked: nothing', { notebookIdleLockMs: MIN }, 10 * MIN, false, [], [], 'open'],
  ] as [string, Parameters<typeof gate>[0], number, Drive, string[], LockAllOptions[], string][])(
    '%s',
    async (_name, settings, idle, drive, unlocked, wantLocks, wantGate) => {
      backEnd(gate(settings), drive);
      const { store, locks } = storeWith(unlocked);
      openGate();
      recordActivity(T0);
      await idleRound(store, T0 + idle);
      expect(locks).toEqual(wantLocks);
      expect(gateView.getState().state).toBe(wantGate);
    },
  );

  it('skips its round while the gate is shut', async () => {
    backEnd(gate({ pin: true, idleLockMs: MIN }), false);
    const { store, locks } = storeWith(['A']);
    gateView.setState({ state: 'gate' });
    recordActivity(T0);
    await idleRound(store, T0 + 2 * MIN);
    expect(locks).toEqual([]);
  });
});

describe("the gate's start", () => {
  it('a start ended while a later one runs leaves the gate holding refreshes back, and an end called twice is harmless', async () => {
    backEnd(gate({}), false);
    const { store } = storeWith([]);
    const target = new EventTarget() as unknown as Window;
    const idle = { moveNoteProgress: null, uploadProgress: null, copyFolioProgress: null } as unknown as AppState;
    const refreshAllowed = () => manualRefreshAllowed(idle, initialView());
    // The main window's effects may start the gate twice and end the first start late.
    const first = await startPinGate(store, target);
    const second = await startPinGate(store, target);
    gateView.setState({ state: 'gate' });
    first();
    first();
    expect(refreshAllowed()).toBe(false);
    openGate();
    expect(refreshAllowed()).toBe(true);
    gateView.setState({ state: 'gate' });
    second();
    expect(refreshAllowed()).toBe(true);
  });
});
