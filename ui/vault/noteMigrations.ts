// Bringing note folders of older releases into the current layout, and building a
// notebook's first database from its note folders (all or nothing).

import { call, type KeyContext } from '../client/invoke';
import { guardedDbCall } from '../client/invoke';
import { joinPath, normalizePath, withConcurrency } from '../client/helpers';
import { headerHasUpdateTime, listNoteFolders, noteRowFromFields, readNoteFolderRow } from '../client/dbRepair';
import { UNRECOVERABLE_MARKER, isEmptyBody, parseHistoryName, parseNoteFile } from '../client/noteBody';
import { notesDbClose, notesDbOpen, notesDbOpenForNotebook, sessionNow } from '../client/sessions';
import { fs, type DirEntry } from '../client/shell';
import type { ExcludedNoteRow, NoteRow } from '../client/records';
import { NOTEBOOK_KEY_UNRESOLVED } from '../client/errors';
import { loadManifest } from './manifest';
import { extractResourceIdFromVaultSrc, firstImageSource } from '../client/thumbnails';
import { notesDbUpdateThumbnail } from '../client/commandWrappers';
import { seedMetaIndexFromDb, seedMetaIndexRowIfAbsent } from '../client/indexFiles';
import { applyMetaIndex } from '../client/mirrorReconcile';
import { markNoteCountDirty } from '../client/noteCount';
import { readNotebookInfoFile } from './notebookInfo';

const SHARD = /^shard_\d{4,}$/;
const NOTE_ID = /^[A-Za-z0-9_-]{8}$/;
const BUCKET = /^[a-z0-9_-]{4}$/;
export const FOLDER_READ_CONCURRENCY = 20;
export const BULK_INSERT_BATCH = 50;
export const BODY_READ_BATCH = 500;
const PLAIN: KeyContext = { overrideKey: 'plain' };

/** The body file of a note folder: plain notebooks keep "note.note", encrypted ones "note" + their extension. */
export const bodyFileName = (fileExt: string, encrypted: boolean) => (encrypted ? `note${fileExt}` : 'note.note');

const listOrNull = (dir: string) => fs.readDir(dir).catch(() => null);
const exists = (path: string) => fs.exists(path).catch(() => false);

// ---- Two-layer layout ----

function targetOf(entry: DirEntry, plain: boolean, fileExt: string): '._data' | 'resources' | null {
  const { name } = entry;
  if (name === '._data' || name === 'resources') return null;
  if (entry.isDirectory) {
    if (plain) return 'resources';
    return name.startsWith('.') ? null : '._data';
  }
  if (plain) {
    if (name.endsWith('.tmp')) return null;
    return name === '.noteinfo' || name.endsWith('.note') ? '._data' : 'resources';
  }
  if (name === '.noteinfo' || name.endsWith('.note')) return '._data';
  if (fileExt === '') return name.includes('.') ? null : '._data';
  return name.endsWith(fileExt) && !name.startsWith('.') ? '._data' : null;
}

/**
 * Moves one note folder's files into `._data` (and, for a plain notebook, `resources`); a
 * folder that has `._data` already is left alone. Returns whether it moved anything.
 */
export async function migrateNoteToTwoLayer(noteFolder: string, fileExt: string, plain = fileExt === ''): Promise<boolean> {
  const data = joinPath(noteFolder, '._data');
  if (await fs.exists(data)) return false;
  const entries = await fs.readDir(noteFolder);
  await fs.mkdir(data);
  await call('set_hidden_attribute', { path: data }).catch(() => undefined);
  if (plain) await fs.mkdir(joinPath(noteFolder, 'resources')).catch(() => undefined);
  for (const entry of entries) {
    const into = targetOf(entry, plain, fileExt);
    if (!into) continue;
    const dest = joinPath(noteFolder, into, entry.name);
    if (await exists(dest)) continue;
    await fs.rename(joinPath(noteFolder, entry.name), dest).catch(() => undefined);
  }
  return true;
}

interface VaultNotebook {
  path: string;
  fileExt: string;
  encrypted: boolean;
}

// The notebooks named by the vault's order file whose settings parse.
async function orderedNotebooks(vaultPath: string): Promise<VaultNotebook[]> {
  const manifest = await loadManifest(vaultPath);
  if (manifest.state !== 'ok') return [];
  const out: VaultNotebook[] = [];
  for (const id of manifest.order) {
    const path = joinPath(vaultPath, id);
    const info = await readNotebookInfoFile(path).catch(() => null);
    if (!info) continue;
    const enc = info.encryption;
    const encrypted = enc !== null && typeof enc === 'object';
    const fileExt =
      encrypted && typeof (enc as Record<string, unknown>).file_extension === 'string'
        ? ((enc as Record<string, unknown>).file_extension as string)
        : '';
    out.push({ path, fileExt, encrypted });
  }
  return out;
}

const layoutPasses = new Map<string, Promise<void>>();

/** The layout pass over every notebook of the vault; a failing note stays as it was. */
export function migrateVaultToTwoLayer(vaultPath: string): Promise<void> {
  const run = (async () => {
    for (const nb of await orderedNotebooks(vaultPath)) {
      const folders = await listNoteFolders(nb.path).catch(() => []);
      for (const f of folders) await migrateNoteToTwoLayer(f.path, nb.fileExt, !nb.encrypted).catch(() => false);
    }
  })();
  const settled = run.catch(() => undefined);
  layoutPasses.set(normalizePath(vaultPath), settled);
  return run;
}

/** Resolves once the vault's running layout pass (if any) has ended. */
export async function awaitVaultLayout(vaultPath: string): Promise<void> {
  await layoutPasses.get(normalizePath(vaultPath));
}

// ---- Misplaced history and caches ----

const SECOND = 1000;
const HISTORY_SPREAD_S = 60;

// Local time as the history file names write it.
function historyStamp(ms: number): string {
  const d = new Date(ms);
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getFullYear(), 4)}${p(d.getMonth() + 1)}${p(d.getDate())}T${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

const sameBytes = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((x, i) => x === b[i]);

/**
 * Places one history file into `targetDir` under its own time or the first free time up to
 * a minute later or earlier (later first); a slot holding the same bytes counts as placed.
 */
export async function placeHistoryFile(sourcePath: string, name: string, targetDir: string): Promise<boolean> {
  const parsed = parseHistoryName(name);
  if (!parsed) return false;
  const bytes = await fs.readFile(sourcePath);
  const text = new TextDecoder().decode(bytes);
  const mtime = await fs
    .stat(sourcePath)
    .then((s) => s.mtime)
    .catch(() => parsed.stamp);
  const suffix = parsed.encrypted ? '.enc' : '.html';
  for (let i = 0; i <= HISTORY_SPREAD_S * 2; i++) {
    const offset = i === 0 ? 0 : (i % 2 === 1 ? 1 : -1) * Math.ceil(i / 2);
    const candidate = joinPath(targetDir, `${parsed.prefix}${historyStamp(parsed.stamp + offset * SECOND)}${suffix}`);
    if (await exists(candidate)) {
      const there = await fs.readFile(candidate).catch(() => null);
      if (there && sameBytes(there, bytes)) return true;
      continue;
    }
    if (await call('history_write_with_time', { path: candidate, text, mtimeMs: mtime })) return true;
  }
  return false;
}

async function moveHistoryUp(inner: string, outer: string, only?: (name: string) => boolean): Promise<{ moved: number; all: boolean }> {
  const files = ((await listOrNull(inner)) ?? []).filter((e) => e.isFile && (!only || only(e.name)));
  let moved = 0;
  let all = true;
  for (const f of files) {
    const source = joinPath(inner, f.name);
    if (await placeHistoryFile(source, f.name, outer).catch(() => false)) {
      await fs.remove(source).catch(() => undefined);
      moved++;
    } else all = false;
  }
  return { moved, all };
}

/** Moves encrypted history files left inside `._data/._history` up to the note folder's `._history`. */
export async function rescueMisplacedEncryptedHistoryForNote(noteFolder: string): Promise<number> {
  const inner = joinPath(noteFolder, '._data', '._history');
  if (!(await exists(inner))) return 0;
  const outer = joinPath(noteFolder, '._history');
  await fs.mkdir(outer).catch(() => undefined);
  const { moved } = await moveHistoryUp(inner, outer, (n) => (n.endsWith('.html') || n.endsWith('.enc')) && parseHistoryName(n) !== null);
  return moved;
}

async function fixNoteHistoryAndCache(noteFolder: string, encrypted: boolean): Promise<void> {
  const data = joinPath(noteFolder, '._data');
  if (await exists(data)) {
    const inner = joinPath(data, '._history');
    const outer = joinPath(noteFolder, '._history');
    if ((await exists(inner)) && !(await exists(outer))) {
      await fs.mkdir(outer);
      const { all } = await moveHistoryUp(inner, outer);
      if (all) await fs.remove(inner, { recursive: true }).catch(() => undefined);
    }
    for (const cache of ['.content_cache', '.content_cache.enc']) {
      const from = joinPath(data, cache);
      const to = joinPath(noteFolder, cache);
      if ((await exists(from)) && !(await exists(to))) {
        await fs.copyFile(from, to);
        await fs.remove(from).catch(() => undefined);
      }
    }
  } else {
    await fs.mkdir(data).catch(() => undefined);
  }
  if (encrypted) await rescueMisplacedEncryptedHistoryForNote(noteFolder);
}

/** The history and cache pass, after the layout pass of the same vault. */
export async function migrateMisplacedHistoryAndCache(vaultPath: string, layout?: Promise<unknown>): Promise<void> {
  await (layout ?? layoutPasses.get(normalizePath(vaultPath)))?.catch(() => undefined);
  for (const nb of await orderedNotebooks(vaultPath)) {
    const folders = await listNoteFolders(nb.path).catch(() => []);
    for (const f of folders) await fixNoteHistoryAndCache(f.path, nb.encrypted).catch(() => undefined);
  }
}

// ---- First-build precheck ----

export type FirstBuildCheck = { kind: 'empty' } | { kind: 'has-notes'; found: string } | { kind: 'undecidable'; where: string };

function isOldFormatFile(name: string, fileExt: string): boolean {
  if (name.endsWith('.tmp')) return false;
  if (fileExt === '') return NOTE_ID.test(name);
  return name.length > 8 + fileExt.length - 1 && NOTE_ID.test(name.slice(0, 8)) && name.endsWith(fileExt);
}

const trashedNotebookIdOf = (name: string) => /^(?:nb|enc)_(.+)_\d+$/.exec(name)?.[1] ?? null;

/** Whether a notebook folder without `notes.db` holds notes (then no empty database may be made). */
export async function firstBuildPrecheck(
  notebookPath: string,
  notebookId: string,
  vaultPath: string,
  fileExt: string,
): Promise<FirstBuildCheck> {
  const entries = await listOrNull(notebookPath);
  if (!entries) return { kind: 'undecidable', where: 'root' };
  const shards: string[] = [];
  for (const e of entries) {
    if (e.name.toLowerCase() === 'notes.db') return { kind: 'undecidable', where: 'notes-db-listed' };
    if (e.isFile) {
      if (isOldFormatFile(e.name, fileExt)) return { kind: 'has-notes', found: 'old-format-file' };
    } else if (e.isDirectory) {
      if (SHARD.test(e.name)) shards.push(e.name);
      else if (BUCKET.test(e.name)) {
        const inside = await listOrNull(joinPath(notebookPath, e.name));
        if (!inside) return { kind: 'undecidable', where: 'bucket' };
        if (inside.some((x) => x.isDirectory)) return { kind: 'has-notes', found: 'bucket' };
      } else if (NOTE_ID.test(e.name)) return { kind: 'has-notes', found: 'flat-folder' };
    }
  }
  for (const shard of shards) {
    const inside = await listOrNull(joinPath(notebookPath, shard));
    if (!inside) return { kind: 'undecidable', where: 'shard' };
    if (inside.some((x) => x.isDirectory)) return { kind: 'has-notes', found: 'shard' };
  }
  const trash = joinPath(vaultPath, '.trash');
  const trashed = await listOrNull(trash);
  if (!trashed) {
    const there = await fs.exists(trash).catch(() => null);
    return there === false ? { kind: 'empty' } : { kind: 'undecidable', where: 'trash' };
  }
  const folderName = notebookPath.split('/').filter(Boolean).pop() ?? '';
  const ours = (id: unknown) => id === notebookId || id === folderName;
  for (const e of trashed) {
    if (!e.isDirectory || e.name.startsWith('migtemp_')) continue;
    if (e.name.startsWith('nb_') || e.name.startsWith('enc_')) {
      if (ours(trashedNotebookIdOf(e.name))) return { kind: 'has-notes', found: 'trash' };
      continue;
    }
    // A trashed note keeps its information file in its data folder; older layouts beside it.
    let owner: unknown;
    try {
      const text = await fs
        .readTextFile(joinPath(trash, e.name, '._data', '.noteinfo'))
        .catch(() => fs.readTextFile(joinPath(trash, e.name, '.noteinfo')));
      owner = (JSON.parse(text) as Record<string, unknown>).notebookId;
    } catch {
      return { kind: 'undecidable', where: 'trash-noteinfo' };
    }
    if (typeof owner !== 'string') return { kind: 'undecidable', where: 'trash-noteinfo' };
    if (ours(owner)) return { kind: 'has-notes', found: 'trash' };
  }
  return { kind: 'empty' };
}

// ---- Sequential shard layout ----

export const SHARD_LAYOUT_MARKER = '.shard_v2';
const FIRST_SHARD = 'shard_0001';
const shardLayoutRuns = new Map<string, Promise<void>>();

// Moves a note folder into the first shard unless a folder of that id is there already;
// whether it moved.
async function intoFirstShard(from: string, notebookPath: string, name: string): Promise<boolean> {
  const to = joinPath(notebookPath, FIRST_SHARD, name);
  if (await fs.exists(to).catch(() => true)) return false;
  return fs.rename(from, to).then(
    () => true,
    () => false,
  );
}

async function shardLayoutPass(notebookPath: string): Promise<void> {
  if (await fs.exists(joinPath(notebookPath, SHARD_LAYOUT_MARKER)).catch(() => true)) return;
  const entries = await listOrNull(notebookPath);
  // A folder with nothing of an older layout is left exactly as it is.
  const old = entries?.filter((e) => e.isDirectory && !SHARD.test(e.name) && (NOTE_ID.test(e.name) || BUCKET.test(e.name))) ?? [];
  if (old.length === 0) return;
  await fs.mkdir(joinPath(notebookPath, FIRST_SHARD), { recursive: true });
  let complete = true;
  for (const e of old) {
    const from = joinPath(notebookPath, e.name);
    if (NOTE_ID.test(e.name)) {
      if (!(await intoFirstShard(from, notebookPath, e.name))) complete = false;
    } else if (BUCKET.test(e.name)) {
      const inside = await listOrNull(from);
      if (!inside) {
        complete = false;
        continue;
      }
      // Only note folders leave a bucket; the bucket goes only once nothing is left in it.
      let left = inside.length;
      for (const n of inside) {
        if (!n.isDirectory || !NOTE_ID.test(n.name)) continue;
        if (await intoFirstShard(joinPath(from, n.name), notebookPath, n.name)) left--;
        else complete = false;
      }
      if (left === 0) await fs.remove(from).catch(() => (complete = false));
    }
  }
  // A folder that could not move keeps the pass due, so the next selection tries again.
  if (complete) await fs.writeFile(joinPath(notebookPath, SHARD_LAYOUT_MARKER), new Uint8Array()).catch(() => undefined);
}

/**
 * Brings note folders of older layouts (flat id folders, four-letter buckets) into the first
 * shard folder, once per notebook; concurrent callers share the running pass.
 */
export function migrateToShardLayout(notebookPath: string): Promise<void> {
  const key = normalizePath(notebookPath);
  const running = shardLayoutRuns.get(key);
  if (running) return running;
  const run = shardLayoutPass(notebookPath).finally(() => shardLayoutRuns.delete(key));
  shardLayoutRuns.set(key, run);
  return run;
}

// ---- First database build ----

const builds = new Map<string, Promise<void>>();

const transientText = (what: '平文' | '暗号化', n: number, permanent: number) =>
  `${what}ノートの読み取りに一時的に失敗しました（${n}件・I/O一時エラーの可能性）。移行は冪等なため、ノートブックを開き直すと再試行されます。` +
  (permanent > 0 ? `（ほかに恒久的な破損の可能性がある${permanent}件も含め、全体をロールバックしました）` : '');

export const VALIDATION_FAILED = 'SQLite移行のバリデーションに失敗しました';

/** The note id of an excluded body: the folder above `._data`, else the folder holding it. */
export function excludedNoteIdOf(notePath: string): string {
  const parts = notePath.split('/').filter(Boolean);
  const data = parts.lastIndexOf('._data');
  return (data > 0 ? parts[data - 1] : parts[parts.length - 2]) ?? '';
}

const relativeTo = (root: string, path: string) => path.slice(normalizePath(root).length + 1);

function isUtf8(bytes: Uint8Array): boolean {
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

// Old single-file notes become note folders in the first shard.
async function moveSingleFileNotes(notebookPath: string, fileExt: string, encrypted: boolean): Promise<void> {
  const entries = (await listOrNull(notebookPath)) ?? [];
  for (const e of entries) {
    if (!e.isFile || !isOldFormatFile(e.name, fileExt)) continue;
    const folder = joinPath(notebookPath, 'shard_0001', e.name.slice(0, 8));
    if (await exists(folder)) continue;
    await fs.mkdir(folder, { recursive: true });
    await fs.rename(joinPath(notebookPath, e.name), joinPath(folder, bodyFileName(fileExt, encrypted)));
  }
}

// After a build: the metadata mirror learns every row (a plain build has them at hand; an
// encrypted one reads them back, as only the back end saw the bodies) and is applied back
// (its newer values win), the build is marked done, and the settings' note count is due a rewrite.
async function finishBuild(
  notebookPath: string,
  encrypted: boolean,
  notebookId: string | null,
  key: KeyContext,
  rows?: readonly NoteRow[],
): Promise<void> {
  if (rows) for (const row of rows) seedMetaIndexRowIfAbsent(notebookPath, false, row, null);
  else await seedMetaIndexFromDb(notebookPath, encrypted, notebookId, { rebuildSeed: encrypted });
  await applyMetaIndex(notebookPath, encrypted, notebookId).catch(() => undefined);
  await guardedDbCall('notes_db_mark_migration_complete', notebookPath, {}, key);
  markNoteCountDirty(notebookPath);
}

async function rollBack(notebookPath: string): Promise<void> {
  await notesDbClose(notebookPath).catch(() => undefined);
  await fs.remove(joinPath(notebookPath, 'notes.db')).catch(() => undefined);
}

// The `._data` bodies of many note folders, read a batch per call. A body that settles its
// note's row on its own (valid UTF-8, a header naming the update time, a body that is neither
// empty nor the lost-body marker) is kept by folder; every other note is left to the full
// per-folder reading, which weighs the cache and history files too.
async function readSettledPlainBodies(
  folders: readonly { id: string; path: string }[],
): Promise<Map<string, { fields: Record<string, unknown>; body: string }>> {
  const settled = new Map<string, { fields: Record<string, unknown>; body: string }>();
  const paths = folders.filter((f) => NOTE_ID.test(f.id)).map((f) => joinPath(f.path, '._data', 'note.note'));
  const batches: string[][] = [];
  for (let i = 0; i < paths.length; i += BODY_READ_BATCH) batches.push(paths.slice(i, i + BODY_READ_BATCH));
  await withConcurrency(batches, 2, async (notePaths) => {
    for (const item of await call('batch_read_plain_notes', { notePaths })) {
      if (typeof item.content !== 'string') continue;
      const { fields, body } = parseNoteFile(item.content);
      if (!headerHasUpdateTime(fields) || isEmptyBody(body) || body === UNRECOVERABLE_MARKER) continue;
      settled.set(item.note_path, { fields, body });
    }
  });
  return settled;
}

/**
 * A plain note folder read into a row. The text reader stands in U+FFFD for bytes that are not
 * UTF-8, so a body showing one is checked byte for byte: a damaged body is reported with its
 * file, never stored altered.
 */
async function readPlainNoteFolder(
  id: string,
  path: string,
  now?: number,
): Promise<{ kind: 'row'; row: NoteRow } | { kind: 'damaged'; path: string } | { kind: 'unread' }> {
  const { row, bodyRead } = await readNoteFolderRow(id, path, { encrypted: false, notebookId: null, ext: '.note' }, now);
  if (bodyRead && !row.content.includes('\uFFFD')) return { kind: 'row', row };
  for (const candidate of [joinPath(path, '._data', 'note.note'), joinPath(path, 'note.note')]) {
    if (!(await fs.exists(candidate))) continue;
    if (isUtf8(await fs.readFile(candidate))) break;
    return { kind: 'damaged', path: candidate };
  }
  return bodyRead ? { kind: 'row', row } : { kind: 'unread' };
}

async function buildPlain(notebookPath: string): Promise<void> {
  const folders = await listNoteFolders(notebookPath);
  const now = sessionNow();
  const detectedAt = new Date(now).toISOString();
  const rows: NoteRow[] = [];
  const excluded: ExcludedNoteRow[] = [];
  let nonNotes = 0;
  let transient = 0;
  const settled = await readSettledPlainBodies(folders);
  const results = await withConcurrency(folders, FOLDER_READ_CONCURRENCY, async ({ id, path }) => {
    if (!NOTE_ID.test(id)) return 'not-a-note' as const;
    const pre = settled.get(joinPath(path, '._data', 'note.note'));
    if (pre) return noteRowFromFields(id, pre.fields, pre.body, now);
    const read = await readPlainNoteFolder(id, path, now);
    if (read.kind === 'damaged')
      return {
        note_id: id,
        note_path: relativeTo(notebookPath, read.path),
        kind: 'utf8',
        message: null,
        detected_at: detectedAt,
      } satisfies ExcludedNoteRow;
    return read.kind === 'row' ? read.row : ('transient' as const);
  });
  for (const r of results) {
    if (r.status === 'rejected' || r.value === 'transient') transient++;
    else if (r.value === 'not-a-note') nonNotes++;
    else if ('note_path' in r.value) excluded.push(r.value);
    else rows.push(r.value);
  }
  await notesDbOpen(notebookPath, { allowCreate: true });
  try {
    if (transient > 0) throw new Error(transientText('平文', transient, excluded.length));
    for (let i = 0; i < rows.length; i += BULK_INSERT_BATCH) {
      await guardedDbCall('notes_db_bulk_insert', notebookPath, { rows: rows.slice(i, i + BULK_INSERT_BATCH) }, PLAIN);
    }
    const expected = folders.length - nonNotes - excluded.length;
    if (!(await guardedDbCall('notes_db_validate', notebookPath, { expectedCount: expected }, PLAIN))) throw new Error(VALIDATION_FAILED);
    if (rows.length > 0)
      await guardedDbCall(
        'notes_db_bulk_update_noteinfo_backfilled',
        notebookPath,
        { noteIds: rows.map((r) => r.id), value: 2 },
        PLAIN,
      ).catch(() => undefined);
    if (excluded.length > 0) await guardedDbCall('notes_db_upsert_excluded_notes', notebookPath, { records: excluded }, PLAIN);
  } catch (err) {
    await rollBack(notebookPath);
    throw err;
  }
  await finishBuild(notebookPath, false, null, PLAIN, rows);
}

const PERMANENT_KINDS = new Set(['blob_parse', 'decrypt', 'utf8', 'plaintext_parse']);

// The encrypted image each note shows first becomes its thumbnail resource.
async function setEncryptedThumbnails(notebookPath: string, key: KeyContext): Promise<void> {
  const rows = await guardedDbCall('notes_db_load_null_thumbnail_contents', notebookPath, {}, key);
  await withConcurrency(rows, FOLDER_READ_CONCURRENCY, async (row) => {
    const src = firstImageSource(row.content ?? '');
    if (src === null || src.startsWith('resources/')) return;
    const id = extractResourceIdFromVaultSrc(src);
    if (!id) return;
    await notesDbUpdateThumbnail(notebookPath, row.id, { thumbnailResourceId: id }, key);
  });
}

async function buildEncrypted(notebookPath: string, notebookId: string, fileExt: string): Promise<void> {
  if (!fileExt) throw new Error('暗号化ブックの移行には fileExt が必要です');
  const key: KeyContext = { overrideNotebookId: notebookId };
  const bodies: string[] = [];
  for (const f of await listNoteFolders(notebookPath)) {
    if (!NOTE_ID.test(f.id)) continue;
    for (const candidate of [joinPath(f.path, '._data', `note${fileExt}`), joinPath(f.path, `note${fileExt}`)]) {
      if (await fs.exists(candidate)) {
        bodies.push(candidate);
        break;
      }
    }
  }
  await notesDbOpenForNotebook(notebookPath, notebookId, undefined, { allowCreate: true });
  try {
    if (bodies.length === 0) {
      if (!(await guardedDbCall('notes_db_validate', notebookPath, { expectedCount: 0 }, key)))
        throw new Error(`${VALIDATION_FAILED}（0件）`);
    } else {
      const result = await guardedDbCall('notes_db_bulk_insert_encrypted_notes', notebookPath, { noteFilePaths: bodies, notebookId }, key);
      const permanent = result.errors.filter((e) => PERMANENT_KINDS.has(e.kind));
      const transient = result.errors.length - permanent.length;
      if (transient > 0) throw new Error(transientText('暗号化', transient, permanent.length));
      await setEncryptedThumbnails(notebookPath, key).catch(() => undefined);
      if (!(await guardedDbCall('notes_db_validate', notebookPath, { expectedCount: bodies.length - permanent.length }, key)))
        throw new Error(VALIDATION_FAILED);
      const detectedAt = new Date(sessionNow()).toISOString();
      const records: ExcludedNoteRow[] = permanent.map((e) => {
        const rel = e.path.startsWith(`${normalizePath(notebookPath)}/`) ? relativeTo(notebookPath, e.path) : e.path;
        return {
          note_id: excludedNoteIdOf(rel),
          note_path: rel,
          kind: e.kind as ExcludedNoteRow['kind'],
          message: e.message ?? null,
          detected_at: detectedAt,
        };
      });
      if (records.length > 0) await guardedDbCall('notes_db_upsert_excluded_notes', notebookPath, { records }, key);
    }
  } catch (err) {
    await rollBack(notebookPath);
    throw err;
  }
  await finishBuild(notebookPath, true, notebookId, key);
}

/** Builds a notebook's first database; a second call for the same folder joins the running one. */
export function migrateNotebookToSqlite(
  notebookPath: string,
  notebookId: string | null,
  encrypted: boolean,
  fileExt: string,
): Promise<void> {
  const key = normalizePath(notebookPath);
  const running = builds.get(key);
  if (running) return running;
  const build = (async () => {
    if (encrypted && !notebookId) throw new Error(NOTEBOOK_KEY_UNRESOLVED);
    await moveSingleFileNotes(notebookPath, encrypted ? fileExt : '', encrypted);
    if (encrypted) await buildEncrypted(notebookPath, notebookId!, fileExt);
    else await buildPlain(notebookPath);
  })().finally(() => builds.delete(key));
  builds.set(key, build);
  return build;
}

// ---- Self-heal ----

/** Inserts the excluded notes of a plain notebook that read cleanly now. */
export async function selfHealExcludedNotesPlain(notebookPath: string, _notebookId: string): Promise<{ healedNoteIds: string[] }> {
  const healed: string[] = [];
  const records = await guardedDbCall('notes_db_load_excluded_notes', notebookPath, {}, PLAIN);
  for (const rec of records) {
    try {
      const parts = rec.note_path.split('/').filter(Boolean);
      const data = parts.lastIndexOf('._data');
      const folderRel = (data > 0 ? parts.slice(0, data) : parts.slice(0, -1)).join('/');
      // A body that is still damaged stays left out.
      const read = await readPlainNoteFolder(rec.note_id, joinPath(notebookPath, folderRel));
      if (read.kind !== 'row') continue;
      await guardedDbCall('notes_db_bulk_insert', notebookPath, { rows: [read.row] }, PLAIN);
      await guardedDbCall('notes_db_delete_excluded_note', notebookPath, { noteId: rec.note_id }, PLAIN);
      healed.push(rec.note_id);
    } catch {
      // tried again after the next selection
    }
  }
  return { healedNoteIds: healed };
}

/** Inserts the excluded notes of an unlocked encrypted notebook that decrypt and parse now. */
export async function selfHealExcludedNotes(notebookPath: string, notebookId: string): Promise<{ healedNoteIds: string[] }> {
  const key: KeyContext = { overrideNotebookId: notebookId };
  const healed: string[] = [];
  const records = await guardedDbCall('notes_db_load_excluded_notes', notebookPath, {}, key);
  for (const rec of records) {
    try {
      const result = await guardedDbCall(
        'notes_db_bulk_insert_encrypted_notes',
        notebookPath,
        { noteFilePaths: [joinPath(notebookPath, rec.note_path)], notebookId },
        key,
      );
      if (result.inserted !== 1 || result.errors.length > 0) continue;
      await guardedDbCall('notes_db_delete_excluded_note', notebookPath, { noteId: rec.note_id }, key);
      healed.push(rec.note_id);
    } catch {
      // tried again after the next selection
    }
  }
  return { healedNoteIds: healed };
}
