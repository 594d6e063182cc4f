// The PIN gate's record in `gate.json` through the real back end (`quillmar --serve`): the
// defaults, the PIN's hash and check, the failsafe count, removing the PIN, the settings
// writer and the move of the older release's localStorage keys.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { stores } from '../../client/shell';
import {
  GATE_FILE,
  LEGACY_GATE_KEYS,
  defaultGateRecord,
  isTtlExpired,
  migrateLegacyGateStorage,
  needsPinMigration,
  normaliseGateRecord,
  pinEnabledStore,
  readGateRecord,
  removePin,
  setGateClock,
  setPin,
  verifyPin,
  writeGateSettings,
} from '../../organise/gateRecord';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const HOUR = 3_600_000;

describe('the re-entry window', () => {
  it.each([
    ['no entry yet', null, 0, 24 * HOUR, true],
    ['23 hours after the entry, 24-hour window', 0, 23 * HOUR, 24 * HOUR, false],
    ['24 hours after the entry, 24-hour window', 0, 24 * HOUR, 24 * HOUR, true],
    ['a window of 0', 1000, 1000, 0, true],
  ])('%s', (_name, lastAuthAt, now, windowMs, expired) => {
    expect(isTtlExpired({ lastAuthAt, windowMs }, now)).toBe(expired);
  });
});

describe('the stored record', () => {
  it.each([
    ['nothing', null, {}],
    ['a broken shape', { pin: 'x', failsafe: [], ttl: { windowMs: -1, idleLockMs: 1.5 } }, {}],
    [
      'a 6-digit PIN with a hash',
      { pin: { hash: 'h', digits: 6, enabled: true, isArgon2: true } },
      { pin: { hash: 'h', digits: 6, enabled: true, isArgon2: true } },
    ],
    ['an unknown length', { pin: { digits: 7 } }, {}],
  ])('%s fills every missing field with its default', (_name, raw, overrides) => {
    expect(normaliseGateRecord(raw)).toEqual({ ...defaultGateRecord(), ...overrides });
  });

  it.each([
    ['a SHA-256 hex hash', { hash: 'a'.repeat(64), digits: 4 as const, enabled: true }, true],
    ['the same, marked Argon2', { hash: 'a'.repeat(64), digits: 4 as const, enabled: true, isArgon2: true as const }, false],
    ['a "$" hash of 64 characters', { hash: `$${'a'.repeat(63)}`, digits: 4 as const, enabled: true }, false],
    ['no hash', { hash: null, digits: 4 as const, enabled: false }, false],
  ])('%s needs the migration: %s', (_name, pin, needed) => {
    expect(needsPinMigration({ ...defaultGateRecord(), pin })).toBe(needed);
  });
});

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the gate record through quillmar --serve', () => {
  let host: ServeHandle;
  const path = () => join(host.dataDir, GATE_FILE);
  const onDisk = () => JSON.parse(readFileSync(path(), 'utf8')).data;
  const reset = async () => {
    await stores.open(GATE_FILE).delete('data');
    await stores.open(GATE_FILE).save();
  };

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
  }, scaled(60_000));
  afterAll(async () => {
    setGateClock(null);
    setBridge(null);
    await host?.stop();
  });
  beforeEach(reset);

  it(
    'reads defaults without a file, sets a PIN, checks it and counts nothing with the failsafe off',
    async () => {
      expect(await readGateRecord()).toEqual(defaultGateRecord());
      setGateClock(() => 1_000_000);
      await setPin('1234');
      expect(pinEnabledStore.getState().pinEnabled).toBe(true);
      const stored = onDisk();
      expect(stored.pin).toMatchObject({ enabled: true, digits: 4, isArgon2: true });
      expect(await call('verify_pin_argon2', { pin: '1234', storedHash: stored.pin.hash })).toBe(true);
      expect(await verifyPin('0000')).toEqual({ success: false });
      expect(onDisk().failsafe.count).toBe(0);
      expect(await verifyPin('1234')).toEqual({ success: true });
      expect(onDisk().ttl.lastAuthAt).toBe(1_000_000);
    },
    scaled(60_000),
  );

  it(
    'with the failsafe on, the fifth wrong PIN locks; an unreadable hash counts as wrong',
    async () => {
      await setPin('123456', 6);
      await writeGateSettings({ failsafe: { enabled: true, max: 5 } });
      const results = [];
      for (let i = 0; i < 5; i++) results.push(await verifyPin('000000'));
      expect(results.map((r) => [r.failsafeLocked, r.remaining])).toEqual([
        [false, 4],
        [false, 3],
        [false, 2],
        [false, 1],
        [true, 0],
      ]);
      expect(onDisk().failsafe).toEqual({ enabled: true, max: 5, count: 5, locked: true });
      // A hash the back end cannot read: the check errs, which is one more failure.
      await writeGateSettings({ failsafe: { count: 0, locked: false } });
      const data = onDisk();
      data.pin.hash = 'not-a-hash';
      await stores.open(GATE_FILE).set('data', data);
      expect(await verifyPin('123456')).toMatchObject({ success: false });
    },
    scaled(60_000),
  );

  it(
    'removing the PIN resets the failsafe and the gate idle lock, and keeps the re-entry window',
    async () => {
      await setPin('1234');
      await writeGateSettings({
        windowMs: 5 * 60_000,
        idleLockMs: 60_000,
        failsafe: { enabled: true, count: 2 },
        notebookIdleLockMs: 600_000,
      });
      const storage = new Map([['quillmar_pin_needs_migration', '1']]);
      await removePin({ removeItem: (k) => void storage.delete(k) });
      const r = await readGateRecord();
      expect(r.pin).toEqual({ hash: null, enabled: false, digits: 4 });
      expect(r.failsafe).toEqual({ enabled: false, max: 5, count: 0, locked: false });
      expect(r.ttl).toEqual({ windowMs: 5 * 60_000, lastAuthAt: null, clearOnBlur: false, idleLockMs: 0 });
      expect(r.notebookIdleLockMs).toBe(600_000);
      expect(storage.size).toBe(0);
      expect(pinEnabledStore.getState().pinEnabled).toBe(false);
    },
    scaled(60_000),
  );

  it(
    'moves the older release keys once, then deletes them',
    async () => {
      const legacy = new Map([
        ['quillmar_gate_pin_hash', 'b'.repeat(64)],
        ['quillmar_gate_pin_enabled', 'true'],
        ['quillmar_gate_pin_digits', '6'],
        ['quillmar_failsafe_enabled', 'true'],
        ['quillmar_failsafe_max', 'x'],
        ['quillmar_failsafe_count', '3'],
        ['quillmar_pin_migrated', '1'],
      ]);
      const storage = { getItem: (k: string) => legacy.get(k) ?? null, removeItem: (k: string) => void legacy.delete(k) };
      await migrateLegacyGateStorage(storage);
      const r = await readGateRecord();
      expect(r.pin).toEqual({ hash: 'b'.repeat(64), enabled: true, digits: 6 });
      expect(r.failsafe).toEqual({ enabled: true, max: 5, count: 3, locked: false });
      expect(r.migration.fromLocalStorageV1Done).toBe(true);
      expect(needsPinMigration(r)).toBe(true);
      expect(legacy.size).toBe(0);
      expect(LEGACY_GATE_KEYS).toHaveLength(9);
      // Done once: keys that come back later are left alone.
      legacy.set('quillmar_gate_pin_enabled', 'false');
      await migrateLegacyGateStorage(storage);
      expect((await readGateRecord()).pin.enabled).toBe(true);
    },
    scaled(60_000),
  );
});
