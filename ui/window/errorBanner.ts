// What the error banner shows for the store's error and error action.

import { localDateTime } from '../client/dates';
import type { FramePorts } from './framePorts';
import type { Translate } from '../i18n/translator';
import type { AppStore, ErrorAction } from '../state/store';

export const QUARANTINE_PENDING = 'notes_db_quarantine_pending';
const QUARANTINE_WORD = /(?:Error:\s*)?notes_db_quarantine_pending:?\s*/g;

export interface BannerView {
  text: string;
  /** The action whose buttons show, or null. */
  action: ErrorAction | null;
}

/** The banner for an error, or null when there is nothing to show. */
export function bannerView(error: string | null, action: ErrorAction | null, isMain: boolean): BannerView | null {
  if (!error) return null;
  let text = error;
  if (error.includes(QUARANTINE_PENDING)) {
    text = isMain && action?.kind === 'recoverDespiteKeyCheck' ? action.forError : error.replace(QUARANTINE_WORD, '').trim();
  }
  if (!text) return null;
  const matches = action !== null && (action.kind === 'recoverDespiteKeyCheck' ? action.forError === text : action.forError === error);
  return { text, action: isMain && matches ? action : null };
}

/** The restore result's message. */
export function restoreResultText(t: Translate, result: string): string {
  switch (result) {
    case 'restored':
      return t('notebookInfoCorrupt.result_restored');
    case 'restored-unconfirmed':
      return t('notebookInfoCorrupt.result_unconfirmed');
    case 'changed':
    case 'invalid':
      return t('notebookInfoCorrupt.result_changed');
    case 'backup-failed':
      return t('notebookInfoCorrupt.result_backup_failed');
    case 'held':
      return t('notebookInfoCorrupt.result_held');
    case 'unverified':
      return t('restorableNotebooks.result_unverified');
    case 'not-main':
      return t('restorableNotebooks.result_not_main');
    default:
      return t('restorableNotebooks.result_failed');
  }
}

/** Results after which the notebook list is read again. */
export const RESTORE_REFRESHES = new Set(['restored', 'restored-unconfirmed', 'changed']);

/** The restore confirmation, with the offer's time when it has one. */
export function restoreConfirmText(t: Translate, mtime: unknown): string {
  if (typeof mtime !== 'number' || !Number.isFinite(mtime)) return t('notebookInfoCorrupt.confirm_nodate');
  return t('notebookInfoCorrupt.confirm', { date: localDateTime(mtime) });
}

export const REPAIR_OVERRIDE_MS = 600_000;

export interface BannerActions {
  /** Applies the settings-file offer; the banner then shows the result's message. */
  restore(action: ErrorAction): Promise<void>;
  /** Clears the error and reloads the notebook. */
  retry(action: ErrorAction): void;
  /** Grants the repair override, clears the error and, when the cause is undetermined, reloads. */
  repair(action: ErrorAction): void;
  openRecoveryList(): void;
}

const notebookOf = (action: ErrorAction): string => (typeof action.notebookId === 'string' ? action.notebookId : '');

export function bannerActions(store: AppStore, ports: FramePorts, t: () => Translate): BannerActions {
  let restoring = false;
  return {
    async restore(action) {
      if (restoring) return;
      restoring = true;
      try {
        let result: string;
        try {
          result = await ports.applyNotebookInfoRestore(action);
        } catch {
          result = 'failed';
        }
        if (RESTORE_REFRESHES.has(result)) await ports.refreshNotebooks().catch(() => undefined);
        store.setState({ error: restoreResultText(t(), result), errorAction: null });
      } finally {
        restoring = false;
      }
    },
    retry(action) {
      store.getState().clearError();
      void ports.reloadNotebook(notebookOf(action)).catch(() => undefined);
    },
    repair(action) {
      ports.grantRepairOverride(notebookOf(action), REPAIR_OVERRIDE_MS);
      store.getState().clearError();
      if (action.reason === 'undetermined') void ports.reloadNotebook(notebookOf(action)).catch(() => undefined);
    },
    openRecoveryList() {
      store.setState({ pendingRecoveryListOpen: true });
    },
  };
}
