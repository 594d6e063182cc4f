// The main window's side of keys across windows, over a bridge that records calls and events:
// the hand-over of a key to the windows that asked for it, and the lock of every encrypted
// notebook with the sub-windows asked to save and close first.

import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import * as S from '../../client/sessions';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import { noteWindowRegistry } from '../../window/windows';
import { startKeyHandover } from '../../vault/keyHandover';
import type { LockResult } from '../../vault/keyActions';
import { manualClock, settle } from '../manualClock';
import { quietStorePorts, recordWindow, type Call } from './recordingBridge';
import { notebookRecord } from '../storeRecords';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';

const en = getTranslator('en');

function storeWith(ids: string[]): AppStore {
  const store = createAppStore(quietStorePorts, null);
  store.setState({
    appLanguage: 'en',
    vaultPath: '/v',
    notebooks: ids.map((id) =>
      notebookRecord({
        id,
        path: `/v/${id}`,
        name: `Open ${id}`,
        emoji: '📓',
        maskName: `Mask ${id}`,
        isLocked: true,
        encryption: { salt: 'aa' },
        theme: 'diary',
        facetDefinitions: [{}],
      }),
    ),
    unlockedKeys: Object.fromEntries(ids.map((id) => [id, true as const])),
  });
  return store;
}

afterEach(() => {
  S.setSessionClock(null);
  noteWindowRegistry.clear();
});

describe('key hand-over to sub-windows', () => {
  beforeAll(() => loadLanguage('en'));

  it('answers a window only once the main window holds its notebook key, and shows the rescues it reports', async () => {
    const host = recordWindow((c) => (c.cmd === 'plugin:event|listen' ? 1 : null));
    const store = storeWith(['open']);
    store.setState({ unlockedKeys: { open: true } });
    const release = await startKeyHandover(store);
    const keyReady = () => host.emitted.filter((e) => e.event === 'vault-key-ready').map((e) => e.target);

    host.deliver('note-ready', { notebookId: 'open', windowLabel: 'note-a' });
    host.deliver('compact-ready', { notebookId: 'open' });
    host.deliver('note-ready', { notebookId: 'shut', windowLabel: 'note-b' });
    host.deliver('compact-ready', { notebookId: 'shut' });
    await settle(1);
    expect(keyReady()).toEqual(['note-a', 'compact-open']);

    // After the main window unlocks the other notebook, both windows that waited hear it once.
    const { announceKeyReady } = await import('../../vault/keyHandover');
    announceKeyReady('shut');
    announceKeyReady('shut');
    await settle(1);
    expect(keyReady()).toEqual(['note-a', 'compact-open', 'note-b', 'compact-shut']);

    host.deliver('subwindow-note-rescued', { kind: 'rescued', title: 'Plan', notebookId: 'open' });
    expect(store.getState().error).toBe(en('save.rescued_to_history_titled', { title: 'Plan' }));
    host.deliver('subwindow-note-rescued', { kind: 'titleOnly', title: 'Plan', notebookId: 'open' });
    expect(store.getState().error).toBe(en('save.title_unsaved_notice'));
    release();
    expect(host.listening('note-ready')).toBe(false);
  });

  it('a start ended while a later one runs keeps the windows waiting for a key, and an end called twice is harmless', async () => {
    const host = recordWindow((c) => (c.cmd === 'plugin:event|listen' ? 1 : null));
    const store = storeWith(['open']);
    store.setState({ unlockedKeys: {} });
    // The main window's effects may start the hand-over twice and end the first start late.
    const first = await startKeyHandover(store);
    const second = await startKeyHandover(store);
    host.deliver('note-ready', { notebookId: 'open', windowLabel: 'note-a' });
    first();
    host.deliver('compact-ready', { notebookId: 'open' });
    first();
    const { announceKeyReady } = await import('../../vault/keyHandover');
    announceKeyReady('open');
    await settle(1);
    expect(host.emitted.filter((e) => e.event === 'vault-key-ready').map((e) => e.target)).toEqual(['note-a', 'compact-open']);
    second();
    expect(host.listening('note-ready')).toBe(false);
  });
});

describe('locking every encrypted notebook', () => {
  beforeAll(async () => {
    await loadLanguage('en');
    plugQuietVaultLoadPorts();
  });

  it('asks the windows twice, closes the silent one, keeps a dirty one for two minutes, then closes it too', async () => {
    const clock = manualClock();
    S.setSessionClock(clock);
    const holders = new Map<string, Set<string>>([['nb', new Set(['main', 'note-n1', 'compact-nb'])]]);
    const open = new Set(['main', 'note-n1', 'compact-nb', 'note-other']);
    const host = recordWindow((c: Call) => {
      const id = c.args.notebookId as string;
      if (c.cmd === 'plugin:event|listen') return 1;
      if (c.cmd === 'plugin:window|get_all_windows') return [...open];
      if (c.cmd === 'notebook_key_holders') return [...holders].map(([notebook_id, labels]) => ({ notebook_id, labels: [...labels] }));
      if (c.cmd === 'unregister_notebook_key') holders.get(id)?.delete('main');
      if (c.cmd === 'plugin:window|destroy') {
        const label = c.args.label as string;
        open.delete(label);
        for (const set of holders.values()) set.delete(label);
      }
      return null;
    });
    noteWindowRegistry.set('n1', { label: 'note-n1', notebookId: 'nb' });
    const store = storeWith(['nb']);
    const asked = () => host.emitted.filter((e) => e.event === 'gate-save-and-close').map((e) => e.target);
    const destroyed = () => host.calls.filter((c) => c.cmd === 'plugin:window|destroy').map((c) => c.args.label);
    const logged = () => host.calls.filter((c) => c.cmd === 'oplog_append').map((c) => c.args.entry as { op: string; detail: string });

    let done: LockResult | null = null;
    void store
      .getState()
      .lockAllEncryptedNotebooks()
      .then((r) => (done = r));
    await settle();
    expect(asked().sort()).toEqual(['compact-nb', 'note-n1', 'note-other']);
    host.deliver('gate-save-received', { label: 'compact-nb', dirty: true, instanceId: 'i1' });
    host.deliver('saved-and-closing', { label: 'note-other', noteId: 'x', notebookId: 'other' });
    await clock.advance(5_000);
    // Asked again: only the window that neither acknowledged nor answered.
    expect(asked().slice(3)).toEqual(['note-n1']);
    await clock.advance(10_000);
    expect(destroyed()).toEqual(['note-n1']);
    host.deliver('window:destroyed', { label: 'note-n1' });
    await clock.advance(2_000);
    expect(done).toEqual({ deferred: [], incomplete: ['nb'], forcedClosed: 1, waitingSubwindowSave: true });
    expect(store.getState().error).toBe(en('app.lock_waiting_subwindow_save'));
    expect(store.getState().isNotebookUnlocked('nb')).toBe(false);
    expect(store.getState().notebooks).toMatchObject([{ id: 'nb', name: 'Mask nb', emoji: '🔒', theme: 'default' }]);
    expect((store.getState().notebooks as { facetDefinitions?: unknown }[])[0]!.facetDefinitions).toBeUndefined();
    expect(
      logged()
        .filter((e) => e.op === 'LOCK_SUBWINDOW_FORCE_CLOSED')
        .map((e) => e.detail),
    ).toEqual(['closed=1 silent=1 clean=0 dirtyOverLimit=0 notClosed=1']);

    // Two minutes later the same window, still dirty, is closed; the notebook no longer counts.
    await clock.advance(120_000);
    done = null;
    void store
      .getState()
      .lockAllEncryptedNotebooks()
      .then((r) => (done = r));
    await settle();
    host.deliver('gate-save-received', { label: 'compact-nb', dirty: true, instanceId: 'i1' });
    await clock.advance(15_000);
    expect(destroyed()).toEqual(['note-n1', 'compact-nb']);
    await clock.advance(3_000);
    expect(done).toEqual({ deferred: [], incomplete: [], forcedClosed: 1, waitingSubwindowSave: false });
    expect(store.getState().error).toBe(en('save.rescue_failed'));
  });

  it('asks nothing of the windows when no notebook is unlocked or held by the main window', async () => {
    const host = recordWindow((c) => (c.cmd === 'notebook_key_holders' ? [] : null));
    const store = createAppStore(quietStorePorts, null);
    expect(await store.getState().lockAllEncryptedNotebooks()).toEqual({
      deferred: [],
      incomplete: [],
      forcedClosed: 0,
      waitingSubwindowSave: false,
    });
    expect(host.calls.map((c) => c.cmd)).toEqual(['notebook_key_holders']);
  });
});
