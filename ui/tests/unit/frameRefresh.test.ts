// The main window's own refreshes and the frame's keys.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { framePorts, resetFramePorts } from '../../window/framePorts';
import { plugQuietFramePorts } from '../framePortsStub';
import { startMainRefresh } from '../../frame/mainRefresh';
import { frameAction, historyStep, matchesBinding, runFrameAction, type KeyPress } from '../../window/shortcuts';
import { DEFAULT_SHORTCUTS, getShortcuts } from '../../client/vaultPrefs';
import { recordWindow } from './recordingBridge';
import { createAppStore } from '../../frame/store';
import { quietStorePorts } from './recordingBridge';

afterEach(() => {
  vi.useRealTimers();
  resetFramePorts();
  plugQuietFramePorts();
});

function harness() {
  const store = createAppStore(quietStorePorts, { pathname: '/', search: '' });
  const log: string[] = [];
  framePorts.refreshNotebooks = async () => void log.push('notebooks');
  framePorts.reconcileIndexes = async (id, reason) => void log.push(`reconcile ${id} ${reason}`);
  framePorts.retryPendingReopen = async () => void log.push('retry');
  let focus!: () => void;
  let outside!: (id: string) => void;
  const started = startMainRefresh(
    store,
    framePorts,
    {
      onFocus: async (h) => ((focus = h), () => undefined),
      onOutsideChange: async (h) => ((outside = h), () => undefined),
    },
    () => log.push('drag-drop'),
  );
  return { store, log, started, focus: () => focus(), outside: (id: string) => outside(id) };
}

describe('main window refreshes', () => {
  it('re-applies the drag-drop state on every focus, and refreshes the rest only past the start-up gate', async () => {
    vi.useFakeTimers();
    const h = harness();
    const stop = await h.started;
    h.focus();
    h.store.setState({ startupGate: 'passed', selectedNotebookId: 'nb' });
    h.focus();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.log).toEqual(['drag-drop', 'drag-drop', 'notebooks', 'reconcile nb window:focus', 'retry', 'reconcile nb interval60s']);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.log).toHaveLength(6);
  });

  it('reopens the selected notebook a quiet second after an outside change, pushing back while a reopen runs', async () => {
    vi.useFakeTimers();
    const h = harness();
    await h.started;
    h.store.setState({ selectedNotebookId: 'nb' });
    const reopened: number[] = [];
    let finish!: () => void;
    framePorts.reopenAfterOutsideChange = () => {
      reopened.push(Date.now());
      return new Promise<void>((r) => (finish = r));
    };
    const t0 = Date.now();
    h.outside('other');
    h.outside('nb');
    await vi.advanceTimersByTimeAsync(600);
    h.outside('nb');
    await vi.advanceTimersByTimeAsync(999);
    expect(reopened).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(reopened).toEqual([t0 + 1_600]);
    h.outside('nb');
    await vi.advanceTimersByTimeAsync(2_500);
    expect(reopened).toHaveLength(1);
    finish();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(reopened).toEqual([t0 + 1_600, t0 + 4_600]);
  });
});

describe('history keys', () => {
  it('steps with Alt+Left and Alt+Right alone', () => {
    const k = (key: string, mods: Partial<Record<'altKey' | 'ctrlKey' | 'metaKey' | 'shiftKey', boolean>> = { altKey: true }) =>
      historyStep({ key, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
    expect([k('ArrowLeft'), k('ArrowRight'), k('ArrowUp'), k('ArrowLeft', {}), k('ArrowLeft', { altKey: true, shiftKey: true })]).toEqual([
      'back',
      'forward',
      null,
      null,
      null,
    ]);
  });
});

describe('frame keys from the vault preferences', () => {
  const press = (spec: string, more: Partial<KeyPress> = {}): KeyPress => {
    const parts = spec.split('+');
    const has = (m: string) => parts.slice(0, -1).includes(m);
    return { key: parts.at(-1)!, ctrlKey: has('ctrl'), metaKey: has('meta'), shiftKey: has('shift'), altKey: has('alt'), ...more };
  };

  it('matches a binding only with exactly its modifiers, Meta standing for Ctrl, the key in any case', () => {
    const cases: [string, string, boolean][] = [
      ['ctrl+s', 'ctrl+s', true],
      ['ctrl+S', 'ctrl+s', true],
      ['meta+s', 'ctrl+s', true],
      ['ctrl+shift+s', 'ctrl+s', false],
      ['ctrl+alt+s', 'ctrl+s', false],
      ['s', 'ctrl+s', false],
      ['ctrl+shift+U', 'ctrl+shift+u', true],
      ['ctrl+alt+shift+x', 'ctrl+shift+alt+x', true],
      ['F5', 'f5', true],
      ['shift+F5', 'f5', false],
      ['ctrl+s', '', false],
    ];
    for (const [key, binding, hit] of cases) expect(matchesBinding(press(key), binding), `${key} vs ${binding}`).toBe(hit);
  });

  it('picks the action by window kind, follows rebound keys, and ignores a held-down refresh', () => {
    const mine = getShortcuts({ shortcutKeys: { save: 'ctrl+alt+s', newNote: '' } });
    const cases: [string, Partial<KeyPress>, 'main' | 'compact' | 'note', Record<string, string>, string | null][] = [
      ['ctrl+s', {}, 'main', DEFAULT_SHORTCUTS, 'save'],
      ['ctrl+s', {}, 'compact', DEFAULT_SHORTCUTS, 'save'],
      ['ctrl+s', {}, 'note', DEFAULT_SHORTCUTS, null],
      ['ctrl+s', {}, 'main', mine, null],
      ['ctrl+alt+s', {}, 'main', mine, 'save'],
      ['ctrl+n', {}, 'main', DEFAULT_SHORTCUTS, 'newNote'],
      ['ctrl+n', {}, 'main', mine, null],
      ['ctrl+n', {}, 'compact', DEFAULT_SHORTCUTS, null],
      ['ctrl+l', {}, 'main', DEFAULT_SHORTCUTS, 'gateLock'],
      ['ctrl+l', {}, 'compact', DEFAULT_SHORTCUTS, null],
      ['ctrl+f', {}, 'main', DEFAULT_SHORTCUTS, 'search'],
      ['F5', {}, 'main', DEFAULT_SHORTCUTS, 'refreshNotes'],
      ['F5', { repeat: true }, 'main', DEFAULT_SHORTCUTS, null],
      ['F5', {}, 'compact', DEFAULT_SHORTCUTS, null],
    ];
    for (const [key, more, kind, bindings, action] of cases)
      expect(frameAction(press(key, more), bindings, kind), `${key} ${JSON.stringify(more)} in ${kind}`).toBe(action);
  });

  it('saves then announces the saved note, searches outside the editor, and refreshes only when nothing blocks it', async () => {
    const { emitted } = recordWindow();
    const store = createAppStore(quietStorePorts, { pathname: '/', search: '' });
    const log: string[] = [];
    framePorts.saveCurrentNote = async () => void log.push('save');
    framePorts.selectedNote = () => ({ noteId: 'n1', notebookId: 'nb1' });
    framePorts.openNoteSearch = () => void log.push('search');
    framePorts.refreshNotes = () => void log.push('refresh');
    await runFrameAction('save', store, framePorts);
    expect(log).toEqual(['save']);
    expect(emitted).toEqual([{ event: 'main-note-saved', target: '*', payload: { notebookId: 'nb1', noteId: 'n1' } }]);
    // A failed save announces nothing.
    framePorts.saveCurrentNote = async () => Promise.reject(new Error('disk full'));
    await runFrameAction('save', store, framePorts);
    expect(emitted).toHaveLength(1);

    await runFrameAction('search', store, framePorts);
    framePorts.focusInEditor = () => true;
    await runFrameAction('search', store, framePorts);
    expect(log.filter((l) => l === 'search')).toHaveLength(1);

    const blockers: [string, () => void][] = [
      ['upload', () => store.setState({ uploadProgress: { current: 1, total: 2, startTime: 0, fileName: 'a' } })],
      ['copy', () => store.setState({ copyFolioProgress: { current: 1, total: 2 } })],
      ['gate', () => (framePorts.refreshNotesAllowed = () => false)],
    ];
    await runFrameAction('refreshNotes', store, framePorts);
    for (const [, block] of blockers) {
      block();
      await runFrameAction('refreshNotes', store, framePorts);
    }
    expect(log.filter((l) => l === 'refresh')).toHaveLength(1);
  });
});
