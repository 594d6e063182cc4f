// How the main window runs the encryption dialog and the removal of encryption: the notebook's
// other windows are closed before the copy starts; a refusal because the virtual drive holds
// the notebook, or because the copy needs the user's consent, is asked about and tried again
// (twice at the most); the original is moved to the trash on request, relabelled when it was
// encrypted.

import { cancelBatchEncrypt, cancelThumbnailGeneration } from '../client/commands';
import { windows } from '../client/shell';
import { pageDialogs } from '../controls/PageQuestions';
import { getTranslator, type Translate } from '../i18n/translator';
import { requestPreservationConsent, type ConsentRequest } from './preservationConsent';
import type { AppState, AppStore } from '../state/store';
import { closeWithSave } from '../window/windows';
import type { PreservationDirection } from '../storage/conversionIssues';
import { addFinalizeWaitingListener } from '../storage/conversionRun';
import { isConsentRequest } from './conversionCall';
import { askDriveQuestion, type Ask } from './driveQuestions';
import type { EncryptionDialogMode, EncryptionDialogPorts, FinishedConversion } from './EncryptionDialog';
import { localDateText } from './encryptionRules';
import { NotebookLockBlockedError, vaultLoadPorts } from './loadPorts';
import { notebookSubWindows } from './manualLock';

export const MAX_SETUP_RETRIES = 2;

export interface EncryptionWiringPorts {
  ask: Ask;
  closeWithSave(labels: readonly string[]): Promise<boolean>;
  openLabels(): Promise<string[]>;
  /** The consent dialog of a conversion; true when the user accepts the issues. */
  requestConsent(request: ConsentRequest): Promise<boolean>;
}

const realPorts: EncryptionWiringPorts = {
  ask: (message, title, okLabel, cancelLabel) => pageDialogs.ask(message, { title, okLabel, cancelLabel }),
  closeWithSave: (labels) => closeWithSave(labels),
  openLabels: () => windows.labels(),
  requestConsent: (request) => requestPreservationConsent(request),
};
let ports: EncryptionWiringPorts = realPorts;

export function setEncryptionWiringPorts(patch: Partial<EncryptionWiringPorts>): void {
  ports = { ...ports, ...patch };
}

const tOf = (store: AppStore): Translate => getTranslator(store.getState().appLanguage);

/** The notebook's compact and note windows (and other holders of its key) that are open now. */
async function openSubWindows(notebookId: string): Promise<string[]> {
  const open = new Set(await ports.openLabels().catch(() => [] as string[]));
  return (await notebookSubWindows(notebookId)).filter((l) => open.has(l));
}

const timeoutKey = (mode: 'setup' | 'rebuild') =>
  mode === 'setup' ? 'app.encryption_setup_subwindow_timeout' : 'app.encryption_rebuild_subwindow_timeout';

/**
 * Before the dialog opens: when windows of the notebook are open, asks to close them and
 * closes them with their saves. False when the user declined or they did not close.
 */
export async function prepareEncryptionDialog(store: AppStore, notebookId: string, mode: 'setup' | 'rebuild'): Promise<boolean> {
  const t = tOf(store);
  const nb = store.getState().notebooks.find((n) => n.id === notebookId);
  if (!nb) return false;
  const open = await openSubWindows(notebookId);
  if (open.length === 0) return true;
  const yes = await ports
    .ask(
      t('close_subwindows.description', { notebookName: nb.name, count: open.length }),
      t('close_subwindows.title'),
      t('close_subwindows.confirm_btn'),
      t('common.cancel'),
    )
    .catch(() => false);
  if (!yes) return false;
  if (await ports.closeWithSave(open)) return true;
  store.setState({ error: t(timeoutKey(mode)) });
  return false;
}

/** The questions before the original goes to the trash; false when one was declined. */
async function confirmDeleteOriginal(t: Translate, finished: FinishedConversion): Promise<boolean> {
  if (finished.unresolvedResourceCount > 0) {
    const ok = await ports
      .ask(
        t('app.resource_gate_delete_original_message'),
        t('app.resource_gate_delete_original_title'),
        t('app.resource_gate_delete_original_ok'),
        t('common.cancel'),
      )
      .catch(() => false);
    if (!ok) return false;
  }
  if (finished.pendingMirrorChanges > 0 || finished.leftoverFileCount > 0) {
    const lines = [t('app.preserve_delete_original_other_message')];
    if (finished.leftoverFileCount > 0) lines.push(t('app.preserve_delete_leftover_files', { count: finished.leftoverFileCount }));
    const ok = await ports
      .ask(lines.join('\n'), t('app.preserve_delete_original_other_title'), t('app.preserve_delete_original_other_ok'), t('common.cancel'))
      .catch(() => false);
    if (!ok) return false;
  }
  return true;
}

/** Moves the original of a conversion to the trash; an encrypted original is relabelled there. */
export async function deleteConversionOriginal(
  store: AppStore,
  mode: EncryptionDialogMode,
  finished: FinishedConversion,
): Promise<boolean> {
  const t = tOf(store);
  if (!(await confirmDeleteOriginal(t, finished))) return false;
  const id = finished.originalNotebookId;
  const date = localDateText(new Date());
  const trashMaskName =
    mode === 'rebuild'
      ? t('trash.relabel_mask_before_rekey', { date })
      : mode === 'decrypt'
        ? t('trash.relabel_mask_before_decrypt', { date })
        : undefined;
  return deleteNotebookByHand(store, id, trashMaskName);
}

/**
 * Moves a notebook to the trash; while the virtual drive holds it, only after the user agreed
 * to the delete question, and then with force. False when it did not go.
 */
export async function deleteNotebookByHand(store: AppStore, notebookId: string, trashMaskName?: string): Promise<boolean> {
  const held = vaultLoadPorts().driveHoldError(notebookId);
  let force = false;
  if (held) {
    const reason = held instanceof NotebookLockBlockedError ? held.reason : held.message;
    if (!(await askDriveQuestion(ports.ask, tOf(store), 'delete', reason))) return false;
    force = true;
  }
  const deleted = await store.getState().deleteNotebook(notebookId, { force, ...(trashMaskName !== undefined ? { trashMaskName } : {}) });
  if (!deleted && force) console.error('[deleteNotebook] forced delete failed:', store.getState().error);
  return deleted;
}

export interface RetryOptions {
  force?: boolean;
  acceptedFingerprint?: string;
}

/**
 * Runs one conversion attempt after another while the refusal is one the user can lift: the
 * drive holding the notebook (asked with the encryption question, then forced) or the run's
 * issues (asked with the consent dialog, then accepted by their fingerprint). Each kind is
 * lifted once and at most twice in all; "declined" when the user said no. Any other failure,
 * or a refusal that cannot be lifted again, is told to `failed` and thrown.
 */
export async function retryRefusedConversion<T>(
  store: AppStore,
  nb: { id: string; path: string; encryption?: Record<string, unknown> },
  direction: PreservationDirection,
  attempt: (options: RetryOptions) => Promise<T>,
  failed: (err: unknown, how: { retried: boolean; refusedAgain: boolean }) => void,
  signal?: AbortSignal,
): Promise<T | 'declined'> {
  let options: RetryOptions = {};
  const tried = new Set<'force' | 'consent'>();
  for (;;) {
    try {
      return await attempt(options);
    } catch (err) {
      const consent = isConsentRequest(err) ? err : null;
      const kind = err instanceof NotebookLockBlockedError ? 'force' : consent ? 'consent' : null;
      if (kind === null || tried.has(kind) || tried.size >= MAX_SETUP_RETRIES) {
        failed(err, { retried: tried.size > 0, refusedAgain: kind !== null });
        throw err;
      }
      tried.add(kind);
      if (consent) {
        const notebook = { id: nb.id, path: nb.path, ...(nb.encryption ? { encryption: nb.encryption } : {}) };
        if (
          !(await ports.requestConsent({ direction, issues: consent.issues, notebook, ...(signal ? { signal } : {}) }).catch(() => false))
        )
          return 'declined';
        options = { ...options, acceptedFingerprint: consent.fingerprint };
      } else {
        if (!(await askDriveQuestion(ports.ask, tOf(store), 'encryption', (err as NotebookLockBlockedError).reason))) return 'declined';
        options = { ...options, force: true };
      }
    }
  }
}

/** The dialog's ports for setting up (or rebuilding) the encryption of one notebook. */
export function encryptionDialogPorts(
  store: AppStore,
  notebookId: string,
  mode: 'setup' | 'rebuild',
  close: () => void,
): EncryptionDialogPorts {
  const actionName = mode === 'setup' ? 'setupEncryption' : 'rebuildNotebookEncryption';
  let running: AbortController | null = null;
  return {
    async submit(request, progress) {
      const t = tOf(store);
      const nb = store.getState().notebooks.find((n) => n.id === notebookId);
      if (!nb) return null;
      if (!(await ports.closeWithSave(await openSubWindows(notebookId)))) throw new Error(t(timeoutKey(mode)));
      const controller = new AbortController();
      running = controller;
      try {
        return await retryRefusedConversion(
          store,
          nb,
          mode,
          (retry) => store.getState()[actionName](notebookId, request, progress, { signal: controller.signal, ...retry }),
          (err, how) => how.refusedAgain && console.error(`retried ${actionName} failed`, err),
          controller.signal,
        );
      } finally {
        if (running === controller) running = null;
      }
    },
    abort() {
      running?.abort();
      void cancelBatchEncrypt().catch(() => undefined);
      void cancelThumbnailGeneration().catch(() => undefined);
    },
    skipIndex() {
      void cancelThumbnailGeneration().catch(() => undefined);
    },
    deleteOriginal: (finished) => deleteConversionOriginal(store, mode, finished),
    watchFinalizeWait: (listener) => addFinalizeWaitingListener((wait) => listener(wait !== null)),
    close,
  };
}

/** The decrypt dialog's ports: it opens at its last step, so only the original's deletion runs. */
export function decryptDialogPorts(store: AppStore, close: () => void): EncryptionDialogPorts {
  return {
    submit: async () => null,
    skipIndex: () => undefined,
    deleteOriginal: (finished) => deleteConversionOriginal(store, 'decrypt', finished),
    close,
  };
}

export interface RemovalView {
  setTarget(notebookId: string | null): void;
  setProgress(progress: { current: number; total: number } | null): void;
  /** Opens the decrypt dialog at its last step, where the encrypted original may be deleted. */
  offerDeleteOriginal(notebookName: string, finished: FinishedConversion): void;
}

/** Removes the encryption of a notebook from the sidebar: its other windows first, then the copy. */
export async function removeEncryptionByHand(store: AppStore, notebookId: string, view: RemovalView): Promise<void> {
  const nb = store.getState().notebooks.find((n) => n.id === notebookId);
  if (!nb) return;
  view.setTarget(notebookId);
  let result: Awaited<ReturnType<AppState['removeEncryption']>> | 'declined';
  try {
    if (!(await ports.closeWithSave(await openSubWindows(notebookId)))) {
      store.setState({ error: tOf(store)('app.encryption_remove_subwindow_timeout') });
      return;
    }
    result = await retryRefusedConversion(
      store,
      nb,
      'remove',
      (retry) => store.getState().removeEncryption(notebookId, (current, total) => view.setProgress({ current, total }), retry),
      (err, how) => console.error(how.retried ? 'retried removeEncryption failed' : 'removeEncryption failed', err),
    ).catch(() => null);
  } finally {
    view.setTarget(null);
    view.setProgress(null);
  }
  if (result && result !== 'declined') {
    const { originalNotebookId, unresolvedResourceCount, pendingMirrorChanges, leftoverFileCount } = result;
    view.offerDeleteOriginal(nb.name || nb.maskName || '', {
      originalNotebookId,
      unresolvedResourceCount: unresolvedResourceCount ?? 0,
      pendingMirrorChanges,
      leftoverFileCount,
    });
  }
}
