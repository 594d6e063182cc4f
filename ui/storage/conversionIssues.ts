// The issues a notebook conversion raises while it plans and writes, and the errors that stop it.
// The run that drives a conversion decides from these which issues need the user's consent.

export type PreservationDirection = 'setup' | 'remove' | 'rebuild';

export interface PreservationIssue {
  kind: string;
  severity: 'gate' | 'info';
  target: string;
  detail?: string;
  noteId?: string;
  subject?: string;
  files?: { relPath: string }[];
  drift?: { dbReadFailed: boolean; state: string; unknown: boolean; pending: number };
}

/**
 * The subject of a missing-body issue about a note's own body; a missing resource names the
 * resource as its subject and in its detail, so a resource called like this is not taken for it.
 */
export const NOTE_BODY_SUBJECT = 'note-body';
export const isMissingNoteBody = (issue: PreservationIssue) =>
  issue.kind === 'missing-body' && issue.subject === NOTE_BODY_SUBJECT && issue.detail === undefined;

export const gateIssue = (
  kind: string,
  target: string,
  extra: Omit<PreservationIssue, 'kind' | 'severity' | 'target'> = {},
): PreservationIssue => ({ kind, severity: 'gate', target, ...extra });
export const infoIssue = (
  kind: string,
  target: string,
  extra: Omit<PreservationIssue, 'kind' | 'severity' | 'target'> = {},
): PreservationIssue => ({ kind, severity: 'info', target, ...extra });

/** A conversion that cannot go on; `reason` is the part after the prefix. */
export class PreservationAbortedError extends Error {
  readonly reason: string;
  readonly issues: PreservationIssue[];
  constructor(reason: string, issues: PreservationIssue[] = [], message?: string) {
    super(message ?? `PRESERVATION_ABORTED:${reason}`);
    this.name = 'PreservationAbortedError';
    this.reason = reason;
    this.issues = issues;
  }
}

/** The plan raised issues the user has to accept; the run is started again with `fingerprint`. */
export class PreservationGateError extends Error {
  readonly issues: PreservationIssue[];
  readonly fingerprint: string;
  constructor(issues: PreservationIssue[], fingerprint: string) {
    super('PRESERVATION_GATE');
    this.name = 'PreservationGateError';
    this.issues = issues;
    this.fingerprint = fingerprint;
  }
}

/** The user or the run cancelled a writer between two groups of notes. */
export class WriterCancelledError extends Error {
  constructor() {
    super('PRESERVATION_WRITER_CANCELLED');
    this.name = 'WriterCancelledError';
  }
}

/** A reader or writer given a notebook of the wrong encoding. */
export class ConversionEncodingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ConversionEncodingError';
  }
}
