// The sentence a user reads when a notebook conversion stops: what could not be done, why,
// and that the original notebook is untouched. A failed final rename also carries the short
// code that tells support which step of the rename went wrong.

import { messageOf } from '../client/errors';
import { shownText } from '../i18n/shownText';
import { translate } from '../i18n/translator';
import { getWindowStore } from '../state/store';
import { FINALIZE_KINDS, finalizeCode, isFinalizeInUse } from './conversionFailure';
import { PreservationAbortedError, type PreservationDirection } from './conversionIssues';

/** Reasons the catalogue has a wording for; any other is shown as it is. */
const WORDED_REASONS: ReadonlySet<string> = new Set([
  'notebook_locked',
  'source_changed_since_plan',
  'heartbeat_stale',
  'session_too_long',
  'winfsp_mounted',
  'path_too_long',
  'lease_lost',
  'hold_not_acked',
  'decrypt_failed',
  'finalize_failed',
  'final_name_exists',
  'finalize_ambiguous',
  'non_consentable_issue',
  'cancelled',
  'staging_verify_failed',
  'staging_unexpected_file',
  'read_failed_retry',
]);

/** Stopping issues that have a sentence of their own, telling the user what to do first. */
const BLOCKS: ReadonlySet<string> = new Set([
  'source-db-missing',
  'source-future-schema',
  'legacy-folios-unmigrated',
  'facet-definitions-unmigrated',
  'notebookinfo-unreadable',
]);

const windowLanguage = () => getWindowStore().getState().appLanguage;

/** The message for a conversion in `direction` that ended with `error`, in `language`. */
export function preservationFailureMessage(direction: PreservationDirection, error: unknown, language: string = windowLanguage()): string {
  const t = (key: string, params?: Record<string, unknown>) => translate(language, key, params);
  const action = t(`app.preserve_action_${direction}`);
  if (!(error instanceof PreservationAbortedError))
    return t('app.preserve_failed', { action, detail: shownText(language, messageOf(error)) });

  const { reason } = error;
  if (reason === 'finalize_ambiguous') return t(`app.preserve_finalize_ambiguous_${direction}`, { menu: t('sidebar.recovery_key') });
  if (reason === 'non_consentable_issue') {
    const unsafe = error.issues.find((i) => i.kind === 'unsafe-resource-path');
    if (unsafe) return t('app.preserve_block_unsafe_resource_folder', { action, value: unsafe.target });
    const block = error.issues.find((i) => BLOCKS.has(i.kind));
    if (block) return t(`app.preserve_block_${block.kind.replace(/-/g, '_')}`, { action });
  }

  const issue = error.issues[0];
  const detail = issue?.detail;
  const inUse = reason === 'finalize_failed' && isFinalizeInUse(detail);
  let why = inUse ? t('app.preserve_reason_finalize_in_use') : WORDED_REASONS.has(reason) ? t(`app.preserve_reason_${reason}`) : reason;
  // The failed rename's issue holds the classified detail the code is made from.
  if (detail !== undefined && issue && (FINALIZE_KINDS as readonly string[]).includes(issue.kind)) why = `${why} [${finalizeCode(detail)}]`;
  return t('app.preserve_aborted', { action, reason: why });
}
