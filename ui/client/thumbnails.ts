// Which image becomes a note's thumbnail, where plain thumbnails live, the backfill of
// missing thumbnail columns after a load, and reading the per-note content caches early.

import { call, guardedDbCall, type KeyContext } from './invoke';
import { joinPath, withConcurrency } from './helpers';
import { errorText } from './errors';
import { generateEncryptedThumbnailFromEncrypted, notesDbUpdateThumbnail } from './commandWrappers';
import { notesDbLoadNullThumbnailContents } from './commands';
import { isMeaningfulBody, parseNoteFile } from './noteBody';
import { fs } from './shell';

export const PLAIN_THUMB_MAX = 400;
export const ENCRYPTED_THUMB_MAX = 300;
export const NOTE_CACHE_FRESH_MARGIN_MS = 2000;
export const BACKFILL_BATCH = 50;
export const BACKFILL_CONCURRENCY = 4;
export const FOREGROUND_WAIT_MS = 30_000;

const IMG = /<img\b[^>]*>/gi;
const srcOf = (tag: string) =>
  /\ssrc\s*=\s*(?:"([^"]*)"|'([^']*)')/i
    .exec(tag)
    ?.slice(1)
    .find((x) => x !== undefined) ?? null;
const isCover = (tag: string) => /\sdata-cover-image\s*=\s*(?:"true"|'true')/i.test(tag);
const inTrash = (src: string) => {
  const rest = src.slice('resources/'.length);
  return rest === '.trash' || rest.startsWith('.trash/');
};
const usable = (src: string | null): src is string => src !== null && src.startsWith('resources/') && !inTrash(src);

/** The note body's thumbnail image: the marked cover first, else the first resource image outside the trash. */
export function extractPlainThumbPath(html: string): string | null {
  const tags = html.match(IMG) ?? [];
  for (const tag of tags) if (isCover(tag) && usable(srcOf(tag))) return srcOf(tag);
  for (const tag of tags) if (usable(srcOf(tag))) return srcOf(tag);
  return null;
}

/** The source of the marked cover image, else of the first image (any source). */
export function firstImageSource(html: string): string | null {
  const tags = html.match(IMG) ?? [];
  const cover = tags.find(isCover);
  return cover ? srcOf(cover) : tags.length > 0 ? srcOf(tags[0]!) : null;
}

/** A 32-bit multiply-by-31 hash over the UTF-16 units, in base 36. */
export function plainThumbCacheHash(text: string): string {
  let acc = 0;
  for (let i = 0; i < text.length; i++) acc = (Math.imul(acc, 31) + text.charCodeAt(i)) >>> 0;
  return acc.toString(36);
}

export const plainThumbCacheRelPath = (noteId: string, relSource: string) =>
  `.cache/${noteId}_${plainThumbCacheHash(relSource)}_thumbs.jpg`;

const idOfName = (segment: string) => {
  const base = segment.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  const id = dot > 0 ? base.slice(0, dot) : base;
  return id === '' || id.endsWith('_th') ? null : id;
};

/** The resource id an image source names, or null. */
export function extractResourceIdFromVaultSrc(src: string): string | null {
  if (src.startsWith('resources/')) return idOfName(src.replace(/\\/g, '/'));
  // The vault scheme as the web view names it, or the same route on the loopback host.
  if (!src.includes('vault.localhost/resource') && !src.startsWith('/vault/resource')) return null;
  try {
    const url = new URL(src.replace(/&amp;/g, '&'), 'http://vault.localhost');
    const value = url.searchParams.get('res') ?? url.searchParams.get('p');
    return value === null ? null : idOfName(value);
  } catch {
    return null;
  }
}

export type CacheFreshness = 'fresh' | 'stale' | 'unknown';

export function noteCacheFreshness(cacheMtimeMs: unknown, noteUpdatedAt: unknown): CacheFreshness {
  if (
    typeof cacheMtimeMs !== 'number' ||
    typeof noteUpdatedAt !== 'number' ||
    !Number.isFinite(cacheMtimeMs) ||
    !Number.isFinite(noteUpdatedAt)
  )
    return 'unknown';
  return cacheMtimeMs >= noteUpdatedAt - NOTE_CACHE_FRESH_MARGIN_MS ? 'fresh' : 'stale';
}

/** The bodies that content cache files hold, by cache path; an empty list sends nothing. */
export async function batchLoadNoteCache(cachePaths: string[], notebookId: string | null = null): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  if (cachePaths.length === 0) return out;
  const items = await call('batch_read_note_cache', { cachePaths, notebookId });
  for (const item of items) if (item.content !== null) out.set(item.cache_path, item.content);
  return out;
}

// ---- Prewarming ----

let prewarmCancelled = false;
export function cancelContentPrewarm(): void {
  prewarmCancelled = true;
}

export interface PrewarmNote {
  id: string;
  shardNum: number;
  updatedAt: number;
}

export interface PrewarmedBody {
  id: string;
  content: string;
}

const shardFolder = (n: number) => `shard_${String(n).padStart(4, '0')}`;

/** Bodies of the first notes read from their fresh content caches; empty when cancelled. */
export async function prewarmNoteContents(
  notebookPath: string,
  notes: PrewarmNote[],
  options: { limit?: number; notebookId?: string | null; encrypted?: boolean } = {},
): Promise<PrewarmedBody[]> {
  prewarmCancelled = false;
  const chosen = notes.slice(0, options.limit ?? 10);
  const cacheName = options.encrypted ? '.content_cache.enc' : '.content_cache';
  const paths = chosen.map((n) => joinPath(notebookPath, shardFolder(n.shardNum), n.id, cacheName));
  const mtimes = await Promise.all(
    paths.map((p) =>
      fs.stat(p).then(
        (s) => s.mtime,
        () => null,
      ),
    ),
  );
  if (prewarmCancelled) return [];
  const bodies = await batchLoadNoteCache(paths, options.encrypted ? (options.notebookId ?? null) : null);
  if (prewarmCancelled) return [];
  const out: PrewarmedBody[] = [];
  chosen.forEach((n, i) => {
    const body = bodies.get(paths[i]!);
    // An empty cache is never taken for the body: the row decides once the note is opened.
    if (body === undefined || !isMeaningfulBody(body)) return;
    if (noteCacheFreshness(mtimes[i], n.updatedAt) !== 'fresh') return;
    out.push({ id: n.id, content: body });
  });
  return out;
}

// ---- Backfill ----

export interface BackfillTarget {
  notebookPath: string;
  notebookId: string;
  encrypted: boolean;
  readOnly: boolean;
}

export type ThumbUpdate = { thumbnailSrc?: string; thumbnailResourceId?: string };

const missingFiles = new Set<string>();
const backfilled = new Set<string>();
let generation = 0;

/** Starts a new load generation: a running backfill stops, and each notebook may backfill once more. */
export function newLoadGeneration(): number {
  backfilled.clear();
  return ++generation;
}

export interface BackfillHooks {
  /** Resolves once no foreground work of the store runs. */
  foregroundIdle?: () => Promise<void>;
}

/** Fills the thumbnail columns of notes that have none; `apply` updates the store's notes. */
export async function backfillThumbnails(
  t: BackfillTarget,
  apply: (updates: Map<string, ThumbUpdate>) => void,
  hooks: BackfillHooks = {},
): Promise<void> {
  if (t.readOnly) return;
  const key = `${generation}:${t.notebookPath}`;
  if (backfilled.has(key)) return;
  backfilled.add(key);
  const started = generation;
  const ctx: KeyContext = t.encrypted ? { overrideNotebookId: t.notebookId } : { overrideKey: 'plain' };
  try {
    const rows = await notesDbLoadNullThumbnailContents(t.notebookPath, ctx);
    for (let i = 0; i < rows.length; i += BACKFILL_BATCH) {
      if (hooks.foregroundIdle) await Promise.race([hooks.foregroundIdle(), new Promise((r) => setTimeout(r, FOREGROUND_WAIT_MS))]);
      if (generation !== started) return;
      const batch = rows.slice(i, i + BACKFILL_BATCH);
      const found = await withConcurrency(batch, BACKFILL_CONCURRENCY, async (row): Promise<[string, ThumbUpdate] | null> => {
        const src = firstImageSource(row.content ?? '');
        if (src === null) return null;
        if (t.encrypted) {
          if (src.startsWith('resources/')) return null;
          const id = extractResourceIdFromVaultSrc(src);
          return id ? [row.id, { thumbnailResourceId: id }] : null;
        }
        if (!src.startsWith('resources/')) return null;
        const file = joinPath(t.notebookPath, shardFolder(row.shard_num), row.id, src);
        if (missingFiles.has(file)) return null;
        if (!(await fs.exists(file))) {
          missingFiles.add(file);
          return null;
        }
        return [row.id, { thumbnailSrc: src }];
      });
      const updates = new Map(found.flatMap((r) => (r.status === 'fulfilled' && r.value ? [r.value] : [])));
      const written = await withConcurrency([...updates], BACKFILL_CONCURRENCY, ([noteId, u]) =>
        notesDbUpdateThumbnail(t.notebookPath, noteId, u, ctx),
      );
      [...updates.keys()].forEach((id, j) => {
        if (written[j]!.status !== 'fulfilled') updates.delete(id);
      });
      if (updates.size > 0 && generation === started) apply(updates);
    }
    await guardedDbCall('notes_db_checkpoint', t.notebookPath, {}, ctx).catch(() => undefined);
  } catch {
    // a failed backfill is tried again at the next load
  }
}

// ---- Plain thumbnail files ----

/** Sets a plain note's thumbnail column. */
const writePlainThumbnail = (notebookPath: string, noteId: string, thumbnailSrc: string) =>
  notesDbUpdateThumbnail(notebookPath, noteId, { thumbnailSrc }, { overrideKey: 'plain' });

/** Makes the plain thumbnail of a note again from its body (else its file); "" when it has no image, null on failure. */
export async function regeneratePlainThumbnail(
  notebookPath: string | null,
  note: { id: string; notePath: string; path: string; thumbnailSrc?: string | null; body?: string },
): Promise<string | null> {
  if (!notebookPath) return null;
  const write = (thumbnailSrc: string) => writePlainThumbnail(notebookPath, note.id, thumbnailSrc);
  try {
    // A body the caller holds (read from the database) comes before the note file's.
    const body = note.body ?? parseNoteFile(await fs.readTextFile(note.notePath)).body;
    const src = extractPlainThumbPath(body);
    if (src === null) {
      await write('').catch(() => undefined);
      return '';
    }
    const rel = plainThumbCacheRelPath(note.id, src);
    await call('generate_plain_thumbnail', {
      sourcePath: joinPath(note.path, src),
      destPath: joinPath(notebookPath, rel),
      maxSize: PLAIN_THUMB_MAX,
      notebookRoot: notebookPath,
    });
    const previous = note.thumbnailSrc;
    if (previous && previous.startsWith('.cache/') && previous !== rel)
      await fs.remove(joinPath(notebookPath, previous)).catch(() => undefined);
    await write(rel);
    return rel;
  } catch {
    return null;
  }
}

export interface AfterSaveThumbnail {
  id: string;
  /** The note's folder. */
  folderPath: string;
  /** The thumbnail column as the save found it. */
  thumbnailSrc: string | null;
  body: string;
}

export interface AfterSaveHooks {
  /** Whether the save that asked for this thumbnail is still the note's latest. */
  isLatestSave(): boolean;
  /** The note's thumbnail column in the store now. */
  currentThumbnail(): string | null | undefined;
  setStoreThumbnail(path: string): void;
}

const isResourceThumb = (src: string | null | undefined) => typeof src === 'string' && src.startsWith('resources/');

/**
 * Makes the plain thumbnail of a saved note unless the note shows a resource image the user
 * chose; a choice made while the thumbnail was being made wins. Never fails its caller.
 */
export async function makePlainThumbnailAfterSave(
  notebookPath: string | null,
  note: AfterSaveThumbnail,
  hooks: AfterSaveHooks,
): Promise<void> {
  try {
    if (!notebookPath || isResourceThumb(note.thumbnailSrc)) return;
    const src = extractPlainThumbPath(note.body);
    if (src === null) return;
    const rel = plainThumbCacheRelPath(note.id, src);
    await call('generate_plain_thumbnail', {
      sourcePath: joinPath(note.folderPath, src),
      destPath: joinPath(notebookPath, rel),
      maxSize: PLAIN_THUMB_MAX,
      notebookRoot: notebookPath,
    });
    if (!hooks.isLatestSave() || isResourceThumb(hooks.currentThumbnail())) return;
    const write = (thumbnailSrc: string) => writePlainThumbnail(notebookPath, note.id, thumbnailSrc);
    await write(rel);
    const chosen = hooks.currentThumbnail();
    if (isResourceThumb(chosen)) {
      await write(chosen!);
      return;
    }
    hooks.setStoreThumbnail(rel);
    const previous = note.thumbnailSrc;
    if (previous && previous.startsWith('.cache/') && previous !== rel)
      await fs.remove(joinPath(notebookPath, previous)).catch(() => undefined);
  } catch {
    // a thumbnail is made again at the next save
  }
}

// ---- The encrypted thumbnail pass ----

export interface EncryptedImage {
  /** The encrypted image resource file. */
  encSourcePath: string;
  /** Its thumbnail file beside it. */
  destPath: string;
}

export interface EncryptedPassHooks {
  /** The set-up was cancelled by the user. */
  cancelled(): boolean;
  stillUnlocked(): boolean;
}

/**
 * Makes the thumbnails of a notebook's encrypted images one at a time, after the notebook
 * was encrypted or re-encrypted; returns how many were made. The back end's cancel flag is
 * shared by every window, so it is cleared first.
 */
export async function makeEncryptedThumbnails(
  notebookId: string,
  images: readonly EncryptedImage[],
  hooks: EncryptedPassHooks,
): Promise<number> {
  await call('reset_thumbnail_cancel', {}).catch(() => undefined);
  let made = 0;
  for (const image of images) {
    if (hooks.cancelled() || !hooks.stillUnlocked()) break;
    try {
      await generateEncryptedThumbnailFromEncrypted({
        encSourcePath: image.encSourcePath,
        destPath: image.destPath,
        maxSize: ENCRYPTED_THUMB_MAX,
        notebookId,
      });
      made++;
    } catch (err) {
      if (errorText(err).includes('CANCELLED')) break;
    }
  }
  return made;
}
