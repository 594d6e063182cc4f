import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../frame/store';
import { initialStartupGate, readMirroredLanguage, readSidebarLayout, type StorePorts } from '../../state/store';

function ports(opts: { prefsFail?: boolean } = {}) {
  const log: string[] = [];
  const storage = new Map<string, string>();
  const p: StorePorts = {
    writeVaultPrefs: async (patch) => {
      log.push(`prefs ${JSON.stringify(patch)}`);
      if (opts.prefsFail) throw new Error('vault_prefs_unavailable');
    },
    writeSettings: async (patch) => void log.push(`settings ${JSON.stringify(patch)}`),
    emitAll: async (event, payload) => void log.push(`emit ${event} ${JSON.stringify(payload)}`),
    setWindowTheme: async (theme) => void log.push(`theme ${theme}`),
    localStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
  };
  return { p, log, storage };
}

describe('window store', () => {
  it('closes the passing drive notice and drops only the kept notices named', () => {
    const store = createAppStore(ports().p, { pathname: '/', search: '' });
    const s = () => store.getState();
    s().showWinfspNotice('resource.winfsp_apply_incomplete');
    s().showWinfspNotice('resource.winfsp_apply_incomplete', { sticky: true, notebookId: 'nb1' });
    s().showWinfspNotice('resource.winfsp_apply_incomplete', { sticky: true, notebookId: 'nb2' });
    expect(s().winfspNotice).not.toBeNull();
    s().clearWinfspNotice();
    expect(s().winfspNotice).toBeNull();
    expect(s().winfspStickyNotices.map((n) => n.notebookId)).toEqual(['nb1', 'nb2']);
    s().dismissWinfspStickyNotice([s().winfspStickyNotices[0]!.seq]);
    expect(s().winfspStickyNotices.map((n) => n.notebookId)).toEqual(['nb2']);
  });

  it('counts the outside changes of the database the views read notes from', () => {
    const store = createAppStore(ports().p, { pathname: '/', search: '' });
    expect(store.getState().externalNotesDbChangeNonce).toBe(0);
    store.getState().bumpExternalNotesDbChangeNonce();
    store.getState().bumpExternalNotesDbChangeNonce();
    expect(store.getState().externalNotesDbChangeNonce).toBe(2);
  });

  it('starts dark, English and with the gate of its window kind', () => {
    const { p } = ports();
    const s = createAppStore(p, { pathname: '/', search: '' }).getState();
    expect([s.appTheme, s.appLanguage, s.startupGate, s.autoCheckUpdates]).toEqual(['dark', 'en', 'pending', true]);
    expect(initialStartupGate({ pathname: '/note-window.html', search: '?noteId=a' })).toBe('passed');
    expect(initialStartupGate({ pathname: '/', search: '?compact=1' })).toBe('passed');
    expect(initialStartupGate(null)).toBe('passed');
  });

  it('setting the current theme does nothing; a new theme is stored, announced and applied', async () => {
    const { p, log, storage } = ports();
    const store = createAppStore(p, null);
    await store.getState().setAppTheme('dark');
    expect(log).toEqual([]);
    await store.getState().setAppTheme('light');
    expect(log).toEqual([
      'prefs {"appTheme":"light"}',
      'settings {"appTheme":"light"}',
      'emit kq-theme-changed {"theme":"light"}',
      'theme light',
    ]);
    expect(storage.get('kq-theme')).toBe('light');
    expect(store.getState().appTheme).toBe('light');
  });

  it('a failed preference write keeps the language and leaves kq-theme alone', async () => {
    const { p, storage } = ports({ prefsFail: true });
    const store = createAppStore(p, null);
    await expect(store.getState().setAppLanguage('de')).rejects.toThrow('vault_prefs_unavailable');
    expect(store.getState().appLanguage).toBe('en');
    await store.getState().setAppTheme('light');
    expect(storage.has('kq-theme')).toBe(false);
    expect(store.getState().appTheme).toBe('light');
  });

  it('keys are per store and the mirrored values are read strictly', () => {
    const a = createAppStore(ports().p, null);
    const b = createAppStore(ports().p, null);
    a.setState({ unlockedKeys: { nb1: true } });
    expect(a.getState().isNotebookUnlocked('nb1')).toBe(true);
    expect(b.getState().isNotebookUnlocked('nb1')).toBe(false);
    expect(a.getState().getUnlockedNotebookIds()).toEqual(['nb1']);
    expect([readSidebarLayout('collapsed'), readSidebarLayout('Collapsed')]).toEqual(['collapsed', 'pinned']);
    expect([readMirroredLanguage('pt'), readMirroredLanguage('pt-BR')]).toEqual(['pt', null]);
  });
});
