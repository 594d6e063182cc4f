// When the drive still has a notebook's files open, locking, deleting or re-encoding it first
// asks the user; a yes runs the same step again, forced. If the drive is busy sealing files
// just written, the wording says so, while the button still names the step being asked about.

import type { Translate } from '../i18n/translator';

export type DriveQuestionOp = 'lock' | 'delete' | 'encryption';

const ROWS: Record<DriveQuestionOp, { message: string; title: string; ok: string }> = {
  lock: { message: 'app.lock_open_files_warning', title: 'app.lock_open_files_warning_title', ok: 'app.lock_open_files_warning_force' },
  delete: {
    message: 'app.delete_notebook_open_files_warning',
    title: 'app.delete_notebook_open_files_warning_title',
    ok: 'app.delete_notebook_open_files_warning_force',
  },
  encryption: {
    message: 'app.encryption_open_files_warning',
    title: 'app.encryption_open_files_warning_title',
    ok: 'app.encryption_open_files_warning_force',
  },
};

export interface DriveQuestion {
  message: string;
  title: string;
  ok: string;
  cancel: string;
}

/** Title, message and button for `op`, chosen by why the drive is holding on. */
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

/** Shows the question; a no, or a dialog that failed to open, answers false. */
export function askDriveQuestion(ask: Ask, t: Translate, op: DriveQuestionOp, reason: string): Promise<boolean> {
  const q = driveQuestion(t, op, reason);
  return ask(q.message, q.title, q.ok, q.cancel).catch(() => false);
}
