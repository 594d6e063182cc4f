// What an interrupted encoding conversion can leave in a vault, settled when the vault loads:
// converted folders whose heartbeat was never cleared, a committing copy of this device to be
// moved into place, and abandoned copies set aside in the trash once they are old enough (a
// decrypting copy of this device at once).
// Every step only moves or clears: a folder that cannot be judged is left where it is.

import { call } from '../client/invoke';
import { errorText } from '../client/errors';
import { joinPath, normalizePath, withConcurrency } from '../client/helpers';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { deviceInstallId } from '../storage/resourceList';
import { updateManifestOrder } from './manifest';
import { FOLDER_PROBE_CONCURRENCY, TRASH_FOLDER } from './registry';

const HEARTBEAT = '.pvheartbeat';
const STAGING_NAME = /^\.pvstage_(.+)_(\d{13})\.tmp$/;
const HOUR_MS = 60 * 60 * 1000;
const BEAT_LIMIT_MS = 24 * HOUR_MS;
const NAME_LIMIT_MS = 48 * HOUR_MS;
const FUTURE_SLACK_MS = 5 * 60 * 1000;

export interface Heartbeat {
  sessionId: string;
  createdAtUtcMs: number;
  lastBeatUtcMs: number;
  seq: number;
  phase?: 'staging' | 'committing';
  deviceInstallId?: string;
  direction?: string;
}

/** The heartbeat as the interface accepts it; null for anything else. */
export function parseHeartbeat(text: string): Heartbeat | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const num = (x: unknown) => typeof x === 'number' && Number.isFinite(x);
  if (o.v !== 1 || typeof o.sessionId !== 'string' || !num(o.createdAtUtcMs) || !num(o.lastBeatUtcMs) || !num(o.seq)) return null;
  if (o.phase !== undefined && o.phase !== 'staging' && o.phase !== 'committing') return null;
  const beat: Heartbeat = {
    sessionId: o.sessionId,
    createdAtUtcMs: o.createdAtUtcMs as number,
    lastBeatUtcMs: o.lastBeatUtcMs as number,
    seq: o.seq as number,
  };
  if (o.phase !== undefined) beat.phase = o.phase as Heartbeat['phase'];
  if (typeof o.deviceInstallId === 'string') beat.deviceInstallId = o.deviceInstallId;
  if (typeof o.direction === 'string') beat.direction = o.direction;
  return beat;
}

async function readHeartbeat(folder: string): Promise<Heartbeat | null> {
  try {
    return parseHeartbeat(await fs.readTextFile(joinPath(folder, HEARTBEAT)));
  } catch {
    return null;
  }
}

/** The final folder name and the creation time a staging folder's name carries. */
export function stagingNameParts(name: string): { finalName: string; createdAt: number } | null {
  const m = STAGING_NAME.exec(name);
  return m ? { finalName: m[1]!, createdAt: Number(m[2]) } : null;
}

const pad13 = (ms: number) => String(Math.max(0, Math.trunc(ms))).padStart(13, '0');
export const reclaimFolderName = (createdAt: number, movedAt: number) => `migtemp_pvs_${pad13(createdAt)}_${pad13(movedAt)}`;

// A copy of this device that had started its final rename: only the roll-forward may take it.
const ownCommit = (beat: Heartbeat | null, createdAt: number, device: string) =>
  beat !== null &&
  beat.phase === 'committing' &&
  beat.direction === 'remove' &&
  beat.deviceInstallId === device &&
  beat.createdAtUtcMs === createdAt;

// A decrypting copy of this device that never reached its final rename. Its run cannot still be
// going (a run of this device holds its copy in the in-flight set, checked first), so nothing
// waits for it, and it holds plain text inside a vault that a sync client may copy anywhere:
// it is taken at once rather than after the day the age rule would leave it there.
const ownCrashedRemoval = (beat: Heartbeat | null, createdAt: number, device: string) =>
  beat !== null &&
  beat.direction === 'remove' &&
  beat.phase !== 'committing' &&
  beat.deviceInstallId === device &&
  beat.createdAtUtcMs === createdAt;

async function stagingFolders(vaultPath: string): Promise<string[]> {
  const entries = await fs.readDir(vaultPath);
  return entries.filter((e) => e.isDirectory && e.name.startsWith('.pvstage_')).map((e) => e.name);
}

/** Appends to the vault's order the names it lacks; false when the order could not be written. */
async function addToOrder(vaultPath: string, names: readonly string[]): Promise<boolean> {
  try {
    await updateManifestOrder(vaultPath, (order) => {
      const missing = names.filter((n) => !order.includes(n));
      return missing.length === 0 ? null : [...order, ...missing];
    });
    return true;
  } catch {
    return false;
  }
}

/**
 * The clean-up after a conversion's final rename: the folder loses its cloud-client mark,
 * joins the order and loses its heartbeat. False when any of it did not complete.
 */
export async function finishCommittedFolder(vaultPath: string, finalPath: string, finalName: string): Promise<boolean> {
  let done = true;
  await call('preserve_clear_dropbox_ignored', { path: finalPath }).catch(() => (done = false));
  if (!(await addToOrder(vaultPath, [finalName]))) done = false;
  await call('preserve_remove_heartbeat_files', { notebookPath: finalPath }).catch(() => (done = false));
  return done;
}

/** Converted notebooks whose clean-up a crash cut short, finished now. */
export async function cleanFinishedConversions(vaultPath: string): Promise<{ cleaned: string[]; pending: string[] }> {
  const entries = await fs.readDir(vaultPath);
  const folders = entries.filter((e) => e.isDirectory && !e.name.startsWith('.')).map((e) => e.name);
  const pending: string[] = [];
  const finished: string[] = [];
  await withConcurrency(folders, FOLDER_PROBE_CONCURRENCY, async (name) => {
    const folder = joinPath(vaultPath, name);
    if (!(await fs.exists(joinPath(folder, HEARTBEAT)).catch(() => false))) return;
    // A folder without its settings file is no finished notebook yet.
    if (!(await fs.exists(joinPath(folder, '.notebookinfo')).catch(() => false))) return void pending.push(name);
    try {
      await call('preserve_clear_dropbox_ignored', { path: folder });
      finished.push(name);
    } catch {
      pending.push(name);
    }
  });
  if (finished.length === 0) return { cleaned: [], pending: pending.sort() };
  if (!(await addToOrder(vaultPath, finished))) return { cleaned: [], pending: [...pending, ...finished].sort() };
  const cleaned: string[] = [];
  await withConcurrency(finished, FOLDER_PROBE_CONCURRENCY, async (name) => {
    try {
      await call('preserve_remove_heartbeat_files', { notebookPath: joinPath(vaultPath, name) });
      cleaned.push(name);
    } catch {
      pending.push(name);
    }
  });
  return { cleaned: cleaned.sort(), pending: pending.sort() };
}

/** Committing "remove" copies of this device moved into place; the final folder names. */
export async function rollForwardStagings(vaultPath: string, device: string = deviceInstallId()): Promise<string[]> {
  const rolled: string[] = [];
  for (const name of await stagingFolders(vaultPath)) {
    const parts = stagingNameParts(name);
    if (!parts) continue;
    const staging = joinPath(vaultPath, name);
    if (!ownCommit(await readHeartbeat(staging), parts.createdAt, device)) continue;
    try {
      const r = await call('preserve_rollforward_finalize', { vaultPath, stagingPath: staging, deviceInstallId: device });
      await finishCommittedFolder(vaultPath, r.finalPath, parts.finalName);
      rolled.push(parts.finalName);
    } catch {
      // Left for the next start, or for the reclaim once it is old.
    }
  }
  return rolled;
}

export interface ReclaimResult {
  reclaimed: { name: string; rule: 'heartbeat-24h' | 'name-48h' | 'own-removal' }[];
  skipped: { name: string; reason: string }[];
}

/** Abandoned copies, old enough by their heartbeat or their name, moved into the trash. */
export async function reclaimStagings(vaultPath: string, device: string = deviceInstallId()): Promise<ReclaimResult> {
  const out: ReclaimResult = { reclaimed: [], skipped: [] };
  const skip = (name: string, reason: string) => out.skipped.push({ name, reason });
  for (const name of await stagingFolders(vaultPath)) {
    const parts = stagingNameParts(name);
    if (!parts) {
      skip(name, 'pattern');
      continue;
    }
    const staging = joinPath(vaultPath, name);
    const beat = await readHeartbeat(staging);
    if (ownCommit(beat, parts.createdAt, device) && !(await fs.exists(joinPath(vaultPath, parts.finalName)).catch(() => true))) {
      skip(name, 'committing');
      continue;
    }
    if (await call('migration_in_flight_has', { path: staging }).catch(() => true)) {
      skip(name, 'in-flight');
      continue;
    }
    const beating = beat !== null && beat.createdAtUtcMs === parts.createdAt && beat.lastBeatUtcMs >= parts.createdAt;
    const base = beating ? Math.max(parts.createdAt, beat.lastBeatUtcMs) : parts.createdAt;
    const limit = beating ? BEAT_LIMIT_MS : NAME_LIMIT_MS;
    const now = sessionNow();
    const crashed = ownCrashedRemoval(beat, parts.createdAt, device);
    if (!crashed && base >= now + FUTURE_SLACK_MS) {
      skip(name, 'future');
      continue;
    }
    if (!crashed && now - base < limit) {
      skip(name, 'too-young');
      continue;
    }
    // The back end deletes a copy whose encrypted source is still there instead of moving it.
    const dest = joinPath(vaultPath, TRASH_FOLDER, reclaimFolderName(parts.createdAt, now));
    try {
      await call('preserve_reclaim_staging_dir', { stagingPath: staging, destPath: dest, deviceInstallId: device });
      out.reclaimed.push({ name, rule: crashed ? 'own-removal' : beating ? 'heartbeat-24h' : 'name-48h' });
    } catch (err) {
      skip(name, `move-failed: ${errorText(err)}`);
    }
  }
  return out;
}

/** The roll-forward, then the reclaim; a listing that fails does nothing. */
export async function rollForwardAndReclaim(vaultPath: string): Promise<{ rolledForward: string[]; reclaim: ReclaimResult }> {
  const device = deviceInstallId();
  const rolledForward = await rollForwardStagings(vaultPath, device).catch(() => []);
  const reclaim = await reclaimStagings(vaultPath, device).catch(() => ({ reclaimed: [], skipped: [] }));
  return { rolledForward, reclaim };
}

// The start-up settling of each vault, so that a later step (or a test) can wait for it.
const settling = new Map<string, Promise<unknown>>();

export function trackVaultLeftovers(vaultPath: string, run: Promise<unknown>): void {
  settling.set(
    normalizePath(vaultPath),
    run.catch(() => undefined),
  );
}

/** Resolves once the vault's start-up settling of conversion leftovers has ended. */
export async function awaitVaultLeftovers(vaultPath: string): Promise<void> {
  await settling.get(normalizePath(vaultPath));
}
