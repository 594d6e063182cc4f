// What a conversion that stopped leaves behind and how its cause is named: the reason each
// issue kind stops the run with, the kind a back-end refusal stands for, the short code of a
// failed final rename, and whether the staging copy is deleted or kept.

import { gateIssue, PreservationAbortedError, type PreservationDirection } from './conversionIssues';

const REASON_OF_KIND: Readonly<Record<string, string>> = {
  'source-changed': 'source_changed_since_plan',
  'path-too-long': 'path_too_long',
  'aborted-locked': 'notebook_locked',
  'lease-lost': 'lease_lost',
  'decrypt-failed': 'decrypt_failed',
  'finalize-failed': 'finalize_failed',
  'final-name-exists': 'final_name_exists',
  'finalize-ambiguous': 'finalize_ambiguous',
  'hold-not-acked': 'hold_not_acked',
  'heartbeat-stale': 'heartbeat_stale',
  'session-too-long': 'session_too_long',
  'winfsp-mounted': 'winfsp_mounted',
  'staging-verify-failed': 'staging_verify_failed',
  'staging-unexpected-file': 'staging_unexpected_file',
};

export const reasonOfKind = (kind: string) => REASON_OF_KIND[kind] ?? 'non_consentable_issue';

/** The run stopped by one issue of `kind`; the issue travels with the error. */
export function runFailure(kind: string, target: string, detail?: string, message?: string): PreservationAbortedError {
  return new PreservationAbortedError(reasonOfKind(kind), [gateIssue(kind, target, detail === undefined ? {} : { detail })], message);
}

/** Kinds that end a session from the back end's side. */
export const SESSION_KINDS = ['aborted-locked', 'lease-lost', 'heartbeat-stale', 'session-too-long'] as const;
export const FINALIZE_KINDS = ['final-name-exists', 'finalize-ambiguous', 'finalize-failed'] as const;

/** The kind a refused session start or check stands for. */
export function sessionFailureKind(message: string): string {
  for (const kind of [...SESSION_KINDS, ...FINALIZE_KINDS]) if (message.includes(kind)) return kind;
  if (message.includes('source_changed_since_plan')) return 'source-changed';
  if (message.includes('notebook_locked') || message.includes('notebook_key_unresolved')) return 'aborted-locked';
  if (message.includes('preserve_key_collision')) return 'staging-verify-failed';
  return 'aborted-locked';
}

const NOT_READY: readonly [string, string][] = [
  ['.migrating', 'migrating'],
  ['.pvheartbeat.tmp', 'heartbeat_tmp'],
  ['.pvheartbeat', 'heartbeat'],
  ['notes.db/.notebookinfo', 'db_or_info'],
  ['clone tmp remains', 'clone_tmp'],
  ['notes.db-wal remains', 'wal'],
];

const ABORTS: Readonly<Record<string, string>> = {
  'aborted-locked': 'locked',
  'lease-lost': 'lease_lost',
  'heartbeat-stale': 'heartbeat_stale',
  'session-too-long': 'session_too_long',
};

/** The detail of a failed final rename, from the back end's message. */
export function finalizeDetail(message: string): string {
  const retries = /finalize-failed: RetriesExhausted\((\d+)\)/.exec(message);
  if (retries) return `rename_retries:${retries[1]}`;
  if (message.startsWith('finalize-failed: Other(')) return `rename_other:${/os error (\d+)/.exec(message)?.[1] ?? 'na'}`;
  if (message.startsWith('finalize-failed: unverified') || message.startsWith('finalize-failed: notebookinfo-')) return 'unverified';
  if (['invalid_staging_path', 'invalid_staging_name', 'invalid_final_name'].some((m) => message.includes(m))) return 'invalid_name';
  if (['staging_not_registered', 'session_not_found'].some((m) => message.includes(m))) return 'not_registered';
  for (const [kind, word] of Object.entries(ABORTS)) if (message.includes(kind)) return `abort:${word}`;
  if (message.includes('staging_open_in_pool')) return 'open_in_pool';
  if (message.includes('notebook_key_unresolved') || message.includes('invalid_master_key_format')) return 'key_unresolved';
  const notReady = /staging_not_ready: (.*)/.exec(message);
  if (notReady) {
    const what = notReady[1]!;
    return `not_ready:${NOT_READY.find(([text]) => what.startsWith(text))?.[1] ?? 'other'}`;
  }
  return 'other';
}

const CODE_OF_DETAIL: Readonly<Record<string, string>> = {
  invalid_name: 'F-name',
  not_registered: 'F-reg',
  unverified: 'F-verify',
  open_in_pool: 'F-pool',
  key_unresolved: 'F-key',
  other: 'F-other',
};

/** The short code a user can quote for a failed final rename. */
export function finalizeCode(detail: string): string {
  const colon = detail.indexOf(':');
  if (colon < 0) return CODE_OF_DETAIL[detail] ?? 'F-other';
  const [head, rest] = [detail.slice(0, colon), detail.slice(colon + 1)];
  if (head === 'rename_retries') return `F-rename${rest}`;
  if (head === 'rename_other') return rest === 'na' ? 'F-rename-other' : `F-rename-other${rest}`;
  if (head === 'abort') return `F-abort-${rest}`;
  if (head === 'not_ready') return `F-ready-${rest}`;
  return 'F-other';
}

/** Errno values the back end reports when another program holds the folder being renamed. */
const IN_USE_RETRIES = new Set([
  'rename_retries:5',
  'rename_retries:32',
  'rename_retries:33',
  'rename_retries:1',
  'rename_retries:13',
  'rename_retries:16',
  'rename_retries:26',
]);
export const isFinalizeInUse = (detail: string | undefined) => detail !== undefined && IN_USE_RETRIES.has(detail);

const DELETES_PLAINTEXT = new Set([
  'aborted-locked',
  'decrypt-failed',
  'lease-lost',
  'heartbeat-stale',
  'session-too-long',
  'source-changed',
]);

/**
 * Whether a failed run deletes its staging copy. A staging copy of a "remove" holds the
 * notebook decrypted inside the synced vault, so it goes for every failure except an
 * ambiguous final rename (where it may already be the notebook).
 */
export function stagingDisposition(direction: PreservationDirection, kind: string): 'deletePlaintext' | 'keep' {
  if (direction === 'rebuild') return 'keep';
  if (direction === 'remove') return kind === 'finalize-ambiguous' ? 'keep' : 'deletePlaintext';
  return DELETES_PLAINTEXT.has(kind) ? 'deletePlaintext' : 'keep';
}
