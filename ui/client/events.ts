// The back-end events the interface hears, with their payloads as read.

import type { Release } from './bridge';
import { listen } from './invoke';
import type {
  ChunkProgressPayload,
  FinalizeWaitingPayload,
  FolderScanProgressPayload,
  NotebookIdPayload,
  PreserveHoldStatus,
  ProgressPayload,
  ResourceEncryptErrorPayload,
} from './records';

export interface BackendEvents {
  'external-notes-db-changed': NotebookIdPayload;
  'notebook-key-revoked': NotebookIdPayload;
  /** The notebook path. */
  'notes-db-recovery-ended': string;
  'preserve-hold-request': PreserveHoldStatus;
  /** The session id. */
  'preserve-hold-release': string;
  'preserve-finalize-waiting': FinalizeWaitingPayload;
  'resource-encrypt-error': ResourceEncryptErrorPayload;
  migrate_v4_progress: ProgressPayload;
  batch_copy_progress: ProgressPayload;
  batch_encrypt_chunk_progress: ChunkProgressPayload;
  folder_scan_progress: FolderScanProgressPayload;
}

export type BackendEventName = keyof BackendEvents;

/**
 * Subscribes to a back-end event. A subscription the host refuses is treated as absent: the
 * feature goes on without it, and the release function does nothing.
 */
export async function listenBackend<E extends BackendEventName>(event: E, handler: (payload: BackendEvents[E]) => void): Promise<Release> {
  try {
    return await listen(event, (p) => handler(p as BackendEvents[E]));
  } catch (err) {
    console.error(`[listenBackend] ${event} unavailable:`, err);
    return () => undefined;
  }
}

/** Runs `fn` with a progress listener that is released once the call settles. */
export async function withProgress<E extends BackendEventName, T>(
  event: E,
  onProgress: (payload: BackendEvents[E]) => void,
  fn: () => Promise<T>,
): Promise<T> {
  const release = await listenBackend(event, onProgress);
  try {
    return await fn();
  } finally {
    release();
  }
}
