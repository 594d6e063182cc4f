// The vault preference client of two windows against the real back end through
// `quillmar --serve`; each window is its own instance of the client modules.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { HostBridge } from '../../client/bridge';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { settle } from '../manualClock';
import { quietStorePorts } from '../unit/recordingBridge';
import { POLL } from '../timeouts';

type Client = typeof import('../../client/vaultPrefs');

/** A window: fresh module instances speaking over `bridge`. */
async function windowClient(bridge: HostBridge): Promise<Client> {
  vi.resetModules();
  (await import('../../client/bridge')).setBridge(bridge);
  return import('../../client/vaultPrefs');
}

/** Holds one command until `gate` resolves, then passes it on. */
function holding(real: HostBridge, cmd: string, gate: () => Promise<unknown>): HostBridge {
  return {
    async invoke(c, args) {
      if (c === cmd) await gate();
      return real.invoke(c, args);
    },
    listen: (e, h) => real.listen(e, h),
    emit: (e, p, t) => real.emit(e, p, t),
  };
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'vault preferences of two windows through quillmar --serve',
  () => {
    let host: ServeHandle;
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-prefs-'));
    let count = 0;
    const vault = () => {
      const v = join(dir, `vault${++count}`);
      mkdirSync(v);
      return v;
    };
    const file = (v: string) => join(v, '.vault-prefs.json');

    beforeAll(async () => {
      host = await startServe({ barePages: ['index.html', 'note-window.html'] });
      const main = await host.connect('/');
      await main.invoke('grant_fs_scope', { path: dir });
      await main.invoke('grant_fs_scope', { path: host.dataDir });
    });
    afterAll(async () => {
      await host?.stop();
      rmSync(dir, { recursive: true, force: true });
    });

    it("two windows create the file at once: the later one reads the first one's file", async () => {
      const v = vault();
      const realA = await host.connect('/');
      const b = await windowClient(await host.connect('/note-window.html?noteId=x'));
      let bLoad: Promise<unknown> | null = null;
      // Window A has found no file; window B creates its file before A's creation arrives.
      const a = await windowClient(holding(realA, 'vault_prefs_create_new', () => (bLoad ??= b.loadVaultPrefs(v))));
      await realA.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'appLanguage', value: 'de' });
      const created = await a.loadVaultPrefs(v);
      const onDisk = readFileSync(file(v), 'utf8');
      expect(JSON.parse(onDisk)).toEqual({
        appLanguage: 'de',
        appTheme: 'dark',
        globalLineSpacing: 'standard',
        globalFontSize: 14,
        lastSession: {},
        lastActiveNotebookId: null,
      });
      expect(onDisk).toBe(JSON.stringify(created, null, 2));
      expect(await bLoad).toEqual(created);

      // A write of one window reaches the other's cache through the window event.
      const release = await b.listenVaultPrefsChanges();
      const heard = new Promise((r) => b.subscribeVaultPrefs(r));
      await a.saveSnapshotGenerations(7);
      await heard;
      expect(b.getSnapshotGenerations()).toBe(7);
      expect(await b.loadSnapshotGenerationsForPruning(v)).toBe(7);
      release();
    });

    it('a write while the file is gone marks the preferences unavailable and recreates nothing', async () => {
      const v = vault();
      const a = await windowClient(await host.connect('/'));
      await a.loadVaultPrefs(v);
      unlinkSync(file(v));
      const told: unknown[] = [];
      a.subscribeVaultPrefsAvailability((s) => told.push(s));
      await expect(a.saveAppTheme('light')).rejects.toMatchObject({
        name: 'VaultPrefsUnavailableError',
        reason: 'unavailable-io',
        message: '.vault-prefs.json is unavailable (unavailable-io)',
      });
      expect(a.isVaultPrefsUnavailable(v)).toBe(true);
      await expect(a.saveGlobalFontSize(20)).rejects.toMatchObject({ name: 'VaultPrefsUnavailableError' });
      await expect(a.loadVaultPrefs(v)).rejects.toMatchObject({ name: 'VaultPrefsUnavailableError' });
      expect(existsSync(file(v))).toBe(false);
      expect(told).toEqual([{ available: false, reason: 'unavailable-io' }]);

      // The file is back (say, synchronised again): a retry makes the writes go through.
      writeFileSync(file(v), '{"appTheme":"dark"}');
      expect(await a.retryVaultPrefs()).toBe(true);
      await a.saveAppTheme('light');
      expect(JSON.parse(readFileSync(file(v), 'utf8'))).toEqual({ appTheme: 'light' });
      expect(told).toEqual([
        { available: false, reason: 'unavailable-io' },
        { available: true, prefs: { appTheme: 'dark' } },
      ]);
    });

    it('a load overtaken by a change of vault ends stale', async () => {
      const v = vault();
      let release!: () => void;
      const gate = new Promise<void>((r) => (release = r));
      const a = await windowClient(holding(await host.connect('/'), 'vault_prefs_read', () => gate));
      const load = a.loadVaultPrefs(v);
      a.resetVaultPrefsCache();
      release();
      await expect(load).rejects.toMatchObject({
        name: 'VaultPrefsStaleError',
        message: '.vault-prefs.json load result is stale',
        vaultPath: v,
      });
      expect(a.getCachedVaultPrefs()).toBeNull();
    });

    it('a corrupt file refuses writes until it is set aside; the quarantine keeps the 3 newest', async () => {
      const v = vault();
      const a = await windowClient(await host.connect('/'));
      writeFileSync(file(v), '{"appTheme": "light", broken');
      await expect(a.loadVaultPrefs(v)).rejects.toMatchObject({ reason: 'unavailable-corrupt' });
      expect(a.getVaultPrefsUnavailableReason()).toBe('unavailable-corrupt');
      for (let i = 0; i < 4; i++) {
        writeFileSync(file(v), `not json ${i}`);
        expect(await a.resetCorruptVaultPrefs(v)).toBe(true);
        await settle(1);
      }
      expect(JSON.parse(readFileSync(file(v), 'utf8'))).toMatchObject({
        globalLineSpacing: 'standard',
        globalFontSize: 14,
        lastSession: {},
      });
      expect(a.isVaultPrefsUnavailable(v)).toBe(false);
      const q = join(host.dataDir, 'vault-prefs-quarantine');
      const kept = readdirSync(q).sort();
      expect(kept).toHaveLength(3);
      expect(kept.every((n) => /^vault-prefs\.corrupt\.\d{8}T\d{9}(-\d)?\.bak$/.test(n))).toBe(true);
      expect(kept.map((n) => readFileSync(join(q, n), 'utf8')).sort()).toEqual(['not json 1', 'not json 2', 'not json 3']);
      // A good file is never set aside.
      expect(await a.resetCorruptVaultPrefs(v)).toBe(false);
    });

    it('typed writers: the last session of a notebook, shortcuts over the built-in ones, unknown keys kept', async () => {
      const v = vault();
      writeFileSync(file(v), JSON.stringify({ fromNewerApp: { x: 1 }, shortcutKeys: { save: 'ctrl+alt+s' } }));
      const a = await windowClient(await host.connect('/'));
      await a.loadVaultPrefs(v);
      await a.saveLastSessionNote('nb1', 'n1', 'f1');
      await a.saveLastSessionFolio('nb1', null);
      await a.saveLastSessionNote('nb2', 'n9');
      await a.saveLastSessionNote('nb2', null);
      const onDisk = JSON.parse(readFileSync(file(v), 'utf8'));
      expect(onDisk).toEqual({ fromNewerApp: { x: 1 }, shortcutKeys: { save: 'ctrl+alt+s' }, lastSession: { nb1: { noteId: 'n1' } } });
      expect(a.getShortcuts()).toMatchObject({ save: 'ctrl+alt+s', search: 'ctrl+f', accordion: '' });
      expect(a.getSnapshotGenerations()).toBe(100);
      await expect(a.saveSnapshotGenerations(0)).rejects.toThrow();
    });

    it("a window takes another window's write and a file readable again into its store, and keeps the theme for its first paint", async () => {
      const v = vault();
      const realA = await host.connect('/');
      const a = await windowClient(realA);
      await a.loadVaultPrefs(v);
      // Window B: its own client, frame and store.
      const b = await windowClient(await host.connect('/note-window.html?noteId=f'));
      const { followVaultPrefs } = await import('../../window/prefsFollow');
      const { createAppStore } = await import('../../frame/store');
      const store = createAppStore(quietStorePorts, null);
      const painted = new Map<string, string>();
      const storage = { setItem: (k: string, value: string) => void painted.set(k, value) };
      await b.loadVaultPrefs(v);
      const release = await followVaultPrefs(store, storage);

      await a.saveVaultPrefsPatch({
        appTheme: 'light',
        appLanguage: 'de',
        globalFontSize: 18,
        globalLineSpacing: 'relaxed',
        lastSession: { nb1: { noteId: 'n1' } },
      });
      await vi.waitFor(() => expect(store.getState().appTheme).toBe('light'), POLL);
      const fields = () => {
        const s = store.getState();
        return [s.appTheme, s.appLanguage, s.globalFontSize, s.globalLineSpacing, s.lastSession];
      };
      expect(fields()).toEqual(['light', 'de', 18, 'relaxed', { nb1: { noteId: 'n1' } }]);
      expect(painted.get('kq-theme')).toBe('light');

      // B finds the file damaged; once it reads again, B applies it and tells every window.
      const announced: unknown[] = [];
      const stopHearing = await realA.listen('kq-theme-changed', (p) => announced.push(p));
      writeFileSync(file(v), '{ damaged');
      await expect(b.saveAppTheme('dark')).rejects.toMatchObject({ reason: 'unavailable-corrupt' });
      writeFileSync(file(v), JSON.stringify({ appTheme: 'dark', globalFontSize: 'big' }));
      expect(await b.retryVaultPrefs(v)).toBe(true);
      await vi.waitFor(() => expect(announced).toEqual([{ theme: 'dark' }]), POLL);
      expect(fields()).toEqual(['dark', 'en', 14, 'standard', {}]);
      expect(painted.get('kq-theme')).toBe('dark');
      stopHearing();
      release();
    });
  },
);
