// Everything a notebook conversion asks of the back end and of the disk, as one object of
// operations. The run reaches the outside world only through it, so a test can replace a
// single operation to make that step fail while every other one stays real.

import { isWinfspDriveMounted, notesDbListCustomOrderScopes, notesDbLoadCustomOrder, notesDbLoadFolios } from '../client/commands';
import {
  listenPreserveFinalizeWaiting,
  notesDbPreservationProbe,
  preserveHoldStatus,
  type FinalizeWaiting,
} from '../client/commandWrappers';
import { appendOpLog } from '../client/oplog';
import { checkMirrorDrift, type DriftFinding } from '../client/mirrorDrift';
import { flushMetaIndex, recordOrderIndexScope, recordPinIndexChanges, seedMetaIndexFromDb } from '../client/indexFiles';
import { call, type KeyContext } from '../client/invoke';
import { folioPins } from '../client/mirrorReconcile';
import type { PinChange } from '../client/mirrorDocs';
import type {
  CloneBeginResult,
  DbInspectReport,
  DbPatchOp,
  NotebookRef,
  PreserveFinalizeResult,
  PreserveHoldStatus,
  PreserveSessionBeginResult,
  StagingDecryptVerifyStats,
  StagingMarkResult,
} from '../client/records';
import { notesDbClose, sessionNow, sessionSleep } from '../client/sessions';
import { fs, type FileInfo } from '../client/shell';
import { writePrismelDocument } from './prismelStorage';
import { finishCommittedFolder } from '../vault/stagingLeftovers';
import { deviceInstallId } from './resourceList';

type Release = () => void;

export interface ConversionEnvironment {
  now(): number;
  sleep(ms: number): Promise<void>;
  deviceInstallId(): string;
  /** Whether the virtual drive shows a note of the notebook. */
  driveShowsNotebook(notebookPath: string): Promise<boolean>;

  beginSession(args: { source: NotebookRef; destNotebookId: string; destEncrypted: boolean }): Promise<PreserveSessionBeginResult>;
  holdStatus(sessionId: string): Promise<PreserveHoldStatus[]>;
  /** Null while the session is healthy, else the reason it was aborted. */
  checkSession(sessionId: string): Promise<string | null>;
  heartbeat(sessionId: string): Promise<void>;
  attachStaging(args: { sessionId: string; stagingPath: string; deviceInstallId: string; direction: string }): Promise<void>;
  createStaging(sessionId: string): Promise<StagingMarkResult>;
  setPhase(sessionId: string, phase: 'staging' | 'committing'): Promise<void>;
  retireHeartbeatFile(sessionId: string): Promise<void>;
  endSession(sessionId: string): Promise<void>;
  keysPresent(notebookIds: string[]): Promise<boolean>;

  probe(target: NotebookRef): Promise<DbInspectReport>;
  inFlightAdd(path: string): Promise<void>;
  inFlightRemove(path: string): Promise<void>;
  cloneBegin(args: { src: NotebookRef; dest: NotebookRef; expectedDigest: string }): Promise<CloneBeginResult>;
  cloneApply(sessionId: string, ops: DbPatchOp[]): Promise<void>;
  cloneCommit(sessionId: string): Promise<void>;
  cloneAbort(sessionId: string): Promise<void>;
  /** Closes the notebook's database in the back end's pool. */
  closePool(notebookPath: string): Promise<void>;
  /** Folio rows of a notebook's database, for the writers' folio patches. */
  loadFolios(notebookPath: string, key: KeyContext): Promise<Record<string, unknown>[]>;

  writeNotebookInfo(args: {
    stagingPath: string;
    sourceNotebookPath: string;
    set: Record<string, unknown>;
    removeKeys: string[];
  }): Promise<void>;
  /** Writes a notebook's saved searches in its encoding (sealed with `notebookId`'s key when encrypted). */
  writeSavedSearches(notebookPath: string, encrypted: boolean, notebookId: string, document: unknown): Promise<void>;
  /** Writes the order, pin and metadata mirrors of a notebook from its database. */
  writeMirrors(notebookPath: string, notebookId: string, encrypted: boolean, notebookPins: readonly string[]): Promise<void>;
  checkMirrorDrift(notebookPath: string, encryptedNotebookId: string | null, notebookPins: readonly string[]): Promise<DriftFinding[]>;
  verifyStagingDecrypt(sessionId: string): Promise<StagingDecryptVerifyStats>;

  finalize(args: { sessionId: string; stagingPath: string; finalName: string }): Promise<PreserveFinalizeResult>;
  finalizeCancel(sessionId: string): Promise<void>;
  listenFinalizeWaiting(sessionId: string, handler: (p: FinalizeWaiting) => void): Promise<Release>;
  /** The clean-up after the final rename; false when part of it did not complete. */
  finishCommitted(vaultPath: string, finalPath: string, finalName: string): Promise<boolean>;

  exists(path: string): Promise<boolean>;
  stat(path: string): Promise<FileInfo>;
  writeText(path: string, text: string): Promise<void>;
  copyFile(from: string, to: string): Promise<void>;
  remove(path: string, recursive: boolean): Promise<void>;
  log(code: string, detail: string): Promise<void>;
}

const none = () => undefined;
/** The custom orders the order mirror carries: of folios, of the notebook, of backlinks. */
const ORDER_SCOPE_PREFIXES = ['folio:', 'nb:', 'bl:'];

/** Pins of the notebook (from its settings) and of every folio, as the pin mirror holds them. */
async function pinChanges(notebookPath: string, key: KeyContext, notebookPins: readonly string[]): Promise<PinChange[]> {
  const out: PinChange[] = notebookPins.map((noteId) => ({ scope: 'notebook', folioId: null, noteId, pinned: true }));
  for (const f of await notesDbLoadFolios(notebookPath, key)) {
    for (const noteId of folioPins(f.pinned_note_ids) ?? []) out.push({ scope: 'folio', folioId: f.id, noteId, pinned: true });
  }
  return out;
}

async function writeMirrorsFromDb(
  notebookPath: string,
  notebookId: string,
  encrypted: boolean,
  notebookPins: readonly string[],
): Promise<void> {
  const key: KeyContext = encrypted ? { overrideNotebookId: notebookId } : { overrideKey: 'plain' };
  const mirrorId = encrypted ? notebookId : null;
  const pins = await pinChanges(notebookPath, key, notebookPins);
  if (pins.length > 0) await recordPinIndexChanges(notebookPath, encrypted, pins, mirrorId);
  for (const prefix of ORDER_SCOPE_PREFIXES) {
    for (const scope of await notesDbListCustomOrderScopes(notebookPath, { prefix }, key)) {
      const noteIds = await notesDbLoadCustomOrder(notebookPath, { scope }, key);
      await recordOrderIndexScope(notebookPath, encrypted, { scope, noteIds }, mirrorId);
    }
  }
  await seedMetaIndexFromDb(notebookPath, encrypted, mirrorId, { rebuildSeed: true });
  await flushMetaIndex(notebookPath);
}

/** The operations bound to the back end's commands and the page's file service. */
export function commandEnvironment(): ConversionEnvironment {
  return {
    now: sessionNow,
    sleep: sessionSleep,
    deviceInstallId,
    driveShowsNotebook: (notebookPath) => isWinfspDriveMounted({ notebookPath }),

    beginSession: (args) => call('preserve_session_begin', args),
    holdStatus: (sessionId) => preserveHoldStatus(sessionId),
    checkSession: (sessionId) => call('preserve_session_check', { sessionId }),
    heartbeat: (sessionId) => call('preserve_session_heartbeat', { sessionId }).then(none),
    attachStaging: (args) => call('preserve_session_attach_staging', args).then(none),
    createStaging: (sessionId) => call('preserve_staging_create_marked', { sessionId }),
    setPhase: (sessionId, phase) => call('preserve_session_set_phase', { sessionId, phase }).then(none),
    retireHeartbeatFile: (sessionId) => call('preserve_session_retire_heartbeat_file', { sessionId }).then(none),
    endSession: (sessionId) => call('preserve_session_end', { sessionId }).then(none),
    keysPresent: (notebookIds) => call('preserve_keys_present', { notebookIds }),

    probe: (target) => notesDbPreservationProbe(target),
    inFlightAdd: (path) => call('migration_in_flight_add', { path }).then(none),
    inFlightRemove: (path) => call('migration_in_flight_remove', { path }).then(none),
    cloneBegin: (args) => call('notes_db_clone_begin', args),
    cloneApply: (sessionId, ops) => call('notes_db_clone_apply', { sessionId, ops }).then(none),
    cloneCommit: (sessionId) => call('notes_db_clone_commit', { sessionId }).then(none),
    cloneAbort: (sessionId) => call('notes_db_clone_abort', { sessionId }).then(none),
    closePool: (notebookPath) => notesDbClose(notebookPath),
    loadFolios: (notebookPath, key) => notesDbLoadFolios(notebookPath, key) as unknown as Promise<Record<string, unknown>[]>,

    writeNotebookInfo: (args) => call('notebookinfo_write_preserved', args).then(none),
    writeSavedSearches: writePrismelDocument,
    writeMirrors: writeMirrorsFromDb,
    checkMirrorDrift,
    verifyStagingDecrypt: (sessionId) => call('preserve_verify_staging_decrypt', { sessionId }),

    finalize: (args) => call('preserve_finalize_notebook', args),
    finalizeCancel: (sessionId) => call('preserve_finalize_cancel', { sessionId }).then(none),
    listenFinalizeWaiting: listenPreserveFinalizeWaiting,
    finishCommitted: finishCommittedFolder,

    exists: (path) => fs.exists(path),
    stat: (path) => fs.stat(path),
    writeText: (path, text) => fs.writeTextFile(path, text).then(none),
    copyFile: (from, to) => fs.copyFile(from, to).then(none),
    remove: (path, recursive) => fs.remove(path, { recursive }).then(none),
    log: (code, detail) => appendOpLog(code, detail),
  };
}
