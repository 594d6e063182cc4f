// Decrypted resources for display: one map of data URLs per view context, and two bounded
// queues (decrypts and thumbnail generations) whose waiting requests are dropped with
// "CANCELLED" once their view no longer needs them. The back end's vcache answers repeated
// decodes across sessions.

import { call } from '../client/invoke';
import { fs } from '../client/shell';
import { decryptNoteData, generateEncryptedThumbnailFromEncrypted, readResourceV2Header } from '../client/commandWrappers';
import type { EncryptedBlob } from '../client/records';
import { DATA_DIR, THUMBNAIL_MAX_SIZE, assertInsideNoteData, getVcacheDirForResource, resShardNumberOf } from './resourcePaths';

export const CANCELLED = 'CANCELLED';
export const DECRYPT_CONCURRENCY = 6;
export const THUMBNAIL_CONCURRENCY = 4;
const VCACHE_LOG = '[ZKA-2] decryptResourceToDataUrl:';

export type StalenessTest = () => boolean;

export function isCancelledError(err: unknown): boolean {
  if (err === CANCELLED) return true;
  return err instanceof Error && err.message === CANCELLED;
}

const cancelled = () => new Error(CANCELLED);

/** A first-in-first-out slot queue; a stale waiter is dropped when its turn comes. */
class SlotQueue {
  private running = 0;
  private readonly waiting: { stale?: StalenessTest; grant: () => void; drop: (e: Error) => void }[] = [];
  constructor(private readonly limit: number) {}

  acquire(stale?: StalenessTest): Promise<() => void> {
    return new Promise((resolve, reject) => {
      const grant = () => {
        this.running++;
        let released = false;
        resolve(() => {
          if (released) return;
          released = true;
          this.running--;
          this.next();
        });
      };
      if (this.running < this.limit && this.waiting.length === 0) grant();
      else this.waiting.push({ stale, grant, drop: reject });
    });
  }

  private next(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const w = this.waiting.shift()!;
      let isStale: boolean;
      try {
        isStale = w.stale?.() === true;
      } catch {
        isStale = true;
      }
      if (isStale) w.drop(cancelled());
      else w.grant();
    }
  }

  flush(): void {
    for (const w of this.waiting.splice(0)) w.drop(cancelled());
  }

  get pending(): number {
    return this.waiting.length;
  }
}

/** The decrypted resources of one view (the main window's note view, a note window). */
export interface ResourceViewContext {
  readonly map: Map<string, string>;
  readonly decrypts: SlotQueue;
  readonly thumbnails: SlotQueue;
  /** Bumped on reset, so that a decode finishing afterwards does not refill the map. */
  generation: number;
}

export function createResourceViewContext(): ResourceViewContext {
  return { map: new Map(), decrypts: new SlotQueue(DECRYPT_CONCURRENCY), thumbnails: new SlotQueue(THUMBNAIL_CONCURRENCY), generation: 0 };
}

/** The main window's note view. */
export const mainResourceView = createResourceViewContext();

export const flushDecryptQueue = (view: ResourceViewContext) => view.decrypts.flush();
export const flushThumbnailQueue = (view: ResourceViewContext) => view.thumbnails.flush();

export function clearDecryptedResourceCache(view: ResourceViewContext): void {
  view.generation++;
  view.map.clear();
  flushDecryptQueue(view);
  flushThumbnailQueue(view);
}

export function getCachedResourceDataUrl(view: ResourceViewContext, resourcePath: string): string | undefined {
  return view.map.get(resourcePath);
}

const dataUrl = (mime: string, base64: string) => `data:${mime};base64,${base64}`;
const parentOf = (p: string) => p.slice(0, p.lastIndexOf('/'));
const nameOf = (p: string) => p.slice(p.lastIndexOf('/') + 1);

/**
 * The file itself when it exists; a file of an older layout whose shard folder moved is
 * looked for flat in `._data`, then in every shard folder in name order.
 */
export async function resolveResourcePathWithFlatFallback(resourcePath: string): Promise<string> {
  try {
    if (await fs.exists(resourcePath)) return resourcePath;
    const data = parentOf(parentOf(resourcePath));
    if (nameOf(data) !== DATA_DIR) return resourcePath;
    const name = nameOf(resourcePath);
    const flat = `${data}/${name}`;
    if (await fs.exists(flat)) {
      console.info('[resource] flat fallback:', flat);
      return flat;
    }
    const shards = (await fs.readDir(data)).filter((e) => e.isDirectory && resShardNumberOf(e.name) !== null).map((e) => e.name);
    shards.sort();
    for (const shard of shards) {
      const candidate = `${data}/${shard}/${name}`;
      if (candidate !== resourcePath && (await fs.exists(candidate))) {
        console.info('[resource] res_shard fallback:', candidate);
        return candidate;
      }
    }
  } catch {
    // A failed look-up leaves the path as it is; the read reports the real error.
  }
  return resourcePath;
}

// A legacy resource: the JSON text of a blob whose plaintext is {"base64": ...}.
async function decryptLegacy(path: string, notebookId: string): Promise<string> {
  const blob = JSON.parse(await fs.readTextFile(path)) as EncryptedBlob;
  const plain = JSON.parse(await decryptNoteData({ nonce: blob.nonce, ciphertext: blob.ciphertext }, notebookId)) as { base64?: unknown };
  if (typeof plain.base64 !== 'string') throw new Error('legacy resource without base64');
  return plain.base64;
}

// Reads one resource file, whatever its format; decryption errors reach the caller as sent.
// The chunk-file decrypt is tried first (the common case, one call); only when it fails is the
// file looked for in older places and checked for the legacy format.
async function readDecrypted(
  resourcePath: string,
  fallbackMime: string,
  notebookId: string,
): Promise<{ url: string; mime: string; base64: string }> {
  const decrypt = async (path: string) => {
    const out = await call('decrypt_resource_v2', { resourcePath: path, notebookId });
    const mime = out.mime_type || fallbackMime;
    return { url: dataUrl(mime, out.bytes_base64), mime, base64: out.bytes_base64 };
  };
  let firstError: unknown;
  try {
    return await decrypt(resourcePath);
  } catch (err) {
    firstError = err;
  }
  const path = await resolveResourcePathWithFlatFallback(resourcePath);
  let lastError = firstError;
  if (path !== resourcePath) {
    try {
      return await decrypt(path);
    } catch (err) {
      lastError = err;
    }
  }
  let kind: string;
  try {
    kind = (await readResourceV2Header(path, notebookId)).kind;
  } catch {
    throw lastError;
  }
  if (kind !== 'legacy') throw lastError;
  const base64 = await decryptLegacy(path, notebookId);
  return { url: dataUrl(fallbackMime, base64), mime: fallbackMime, base64 };
}

// vcache writes wait until no display is decoding: each is a whole encrypted file written and
// synced by the back end, and sent among the decrypts they would hold back the pictures.
const vcacheBacklog: (() => Promise<void>)[] = [];
let activeDisplays = 0;
let draining: Promise<void> | null = null;

function drainVcacheWrites(): void {
  if (draining || activeDisplays > 0 || vcacheBacklog.length === 0) return;
  draining = (async () => {
    while (activeDisplays === 0 && vcacheBacklog.length > 0) await vcacheBacklog.shift()!();
  })().finally(() => {
    draining = null;
    drainVcacheWrites();
  });
}

function queueVcacheWrite(write: () => Promise<void>): void {
  vcacheBacklog.push(write);
  drainVcacheWrites();
}

/** Resolves once every vcache write queued so far has been answered (displays idle). */
export async function vcacheWritesSettled(): Promise<void> {
  while (draining || (activeDisplays === 0 && vcacheBacklog.length > 0)) {
    drainVcacheWrites();
    await draining;
  }
}

// The display read of one file inside a held slot: vcache, then the file, then the vcache write.
async function readForDisplay(view: ResourceViewContext, resourcePath: string, fallbackMime: string, notebookId: string): Promise<string> {
  const generation = view.generation;
  const remember = (url: string) => {
    if (view.generation === generation) view.map.set(resourcePath, url);
    return url;
  };
  const vcacheDir = getVcacheDirForResource(resourcePath);
  if (vcacheDir) {
    try {
      const hit = await call('load_resource_vcache', { vcacheDir, resourcePath, notebookId });
      if (hit) return remember(dataUrl(hit.mime_type || fallbackMime, hit.bytes_base64));
    } catch (err) {
      console.warn(VCACHE_LOG, 'vcache read failed:', err);
    }
  }
  const read = await readDecrypted(resourcePath, fallbackMime, notebookId);
  if (vcacheDir) {
    queueVcacheWrite(() =>
      call('save_resource_vcache', { vcacheDir, resourcePath, bytesBase64: read.base64, mimeType: read.mime, notebookId }).then(
        () => undefined,
        (err) => console.warn(VCACHE_LOG, 'vcache write failed:', err),
      ),
    );
  }
  return remember(read.url);
}

// Runs one display in a slot of `queue`, counted as a display while it waits and runs.
async function inSlot<T>(queue: SlotQueue, isStale: StalenessTest | undefined, job: () => Promise<T>): Promise<T> {
  activeDisplays++;
  try {
    const release = await queue.acquire(isStale);
    try {
      return await job();
    } finally {
      release();
    }
  } finally {
    activeDisplays--;
    drainVcacheWrites();
  }
}

/** The data URL of an encrypted resource; rejects with "CANCELLED" when dropped from the queue. */
export async function decryptResourceToDataUrl(
  view: ResourceViewContext,
  resourcePath: string,
  fallbackMime: string,
  notebookId: string,
  isStale?: StalenessTest,
): Promise<string> {
  const known = view.map.get(resourcePath);
  if (known !== undefined) return known;
  assertInsideNoteData(resourcePath);
  return inSlot(
    view.decrypts,
    isStale,
    async () => view.map.get(resourcePath) ?? (await readForDisplay(view, resourcePath, fallbackMime, notebookId)),
  );
}

/** The thumbnail's data URL, generated first; the full resource when generation fails. */
export async function decryptResourceToThumbnail(
  view: ResourceViewContext,
  resourcePath: string,
  thumbnailPath: string,
  fallbackMime: string,
  notebookId: string,
  isStale?: StalenessTest,
): Promise<string> {
  const known = view.map.get(thumbnailPath);
  if (known !== undefined) return known;
  assertInsideNoteData(resourcePath);
  assertInsideNoteData(thumbnailPath);
  return inSlot(view.thumbnails, isStale, async () => {
    try {
      await generateEncryptedThumbnailFromEncrypted({
        encSourcePath: resourcePath,
        destPath: thumbnailPath,
        maxSize: THUMBNAIL_MAX_SIZE,
        notebookId,
      });
    } catch (err) {
      if (isCancelledError(err) || isStale?.() === true) throw cancelled();
      return readForDisplay(view, resourcePath, fallbackMime, notebookId);
    }
    return readForDisplay(view, thumbnailPath, fallbackMime, notebookId);
  });
}

/** The data URL of a resource's thumbnail: the stored one when it is there, else one generated now. */
export async function encryptedThumbnailDataUrl(
  view: ResourceViewContext,
  resourcePath: string,
  thumbnailPath: string,
  fallbackMime: string,
  notebookId: string,
  isStale?: StalenessTest,
): Promise<string> {
  const present = await fs.exists(thumbnailPath).catch(() => false);
  return present
    ? decryptResourceToDataUrl(view, thumbnailPath, fallbackMime, notebookId, isStale)
    : decryptResourceToThumbnail(view, resourcePath, thumbnailPath, fallbackMime, notebookId, isStale);
}

/** How many requests wait in a view's queues (for the views' own diagnostics). */
export function pendingResourceRequests(view: ResourceViewContext): { decrypts: number; thumbnails: number } {
  return { decrypts: view.decrypts.pending, thumbnails: view.thumbnails.pending };
}
