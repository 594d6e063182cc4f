// Store actions that name work done elsewhere: the saved maps the unsaved check reads, and the
// forced-update screen's update, each as its callers use it.

import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { hasUnsavedEdits } from '../../frame/layout/manualRefresh';
import { createAppStore } from '../../frame/store';
import { setWindowStore } from '../../state/store';
import { noteKey } from '../../storage/saveBase';
import { noteRecord } from '../storeRecords';
import { quietStorePorts, recordCalls } from './recordingBridge';

afterEach(() => setBridge(null));

describe('store actions over work of other modules', () => {
  it('_syncSavedMaps sets what the unsaved check compares with, and forgets it', () => {
    const store = createAppStore(quietStorePorts, null);
    store.setState({ notes: [noteRecord({ id: 'n1', notebookId: 'nb', title: 'T', content: '<p>a</p>' })] });
    const key = noteKey('nb', 'n1');
    store.getState()._syncSavedMaps(key, '<p>a</p>', 'T');
    expect([store.getState()._savedContentMap[key], store.getState()._savedTitleMap[key]]).toEqual(['<p>a</p>', 'T']);
    expect(hasUnsavedEdits(store, 'n1', 'nb')).toBe(false);
    store.setState({ notes: [noteRecord({ id: 'n1', notebookId: 'nb', title: 'T', content: '<p>ab</p>' })] });
    expect(hasUnsavedEdits(store, 'n1', 'nb')).toBe(true);
    store.getState()._syncSavedMaps(key, undefined, undefined);
    expect(key in store.getState()._savedContentMap || key in store.getState()._savedTitleMap).toBe(false);
    expect(hasUnsavedEdits(store, 'n1', 'nb')).toBe(false);
  });

  it('retryForceUpdate rejects when no update is there, and else installs it and restarts', async () => {
    const store = createAppStore(quietStorePorts, null);
    setWindowStore(store);
    let offer: unknown = null;
    const calls = recordCalls(({ cmd }) => (cmd === 'plugin:updater|check' ? offer : cmd === 'plugin:app|version' ? '1.0.0' : null));
    // The screen shows its failure from the rejection.
    await expect(store.getState().retryForceUpdate()).rejects.toThrow('no_update');
    expect(calls.map((c) => c.cmd)).not.toContain('plugin:updater|download_and_install');
    offer = { rid: 7, version: '2.0.0', currentVersion: '1.0.0', body: 'notes' };
    calls.length = 0;
    await store.getState().retryForceUpdate();
    const install = calls.find((c) => c.cmd === 'plugin:updater|download_and_install');
    expect(install?.args.rid).toBe(7);
    expect(calls.map((c) => c.cmd).slice(-1)).toEqual(['plugin:process|restart']);
    expect(store.getState().updateAvailable?.version).toBe('2.0.0');
  });
});
