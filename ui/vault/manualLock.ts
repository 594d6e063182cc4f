// A person's lock of one notebook in the main window (the sidebar's lock entry calls it): the
// notebook's compact window, its note windows and every other window holding its key are
// asked to save and close first; only when they all went does the notebook lock. A lock the
// virtual drive refuses asks whether to lock anyway.

import { notebookKeyHolders } from '../client/commands';
import { windows } from '../client/shell';
import { pageDialogs } from '../controls/PageQuestions';
import { getTranslator } from '../i18n/translator';
import type { AppStore } from '../state/store';
import { closeWithSave, noteWindowRegistry } from '../window/windows';
import { askDriveQuestion } from './driveQuestions';
import { NotebookLockBlockedError } from './loadPorts';

export type ManualLockResult = 'locked' | 'windows-open' | 'drive-open';

export interface ManualLockPorts {
  /** Yes/no question; false when declined. */
  ask(message: string, title: string, ok: string, cancel: string): Promise<boolean>;
  closeWithSave(labels: readonly string[]): Promise<boolean>;
}

const realPorts: ManualLockPorts = {
  ask: (message, title, okLabel, cancelLabel) => pageDialogs.ask(message, { title, okLabel, cancelLabel }),
  closeWithSave: (labels) => closeWithSave(labels),
};

/** The windows other than `main` that may write to the notebook or hold its key. */
export async function notebookSubWindows(notebookId: string): Promise<string[]> {
  const labels = new Set([`compact-${notebookId}`]);
  for (const [, w] of noteWindowRegistry) if (w.notebookId === notebookId) labels.add(w.label);
  // A note window opened before this page's start (or its reload) is not registered here, but holds the key.
  const holders = await notebookKeyHolders().catch(() => []);
  for (const l of holders.find((h) => h.notebook_id === notebookId)?.labels ?? []) if (l !== 'main') labels.add(l);
  return [...labels];
}

/** Locks one notebook by hand; the result says what held it back. */
export async function lockNotebookByHand(
  store: AppStore,
  notebookId: string,
  ports: ManualLockPorts = realPorts,
): Promise<ManualLockResult> {
  const t = getTranslator(store.getState().appLanguage);
  if (!(await ports.closeWithSave(await notebookSubWindows(notebookId)))) {
    store.setState({ error: t('app.gate_lock_subwindow_timeout') });
    return 'windows-open';
  }
  try {
    await store.getState().lockNotebook(notebookId);
  } catch (err) {
    if (!(err instanceof NotebookLockBlockedError)) throw err;
    if (!(await askDriveQuestion(ports.ask, t, 'lock', err.reason))) return 'drive-open';
    try {
      await store.getState().lockNotebook(notebookId, { force: true });
    } catch (forced) {
      console.error('force lockNotebook failed', forced);
      return 'drive-open';
    }
  }
  const compact = `compact-${notebookId}`;
  if ((await windows.labels().catch(() => [] as string[])).includes(compact)) await windows.destroy(compact).catch(() => undefined);
  return 'locked';
}
