// The checks a conversion makes of the source and of its staging copy: path lengths that
// the vault's other devices could not open, the digest of the source's files that shows the
// source was not changed while it was copied, and the verification of the staging copy
// before it may take the notebook's place.

import { errorText } from '../client/errors';
import { STORAGE_CONCURRENCY, joinPath, withConcurrency } from '../client/helpers';
import type { DriftFinding } from '../client/mirrorDrift';
import type { NotebookRef, StagingDecryptVerifyStats } from '../client/records';
import { classifyNoteFile, classifyRootFile, digestCovers, isAllowedEncryptedStagingPath } from './conversionClassify';
import type { ConversionEnvironment } from './conversionEnv';
import { runFailure } from './conversionFailure';
import { sha256Hex } from './conversionGate';
import { PreservationAbortedError, gateIssue, type PreservationDirection, type PreservationIssue } from './conversionIssues';
import { walkFiles, walkTree, type NotePlan } from './conversionPlan';
import type { WriterResult } from './conversionWriters';
import { reclaimFolderName } from '../vault/stagingLeftovers';
import { TRASH_FOLDER } from '../vault/registry';

/** The longest path other devices of a shared vault (Windows among them) can open. */
export const MAX_PATH_CHARS = 259;
const LATEST_TIME = 9_999_999_999_999;

/** Files the back end and the run put into a staging folder besides the planned ones. */
export const FIXED_STAGING_NAMES = [
  'notes.db.clone.tmp',
  'notes.db.clone.tmp-journal',
  'notes.db.clone.tmp-wal',
  'notes.db.clone.tmp-shm',
  'notes.db-journal',
  'notes.db-wal',
  'notes.db-shm',
  '.pvheartbeat',
  '.pvheartbeat.tmp',
  '.migrating',
  '.notebookinfo.bak',
  '.notebookinfo.pvtmp',
];

export const stagingFolderName = (destFolderName: string, createdAt: number) =>
  `.pvstage_${destFolderName}_${String(createdAt).padStart(13, '0')}.tmp`;

/** The three places a notebook's files live during and after a conversion. */
export function conversionBases(
  vaultPath: string,
  destFolderName: string,
  stagingPath?: string,
): { base: 'staging' | 'final' | 'reclaim'; path: string }[] {
  return [
    { base: 'staging', path: stagingPath ?? joinPath(vaultPath, stagingFolderName(destFolderName, LATEST_TIME)) },
    { base: 'final', path: joinPath(vaultPath, destFolderName) },
    { base: 'reclaim', path: joinPath(vaultPath, TRASH_FOLDER, reclaimFolderName(LATEST_TIME, LATEST_TIME)) },
  ];
}

/** The run stops when any path would be too long under any base: the longest one is named. */
export function checkPathLengths(bases: readonly { base: string; path: string }[], relPaths: readonly string[]): void {
  let worst: { rel: string; base: string; length: number } | null = null;
  for (const { base, path } of bases) {
    for (const rel of relPaths) {
      const length = path.length + 1 + rel.length;
      if (length > MAX_PATH_CHARS && (worst === null || length > worst.length)) worst = { rel, base, length };
    }
  }
  if (worst) throw runFailure('path-too-long', worst.rel, `${worst.base}:${worst.length}`);
}

const NOTE_FILE = /^(shard_\d{4}\/[^/]+)\/(.+)$/;

/** Whether the files digest covers a file of the notebook (by its classification). */
function digestCoversPath(relPath: string, ext: string): boolean {
  const m = NOTE_FILE.exec(relPath);
  return digestCovers(m ? classifyNoteFile(m[2]!, ext) : classifyRootFile(relPath));
}

export const FILES_DIGEST_PREFIX = 'quillmar-preserve-files-v1';

/**
 * A digest of every file the conversion carries or reports (path, size and modification
 * time, written one after another as the stored record has them) and of every folder it
 * could not read, so that a change by another program between the plan and the final rename
 * is seen.
 */
export async function filesDigest(env: Pick<ConversionEnvironment, 'stat'>, notebookPath: string, ext: string): Promise<string> {
  const { files, failed } = await walkTree(notebookPath);
  const kept = files.filter((f) => digestCoversPath(f.path, ext));
  const entries: string[] = failed.map((f) => `${f}unreadable`);
  // The walk described each file as it found it; a link is described by what it leads to. A
  // file gone between the listing and its stat is recorded as gone: the digest differs either way.
  for (const f of kept) if (!f.isSymlink) entries.push(`${f.path}${f.size}${Math.floor(f.mtime)}`);
  await withConcurrency(
    kept.filter((f) => f.isSymlink),
    STORAGE_CONCURRENCY,
    async (f) => {
      const st = await env.stat(joinPath(notebookPath, f.path)).catch(() => null);
      entries.push(st ? `${f.path}${st.size}${Math.floor(st.mtime)}` : `${f.path}gone`);
    },
  );
  entries.sort();
  return sha256Hex(FILES_DIGEST_PREFIX + entries.join(''));
}

export interface StagingVerifiedStats {
  direction: PreservationDirection;
  listingMs: number;
  fileCount: number;
  backend: StagingDecryptVerifyStats;
  totalMs: number;
}

export interface VerifyInput {
  env: ConversionEnvironment;
  sessionId: string;
  direction: PreservationDirection;
  source: NotebookRef;
  sourceExt: string;
  destEncrypted: boolean;
  destExt: string;
  stagingPath: string;
  plan: { sourceDigest: { db: string; files: string }; notes: readonly NotePlan[]; issues: readonly PreservationIssue[] };
  written: WriterResult | null;
  notebookPins: readonly string[];
  onStagingVerified?: (stats: StagingVerifiedStats) => void;
}

const incomplete = (what: string) => runFailure('staging-verify-failed', what, undefined, `staging_incomplete: ${what}`);

/** The drift of each mirror file, as a comparable text. */
const driftKey = (d: { target: string; detail?: string }) => `${d.target}:${d.detail ?? ''}`;

async function verifyMirrorsUnchanged(input: VerifyInput): Promise<void> {
  const planned = input.plan.issues.filter((i) => i.kind === 'mirror-drift');
  const now: DriftFinding[] = await input.env.checkMirrorDrift(input.source.notebook_path, null, input.notebookPins);
  const failedBefore = new Set(planned.filter((i) => i.drift?.dbReadFailed).map((i) => i.target));
  const newlyFailed = now.find((f) => f.drift.dbReadFailed && !failedBefore.has(f.target));
  if (newlyFailed)
    throw new PreservationAbortedError('read_failed_retry', [
      gateIssue('source-changed', newlyFailed.target, { detail: 'mirror dbReadFailed' }),
    ]);
  const before = planned.map(driftKey).sort().join('\n');
  const after = now.map(driftKey).sort().join('\n');
  if (before !== after) throw runFailure('source-changed', 'mirror', 'mirror', 'source_changed_since_plan: mirror');
}

async function verifyEncryptedLayout(input: VerifyInput, files: readonly string[], startedAt: number, listingMs: number): Promise<void> {
  const { env, direction } = input;
  const layout = direction === 'rebuild' ? 'rebuild' : 'setup';
  const unexpected = files.filter((f) => !isAllowedEncryptedStagingPath(f, input.destExt, layout));
  if (unexpected.length > 0) {
    const detail = `count=${unexpected.length} first=${unexpected[0]}`;
    throw runFailure('staging-unexpected-file', unexpected[0]!, detail, `staging_unexpected_file: ${detail}`);
  }
  await env.heartbeat(input.sessionId);
  const backend = await env.verifyStagingDecrypt(input.sessionId);
  if (backend.failureCount > 0) {
    const first = backend.failures[0];
    throw runFailure('staging-verify-failed', first?.relPath ?? '', `${first?.kind ?? 'failed'} count=${backend.failureCount}`);
  }
  input.onStagingVerified?.({ direction, listingMs, fileCount: files.length, backend, totalMs: env.now() - startedAt });
}

async function verifyAll(input: VerifyInput): Promise<void> {
  const { env, plan } = input;
  const startedAt = env.now();
  if ((await env.probe(input.source)).digest !== plan.sourceDigest.db)
    throw runFailure('source-changed', 'notes.db', 'db', 'source_changed_since_plan: db');
  if ((await filesDigest(env, input.source.notebook_path, input.sourceExt)) !== plan.sourceDigest.files) {
    throw runFailure('source-changed', '', 'files', 'source_changed_since_plan: files');
  }
  const listing = await walkFiles(input.stagingPath);
  const listingMs = env.now() - startedAt;
  if (listing.failed.length > 0) throw incomplete(listing.failed[0] || '.');
  const present = new Set(listing.files.map((f) => joinPath(input.stagingPath, f)));
  for (const name of ['notes.db', '.notebookinfo']) if (!listing.files.includes(name)) throw incomplete(name);
  const written = input.written;
  if (!written) throw incomplete('writer');
  const writtenIds = new Set(written.notes.map((n) => n.noteId));
  const unwritten = plan.notes.filter((p) => p.body.content !== '' && !writtenIds.has(p.noteId)).length;
  if (unwritten > 0) throw incomplete(`notes ${unwritten}`);
  for (const note of written.notes) if (note.writtenPaths.some((p) => !present.has(p))) throw incomplete(note.noteId);
  await env.heartbeat(input.sessionId);
  if (input.direction === 'setup' && !input.source.encrypted) {
    await verifyMirrorsUnchanged(input);
    await env.heartbeat(input.sessionId);
  }
  if (input.destEncrypted) await verifyEncryptedLayout(input, listing.files, startedAt, listingMs);
}

const VERIFY_KINDS = new Set(['source-changed', 'staging-verify-failed', 'staging-unexpected-file']);

/** Verifies the staging copy; any other failure on the way counts as a failed verification. */
export async function verifyStaging(input: VerifyInput): Promise<void> {
  try {
    await verifyAll(input);
  } catch (err) {
    if (err instanceof PreservationAbortedError && (err.reason === 'read_failed_retry' || VERIFY_KINDS.has(err.issues[0]?.kind ?? '')))
      throw err;
    const message = errorText(err);
    throw runFailure('staging-verify-failed', input.stagingPath, message, `PRESERVATION_ABORTED:staging_verify_failed: ${message}`);
  }
}

/** Drift findings of the mirror files as plan issues. */
export const driftIssues = (findings: readonly DriftFinding[]): PreservationIssue[] =>
  findings.map((f) => ({
    kind: f.kind,
    severity: f.severity,
    target: f.target,
    detail: f.detail,
    drift: { dbReadFailed: f.drift.dbReadFailed, state: f.drift.state, unknown: f.drift.unknown > 0, pending: f.drift.pending },
  }));
