// Writing one note row: the storage save shared by the main window and the note window.
// With a base the row is written only when the stored row is still the one the editor's
// body came from; otherwise a NoteBaseConflictError carries the stored row back.

import { notesDbSaveNoteIfBase, notesDbSaveNotesIfBase, isStoredSaveStatus } from '../client/commandWrappers';
import { notesDbLoadNoteContentRev, notesDbUpsertNote, notesDbUpsertNoteLinks } from '../client/commands';
import { NotebookRootMissingError, NotebookRootUnverifiedError, checkNotebookRootState, messageOf, type RootFs } from '../client/errors';
import type { KeyContext } from '../client/invoke';
import type { NoteRow, NoteSaveIfBase } from '../client/records';
import { isNotesDbKnownOpen, sessionNow } from '../client/sessions';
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

/**
 * Where a storage save checks the root: nowhere while the caller's answer is fresh; in the
 * write's own command when the row goes over a base into a database known to be open (the
 * back end looks for the same markers just before its transaction, sparing a call of its
 * own); else by itself, before anything else.
 */
type RootStep = 'fresh' | 'in-write' | 'own';
function rootStep(
  root: string,
  options: StorageSaveOptions,
  waited: boolean,
  base: SaveBaseArg | undefined,
  notebookId: string | undefined,
): RootStep {
  if (options.rootChecked === true && !waited) return 'fresh';
  return base !== undefined && isNotesDbKnownOpen(root, notebookId) ? 'in-write' : 'own';
}

// The root errors that come from a root check (a storage save's own, or the one in its write
// command), with the answer of the check: the saves that hand their root check to the write
// tell them from the other root errors of the write.
const rootCheckAnswers = new WeakMap<Error, 'not-writable' | 'unverified'>();
function rootRefusal(root: string, state: 'not-writable' | 'unverified'): Error {
  const err = state === 'not-writable' ? new NotebookRootMissingError(root) : new NotebookRootUnverifiedError(root, 'exists-failed');
  rootCheckAnswers.set(err, state);
  return err;
}

/** The answer of the root check that refused a storage save, or null for any other error. */
export function rootCheckRefusal(err: unknown): 'not-writable' | 'unverified' | null {
  return err instanceof Error ? (rootCheckAnswers.get(err) ?? null) : null;
}

export async function assertRootPresent(root: string): Promise<void> {
  const state = await checkNotebookRootState(rootFs, root);
  if (state !== 'writable') throw rootRefusal(root, state);
}

/** The write over a base; a refusal of the root check in its command becomes that check's root error. */
async function saveIfBase(path: string, row: NoteRow, expect: NoteSaveIfBase['expect'], key: KeyContext | undefined, rootCheck: boolean) {
  try {
    return await notesDbSaveNoteIfBase(path, row, expect, key, rootCheck);
  } catch (err) {
    const text = rootCheck ? messageOf(err) : null;
    if (text === ROOT_NOT_WRITABLE) throw rootRefusal(path, 'not-writable');
    if (text === ROOT_UNVERIFIED) throw rootRefusal(path, 'unverified');
    throw err;
  }
}
const ROOT_NOT_WRITABLE = 'notes_db_root_not_writable';
const ROOT_UNVERIFIED = 'notes_db_root_unverified';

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
  root: RootStep,
): Promise<WrittenRow> {
  if (root === 'own') await assertRootPresent(path);
  const row = buildNoteRow(note, encrypted, sessionNow());
  if (!base) {
    await notesDbUpsertNote(path, { row }, key);
    return { unchanged: false, inserted: true, baseRev: null, rev: null };
  }
  const exp = await ctx.registry.expectation(base.key, base.epoch0, base.fallbackContent);
  if (exp.kind === 'superseded') {
    // Nothing is written: the root is looked at here, as before any other answer of the save.
    if (root === 'in-write') await assertRootPresent(path);
    const stored = await notesDbLoadNoteContentRev(path, { noteId: note.id }, key).catch(() => null);
    throw new NoteBaseConflictError('superseded', stored?.updated_at ?? null, stored?.content ?? null, null);
  }
  const result = await saveIfBase(path, row, exp.expect, key, root === 'in-write');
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
    const key = { overrideKey: 'plain' };
    const written = await writeRow(ctx, path, note, false, base, key, rootStep(path, options, waited, base, undefined));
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
    const key = { overrideNotebookId: notebookId };
    const written = await writeRow(ctx, path, note, true, base, key, rootStep(path, options, waited, base, notebookId));
    if (written.unchanged) return { value: { unchanged: true } };
    const followUps = (async () => {
      await ctx.recordMeta?.(path, note, !base || written.inserted, notebookId).catch(() => undefined);
      await nextTask();
      await writeLinks(path, queueKey, note, written, key);
    })();
    return { value: { unchanged: false }, followUps };
  });
}

/** One note of a batch save: the entry as it is to be stored and its known base. */
export interface BatchSaveEntry {
  note: SaveNoteEntry;
  base: Required<Pick<SaveBaseArg, 'key' | 'epoch0'>> & Pick<SaveBaseArg, 'fallbackContent'>;
  /** The note's tag list is written in the same transaction too. */
  writeTags: boolean;
}

/** What a batch save did with one note: stored (changed or not), or refused. */
export type BatchSaveOutcome = { kind: 'saved'; unchanged: boolean } | { kind: 'conflict'; error: NoteBaseConflictError };

/** The bodies a batch call carries at most, so that no one message grows without bound. */
const BATCH_BODY_BYTES = 8 * 1024 * 1024;

/** Waits for every earlier save of the keys, then runs `fn`; the saves after it wait for all of it. */
function serialisedAll<T>(queueKeys: readonly string[], fn: () => Promise<{ value: T; followUps?: Promise<unknown> }>): Promise<T> {
  const settled = (p: Promise<unknown> | undefined) =>
    p?.then(
      () => undefined,
      () => undefined,
    );
  const run = Promise.all(queueKeys.map((k) => settled(queues.get(k)))).then(fn);
  const tail = run.then(
    (r) => r.followUps?.catch(() => undefined),
    () => undefined,
  );
  for (const k of queueKeys) queues.set(k, tail);
  void tail.then(() => {
    for (const k of queueKeys) if (queues.get(k) === tail) queues.delete(k);
  });
  return run.then((r) => r.value);
}

/**
 * Saves many notes of one notebook as saveNote and saveEncryptedNote would save each, with
 * every row (its tag list and its links where they changed) written in one transaction of
 * the notebook's database per call. The caller has checked the notebook root just before;
 * each note's follow-ups (meta index, thumbnail) run as a single save's do. Answers each
 * entry's outcome in order; a failed call throws and leaves the rows of that call as they were.
 */
export function saveNotesInBatch(
  ctx: StorageSaveContext,
  notebookId: string,
  encrypted: boolean,
  entries: readonly BatchSaveEntry[],
): Promise<BatchSaveOutcome[]> {
  const kind = encrypted ? 'enc' : 'plain';
  const queueKeys = entries.map((e) => `${kind}|${e.note.notebookId}::${e.note.id}`);
  return serialisedAll<BatchSaveOutcome[]>(queueKeys, async () => {
    const path = ctx.notebookPath(notebookId);
    if (!path) throw new NotebookRootMissingError('');
    if (entries.some((e) => e.note.notebookId !== notebookId)) throw new NotebookRootUnverifiedError('', 'invalid-path');
    const gens = entries.map(({ note }) => {
      const gen = ++generation;
      latestGeneration.set(`${note.notebookId}::${note.id}`, gen);
      return gen;
    });
    const key: KeyContext = encrypted ? { overrideNotebookId: notebookId } : { overrideKey: 'plain' };
    const outcomes: BatchSaveOutcome[] = [];
    const saves: { at: number; save: NoteSaveIfBase; targets: string }[] = [];
    for (const [at, e] of entries.entries()) {
      const exp = await ctx.registry.expectation(e.base.key, e.base.epoch0, e.base.fallbackContent);
      if (exp.kind === 'superseded') {
        outcomes[at] = { kind: 'conflict', error: new NoteBaseConflictError('superseded', null, null, null) };
        continue;
      }
      const targetIds = extractNoteLinkTargets(e.note.content);
      const targets = JSON.stringify(targetIds);
      const last = writtenLinks.get(queueKeys[at]);
      // The links stay as they are where this note's last save wrote the same ones over the row this save replaces.
      const sameLinks = last !== undefined && last.rev === exp.expect.updated_at && last.targets === targets;
      const row = buildNoteRow(e.note, encrypted, sessionNow());
      saves.push({
        at,
        targets,
        save: { row, expect: exp.expect, writeTags: e.writeTags, ...(sameLinks ? {} : { linkTargets: targetIds }) },
      });
    }
    const written: { at: number; inserted: boolean }[] = [];
    for (let from = 0; from < saves.length; ) {
      let to = from + 1;
      for (let bytes = saves[from].save.row.content.length; to < saves.length; to++) {
        bytes += saves[to].save.row.content.length;
        if (bytes > BATCH_BODY_BYTES) break;
      }
      const chunk = saves.slice(from, to);
      const results = await notesDbSaveNotesIfBase(
        path,
        chunk.map((s) => s.save),
        key,
      );
      for (const [i, { at, targets }] of chunk.entries()) {
        const r = results[i];
        const e = entries[at];
        if (!r || r.status === 'conflict') {
          const error = new NoteBaseConflictError('conflict', r?.db_updated_at ?? null, r?.db_content ?? null, r?.db_tags ?? null);
          outcomes[at] = { kind: 'conflict', error };
          continue;
        }
        outcomes[at] = { kind: 'saved', unchanged: r.unchanged };
        if (typeof r.updated_at !== 'number' || typeof r.content_sha256 !== 'string') continue;
        ctx.registry.record(e.base.key, e.base.epoch0, r.updated_at, r.content_sha256);
        if (r.unchanged) continue;
        writtenLinks.set(queueKeys[at], { targets, rev: r.updated_at });
        written.push({ at, inserted: r.status === 'inserted' });
      }
      from = to;
    }
    const followUps = (async () => {
      for (const { at, inserted } of written) {
        const { note, writeTags } = entries[at];
        await ctx.recordMeta?.(path, note, writeTags || inserted, encrypted ? notebookId : null).catch(() => undefined);
      }
      if (encrypted) return;
      await nextTask();
      for (const { at } of written) {
        const { note } = entries[at];
        const image = (note.thumbnailSrc ?? '').startsWith('resources/') ? null : firstResourceImage(note.content);
        const keyName = `${note.notebookId}::${note.id}`;
        const isLatestSave = () => latestGeneration.get(keyName) === gens[at];
        if (image && isLatestSave()) ctx.startPlainThumbnail?.(path, note, image, isLatestSave);
      }
    })();
    return { value: outcomes, followUps };
  });
}
