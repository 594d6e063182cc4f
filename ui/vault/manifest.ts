// The vault's notebook order file: reading it into a state and reason, order-changing writes
// under one chain per vault, and the rebuild of a damaged file behind a verified copy.

import { createKeyedChain } from '../window/chain';
import { appendOpLog } from '../client/oplog';
import { call } from '../client/invoke';
import { normalizePath, joinPath } from '../client/helpers';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { atomicWriteText, prettyJson, readTextIfPresent, renameWithRetry } from './atomicText';

export const MANIFEST_FILE = 'manifest.json';
export const MANIFEST_VERSION = '2';

export type ManifestReason = 'io_failed' | 'parse_failed' | 'not_object' | 'unsupported_version' | 'unsupported_order';

export interface ManifestRead {
  state: 'ok' | 'missing' | 'unreadable';
  reason: ManifestReason | null;
  order: string[];
  rebuildable: boolean;
}

interface ParsedManifest extends ManifestRead {
  /** The file's object when it parsed as one. */
  object: Record<string, unknown> | null;
}

export class ManifestReadError extends Error {
  constructor(
    readonly reason: ManifestReason,
    readonly rebuildable: boolean,
  ) {
    super(`manifest_unreadable: ${reason}`);
    this.name = 'ManifestReadError';
  }
}

const isTextArray = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
const unreadable = (
  reason: ManifestReason,
  rebuildable: boolean,
  object: Record<string, unknown> | null,
  order: string[] = [],
): ParsedManifest => ({
  state: 'unreadable',
  reason,
  order,
  rebuildable,
  object,
});

/** The state of the order file's text; null text is a missing file. */
export function parseManifestText(text: string | null): ParsedManifest {
  if (text === null) return { state: 'missing', reason: null, order: [], rebuildable: false, object: null };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return unreadable('parse_failed', true, null);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return unreadable('not_object', true, null);
  const object = value as Record<string, unknown>;
  if (object.version !== MANIFEST_VERSION) {
    const older = object.version === undefined || object.version === '1';
    return unreadable('unsupported_version', older, object, isTextArray(object.order) ? [...object.order] : []);
  }
  if (object.order !== undefined && !isTextArray(object.order)) return unreadable('unsupported_order', true, object);
  return {
    state: 'ok',
    reason: null,
    order: object.order === undefined ? [] : [...(object.order as string[])],
    rebuildable: false,
    object,
  };
}

const manifestPath = (vaultPath: string) => joinPath(vaultPath, MANIFEST_FILE);

async function readParsed(vaultPath: string): Promise<ParsedManifest> {
  let text: string | null;
  try {
    text = await readTextIfPresent(manifestPath(vaultPath));
  } catch {
    return unreadable('io_failed', false, null);
  }
  return parseManifestText(text);
}

export async function loadManifest(vaultPath: string): Promise<ManifestRead> {
  const { state, reason, order, rebuildable } = await readParsed(vaultPath);
  return { state, reason, order, rebuildable };
}

const queue = createKeyedChain();
/** One queue per vault for every order-file change. */
export function withManifestLock<T>(vaultPath: string, step: () => Promise<T>): Promise<T> {
  return queue(normalizePath(vaultPath), step);
}

const nowIso = () => new Date(sessionNow()).toISOString();

async function writeManifest(vaultPath: string, object: Record<string, unknown>, order: string[]): Promise<void> {
  await atomicWriteText(manifestPath(vaultPath), prettyJson(object));
  await appendOpLog('SAVE_MANIFEST', `order_count=${order.length}`);
}

/**
 * Writes the empty file when none exists. A vault whose very first write of the file was cut
 * off before its rename keeps that write's temporary file, which the back end only ever shows
 * complete: when it reads as a good order file it is moved into place instead.
 */
export async function ensureManifestExists(vaultPath: string): Promise<void> {
  await withManifestLock(vaultPath, async () => {
    const path = manifestPath(vaultPath);
    if (await fs.exists(path)) return;
    const left = parseManifestText(await readTextIfPresent(`${path}.tmp`).catch(() => null));
    if (left.state === 'ok') {
      try {
        await renameWithRetry(`${path}.tmp`, path);
        await appendOpLog('SAVE_MANIFEST', `order_count=${left.order.length} recovered=tmp`);
        return;
      } catch {
        // Written afresh below.
      }
    }
    await writeManifest(vaultPath, { version: MANIFEST_VERSION, order: [], updatedAt: nowIso() }, []);
  });
}

export type OrderMutator = (order: string[]) => unknown;

/** Changes the stored order; a file that cannot be read refuses with a ManifestReadError. */
export function updateManifestOrder(
  vaultPath: string,
  mutate: OrderMutator,
  options: { storageBackendIfAbsent?: boolean } = {},
): Promise<{ written: boolean; order: string[] }> {
  return withManifestLock(vaultPath, async () => {
    const current = await readParsed(vaultPath);
    if (current.state === 'unreadable') {
      await appendOpLog('SAVE_MANIFEST_REFUSED', `reason=${current.reason}`);
      throw new ManifestReadError(current.reason!, current.rebuildable);
    }
    const next = mutate([...current.order]);
    if (next === null || next === undefined) return { written: false, order: current.order };
    if (!isTextArray(next)) throw new Error('manifest_apply_invalid_result');
    const unchanged = next.length === current.order.length && next.every((id, i) => id === current.order[i]);
    if (unchanged) return { written: false, order: current.order };
    const object: Record<string, unknown> = current.object ? { ...current.object } : { version: MANIFEST_VERSION };
    object.order = next;
    object.updatedAt = nowIso();
    if (options.storageBackendIfAbsent && object.storageBackend === undefined) object.storageBackend = { type: 'local' };
    await writeManifest(vaultPath, object, next);
    return { written: true, order: [...next] };
  });
}

export type RebuildResult = 'rebuilt' | 'not_needed' | 'no_notebooks' | 'not_rebuildable' | 'failed';

const sameBytes = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((x, i) => x === b[i]);

class RebuildAbort extends Error {}

// Copies the damaged file beside itself and proves the copy and the file still hold the
// same bytes, so that the rewrite can never lose what the user had.
async function backUpDamaged(vaultPath: string): Promise<void> {
  const source = manifestPath(vaultPath);
  const abort = async (why: string) => {
    await appendOpLog('MANIFEST_REBUILD_ABORTED', why);
    return new RebuildAbort(why);
  };
  let original: Uint8Array;
  let copy: string | null = null;
  try {
    original = await fs.readFile(source);
    const now = sessionNow();
    for (let i = 0; i < 10 && copy === null; i++) {
      const candidate = `${source}.corrupt-${now + i}`;
      if (!(await fs.exists(candidate))) copy = candidate;
    }
    if (copy === null) throw new Error('no free backup name');
    await fs.copyFile(source, copy);
  } catch {
    throw await abort('backup_failed');
  }
  const readOrAbort = async (path: string, why: string) => {
    try {
      return await fs.readFile(path);
    } catch {
      throw await abort(why);
    }
  };
  if (!sameBytes(original, await readOrAbort(copy, 'backup_failed'))) throw await abort('backup_mismatch');
  await call('mark_path_dropbox_ignored', { path: copy }).catch(() => undefined);
  if (!sameBytes(original, await readOrAbort(source, 'recheck_failed'))) throw await abort('changed_after_backup');
}

/** Rewrites a damaged order file: its salvaged order, then the notebooks found. */
export function rebuildManifest(vaultPath: string, discoveredIds: readonly string[]): Promise<RebuildResult> {
  return withManifestLock(vaultPath, async () => {
    const first = await readParsed(vaultPath);
    if (first.state !== 'unreadable') return 'not_needed';
    if (!first.rebuildable) return 'not_rebuildable';
    if (discoveredIds.length === 0) return 'no_notebooks';
    try {
      await backUpDamaged(vaultPath);
    } catch (err) {
      if (err instanceof RebuildAbort) return 'failed';
      throw err;
    }
    const parsed = await readParsed(vaultPath);
    if (parsed.state !== 'unreadable') return 'not_needed';
    const order: string[] = [];
    const salvaged = parsed.object && Array.isArray(parsed.object.order) ? (parsed.object.order as unknown[]) : [];
    for (const id of salvaged) if (typeof id === 'string' && !order.includes(id)) order.push(id);
    for (const id of discoveredIds) if (!order.includes(id)) order.push(id);
    const object: Record<string, unknown> = parsed.object
      ? { ...parsed.object, version: MANIFEST_VERSION, order, updatedAt: nowIso() }
      : { version: MANIFEST_VERSION, order, updatedAt: nowIso(), storageBackend: { type: 'local' } };
    try {
      await atomicWriteText(manifestPath(vaultPath), prettyJson(object));
    } catch {
      return 'failed';
    }
    await appendOpLog('MANIFEST_REBUILT', `reason=${parsed.reason} order_count=${order.length}`);
    return 'rebuilt';
  });
}
