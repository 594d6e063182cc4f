// The main window's own refreshes and its history keys.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { framePorts, resetFramePorts } from '../../frame/framePorts';
import { startMainRefresh } from '../../frame/mainRefresh';
import { historyStep } from '../../frame/shortcuts';
import { createAppStore } from '../../frame/store';
import { quietStorePorts } from './recordingBridge';

afterEach(() => {
  vi.useRealTimers();
  resetFramePorts();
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
    const k = (key: string, mods: Partial<Record<'altKey' | 'ctrlKey' | 'metaKey' | 'shiftKey', boolean>> = { altKey: true }) => historyStep({ key, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
    expect([k('ArrowLeft'), k('ArrowRight'), k('ArrowUp'), k('ArrowLeft', {}), k('ArrowLeft', { altKey: true, shiftKey: true })]).toEqual(['back', 'forward', null, null, null]);
  });
});
