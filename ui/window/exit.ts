// Leaving the application: the main window holds its close request and runs this flow
// (save and close the sub-windows, stop the drive, close the databases) before it destroys
// itself. The state `exitWait` drives the blocking overlay meanwhile.

import { appendOpLog } from '../client/oplog';
import { cleanupAllTemp } from '../client/commands';
import { windows } from '../client/shell';
import { pageDialogs } from '../controls/PageQuestions';
import { raceTimeout } from './chain';
import type { FramePorts, NoteSaveState } from './framePorts';
import type { Translate } from '../i18n/translator';
import type { AppStore } from '../state/store';
import { closeWithSave, noteWindowRegistry } from './windows';

export const SKIP_OFFER_MS = 10_000;
export const CLOSE_BUDGET_MS = 30_000;
export const NOTE_COUNT_FLUSH_MS = 1_000;
export const EXIT_RESOURCE_WAIT_MS = 3_000;
/** How long the exit waits for notes being made with "+" to take their typed titles. */
export const EXIT_NEW_NOTE_WAIT_MS = 5_000;
export const EXIT_SETTLE_MS = 300;
/**
 * The page's own steps of an exit end within this, counted from the close request (or from
 * the answer to the last question asked meanwhile): whatever is still running then is left,
 * and the window goes, the back end's end of the run closing the databases. A termination
 * signal waits longer for the window to go (kTerminationCloseBudgetMs in
 * platform/shell/include/quillmar/shell/termination.h), so it never cuts these steps short.
 */
export const EXIT_DEADLINE_MS = 40_000;
const MAX_LISTED_FILES = 5;

export interface ExitDeps {
  store: AppStore;
  ports: FramePorts;
  t: () => Translate;
  /** A question with two answers; true for the first. A question that cannot show counts as cancel. */
  ask(message: string, title: string, ok: string, cancel: string): Promise<boolean>;
  closeWithSave(labels: string[]): Promise<boolean>;
  cleanupTemp(): Promise<unknown>;
  log(op: string, detail: string): Promise<unknown>;
  destroyMain(): Promise<unknown>;
  /** Whether an overlay is mounted that can show the sticky notices. */
  overlayShown(): boolean;
  /** A short pause that lets input already on its way reach the editor. */
  settle(): Promise<void>;
}

export interface ExitFlow {
  /** The user asked to close `main`. */
  closeRequested(): void;
  /** The overlay's skip button. */
  skip(): void;
  /** The overlay's confirm button (or a close request while the notices show). */
  confirmNotice(): void;
  /**
   * The hook run before an update installs: "cancelled" (the user kept drive files open, or
   * an exit runs), "unsaved" (the current note could not be confirmed saved; nothing was
   * closed), or "ready" once everything is saved and closed. Rejects on a failure.
   */
  beforeInstall(): Promise<InstallReadiness>;
  /** Whether an exit (or the preparation of an install) runs. */
  exiting(): boolean;
  /** The running exit, if any (tests). */
  running(): Promise<void> | null;
}

export type InstallReadiness = 'ready' | 'cancelled' | 'unsaved';

let installHook: (() => Promise<InstallReadiness>) | null = null;
/** The main window registers its exit flow's hook; the updater asks for it before installing. */
export function setBeforeInstallHook(hook: typeof installHook): void {
  installHook = hook;
}
export const beforeInstallHook = () => installHook;

/** The open-files question's message: the warning, then up to five names and a count of the rest. */
export function openFilesMessage(t: Translate, names: readonly string[]): string {
  const shown = names.slice(0, MAX_LISTED_FILES);
  let text = `${t('app.exit_open_files_warning')}\n\n${t('resource.winfsp_blocked_files_label')}:\n${shown.join('\n')}`;
  if (names.length > shown.length) text += `\n${t('resource.winfsp_blocked_files_more', { count: names.length - shown.length })}`;
  return text;
}

/** The time left of an exit's steps: `within` ends a wait once it is spent. */
interface ExitBudget {
  left(): number;
  within<T, F>(work: Promise<T>, fallback: F): Promise<T | F>;
  /** After a question: the person's time to answer is not the steps' time. */
  restart(): void;
}

function exitBudget(): ExitBudget {
  let endsAt = Date.now() + EXIT_DEADLINE_MS;
  const left = () => Math.max(0, endsAt - Date.now());
  return {
    left,
    within: (work, fallback) => raceTimeout(work, left(), fallback),
    restart: () => void (endsAt = Date.now() + EXIT_DEADLINE_MS),
  };
}

export function createExitFlow(d: ExitDeps): ExitFlow {
  let current: Promise<void> | null = null;
  let askingFiles = false;
  let skipNow: (() => void) | null = null;
  let noticeDone: (() => void) | null = null;
  const set = (v: string) => d.store.getState().setExitWait(v);
  const logged = async (what: string, fn: () => Promise<unknown>) => {
    try {
      await fn();
    } catch (err) {
      console.error(`[exit] ${what} failed:`, err);
    }
  };

  async function preExitSave(budget: ExitBudget): Promise<NoteSaveState> {
    const state = await budget.within(saveAll(), 'late' as const);
    if (state !== 'late') return state;
    console.warn(`[exit] the saves did not end within ${EXIT_DEADLINE_MS} ms`);
    return 'error';
  }

  async function saveAll(): Promise<NoteSaveState> {
    const { ports } = d;
    const labels = [
      ...new Set([...[...noteWindowRegistry.values()].map((e) => e.label), ...ports.notebookIds().map((id) => `compact-${id}`)]),
    ];
    try {
      await d.closeWithSave(labels);
      // A title typed after "+" is held until its note is made and shown: that comes first,
      // so the save below writes it.
      await raceTimeout(ports.newNotesSettled(), EXIT_NEW_NOTE_WAIT_MS, undefined);
      await ports.saveCurrentNote();
      await raceTimeout(ports.waitEncryptedResourceWrites(EXIT_RESOURCE_WAIT_MS), EXIT_RESOURCE_WAIT_MS, undefined);
      let state = await ports.currentNoteSaveState();
      // Keys pressed just before the close can reach the page after it: their text is saved
      // too, after a moment, before anyone is asked about it.
      if (state === 'unsaved') {
        await d.settle();
        await ports.saveCurrentNote();
        state = await ports.currentNoteSaveState();
      }
      if (state === 'titleOnly') {
        await ports.saveCurrentNote();
        state = await ports.currentNoteSaveState();
        if (state === 'titleOnly') state = 'unsaved';
      }
      return state;
    } catch {
      return 'error';
    }
  }

  async function closeDatabases(budget: ExitBudget): Promise<void> {
    const { ports } = d;
    await logged('cleanup_all_temp', () => budget.within(d.cleanupTemp(), undefined));
    await logged('note counts', () =>
      raceTimeout(ports.flushNoteCounts(NOTE_COUNT_FLUSH_MS), Math.min(NOTE_COUNT_FLUSH_MS, budget.left()), undefined),
    );
    const deadline = Date.now() + Math.min(CLOSE_BUDGET_MS, budget.left());
    const TIMED_OUT = Symbol('budget');
    for (const path of ports.openNotebookPaths()) {
      for (const op of [() => ports.checkpointNotebook(path), () => ports.closeNotebook(path)]) {
        const left = deadline - Date.now();
        if (left <= 0) return;
        let out: unknown;
        try {
          out = await raceTimeout(op(), left, TIMED_OUT);
        } catch (err) {
          console.error('[exit] closing a notebook failed:', err);
        }
        if (out === TIMED_OUT) return;
      }
    }
  }

  // 2. Files still open on the drive: true to go on.
  async function openFilesAllowGoingOn(t: Translate, budget: ExitBudget): Promise<boolean> {
    const open = await d.ports.openDriveFiles().catch(() => [] as string[]);
    if (open.length === 0) return true;
    if (askingFiles) return false;
    askingFiles = true;
    try {
      return await d
        .ask(openFilesMessage(t, open), t('app.lock_open_files_warning_title'), t('app.exit_open_files_force'), t('common.cancel'))
        .catch(() => false);
    } finally {
      askingFiles = false;
      budget.restart();
    }
  }

  // 5 to 8: stop the drive, close the databases, write the indexes, show sticky notices.
  async function postSteps(budget: ExitBudget): Promise<void> {
    const { ports } = d;
    set('waiting');
    const slow = setTimeout(() => {
      if (d.store.getState().exitWait === 'waiting') set('can-skip');
    }, SKIP_OFFER_MS);
    const skipped = new Promise<void>((resolve) => (skipNow = resolve));
    await logged('stopping the drive', () => budget.within(Promise.race([ports.stopDrive('shutdown'), skipped]), undefined));
    clearTimeout(slow);
    skipNow = null;
    if (d.store.getState().exitWait === 'can-skip') set('waiting');
    await logged('closing the databases', () => closeDatabases(budget));
    await logged('index writes', () => budget.within(ports.flushIndexWrites(), undefined));
    const notices = d.store.getState().winfspStickyNotices.length;
    if (notices === 0) return;
    if (!d.overlayShown()) {
      await logged('log', () => d.log('exit-notice-no-overlay', `notices=${notices}`));
      return;
    }
    const lock = await ports.lockEncryptedForExit().catch(() => 'failed' as const);
    const op =
      lock === 'busy'
        ? 'exit-notice-lock-skipped'
        : lock === 'incomplete'
          ? 'exit-notice-lock-incomplete'
          : lock === 'failed'
            ? 'exit-notice-lock-failed'
            : null;
    if (op) await logged('log', () => d.log(op, `notices=${notices}`));
    const confirmed = new Promise<void>((resolve) => (noticeDone = resolve));
    set('notice');
    await confirmed;
    noticeDone = null;
  }

  async function run(): Promise<void> {
    const t = d.t();
    const budget = exitBudget();
    if (!(await openFilesAllowGoingOn(t, budget))) return;
    // 3 and 4. Save what is open; ask before dropping what could not be saved.
    const state = await preExitSave(budget);
    if (state !== 'saved' && state !== 'unknown') {
      console.warn('[exit] the shown note is not saved:', state);
      const message = t(state === 'error' ? 'app.exit_unverified_message' : 'app.exit_unsaved_message');
      const go = await d.ask(message, t('app.exit_unsaved_title'), t('app.exit_discard_and_close'), t('common.cancel')).catch(() => false);
      budget.restart();
      if (!go) return;
      await logged('rescue', () => budget.within(d.ports.rescueCurrentBody(), undefined));
    }
    await postSteps(budget);
    // 9.
    set('none');
    await logged('destroying the window', d.destroyMain);
  }

  // Before an update installs: the same saving and closing, but nothing unsaved is dropped
  // and the window stays.
  async function prepareInstall(): Promise<InstallReadiness> {
    const budget = exitBudget();
    if (!(await openFilesAllowGoingOn(d.t(), budget))) return 'cancelled';
    const state = await preExitSave(budget);
    if (state !== 'saved' && state !== 'unknown') return 'unsaved';
    await postSteps(budget);
    return 'ready';
  }

  // One exit or install preparation at a time; the overlay goes when it ends, however.
  const exclusive = <T>(fn: () => Promise<T>): Promise<T> => {
    const p = fn().finally(() => {
      current = null;
      if (d.store.getState().exitWait !== 'none') set('none');
    });
    current = p.then(
      () => undefined,
      () => undefined,
    );
    return p;
  };

  const confirmNotice = () => noticeDone?.();
  return {
    closeRequested() {
      const wait = d.store.getState().exitWait;
      if (wait === 'notice') return confirmNotice();
      if (current || d.ports.updateInstalling() || wait !== 'none') return;
      exclusive(run).catch((err: unknown) => console.error('[exit] failed:', err));
    },
    beforeInstall() {
      if (current || d.store.getState().exitWait !== 'none') return Promise.resolve('cancelled');
      return exclusive(prepareInstall);
    },
    exiting: () => current !== null,
    skip() {
      if (d.store.getState().exitWait === 'can-skip') set('waiting');
      skipNow?.();
    },
    confirmNotice,
    running: () => current,
  };
}

/** The flow with the real window, dialogs and commands. */
export function windowExitFlow(store: AppStore, ports: FramePorts, t: () => Translate, overlayShown: () => boolean): ExitFlow {
  return createExitFlow({
    store,
    ports,
    t,
    ask: (message, title, ok, cancel) => pageDialogs.ask(message, { title, okLabel: ok, cancelLabel: cancel }),
    closeWithSave: (labels) => closeWithSave(labels),
    cleanupTemp: () => cleanupAllTemp(),
    log: (op, detail) => appendOpLog(op, detail),
    destroyMain: () => windows.destroy(),
    overlayShown,
    settle: () => new Promise((resolve) => setTimeout(resolve, EXIT_SETTLE_MS)),
  });
}
