// How the issues a conversion plan raises are weighed: which stop the run outright, which need
// the user's consent and which are only logged, and the fingerprint that lets a consent given
// once carry the re-run while the same issues stand.

import { isSilentUnknownName } from './conversionClassify';
import { isMissingNoteBody, type PreservationDirection, type PreservationIssue } from './conversionIssues';

export type IssueClass = 'hard' | 'ask' | 'silent';

/** Kinds that no consent can carry past: the run stops with the issue's reason. */
export const HARD_KINDS: ReadonlySet<string> = new Set([
  'source-changed',
  'path-too-long',
  'aborted-locked',
  'lease-lost',
  'decrypt-failed',
  'finalize-failed',
  'final-name-exists',
  'finalize-ambiguous',
  'hold-not-acked',
  'heartbeat-stale',
  'session-too-long',
  'winfsp-mounted',
  'notebookinfo-unreadable',
  'source-db-missing',
  'source-future-schema',
  'legacy-folios-unmigrated',
  'facet-definitions-unmigrated',
  'unsafe-resource-path',
  'staging-verify-failed',
  'staging-unexpected-file',
]);

const SILENT_KINDS: ReadonlySet<string> = new Set([
  'excluded-note',
  'prismel-unreadable',
  'legacy-folios-unimportable',
  'facet-definitions-unimportable',
]);

/** The reasons a mirror file differs from the database; none means the difference is harmless. */
export function driftReasons(issue: PreservationIssue): string[] {
  const d = issue.drift;
  if (!d) return [];
  const out: string[] = [];
  if (d.dbReadFailed) out.push('dbread');
  if (d.state.includes('future')) out.push('future');
  if (d.pending > 0) out.push('pending');
  return out;
}

export function issueClass(issue: PreservationIssue): IssueClass {
  const listsFiles = (issue.files?.length ?? 0) > 0;
  switch (issue.kind) {
    case 'missing-body':
      return isMissingNoteBody(issue) && !listsFiles ? 'silent' : 'ask';
    case 'orphan-folder':
    case 'db-row-missing-note':
      return listsFiles ? 'ask' : 'silent';
    case 'unknown-file':
      return isSilentUnknownName(issue.target) ? 'silent' : 'ask';
    case 'mirror-drift':
      return issue.drift && driftReasons(issue).length === 0 ? 'silent' : 'ask';
    default:
      if (HARD_KINDS.has(issue.kind)) return 'hard';
      return SILENT_KINDS.has(issue.kind) ? 'silent' : 'ask';
  }
}

/** Gating issues stop the run or ask; the rest are only reported. */
export function isGating(issue: PreservationIssue, direction: PreservationDirection): boolean {
  if (issue.kind === 'unknown-encrypted-column') return direction !== 'setup';
  return issue.severity === 'gate';
}

export interface GateLists {
  hard: PreservationIssue[];
  blocking: PreservationIssue[];
  info: PreservationIssue[];
  silent: PreservationIssue[];
}

export function sortIssues(issues: readonly PreservationIssue[], direction: PreservationDirection): GateLists {
  const out: GateLists = { hard: [], blocking: [], info: [], silent: [] };
  for (const issue of issues) {
    const cls = issueClass(issue);
    if (cls === 'silent') out.silent.push(issue);
    else if (!isGating(issue, direction)) out.info.push(issue);
    else if (cls === 'hard') out.hard.push(issue);
    else out.blocking.push(issue);
  }
  return out;
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** A digest of the issues a consent covers; any change among them changes it. */
export async function issueFingerprint(issues: readonly PreservationIssue[], direction: PreservationDirection): Promise<string> {
  const texts: string[] = [];
  for (const issue of issues) {
    if (issueClass(issue) !== 'ask' || !isGating(issue, direction)) continue;
    const id = `${issue.kind}${issue.severity}${issue.noteId ?? ''}${issue.target}`;
    texts.push(`I${id}`);
    if (issue.kind === 'mirror-drift') for (const reason of driftReasons(issue)) texts.push(`D${id}${reason}`);
    for (const f of issue.files ?? []) texts.push(`F${id}${f.relPath}`);
  }
  texts.sort();
  return sha256Hex(texts.join(''));
}
