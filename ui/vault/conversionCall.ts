// Where setting up and rebuilding encryption hand the copy of a notebook to the conversion
// run, and how they read what the run throws. Everything the encryption actions know of the
// run goes through this file.

import { preservationFailureMessage } from '../storage/conversionMessages';
import { PreservationAbortedError, PreservationGateError } from '../storage/conversionIssues';

export type ConversionEncoding = { kind: 'plain' } | { kind: 'encrypted'; fileExt: string };

export interface ConversionSide {
  notebookPath: string;
  notebookId: string;
  encoding: ConversionEncoding;
}

export interface ConversionInput {
  vaultPath: string;
  direction: 'setup' | 'rebuild';
  source: ConversionSide;
  destination: ConversionSide;
  destFolderName: string;
  acceptedFingerprint?: string;
  signal?: AbortSignal;
  onProgress?(done: number, total: number, phase: string): void;
  notebookInfo?: { set: Record<string, unknown>; removeKeys: string[] };
  notebookPins?: string[];
}

export interface ConversionIssueCounts {
  unresolvedResourceCount: number;
  pendingMirrorChanges: number;
  leftoverFileCount: number;
}

export interface ConversionOutcome extends ConversionIssueCounts {
  finalPath: string;
}

/** Copies the notebook into its new encrypted folder. */
export async function runConversion(input: ConversionInput): Promise<ConversionOutcome> {
  void input;
  throw new Error('conversion_run_unavailable');
}

/** The run asks for the user's consent to its issues. */
export const isConsentRequest = (err: unknown): err is PreservationGateError => err instanceof PreservationGateError;

const abortReason = (err: unknown) => (err instanceof PreservationAbortedError ? err.reason : null);

/** The run stopped at its final rename without knowing whether the rename happened. */
export const isFinalizeAmbiguous = (err: unknown) => abortReason(err) === 'finalize_ambiguous';

/** The run stopped because it was told to, or because the user refused its issues. */
export const isConversionCancelled = (err: unknown) => abortReason(err) === 'cancelled';

/** What the user reads about a run that stopped. */
export const conversionFailureText = (direction: 'setup' | 'rebuild', err: unknown, language: string) => preservationFailureMessage(direction, err, language);
