// Where setting up and rebuilding encryption hand the copy of a notebook to the conversion
// run, and how they read what the run throws. Everything the encryption actions know of the
// run goes through this file.

import { messageOf } from '../client/errors';
import type { Translate } from '../frame/i18n/translator';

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

/** A consent request of the run: the issues to show and the fingerprint to accept them with. */
export interface ConsentRequest {
  issues: unknown[];
  fingerprint: string;
}

/** Copies the notebook into its new encrypted folder. */
export async function runConversion(input: ConversionInput): Promise<ConversionOutcome> {
  void input;
  throw new Error('conversion_run_unavailable');
}

export function asConsentRequest(err: unknown): ConsentRequest | null {
  if (!(err instanceof Error) || err.message !== 'PRESERVATION_GATE') return null;
  const e = err as Error & Partial<ConsentRequest>;
  return typeof e.fingerprint === 'string' ? { issues: e.issues ?? [], fingerprint: e.fingerprint } : null;
}

function abortReason(err: unknown): string | null {
  const reason = err instanceof Error ? (err as Error & { reason?: unknown }).reason : undefined;
  return typeof reason === 'string' ? reason : null;
}

/** The run stopped at its final rename without knowing whether the rename happened. */
export const isFinalizeAmbiguous = (err: unknown) => abortReason(err) === 'finalize_ambiguous';

/** The run stopped because it was told to. */
export const isConversionCancelled = (err: unknown) => abortReason(err) === 'cancelled';

/** What the user reads about a run that stopped. */
export function conversionFailureText(direction: 'setup' | 'rebuild', err: unknown, t: Translate): string {
  if (isFinalizeAmbiguous(err)) return t(`app.preserve_finalize_ambiguous_${direction}`, { menu: t('sidebar.recovery_key') });
  return t('app.preserve_failed', { action: t(`app.preserve_action_${direction}`), detail: messageOf(err) });
}
