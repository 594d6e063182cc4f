// Where setting up, rebuilding and removing encryption hand the copy of a notebook to the
// conversion run, and how they read what the run throws. Everything the encryption actions know of the
// run goes through this file.

import { preservationFailureMessage } from '../storage/conversionMessages';
import {
  isMissingNoteBody,
  PreservationAbortedError,
  PreservationGateError,
  type PreservationDirection,
  type PreservationIssue,
} from '../storage/conversionIssues';
import { runPreservationConversion, type PreservationRunInput, type PreservationRunResult } from '../storage/conversionRun';

export type ConversionInput = PreservationRunInput;

/** What the user is asked about before the original is deleted. */
export interface ConversionIssueCounts {
  unresolvedResourceCount: number;
  pendingMirrorChanges: number;
  leftoverFileCount: number;
}

export interface ConversionOutcome extends ConversionIssueCounts {
  finalPath: string;
  /** Issues the run let pass without asking. */
  silentIssueCount: number;
}

const isUnresolvedResource = (i: PreservationIssue) => (i.kind === 'missing-body' && !isMissingNoteBody(i)) || i.kind === 'unresolved-ref';

/** The counts of a finished run: from the issues the user accepted, and the history left behind. */
export function conversionIssueCounts(result: Pick<PreservationRunResult, 'gate' | 'uncarriedHistoryCount'>): ConversionIssueCounts {
  const blocking = result.gate.blocking;
  return {
    unresolvedResourceCount: blocking.filter(isUnresolvedResource).length,
    pendingMirrorChanges: blocking.reduce((sum, i) => sum + (i.drift?.pending ?? 0), 0),
    leftoverFileCount: blocking.reduce((sum, i) => sum + (i.files?.length ?? 0), 0) + result.uncarriedHistoryCount,
  };
}

/** Copies the notebook into its new folder. */
export async function runConversion(input: ConversionInput): Promise<ConversionOutcome> {
  const result = await runPreservationConversion(input);
  return { finalPath: result.finalPath, silentIssueCount: result.gate.silent.length, ...conversionIssueCounts(result) };
}

/** The run asks for the user's consent to its issues. */
export const isConsentRequest = (err: unknown): err is PreservationGateError => err instanceof PreservationGateError;

const abortReason = (err: unknown) => (err instanceof PreservationAbortedError ? err.reason : null);

/** The run stopped at its final rename without knowing whether the rename happened. */
export const isFinalizeAmbiguous = (err: unknown) => abortReason(err) === 'finalize_ambiguous';

/** The run stopped because it was told to, or because the user refused its issues. */
export const isConversionCancelled = (err: unknown) => abortReason(err) === 'cancelled';

/** What the user reads about a run that stopped. */
export const conversionFailureText = (direction: PreservationDirection, err: unknown, language: string) =>
  preservationFailureMessage(direction, err, language);
