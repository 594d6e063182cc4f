// The main window's answers to its note windows over a bridge that records events: the key
// hand-over only while this window holds the key, and after a later unlock to the windows
// opened before it.
import { afterEach, describe, expect, it } from 'vitest';
import { answerKeyHandOver } from '../../editor/noteWindowMain';
import { createAppStore } from '../../frame/store';
import { noteWindowRegistry } from '../../frame/windows';
import { quietStorePorts, recordWindow } from './recordingBridge';

afterEach(() => noteWindowRegistry.clear());

describe('the key hand-over in the main window', () => {
  it('answers an announcement only for a held key, and tells the earlier windows of a notebook once it is unlocked', async () => {
    const host = recordWindow();
    const store = createAppStore(quietStorePorts, null);
    const release = await answerKeyHandOver(store);
    const sent = () => host.emitted.filter((e) => e.event === 'vault-key-ready').map((e) => e.target);

    host.deliver('note-ready', { notebookId: 'nb1', windowLabel: 'note-a' });
    expect(sent()).toEqual([]);

    noteWindowRegistry.set('a', { label: 'note-a', notebookId: 'nb1' });
    noteWindowRegistry.set('b', { label: 'note-b', notebookId: 'nb2' });
    store.setState({ unlockedKeys: { nb1: true } });
    await Promise.resolve();
    expect(sent()).toEqual(['note-a']);

    host.deliver('note-ready', { notebookId: 'nb1', windowLabel: 'note-c' });
    host.deliver('note-ready', { notebookId: 'nb2', windowLabel: 'note-b' });
    // Another notebook unlocked later tells only its own windows.
    store.setState({ unlockedKeys: { nb1: true, nb2: true } });
    await Promise.resolve();
    expect(sent()).toEqual(['note-a', 'note-c', 'note-b']);
    release();
    host.deliver('note-ready', { notebookId: 'nb1', windowLabel: 'note-d' });
    expect(sent()).toEqual(['note-a', 'note-c', 'note-b']);
  });
});
