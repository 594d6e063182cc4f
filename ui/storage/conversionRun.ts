// One conversion of a notebook's encoding ("setup", "remove", "rebuild") through a staging
// copy beside it: under a preservation session of the back end the source is planned, the
// copy written, patched, described and verified, and only then renamed into place. The
// source is never written to; a run that stops leaves it as it was, and its staging copy is
// kept or deleted by what stopped it.

import { errorText } from '../client/errors';
import { joinPath } from '../client/helpers';
import type { KeyContext } from '../client/invoke';
import { notesDbLoadAllMeta } from '../client/commandWrappers';
import { notesDbLoadAllContents, notesDbLoadNoteContent } from '../client/commands';
import type { DbInspectReport, DbPatchOp, NoteMeta, NotebookRef, SchemaInfo } from '../client/records';
import type { ClassificationEntry } from './conversionClassify';
import { buildDbPatch } from './conversionDbPatch';
import { commandEnvironment, type ConversionEnvironment } from './conversionEnv';
import {
  FINALIZE_KINDS,
  SESSION_KINDS,
  finalizeDetail,
  reasonOfKind,
  runFailure,
  sessionFailureKind,
  stagingDisposition,
} from './conversionFailure';
import { issueFingerprint, sortIssues } from './conversionGate';
import {
  PreservationAbortedError,
  PreservationGateError,
  WriterCancelledError,
  type PreservationDirection,
  type PreservationIssue,
} from './conversionIssues';
import { destinationNotebookInfo } from './conversionNotebookInfo';
import { vaultRelative } from './prismelEngine';
import { movedSavedSearches } from './conversionRootFiles';
import {
  EncryptedNotebookReader,
  PlainNotebookReader,
  plannedDestRelPaths,
  planNotes,
  readSourceNotebookInfo,
  walkFiles,
  type ConversionNotebook,
  type NotePlan,
} from './conversionPlan';
import { preflightIssues } from './conversionPreflight';
import {
  FIXED_STAGING_NAMES,
  checkPathLengths,
  conversionBases,
  driftIssues,
  filesDigest,
  stagingFolderName,
  verifyStaging,
  type StagingVerifiedStats,
} from './conversionVerify';
import { EncryptedNotebookWriter, PlainNotebookWriter, WRITER_GROUP_SIZE, type FolioRow, type WriterResult } from './conversionWriters';
import { resourceExtension } from './resourcePaths';

export type ConversionEncoding = { kind: 'plain' } | { kind: 'encrypted'; fileExt: string };

export interface ConversionSide {
  notebookPath: string;
  notebookId: string;
  encoding: ConversionEncoding;
}

export interface PreservationRunInput {
  vaultPath: string;
  direction: PreservationDirection;
  source: ConversionSide;
  destination: ConversionSide;
  /** The notebook's folder name in the vault once converted. */
  destFolderName: string;
  /** The fingerprint of the issues the user already agreed to. */
  acceptedFingerprint?: string;
  signal?: AbortSignal;
  onProgress?: (done: number, total: number, phase: 'plan' | 'write' | 'patch') => void;
  onStagingVerified?: (stats: StagingVerifiedStats) => void;
  /** What the destination's settings file gets and loses (the caller prepares it with the new keys). */
  notebookInfo?: { set: Record<string, unknown>; removeKeys: string[] };
  /** The notebook's pinned notes, carried into the destination's pin mirror. */
  notebookPins?: readonly string[];
}

export interface PreservationPlan {
  planVersion: 1;
  direction: PreservationDirection;
  source: NotebookRef;
  destination: NotebookRef;
  sourceSchema: SchemaInfo;
  sourceDigest: { db: string; files: string };
  notes: NotePlan[];
  notebookRootEntries: ClassificationEntry[];
  /** The source's saved searches, opened, to be written into the destination; null for none. */
  savedSearches: unknown;
  issues: PreservationIssue[];
  fingerprint: string;
  plannedDestRelPaths: string[];
}

export interface PreservationRunResult {
  finalPath: string;
  plan: PreservationPlan;
  gate: { blocking: PreservationIssue[]; info: PreservationIssue[]; silent: PreservationIssue[] };
  /** The clean-up after the final rename did not complete; the next start finishes it. */
  cleanupPending: boolean;
  uncarriedHistoryCount: number;
}

export const HOLD_POLL_MS = 100;
export const HOLD_WAIT_MS = 5_000;
export const PLAN_GROUP_SIZE = 20;
export const PATCH_CHUNK_SIZE = 200;
export const PRESERVATION_META_KEY = 'preservation_source_v1';

// ---- The finalize wait, for any view that shows it

export type FinalizeWaitingListener = (wait: { limitMs: number } | null) => void;
const finalizeListeners = new Set<FinalizeWaitingListener>();

/** Hears the final rename waiting for another program ({limitMs}), and null when the wait ends. */
export function addFinalizeWaitingListener(fn: FinalizeWaitingListener): () => void {
  finalizeListeners.add(fn);
  return () => void finalizeListeners.delete(fn);
}

function tellFinalizeListeners(wait: { limitMs: number } | null): void {
  for (const fn of [...finalizeListeners]) {
    try {
      fn(wait);
    } catch {
      // a view's failure is not the run's
    }
  }
}

// ---- Helpers

const refOf = (side: ConversionSide, notebookPath = side.notebookPath): NotebookRef => ({
  notebook_path: notebookPath,
  notebook_id: side.notebookId,
  encrypted: side.encoding.kind === 'encrypted',
});
const extOf = (side: ConversionSide) => (side.encoding.kind === 'encrypted' ? resourceExtension(side.encoding.fileExt) : '');
const ignore = () => undefined;

function cancelTest(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw new PreservationAbortedError('cancelled');
}

/** Context of one run after its session began. */
class RunSession {
  phase: 'staging' | 'committing' = 'staging';
  constructor(
    readonly env: ConversionEnvironment,
    readonly input: PreservationRunInput,
    readonly sessionId: string,
  ) {}

  /** Fails when the back end aborted the session. */
  async check(): Promise<void> {
    cancelTest(this.input.signal);
    const reason = await this.env.checkSession(this.sessionId);
    if (reason) throw runFailure(sessionFailureKind(reason), '', reason, reason);
  }

  beat(): Promise<void> {
    return this.env.heartbeat(this.sessionId);
  }

  async checkpoint(): Promise<void> {
    await this.check();
    await this.beat();
  }
}

/** Waits until every other window has acknowledged the hold on the source. */
async function awaitHold(env: ConversionEnvironment, sessionId: string): Promise<void> {
  const start = env.now();
  for (;;) {
    const status = await env.holdStatus(sessionId).catch(() => null);
    if (status?.[0]?.allAcked) return;
    if (env.now() - start >= HOLD_WAIT_MS) throw runFailure('hold-not-acked', '', `waited=${env.now() - start}`);
    await env.sleep(HOLD_POLL_MS);
  }
}

// ---- The plan

/**
 * The bodies of a plain source's live notes, read in one call the first time one is asked
 * for; a note that call did not give (or every note, when it failed) is read on its own.
 */
function plainContentReader(notebookPath: string, key: KeyContext): (row: NoteMeta) => Promise<string | null> {
  let all: Promise<Map<string, string> | null> | null = null;
  return async (row) => {
    all ??= notesDbLoadAllContents(notebookPath, key).then(
      (rows) => new Map(rows.map((r) => [r.id, r.content])),
      () => null,
    );
    const hit = (await all)?.get(row.id);
    if (typeof hit === 'string') return hit;
    const c = await notesDbLoadNoteContent(notebookPath, { noteId: row.id }, key);
    return typeof c === 'string' ? c : null;
  };
}

async function buildPlan(run: RunSession, leaseToken: string): Promise<{ plan: PreservationPlan; probe: DbInspectReport }> {
  const { env, input } = run;
  const { direction, source } = input;
  const sourceRef = refOf(source);
  const destRef = refOf(input.destination);
  const probe: DbInspectReport = await env.probe(sourceRef);
  const files = await filesDigest(env, source.notebookPath, extOf(source));
  const nb: ConversionNotebook = {
    id: source.notebookId,
    path: source.notebookPath,
    isEncrypted: sourceRef.encrypted,
    ...(sourceRef.encrypted ? { fileExtension: extOf(source) } : {}),
  };
  const key: KeyContext = sourceRef.encrypted
    ? { overrideNotebookId: source.notebookId, recoveryToken: leaseToken }
    : { overrideKey: 'plain', recoveryToken: leaseToken };
  const rows = { rows: () => notesDbLoadAllMeta(source.notebookPath, { deriveThumbnails: false, ...key }) };
  const reader = sourceRef.encrypted
    ? new EncryptedNotebookReader(nb, direction === 'setup' ? 'rebuild' : direction, rows)
    : new PlainNotebookReader(nb, rows, plainContentReader(source.notebookPath, key));
  const inventory = await reader.inventoryNotes();
  const issues: PreservationIssue[] = [...inventory.issues];
  const notes: NotePlan[] = [];
  const total = inventory.notes.length;
  for (let i = 0; i < total; i += PLAN_GROUP_SIZE) {
    await run.checkpoint();
    const group = await planNotes(reader, inventory.notes.slice(i, i + PLAN_GROUP_SIZE));
    notes.push(...group.plans);
    issues.push(...group.issues);
    input.onProgress?.(Math.min(i + PLAN_GROUP_SIZE, total), total, 'plan');
  }
  const root = await reader.inventoryNotebookRoot(probe.row_counts);
  issues.push(...root.issues);
  if (!sourceRef.encrypted) issues.push(...driftIssues(await env.checkMirrorDrift(source.notebookPath, null, input.notebookPins ?? [])));
  issues.push(...preflightIssues(direction, probe));
  const fingerprint = await issueFingerprint(issues, direction);
  await run.checkpoint();
  const plan: PreservationPlan = {
    planVersion: 1,
    direction,
    source: sourceRef,
    destination: destRef,
    sourceSchema: probe.schema,
    sourceDigest: { db: probe.digest, files },
    notes,
    notebookRootEntries: root.entries,
    savedSearches: root.savedSearches,
    issues,
    fingerprint,
    plannedDestRelPaths: plannedDestRelPaths(notes, destRef.encrypted, extOf(input.destination)),
  };
  return { plan, probe };
}

/** Stops on a hard issue; asks for consent when issues need it and the user has not agreed to these. */
function passGate(input: PreservationRunInput, plan: PreservationPlan): PreservationRunResult['gate'] {
  const lists = sortIssues(plan.issues, input.direction);
  const [first] = lists.hard;
  if (first) throw new PreservationAbortedError(reasonOfKind(first.kind), lists.hard);
  if (lists.blocking.length > 0 && input.acceptedFingerprint !== plan.fingerprint)
    throw new PreservationGateError(lists.blocking, plan.fingerprint);
  return { blocking: lists.blocking, info: lists.info, silent: lists.silent };
}

// ---- Writing, patching, describing

async function writeNotes(run: RunSession, plan: PreservationPlan, stagingPath: string, leaseToken: string): Promise<WriterResult> {
  const { env, input } = run;
  const source: ConversionNotebook = {
    id: plan.source.notebook_id,
    path: plan.source.notebook_path,
    isEncrypted: plan.source.encrypted,
    ...(plan.source.encrypted ? { fileExtension: extOf(input.source) } : {}),
  };
  const key: KeyContext = plan.source.encrypted
    ? { overrideNotebookId: source.id, recoveryToken: leaseToken }
    : { overrideKey: 'plain', recoveryToken: leaseToken };
  const folios = (await env.loadFolios(source.path, key)) as unknown as FolioRow[];
  const total = plan.notes.length;
  let started = 0;
  const options = {
    direction: input.direction,
    source,
    destination: { id: plan.destination.notebook_id, stagingPath, fileExtension: extOf(input.destination) },
    preserveSessionId: run.sessionId,
    ...(input.signal ? { signal: input.signal } : {}),
    checkSession: async () => {
      input.onProgress?.(started, total, 'write');
      started = Math.min(total, started + WRITER_GROUP_SIZE);
      await run.check();
    },
    heartbeat: () => run.beat(),
    folios,
  };
  const writer = input.direction === 'remove' ? new PlainNotebookWriter(options) : new EncryptedNotebookWriter(options);
  try {
    const result = await writer.write(plan.notes);
    input.onProgress?.(total, total, 'write');
    return result;
  } catch (err) {
    if (err instanceof WriterCancelledError) throw new PreservationAbortedError('cancelled');
    throw err;
  }
}

function preservationRecord(run: RunSession, plan: PreservationPlan): DbPatchOp {
  const value = JSON.stringify({
    sourceNotebookId: plan.source.notebook_id,
    direction: plan.direction,
    committedAtUtc: run.env.now(),
    sessionId: run.sessionId,
    sourceDigest: plan.sourceDigest,
  });
  return { kind: 'UpsertRow', table: 'meta', values: { key: PRESERVATION_META_KEY, value } };
}

async function patchDatabase(
  run: RunSession,
  plan: PreservationPlan,
  probe: Pick<DbInspectReport, 'schema' | 'metaKeys'>,
  written: WriterResult,
  stagingPath: string,
): Promise<void> {
  const { env, input } = run;
  const ops = [
    ...buildDbPatch({
      direction: input.direction,
      probe,
      sourceId: plan.source.notebook_id,
      destinationId: plan.destination.notebook_id,
      sourcePath: plan.source.notebook_path,
      destinationPath: joinPath(input.vaultPath, input.destFolderName),
      notes: written.notes,
      folioPatches: written.folioPatches,
    }),
    preservationRecord(run, plan),
  ];
  let clone: string | null = null;
  try {
    await run.beat();
    clone = (
      await env.cloneBegin({
        src: plan.source,
        dest: { ...plan.destination, notebook_path: stagingPath },
        expectedDigest: plan.sourceDigest.db,
      })
    ).sessionId;
    for (let i = 0; i < ops.length; i += PATCH_CHUNK_SIZE) {
      await run.check();
      await env.cloneApply(clone, ops.slice(i, i + PATCH_CHUNK_SIZE));
      await run.beat();
      input.onProgress?.(Math.min(i + PATCH_CHUNK_SIZE, ops.length), ops.length, 'patch');
    }
    await run.check();
    await env.cloneCommit(clone);
  } catch (err) {
    if (clone !== null) await env.cloneAbort(clone).catch(ignore);
    await env.closePool(stagingPath).catch(ignore);
    throw err;
  }
}

/** A "remove" needs no new keys: its settings file can be derived here when the caller gave none. */
async function removedEncryptionInfo(input: PreservationRunInput): Promise<{ set: Record<string, unknown>; removeKeys: string[] }> {
  const source = await readSourceNotebookInfo(input.source.notebookPath);
  return destinationNotebookInfo({ direction: 'remove', source, destinationId: input.destination.notebookId });
}

async function describeStaging(run: RunSession, plan: PreservationPlan, stagingPath: string): Promise<void> {
  const { env, input } = run;
  const info = input.notebookInfo ?? (await removedEncryptionInfo(input));
  await env.writeNotebookInfo({ stagingPath, sourceNotebookPath: plan.source.notebook_path, set: info.set, removeKeys: info.removeKeys });
  if (plan.savedSearches !== null && plan.savedSearches !== undefined) {
    const from = { path: plan.source.notebook_path, folderName: vaultRelative(plan.source.notebook_path, input.vaultPath) };
    const to = { path: joinPath(input.vaultPath, input.destFolderName), folderName: input.destFolderName };
    await env.writeSavedSearches(
      stagingPath,
      plan.destination.encrypted,
      plan.destination.notebook_id,
      movedSavedSearches(plan.savedSearches, from, to),
    );
  }
  // Markers the rules carry as they are.
  for (const e of plan.notebookRootEntries) {
    if (e.disposition === 'copyVerbatim')
      await env.copyFile(joinPath(plan.source.notebook_path, e.relPath), joinPath(stagingPath, e.relPath));
  }
  await env.writeMirrors(stagingPath, plan.destination.notebook_id, plan.destination.encrypted, input.notebookPins ?? []);
  await run.beat();
  await env.closePool(stagingPath);
}

// ---- Finalize and what follows

function osErrorOf(message: string): string {
  return /os error (\d+)/.exec(message)?.[1] ?? '-';
}

async function finalizeStaging(run: RunSession, stagingPath: string): Promise<string> {
  const { env, input, sessionId } = run;
  const release = await env.listenFinalizeWaiting(sessionId, (p) => tellFinalizeListeners({ limitMs: p.limitMs })).catch(() => null);
  const cancel = () => void env.finalizeCancel(sessionId).catch(ignore);
  input.signal?.addEventListener('abort', cancel);
  try {
    return (await env.finalize({ sessionId, stagingPath, finalName: input.destFolderName })).finalPath;
  } catch (err) {
    const message = errorText(err);
    if (message.includes('finalize-cancelled')) throw new PreservationAbortedError('cancelled');
    const kind = message.includes('final-name-exists')
      ? 'final-name-exists'
      : message.includes('finalize-ambiguous')
        ? 'finalize-ambiguous'
        : 'finalize-failed';
    await env.log('PRESERVE_FINALIZE_FAIL', `kind=${kind} os=${osErrorOf(message)}`);
    throw runFailure(kind, input.destFolderName, finalizeDetail(message));
  } finally {
    input.signal?.removeEventListener('abort', cancel);
    release?.();
    tellFinalizeListeners(null);
  }
}

const SESSION_OR_SOURCE = new Set<string>([...SESSION_KINDS, 'source-changed']);

/** What stopped the run, as far as the staging copy's fate goes. */
async function failureKind(run: RunSession, err: unknown): Promise<string> {
  const { env, input } = run;
  const now = await env.checkSession(run.sessionId).catch((e: unknown) => errorText(e));
  const fromSession = now ? SESSION_KINDS.find((k) => now.includes(k)) : undefined;
  if (fromSession) return fromSession;
  const first = err instanceof PreservationAbortedError ? err.issues[0]?.kind : undefined;
  if (first && SESSION_OR_SOURCE.has(first)) return first;
  const keyed = [input.source, input.destination].filter((s) => s.encoding.kind === 'encrypted').map((s) => s.notebookId);
  if (keyed.length > 0 && (await env.keysPresent(keyed).catch(() => true)) === false) return 'aborted-locked';
  const message = errorText(err);
  if (['notebook_locked', 'notebook_key_unresolved', 'aborted-locked'].some((m) => message.includes(m))) return 'aborted-locked';
  if (message.includes('source_changed_since_plan')) return 'source-changed';
  return 'decrypt-failed';
}

async function applyDisposition(run: RunSession, stagingPath: string, kind: string): Promise<void> {
  if (stagingDisposition(run.input.direction, kind) === 'deletePlaintext') await run.env.remove(stagingPath, true).catch(ignore);
}

/** Settles the staging copy after a failure and gives the error to pass on. */
async function onFailure(run: RunSession, err: unknown, stagingPath: string | null): Promise<unknown> {
  if (err instanceof PreservationGateError || stagingPath === null) return err;
  const { env } = run;
  const finalizeKind = err instanceof PreservationAbortedError ? FINALIZE_KINDS.find((k) => err.issues[0]?.kind === k) : undefined;
  await env.closePool(stagingPath).catch(ignore);
  if (finalizeKind === 'finalize-ambiguous') return err;
  if (finalizeKind || run.phase === 'committing') await env.retireHeartbeatFile(run.sessionId).catch(ignore);
  const kind = await failureKind(run, err);
  await applyDisposition(run, stagingPath, kind);
  if (err instanceof PreservationAbortedError) return err;
  return runFailure(kind, stagingPath, errorText(err));
}

// ---- The run

export async function runPreservationConversion(
  input: PreservationRunInput,
  env: ConversionEnvironment = commandEnvironment(),
): Promise<PreservationRunResult> {
  const { direction, source, destination, vaultPath, destFolderName } = input;
  if (destFolderName === '' || /[/\\]/.test(destFolderName)) throw new Error('invalid_dest_folder_name');
  if (direction !== 'remove' && !input.notebookInfo) throw new Error(`preservation run: "${direction}" needs the destination's settings`);
  const sourceRef = refOf(source);
  const destRef = refOf(destination);
  cancelTest(input.signal);

  // Before any session: the drive, the path lengths, the source database.
  if (await env.driveShowsNotebook(source.notebookPath).catch(() => false)) throw runFailure('winfsp-mounted', '');
  const listing = await walkFiles(source.notebookPath);
  const longest = listing.files.reduce((a, b) => (b.length > a.length ? b : a), '');
  checkPathLengths(conversionBases(vaultPath, destFolderName), [...(longest ? [longest] : []), ...FIXED_STAGING_NAMES]);
  if (direction === 'setup' && !(await env.exists(joinPath(source.notebookPath, 'notes.db'))))
    throw runFailure('source-db-missing', 'notes.db');

  let begun;
  try {
    begun = await env.beginSession({ source: sourceRef, destNotebookId: destRef.notebook_id, destEncrypted: destRef.encrypted });
  } catch (err) {
    const message = errorText(err);
    throw runFailure(sessionFailureKind(message), '', message);
  }
  const run = new RunSession(env, input, begun.sessionId);
  let stagingPath: string | null = null;
  let inFlight: string | null = null;
  try {
    await awaitHold(env, run.sessionId);
    await run.checkpoint();
    const { plan, probe } = await buildPlan(run, begun.leaseToken);

    // The staging copy carries the session's creation time, as its heartbeat does.
    const createdAt = Number.isSafeInteger(begun.createdAtUtcMs) && begun.createdAtUtcMs > 0 ? begun.createdAtUtcMs : env.now();
    const stagingName = stagingFolderName(destFolderName, createdAt);
    if (!/_\d{13}\.tmp$/.test(stagingName)) throw new Error('invalid_created_at');
    const staging = joinPath(vaultPath, stagingName);
    checkPathLengths(conversionBases(vaultPath, destFolderName, staging), [...plan.plannedDestRelPaths, ...FIXED_STAGING_NAMES]);
    const gate = passGate(input, plan);

    await env.inFlightAdd(staging);
    inFlight = staging;
    stagingPath = staging;
    await env.attachStaging({ sessionId: run.sessionId, stagingPath: staging, deviceInstallId: env.deviceInstallId(), direction });
    const { mark } = await env.createStaging(run.sessionId);
    if (mark === 'unconfirmed') await env.log('PRESERVE_STAGING_MARK', 'kind=ignore_unconfirmed');
    const marker = joinPath(staging, '.migrating');
    await env.writeText(
      marker,
      JSON.stringify({ kind: 'preserve', direction, sourceNotebookId: source.notebookId, at: new Date(env.now()).toISOString() }),
    );
    await run.beat();

    const written = await writeNotes(run, plan, staging, begun.leaseToken);
    await run.checkpoint();
    await patchDatabase(run, plan, probe, written, staging);
    await describeStaging(run, plan, staging);
    await verifyStaging({
      env,
      sessionId: run.sessionId,
      direction,
      source: sourceRef,
      sourceExt: extOf(source),
      destEncrypted: destRef.encrypted,
      destExt: extOf(destination),
      stagingPath: staging,
      plan,
      written,
      notebookPins: input.notebookPins ?? [],
      ...(input.onStagingVerified ? { onStagingVerified: input.onStagingVerified } : {}),
    });

    await run.checkpoint();
    await env.remove(marker, false);
    await env.setPhase(run.sessionId, 'committing');
    run.phase = 'committing';
    await run.check();
    const finalPath = await finalizeStaging(run, staging);
    stagingPath = null;

    const cleanupPending = !(await env.finishCommitted(vaultPath, finalPath, destFolderName).catch(() => false));
    return { finalPath, plan, gate, cleanupPending, uncarriedHistoryCount: written.uncarriedHistoryCount };
  } catch (err) {
    throw await onFailure(run, err, stagingPath);
  } finally {
    await env.endSession(run.sessionId).catch(ignore);
    if (inFlight !== null) await env.inFlightRemove(inFlight).catch(ignore);
  }
}
