// The question asked when the virtual drive holds a notebook that is to be locked, deleted or
// converted: confirming repeats the operation with force. While the drive is still encrypting
// files the question warns about that instead, keeping the operation's own button.

import type { Translate } from '../frame/i18n/translator';

export type DriveQuestionOp = 'lock' | 'delete' | 'encryption';

const ROWS: Record<DriveQuestionOp, { message: string; title: string; ok: string }> = {
  lock: { message: 'app.lock_open_files_warning', title: 'app.lock_open_files_warning_title', ok: 'app.lock_open_files_warning_force' },
  delete: { message: 'app.delete_notebook_open_files_warning', title: 'app.delete_notebook_open_files_warning_title', ok: 'app.delete_notebook_open_files_warning_force' },
  encryption: { message: 'app.encryption_open_files_warning', title: 'app.encryption_open_files_warning_title', ok: 'app.encryption_open_files_warning_force' },
};

export interface DriveQuestion {
  message: string;
  title: string;
  ok: string;
  cancel: string;
}

/** The texts of the question for `op`, given the drive's reason for holding the notebook. */
export function driveQuestion(t: Translate, op: DriveQuestionOp, reason: string): DriveQuestion {
  const row = ROWS[op];
  const encrypting = reason.includes('encrypting');
  return {
    message: t(encrypting ? 'app.encrypting_in_progress_warning' : row.message),
    title: t(encrypting ? 'app.encrypting_in_progress_title' : row.title),
    ok: t(row.ok),
    cancel: t('common.cancel'),
  };
}

export type Ask = (message: string, title: string, ok: string, cancel: string) => Promise<boolean>;

/** Asks the question; false when declined or when it could not be asked. */
export function askDriveQuestion(ask: Ask, t: Translate, op: DriveQuestionOp, reason: string): Promise<boolean> {
  const q = driveQuestion(t, op, reason);
  return ask(q.message, q.title, q.ok, q.cancel).catch(() => false);
}
