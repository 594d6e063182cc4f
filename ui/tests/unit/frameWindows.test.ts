// The windows the main window opens, the save-and-close request from both sides, and the
// exit flow, over a bridge that records calls and events.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { createExitFlow, EXIT_DEADLINE_MS, openFilesMessage, type ExitDeps } from '../../window/exit';
import { framePorts, resetFramePorts } from '../../window/framePorts';
import { plugQuietFramePorts } from '../framePortsStub';
import { answerGateSave, mostSevereRescue } from '../../window/gateSave';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { closeWithSave, noteWindowRegistry, openNoteWindow } from '../../window/windows';
import { mainSavePorts } from '../../frame/mainWiring';
import { quietStorePorts, recordWindow, type Call } from './recordingBridge';
import { notebookRecord } from '../storeRecords';
import type { MessageKey } from '../../i18n/keys';
import type { WinfspNotice } from '../../storage/drive';
import { POLL } from '../timeouts';

const noPorts = quietStorePorts;
const en = getTranslator('en');
const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.useRealTimers();
  resetFramePorts();
  plugQuietFramePorts();
  noteWindowRegistry.clear();
});

describe('opening note windows', () => {
  it('creates a window once, then focuses it (unminimizing), and opens anew after it closed', async () => {
    const open = new Set<string>(['main']);
    let minimized = true;
    const host = recordWindow((c: Call) => {
      if (c.cmd === 'plugin:window|get_all_windows') return [...open];
      if (c.cmd === 'plugin:window|is_minimized') return minimized;
      if (c.cmd === 'plugin:webview|create_webview_window') open.add((c.args.options as { label: string }).label);
      return null;
    });
    const logs: unknown[][] = [];
    const spy = vi.spyOn(console, 'log').mockImplementation((...a: unknown[]) => void logs.push(a));
    const note = { id: 'n1', notebookId: 'nb', title: 'T' };
    await openNoteWindow(note, false);
    const creates = () => host.calls.filter((c) => c.cmd === 'plugin:webview|create_webview_window');
    expect(creates().map((c) => c.args.options)).toEqual([
      {
        label: 'note-n1',
        url: '/note-window.html?noteId=n1&notebookId=nb&noteTitle=T&windowLabel=note-n1&encrypted=0',
        title: 'Quillmar',
        width: 780,
        height: 600,
        minWidth: 400,
        minHeight: 300,
        resizable: true,
        decorations: false,
      },
    ]);
    expect(noteWindowRegistry.get('n1')).toEqual({ label: 'note-n1', notebookId: 'nb' });
    host.calls.length = 0;
    await openNoteWindow(note, false);
    expect(host.calls.map((c) => c.cmd).filter((c) => c !== 'plugin:window|get_all_windows')).toEqual([
      'plugin:window|is_minimized',
      'plugin:window|unminimize',
      'plugin:window|focus',
    ]);
    expect(host.calls.find((c) => c.cmd === 'plugin:window|focus')!.args).toEqual({ label: 'note-n1' });
    minimized = false;
    open.delete('note-n1');
    host.calls.length = 0;
    await openNoteWindow(note, true);
    expect(creates()).toHaveLength(1);
    spy.mockRestore();
    expect(logs.map((l) => [l[0], l[1]])).toEqual([
      ['[DIAG-WINDOW]', 'openNoteWindow:enter'],
      ['[DIAG-WINDOW]', 'openNoteWindow:before-create'],
      ['[DIAG-WINDOW]', 'openNoteWindow:after-create'],
      ['[DIAG-WINDOW]', 'openNoteWindow:enter'],
      ['[DIAG-WINDOW]', 'openNoteWindow:enter'],
      ['[DIAG-WINDOW]', 'openNoteWindow:before-create'],
      ['[DIAG-WINDOW]', 'openNoteWindow:after-create'],
    ]);
    expect(logs[2][2]).toEqual(['main', 'note-n1']);
  });
});

describe('close-with-save request', () => {
  it('succeeds when every existing window acknowledged or went, and fails after five seconds otherwise', async () => {
    const host = recordWindow((c) =>
      c.cmd === 'plugin:window|get_all_windows' ? ['main', 'note-a', 'note-b', 'compact-c'] : c.cmd === 'plugin:event|listen' ? 1 : null,
    );
    expect(await closeWithSave(['note-gone'])).toBe(true);
    const asked = closeWithSave(['note-a', 'note-b', 'note-gone']);
    await settle();
    expect(host.emitted).toEqual([
      { event: 'gate-save-and-close', target: 'note-a', payload: null },
      { event: 'gate-save-and-close', target: 'note-b', payload: null },
    ]);
    host.deliver('saved-and-closing', { label: 'note-a', noteId: 'a', notebookId: 'nb' });
    host.deliver('window:destroyed', { label: 'note-b' });
    expect(await asked).toBe(true);
    expect(host.listening('saved-and-closing')).toBe(false);

    vi.useFakeTimers();
    const silent = closeWithSave(['compact-c']);
    await vi.advanceTimersByTimeAsync(4_999);
    host.deliver('saved-and-closing', { label: 'note-a' });
    await vi.advanceTimersByTimeAsync(1);
    expect(await silent).toBe(false);
    expect(host.listening('window:destroyed')).toBe(false);
  });
});

describe('a sub-window asked to save and close', () => {
  it('reports every request with its instance id but saves, acknowledges and closes once, relaying the worst rescue', async () => {
    const host = recordWindow();
    const log: string[] = [];
    framePorts.saveCurrentNote = async () => void log.push('save');
    framePorts.hasUnsavedEdits = async () => true;
    framePorts.rescueCurrentBody = async () => [
      { kind: 'rescued', title: 'a', notebookId: 'nb' },
      { kind: 'rescued-outside-kept', title: 'b', notebookId: 'nb' },
      { kind: 'titleOnly', title: 'c', notebookId: 'nb' },
    ];
    framePorts.selectedNote = () => ({ noteId: 'n1', notebookId: 'nb' });
    await answerGateSave('note', 'note-n1', framePorts, 'inst-1');
    host.deliver('gate-save-and-close');
    host.deliver('gate-save-and-close');
    await vi.waitFor(() => expect(host.calls.some((c) => c.cmd === 'plugin:window|destroy')).toBe(true), POLL);
    await settle();
    expect(host.emitted.map((e) => [e.event, e.target, e.payload])).toEqual([
      ['gate-save-received', '*', { label: 'note-n1', dirty: true, instanceId: 'inst-1' }],
      ['gate-save-received', '*', { label: 'note-n1', dirty: true, instanceId: 'inst-1' }],
      ['subwindow-note-rescued', 'main', { kind: 'rescued-outside-kept', title: 'b', notebookId: 'nb' }],
      ['saved-and-closing', '*', { label: 'note-n1', noteId: 'n1', notebookId: 'nb' }],
    ]);
    expect(log).toEqual(['save']);
    expect(host.calls.filter((c) => c.cmd === 'plugin:window|destroy')).toHaveLength(1);
    expect(mostSevereRescue([])).toBeNull();
    expect(
      mostSevereRescue([
        { kind: 'titleOnly', title: '', notebookId: '' },
        { kind: 'failed', title: 'f', notebookId: '' },
      ])?.kind,
    ).toBe('failed');
  });

  it('logs a failed save of a note window and still closes', async () => {
    const host = recordWindow();
    framePorts.saveCurrentNote = async () => {
      throw new Error('disk');
    };
    await answerGateSave('note', 'note-n2', framePorts, 'i');
    host.deliver('gate-save-and-close');
    await vi.waitFor(() => expect(host.calls.some((c) => c.cmd === 'plugin:window|destroy')).toBe(true), POLL);
    const entry = host.calls.find((c) => c.cmd === 'oplog_append');
    expect(JSON.stringify(entry?.args)).toContain('NOTE_WINDOW_GATE_SAVE_FAILED');
    expect(JSON.stringify(entry?.args)).toContain('save on gate lock failed');
  });
});

describe('exit flow', () => {
  beforeAll(() => loadLanguage('en'));

  function harness(over: Partial<ExitDeps> = {}) {
    const store = createAppStore(noPorts, null);
    const log: string[] = [];
    const states: string[] = [];
    store.subscribe((s, p) => void (s.exitWait !== p.exitWait && states.push(s.exitWait)));
    const deps: ExitDeps = {
      store,
      ports: framePorts,
      t: () => en,
      ask: async (_message, title) => {
        log.push(`ask ${title}`);
        return true;
      },
      closeWithSave: async (labels) => {
        log.push(`close-with-save ${labels.join(',')}`);
        return true;
      },
      cleanupTemp: async () => void log.push('cleanup'),
      log: async (op, detail) => void log.push(`oplog ${op} ${detail}`),
      destroyMain: async () => void log.push('destroy'),
      overlayShown: () => true,
      settle: async () => undefined,
      ...over,
    };
    framePorts.notebookIds = () => ['nb1'];
    framePorts.openNotebookPaths = () => ['/v/a', '/v/b'];
    framePorts.checkpointNotebook = async (p) => void log.push(`checkpoint ${p}`);
    framePorts.closeNotebook = async (p) => void log.push(`close ${p}`);
    framePorts.stopDrive = async () => void log.push('stop drive');
    return { store, log, states, flow: createExitFlow(deps) };
  }

  it('saves, stops, closes every open notebook and destroys main, once however often it is asked', async () => {
    noteWindowRegistry.set('n1', { label: 'note-n1', notebookId: 'nb1' });
    const { log, states, flow } = harness();
    flow.closeRequested();
    flow.closeRequested();
    await flow.running();
    expect(log).toEqual([
      'close-with-save note-n1,compact-nb1',
      'stop drive',
      'cleanup',
      'checkpoint /v/a',
      'close /v/a',
      'checkpoint /v/b',
      'close /v/b',
      'destroy',
    ]);
    expect(states).toEqual(['waiting', 'none']);
  });

  it('saves only once a note being made with "+" has its typed title', async () => {
    let made!: () => void;
    const log: string[] = [];
    framePorts.newNotesSettled = () => new Promise<void>((r) => (made = () => (log.push('titled'), r())));
    framePorts.saveCurrentNote = async () => void log.push('save');
    const { flow } = harness();
    flow.closeRequested();
    await settle();
    expect(log).toEqual([]);
    made();
    await flow.running();
    expect(log.slice(0, 2)).toEqual(['titled', 'save']);
  });

  it('asks about files open on the drive and about unsaved text; cancelling either stops the exit', async () => {
    framePorts.openDriveFiles = async () => ['1.txt', '2.txt', '3.txt', '4.txt', '5.txt', '6.txt', '7.txt'];
    const asked: string[] = [];
    const cancel = harness({
      ask: async (m, title, ok) => {
        asked.push(`${title}|${ok}|${m}`);
        return false;
      },
    });
    cancel.flow.closeRequested();
    await cancel.flow.running();
    expect(asked).toEqual([
      `${en('app.lock_open_files_warning_title')}|${en('app.exit_open_files_force')}|${openFilesMessage(en, ['1.txt', '2.txt', '3.txt', '4.txt', '5.txt', '6.txt', '7.txt'])}`,
    ]);
    expect(asked[0]).toContain(
      `\n\n${en('resource.winfsp_blocked_files_label')}:\n1.txt\n2.txt\n3.txt\n4.txt\n5.txt\n${en('resource.winfsp_blocked_files_more', { count: 2 })}`,
    );
    expect(cancel.log).toEqual([]);
    expect(cancel.store.getState().exitWait).toBe('none');

    framePorts.openDriveFiles = async () => [];
    for (const [states, message] of [
      [['titleOnly', 'titleOnly'], 'app.exit_unsaved_message'],
      [['unsaved', 'unsaved'], 'app.exit_unsaved_message'],
      [['error'], 'app.exit_unverified_message'],
    ] as const) {
      const seen: string[] = [];
      const h = harness({
        ask: async (m) => {
          seen.push(m);
          return false;
        },
      });
      const queue = [...states];
      framePorts.currentNoteSaveState = async () => queue.shift() ?? 'saved';
      h.flow.closeRequested();
      await h.flow.running();
      expect(seen).toEqual([en(message)]);
      // Two paragraphs, a blank line between them.
      expect(seen[0].split('\n')).toEqual([expect.any(String), '', expect.any(String)]);
      expect(h.log).not.toContain('destroy');
    }
    // Text that reached the store after the first save is saved after the pause, unasked.
    const late: string[] = [];
    const lateQueue = ['unsaved', 'saved'] as const;
    let lateIndex = 0;
    framePorts.currentNoteSaveState = async () => lateQueue[Math.min(lateIndex++, 1)];
    framePorts.saveCurrentNote = async () => void late.push('save');
    const settled = harness({
      ask: async (m) => {
        late.push(`ask ${m}`);
        return false;
      },
      settle: async () => void late.push('settle'),
    });
    settled.flow.closeRequested();
    await settled.flow.running();
    expect(late).toEqual(['save', 'settle', 'save']);
    expect(settled.log.at(-1)).toBe('destroy');
    // A title saved on the second try is saved; confirming a discard rescues first.
    const rescued: string[] = [];
    framePorts.rescueCurrentBody = async () => {
      rescued.push('rescue');
      return [];
    };
    framePorts.currentNoteSaveState = async () => 'unsaved';
    const go = harness();
    go.flow.closeRequested();
    await go.flow.running();
    expect(rescued).toEqual(['rescue']);
    expect(go.log.at(-1)).toBe('destroy');
  });

  it('offers the skip after ten seconds, and a skip ends the wait for the drive', async () => {
    vi.useFakeTimers();
    const { store, log, states, flow } = harness();
    framePorts.stopDrive = () => new Promise(() => undefined);
    flow.closeRequested();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(store.getState().exitWait).toBe('waiting');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getState().exitWait).toBe('can-skip');
    flow.closeRequested(); // ignored while waiting
    flow.skip();
    await flow.running();
    expect(states).toEqual(['waiting', 'can-skip', 'waiting', 'none']);
    expect(log.at(-1)).toBe('destroy');
  });

  it('stops closing notebooks at the thirty-second budget', async () => {
    vi.useFakeTimers();
    const { log, flow } = harness();
    framePorts.checkpointNotebook = (p) =>
      p === '/v/a' ? new Promise(() => undefined) : Promise.resolve(void log.push(`checkpoint ${p}`));
    flow.closeRequested();
    await vi.advanceTimersByTimeAsync(30_000);
    await flow.running();
    expect(log).toEqual(['close-with-save compact-nb1', 'stop drive', 'cleanup', 'destroy']);
  });

  it('ends its own steps by its deadline, which a termination waits out with room to spare', async () => {
    // The back end's wait for the main window after SIGTERM or SIGINT.
    const header = readFileSync(resolve(import.meta.dirname, '../../../platform/shell/include/quillmar/shell/termination.h'), 'utf8');
    const backendWait = Number(/kTerminationCloseBudgetMs = (\d+);/.exec(header)?.[1]);
    expect(backendWait - EXIT_DEADLINE_MS).toBeGreaterThanOrEqual(10_000);

    vi.useFakeTimers();
    const hang = () => new Promise<never>(() => undefined);
    // Saved at once, then the drive, the databases and the index writes never answer: the window goes at the deadline.
    const slowEnd = harness();
    framePorts.stopDrive = hang;
    framePorts.checkpointNotebook = hang;
    framePorts.flushIndexWrites = hang;
    slowEnd.flow.closeRequested();
    await vi.advanceTimersByTimeAsync(EXIT_DEADLINE_MS - 1);
    expect(slowEnd.log).not.toContain('destroy');
    await vi.advanceTimersByTimeAsync(1);
    await vi.runAllTimersAsync();
    await slowEnd.flow.running();
    expect(slowEnd.log).toEqual(['close-with-save compact-nb1', 'cleanup', 'destroy']);

    // The saves never end: at the deadline the person is asked, as for a save that failed;
    // the time spent answering is theirs, and the steps after it have their own deadline.
    framePorts.saveCurrentNote = hang;
    let answer!: (go: boolean) => void;
    const slowSave = harness({ ask: (_m, title) => (slowSave.log.push(`ask ${title}`), new Promise((r) => (answer = r))) });
    framePorts.flushIndexWrites = hang;
    slowSave.flow.closeRequested();
    await vi.advanceTimersByTimeAsync(EXIT_DEADLINE_MS - 1);
    expect(slowSave.log).toEqual(['close-with-save compact-nb1']);
    await vi.advanceTimersByTimeAsync(1);
    expect(slowSave.log).toEqual(['close-with-save compact-nb1', `ask ${en('app.exit_unsaved_title')}`]);
    await vi.advanceTimersByTimeAsync(EXIT_DEADLINE_MS * 2);
    answer(true);
    await vi.advanceTimersByTimeAsync(EXIT_DEADLINE_MS - 1);
    expect(slowSave.log).not.toContain('destroy');
    await vi.advanceTimersByTimeAsync(1);
    await vi.runAllTimersAsync();
    await slowSave.flow.running();
    expect(slowSave.log.at(-1)).toBe('destroy');
  });

  it('in the main window closes the plain and unlocked notebooks through the session layer', async () => {
    const { calls } = recordWindow();
    const store = createAppStore(noPorts, null);
    const nb = (id: string, isLocked: boolean) => notebookRecord({ id, path: `/v/${id}`, isLocked, name: id });
    store.setState({ notebooks: [nb('plain', false), nb('locked', true), nb('open', true)], unlockedKeys: { open: true } });
    const ports = mainSavePorts(store);
    expect([ports.openNotebookPaths(), ports.notebookIds()]).toEqual([
      ['/v/plain', '/v/open'],
      ['plain', 'locked', 'open'],
    ]);
    await ports.closeNotebook('/v/plain');
    expect(calls.map((c) => c.cmd)).toEqual(['mark_notes_db_written', 'notes_db_close']);
    expect(calls[1].args).toEqual({ notebookPath: '/v/plain' });
  });

  it('prepares an install like an exit but keeps the window, and stops short when something is unsaved or drive files stay open', async () => {
    noteWindowRegistry.set('n1', { label: 'note-n1', notebookId: 'nb1' });
    const ready = harness();
    expect(await ready.flow.beforeInstall()).toBe('ready');
    expect(ready.log).toEqual([
      'close-with-save note-n1,compact-nb1',
      'stop drive',
      'cleanup',
      'checkpoint /v/a',
      'close /v/a',
      'checkpoint /v/b',
      'close /v/b',
    ]);
    expect(ready.states).toEqual(['waiting', 'none']);
    expect(ready.flow.exiting()).toBe(false);

    // Nothing unsaved is dropped for an install: no question, nothing closed.
    for (const state of ['unsaved', 'error'] as const) {
      framePorts.currentNoteSaveState = async () => state;
      const h = harness();
      expect(await h.flow.beforeInstall()).toBe('unsaved');
      expect(h.log).toEqual(['close-with-save note-n1,compact-nb1']);
      expect(h.states).toEqual([]);
    }
    framePorts.currentNoteSaveState = async () => 'saved';
    framePorts.openDriveFiles = async () => ['open.txt'];
    const kept = harness({ ask: async () => false });
    expect(await kept.flow.beforeInstall()).toBe('cancelled');
    expect(kept.log).toEqual([]);

    // While one runs, a close request and a second install are turned away.
    framePorts.openDriveFiles = async () => [];
    let finish!: () => void;
    const busy = harness();
    framePorts.stopDrive = () => new Promise<void>((r) => (finish = r));
    const first = busy.flow.beforeInstall();
    await vi.waitFor(() => expect(busy.store.getState().exitWait).toBe('waiting'), POLL);
    busy.flow.closeRequested();
    expect(await busy.flow.beforeInstall()).toBe('cancelled');
    finish();
    expect(await first).toBe('ready');
    expect(busy.log).not.toContain('destroy');
  });

  const notice = (key: MessageKey): WinfspNotice => ({ seq: 0, key, sealed: null, notebookId: null, fileName: null, path: null, at: 0 });
  it('holds the exit on sticky notices until confirmed by the button or a second close request', async () => {
    for (const how of ['button', 'close'] as const) {
      framePorts.lockEncryptedForExit = async () => 'busy';
      const { store, log, states, flow } = harness();
      store.setState({ winfspStickyNotices: [notice('resource.winfsp_apply_incomplete'), notice('resource.winfsp_apply_incomplete')] });
      flow.closeRequested();
      await vi.waitFor(() => expect(store.getState().exitWait).toBe('notice'), POLL);
      expect(log).toContain('oplog exit-notice-lock-skipped notices=2');
      expect(log).not.toContain('destroy');
      if (how === 'button') flow.confirmNotice();
      else flow.closeRequested();
      await flow.running();
      expect(states).toEqual(['waiting', 'notice', 'none']);
      expect(log.at(-1)).toBe('destroy');
    }
    const { store, log, flow } = harness({ overlayShown: () => false });
    store.setState({ winfspStickyNotices: [notice('resource.winfsp_apply_incomplete')] });
    flow.closeRequested();
    await flow.running();
    expect(log.slice(-2)).toEqual(['oplog exit-notice-no-overlay notices=1', 'destroy']);
  });
});
