// Writing one note row: the storage save shared by the main window and the note window.
// With a base the row is written only when the stored row is still the one the editor's
// body came from; otherwise a NoteBaseConflictError carries the stored row back.

import { notesDbSaveNoteIfBase, isStoredSaveStatus } from '../client/commandWrappers';
import { notesDbLoadNoteContentRev, notesDbUpsertNote, notesDbUpsertNoteLinks } from '../client/commands';
import { NotebookRootMissingError, NotebookRootUnverifiedError, checkNotebookRootState, type RootFs } from '../client/errors';
import type { KeyContext } from '../client/invoke';
import type { NoteRow } from '../client/records';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { NoteBaseConflictError, type BaseRegistry } from './saveBase';

/** The fields of a store note entry that a save reads. */
export interface SaveNoteEntry {
  id: string;
  notebookId: string;
  title: string;
  content: string;
  tags?: string[];
  theme?: string;
  isPinned?: boolean;
  createdAt?: string;
  updatedAt?: string;
  /** The note folder. */
  path: string;
  thumbnailSrc?: string | null;
  thumbnailResourceId?: string | null;
  thumbnailMime?: string | null;
  isEncrypted?: boolean;
}

export interface SaveBaseArg {
  key: string;
  epoch0: number;
  fallbackContent?: string;
}

export interface StorageSaveResult {
  unchanged: boolean;
}

export interface StorageSaveOptions {
  /**
   * The caller has just found the notebook root present (its own check before the write) and awaited
   * nothing since: the save does not check it again, unless it first had to wait for an
   * earlier save of the note, after which that answer is no longer fresh.
   */
  rootChecked?: boolean;
}

/** What a storage save needs from its window besides the note. */
export interface StorageSaveContext {
  registry: BaseRegistry;
  notebookPath(notebookId: string): string | null;
  /** Records title (and tags) in the notebook's meta index; failures are the recorder's. */
  recordMeta?(notebookPath: string, note: SaveNoteEntry, withTags: boolean, notebookId: string | null): Promise<void>;
  /** Starts the plain thumbnail follow-up for a body whose first image is a resource; `isLatestSave` tells whether no later save of the note began. */
  startPlainThumbnail?(notebookPath: string, note: SaveNoteEntry, imageSrc: string, isLatestSave: () => boolean): void;
}

export const rootFs: RootFs = {
  exists: (p) => fs.exists(p),
  mkdir: async (p) => {
    await fs.mkdir(p);
  },
};

/** The root check of a storage save, left out while the caller's answer is fresh. */
function checkRootUnlessFresh(root: string, options: StorageSaveOptions, waited: boolean): Promise<void> | void {
  if (options.rootChecked === true && !waited) return;
  return assertRootPresent(root);
}

export async function assertRootPresent(root: string): Promise<void> {
  const state = await checkNotebookRootState(rootFs, root);
  if (state === 'not-writable') throw new NotebookRootMissingError(root);
  if (state === 'unverified') throw new NotebookRootUnverifiedError(root, 'exists-failed');
}

export function buildNoteRow(note: SaveNoteEntry, encrypted: boolean, now: number): NoteRow {
  const created = note.createdAt ? Date.parse(note.createdAt) : NaN;
  return {
    id: note.id,
    title: note.title,
    content: note.content,
    tags: JSON.stringify(note.tags ?? []),
    theme: note.theme || 'default',
    is_pinned: note.isPinned ?? false,
    folio_id: null,
    sort_order: null,
    thumbnail_src: encrypted ? null : (note.thumbnailSrc ?? null),
    created_at: Number.isFinite(created) ? created : now,
    updated_at: now,
    thumbnail_resource_id: note.thumbnailResourceId ?? null,
    thumbnail_mime: note.thumbnailMime ?? null,
  };
}

const LINK = /quillmar:\/\/note\/([A-Za-z0-9_-]+)\/([A-Za-z0-9_-]+)/g;

/** The distinct note ids a body links to. */
export function extractNoteLinkTargets(body: string): string[] {
  const ids = new Set<string>();
  for (const m of body.matchAll(LINK)) ids.add(m[2]);
  return [...ids];
}

function firstResourceImage(body: string): string | null {
  const m = /<img\b[^>]*?\bsrc\s*=\s*["']([^"']*)["']/i.exec(body);
  return m && m[1].startsWith('resources/') ? m[1] : null;
}

/** Resolves in a later task, once the current one (and what awaits it) has run. */
export const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// Saves of one note key run one after another (separately for the two kinds). A save
// answers once its row is written; its follow-ups (meta index, links, thumbnail) still
// finish before the next save of the key starts, so that they never overtake each other.
// `fn` learns whether it had to wait for an earlier save of the key.
const queues = new Map<string, Promise<unknown>>();
function serialised<T>(queueKey: string, fn: (waited: boolean) => Promise<{ value: T; followUps?: Promise<unknown> }>): Promise<T> {
  const waiting = queues.get(queueKey);
  const start = () => fn(waiting !== undefined);
  const run = (waiting ?? Promise.resolve()).then(start, start);
  const tail = run.then(
    (r) => r.followUps?.catch(() => undefined),
    () => undefined,
  );
  queues.set(queueKey, tail);
  void tail.then(() => {
    if (queues.get(queueKey) === tail) queues.delete(queueKey);
  });
  return run.then((r) => r.value);
}

let generation = 0;
const latestGeneration = new Map<string, number>();

interface WrittenRow {
  unchanged: boolean;
  inserted: boolean;
  /** The revision the write replaced, when it was written over a known base. */
  baseRev: number | null;
  /** The revision the write gave the row, when known. */
  rev: number | null;
}

async function writeRow(
  ctx: StorageSaveContext,
  path: string,
  note: SaveNoteEntry,
  encrypted: boolean,
  base: SaveBaseArg | undefined,
  key: KeyContext | undefined,
): Promise<WrittenRow> {
  const row = buildNoteRow(note, encrypted, sessionNow());
  if (!base) {
    await notesDbUpsertNote(path, { row }, key);
    return { unchanged: false, inserted: true, baseRev: null, rev: null };
  }
  const exp = await ctx.registry.expectation(base.key, base.epoch0, base.fallbackContent);
  if (exp.kind === 'superseded') {
    const stored = await notesDbLoadNoteContentRev(path, { noteId: note.id }, key).catch(() => null);
    throw new NoteBaseConflictError('superseded', stored?.updated_at ?? null, stored?.content ?? null, null);
  }
  const result = await notesDbSaveNoteIfBase(path, row, exp.expect, key);
  if (result.status === 'conflict')
    throw new NoteBaseConflictError('conflict', result.db_updated_at ?? null, result.db_content ?? null, result.db_tags ?? null);
  const stored = isStoredSaveStatus(result.status) && typeof result.updated_at === 'number' && typeof result.content_sha256 === 'string';
  if (stored) ctx.registry.record(base.key, base.epoch0, result.updated_at!, result.content_sha256!);
  const baseRev = result.status === 'written' && typeof exp.expect.updated_at === 'number' ? exp.expect.updated_at : null;
  return { unchanged: result.unchanged === true, inserted: result.status === 'inserted', baseRev, rev: stored ? result.updated_at! : null };
}

// The link targets each note's last save wrote, with the revision that save gave the row.
// A later save written over exactly that revision (no other writer came between) whose body
// links to the same notes leaves the link rows as they are.
const writtenLinks = new Map<string, { targets: string; rev: number }>();

async function writeLinks(path: string, queueKey: string, note: SaveNoteEntry, written: WrittenRow, key: KeyContext): Promise<void> {
  const targetIds = extractNoteLinkTargets(note.content);
  const targets = JSON.stringify(targetIds);
  const last = writtenLinks.get(queueKey);
  writtenLinks.delete(queueKey);
  const same = last !== undefined && written.baseRev !== null && last.rev === written.baseRev && last.targets === targets;
  if (!same) {
    const ok = await notesDbUpsertNoteLinks(path, { sourceId: note.id, targetIds }, key).then(
      () => true,
      () => false,
    );
    if (!ok) return;
  }
  if (written.rev !== null) writtenLinks.set(queueKey, { targets, rev: written.rev });
}

/** Saves a note of a plain notebook. */
export function saveNote(
  ctx: StorageSaveContext,
  note: SaveNoteEntry,
  base?: SaveBaseArg,
  options: StorageSaveOptions = {},
): Promise<StorageSaveResult> {
  const queueKey = `plain|${note.notebookId}::${note.id}`;
  return serialised<StorageSaveResult>(queueKey, async (waited) => {
    const gen = ++generation;
    const keyName = `${note.notebookId}::${note.id}`;
    latestGeneration.set(keyName, gen);
    const path = ctx.notebookPath(note.notebookId);
    if (!path) throw new NotebookRootMissingError('');
    // A fallback body's hash is computed while the root is checked.
    if (base) ctx.registry.warm(base.key, base.fallbackContent);
    await checkRootUnlessFresh(path, options, waited);
    const key = { overrideKey: 'plain' };
    const written = await writeRow(ctx, path, note, false, base, key);
    if (written.unchanged) return { value: { unchanged: true } };
    const followUps = (async () => {
      await ctx.recordMeta?.(path, note, !base || written.inserted, null).catch(() => undefined);
      // The links wait for the next task, so that the save answers first.
      await nextTask();
      await writeLinks(path, queueKey, note, written, key);
      const image = (note.thumbnailSrc ?? '').startsWith('resources/') ? null : firstResourceImage(note.content);
      const isLatestSave = () => latestGeneration.get(keyName) === gen;
      if (image && isLatestSave()) ctx.startPlainThumbnail?.(path, note, image, isLatestSave);
    })();
    return { value: { unchanged: false }, followUps };
  });
}

/** Saves a note of an encrypted notebook under that notebook's key. */
export function saveEncryptedNote(
  ctx: StorageSaveContext,
  note: SaveNoteEntry,
  notebookId: string,
  base?: SaveBaseArg,
  options: StorageSaveOptions = {},
): Promise<StorageSaveResult> {
  const queueKey = `enc|${note.notebookId}::${note.id}`;
  return serialised<StorageSaveResult>(queueKey, async (waited) => {
    if (notebookId !== note.notebookId) throw new NotebookRootUnverifiedError('', 'invalid-path');
    const path = ctx.notebookPath(notebookId);
    if (!path) throw new NotebookRootMissingError('');
    if (base) ctx.registry.warm(base.key, base.fallbackContent);
    await checkRootUnlessFresh(path, options, waited);
    const key = { overrideNotebookId: notebookId };
    const written = await writeRow(ctx, path, note, true, base, key);
    if (written.unchanged) return { value: { unchanged: true } };
    const followUps = (async () => {
      await ctx.recordMeta?.(path, note, !base || written.inserted, notebookId).catch(() => undefined);
      await nextTask();
      await writeLinks(path, queueKey, note, written, key);
    })();
    return { value: { unchanged: false }, followUps };
  });
}
