// Importing parsed notes into a notebook: duplicates skipped by title and creation day, each
// note's attachments and images stored beside it, its body cleaned and written, and the rows
// inserted in batches at the end. Errors of one note never stop the run; they are collected.

import { safeDecode, IMG_TAG, SRC_ATTR, unescapeAttr, newImageName } from '../storage/storedHtml';
import { sanitizeNoteHtml } from '../editor/sanitize';
import { withConcurrency, type Settled } from '../client/helpers';
import type { NoteRow } from '../client/records';
import { fs } from '../client/shell';
import { nextTask } from '../storage/saveStorage';
import { fileNameOf, type ImportedAttachment, type ImportedNote } from './importedNote';
import { parseEnex } from './importEnex';
import { parseMarkdownNote } from './importMarkdown';
import { parseHtmlNote, parseTextNote } from './importPlain';
import { decodeText } from './textEncoding';
import {
  importKey,
  emptyLists,
  importNoteRow,
  insertImportRows,
  loadDuplicateKeys,
  makeImportNoteFolders,
  IMPORT_BATCH,
  openImportTarget,
  storeEncryptedAttachment,
  storePlainAttachment,
  importedFileName,
  writeEncryptedLists,
  importNoteBodyFile,
  importNoteinfoFile,
  writeImportNoteFiles,
  type EncryptedNoteLists,
  ImportPathTooLong,
  QueuedCopies,
  type FreshFolder,
  type ImportNotebook,
  type ImportTarget,
} from './importWriters';

export interface ImportOptions {
  skipDuplicates: boolean;
  importTags: boolean;
  importAttachments: boolean;
  importImages: boolean;
  theme: string;
  stripDuplicateTitle: boolean;
  /** Folder imports: folios from the notes' categories. */
  createFolios?: boolean;
}

export const DEFAULT_IMPORT_OPTIONS: ImportOptions = {
  skipDuplicates: true,
  importTags: true,
  importAttachments: true,
  importImages: true,
  theme: 'default',
  stripDuplicateTitle: true,
  createFolios: true,
};

export interface ImportResult {
  importedCount: number;
  skippedCount: number;
  attachmentsImported: number;
  errors: string[];
}

export interface ImportProgress {
  total: number;
  done: number;
  current: string;
}

/** The catalogue texts a run reports with. */
export type ImportTexts = (
  key: 'import.no_title' | 'import.import_failed' | 'import.done' | 'import_notes.err_outside_folder',
  params?: Record<string, string>,
) => string;

/** A note to import, with the folder its attachments must come from (Markdown files). */
export type NoteToImport = ImportedNote & { sourceFolder?: string };

export interface RunContext {
  notebook: ImportNotebook;
  /** Whether this window holds the notebook's key. */
  hasKey: boolean;
  texts: ImportTexts;
  onProgress?(p: ImportProgress): void;
  now?: () => number;
}

const NOTES_PER_YIELD = 50;
/** Notes written at once: each waits on a few file calls in turn. */
const IMPORT_CONCURRENCY = 8;
/** Files read by one call of the file service. */
const IMPORT_READ_BATCH = 32;
const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** A path with "file://" removed and its "." and ".." steps worked out; null when it climbs above the root. */
export function resolvedPath(path: string): string | null {
  let p = path.replace(/\\/g, '/');
  if (/^file:\/\//i.test(p)) p = safeDecode(p.replace(/^file:\/\/(?:localhost)?/i, ''));
  const drive = /^[A-Za-z]:\//.test(p) ? p.slice(0, 2) : '';
  const out: string[] = [];
  for (const part of p.slice(drive.length).split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (out.length === 0) return null;
      out.pop();
    } else out.push(part);
  }
  return `${drive}/${out.join('/')}`;
}

/** Whether `path` lies inside `folder`, compared by path components. */
export function isInsideFolder(path: string, folder: string): boolean {
  const p = resolvedPath(path);
  const f = resolvedPath(folder);
  if (p === null || f === null) return false;
  return f === '/' ? p !== '/' : p.startsWith(`${f}/`);
}

/**
 * Whether a name on the way from `folder` down to `path` (the file's own included) is a
 * symbolic link: such a file may lie anywhere, whatever its name says. Null when a name
 * could not be asked about (nothing there, say).
 */
export async function linkOnTheWay(
  path: string,
  folder: string,
  isLink: (at: string) => Promise<boolean | null> = (at) => fs.lstat(at).then((info) => info.isSymlink),
): Promise<boolean | null> {
  const p = resolvedPath(path);
  const f = resolvedPath(folder);
  if (p === null || f === null || !isInsideFolder(p, f)) return null;
  let at = f === '/' ? '' : f;
  for (const part of p.slice(at.length + 1).split('/')) {
    at = `${at}/${part}`;
    try {
      const link = await isLink(at);
      if (link !== false) return link;
    } catch {
      return null;
    }
  }
  return false;
}

const isImage = (a: Pick<ImportedAttachment, 'mimeType'>) => a.mimeType.startsWith('image/');

/** Takes away the folder of a note that failed, with the copies queued into it. */
export async function dropNoteFolder(folder: string, copies?: QueuedCopies): Promise<void> {
  copies?.dropUnder(folder);
  await fs.remove(folder, { recursive: true }).catch(() => undefined);
}

/** What the notes of one run share while they are written. */
interface RunShared {
  sources: SourceFiles;
  /** The copies of the notes written so far. */
  copies: QueuedCopies;
  /** The next new note folder. */
  folder(): Promise<{ id: string; folder: string }>;
}

/** New note folders for `total` notes, handed out one by one and made up to 50 at a time. */
function folderSupply(target: ImportTarget, total: number): () => Promise<{ id: string; folder: string }> {
  let ready: Promise<void> | null = null;
  let made = 0;
  const left: { id: string; folder: string }[] = [];
  return async () => {
    while (left.length === 0) {
      ready ??= makeImportNoteFolders(target, Math.max(1, Math.min(IMPORT_BATCH, total - made)), { resources: true })
        .then((folders) => {
          made += folders.length;
          left.push(...folders);
        })
        .finally(() => (ready = null));
      await ready;
    }
    return left.shift()!;
  };
}

interface StoredNote {
  target: ImportTarget;
  folder: string;
  lists: EncryptedNoteLists | null;
  /** The names a new plain note folder holds so far. */
  fresh: FreshFolder;
  sources: SourceFiles;
}

/**
 * The names in each folder attachments are taken from, each folder listed once per run, and
 * which names on the way to them are links, each folder on the way asked about once per run.
 */
export class SourceFiles {
  /** Each listed folder's files and links: whether the name is a link. */
  private readonly listed = new Map<string, Promise<Map<string, boolean> | null>>();
  private readonly looks = new Map<string, Promise<boolean | null>>();

  private listing(path: string): { names: Promise<Map<string, boolean> | null>; name: string } {
    const cut = path.lastIndexOf('/');
    const dir = path.slice(0, cut) || '/';
    let names = this.listed.get(dir);
    if (!names) {
      names = fs.readDir(dir).then(
        (entries) => new Map(entries.filter((e) => e.isFile || e.isSymlink).map((e) => [e.name, e.isSymlink === true])),
        () => null,
      );
      this.listed.set(dir, names);
    }
    return { names, name: path.slice(cut + 1) };
  }

  /** Whether the file is there; a folder that cannot be listed is asked about the file itself. */
  async has(path: string): Promise<boolean> {
    const { names, name } = this.listing(path);
    const listed = await names;
    return listed ? listed.has(name) : fs.exists(path).catch(() => false);
  }

  /** As `linkOnTheWay`, the file itself judged by its folder's listing when that has it. */
  async linkOnTheWay(path: string, folder: string): Promise<boolean | null> {
    return linkOnTheWay(path, folder, async (at) => {
      if (at === path) {
        const { names, name } = this.listing(at);
        const listed = await names;
        if (listed?.has(name)) return listed.get(name)!;
      }
      let look = this.looks.get(at);
      if (!look) {
        look = fs.lstat(at).then(
          (info) => info.isSymlink,
          () => null,
        );
        this.looks.set(at, look);
      }
      return look;
    });
  }
}

async function storeFile(
  at: StoredNote,
  name: string,
  source: { bytes: Uint8Array } | { path: string },
  mime: string,
  image: boolean,
): Promise<string> {
  const plainName = importedFileName(name);
  if (!at.lists) return storePlainAttachment(at.folder, plainName, source, image, at.fresh);
  const bytes = 'bytes' in source ? source.bytes : await fs.readFile(source.path);
  return storeEncryptedAttachment(at.target, at.lists, plainName, bytes, mime, image);
}

/** Stores the note's attachments; the map takes each source (path or name) to its stored reference. */
async function storeAttachments(
  at: StoredNote,
  note: NoteToImport,
  options: ImportOptions,
  texts: ImportTexts,
  errors: string[],
): Promise<{ refs: Map<string, string>; count: number }> {
  const refs = new Map<string, string>();
  let count = 0;
  for (const a of note.attachments) {
    if (isImage(a) && !options.importImages) continue;
    try {
      let source: { bytes: Uint8Array } | { path: string };
      if (a.data) source = { bytes: a.data };
      else {
        const path = resolvedPath(a.sourcePath ?? '');
        if (path === null || (note.sourceFolder !== undefined && !isInsideFolder(path, note.sourceFolder))) {
          errors.push(texts('import_notes.err_outside_folder', { name: a.sourcePath ?? a.fileName }));
          if (a.sourcePath) refs.set(a.sourcePath, '');
          continue;
        }
        // a file that is not there is passed over without a word
        if (!(await at.sources.has(path))) continue;
        // a link is refused like a name that steps out: it may lead anywhere
        if (note.sourceFolder !== undefined && (await at.sources.linkOnTheWay(path, note.sourceFolder)) !== false) {
          errors.push(texts('import_notes.err_outside_folder', { name: a.sourcePath ?? a.fileName }));
          if (a.sourcePath) refs.set(a.sourcePath, '');
          continue;
        }
        source = { path };
      }
      const ref = await storeFile(at, a.fileName, source, a.mimeType, isImage(a));
      if (a.sourcePath) refs.set(a.sourcePath, ref);
      refs.set(a.fileName, ref);
      count++;
    } catch (err) {
      errors.push(`添付ファイル保存失敗 "${a.fileName}": ${message(err)}`);
    }
  }
  return { refs, count };
}

const attr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const withSrc = (tag: string, src: string) => tag.replace(SRC_ATTR, ` src="${attr(src)}"`);

const A_TAG = /<a\b[^>]*>/gi;
const HREF_ATTR = /\shref="([^"]*)"/i;

/**
 * Points the body's images at their stored copies (by the source path, then by the last
 * segment), and its links to attached files (by the source path alone).
 */
export function rewriteImageSources(html: string, refs: ReadonlyMap<string, string>): string {
  const images = html.replace(IMG_TAG, (tag) => {
    const m = SRC_ATTR.exec(tag);
    if (!m) return tag;
    const src = unescapeAttr(m[1]);
    const ref = refs.get(src) ?? refs.get(safeDecode(fileNameOf(src)));
    return ref === undefined ? tag : withSrc(tag, ref);
  });
  return images.replace(A_TAG, (tag) => {
    const m = HREF_ATTR.exec(tag);
    const ref = m ? refs.get(unescapeAttr(m[1])) : undefined;
    return ref === undefined || ref === '' ? tag : tag.replace(HREF_ATTR, ` href="${attr(ref)}"`);
  });
}

/** The bytes of a data URL of an image, or null when it is none. */
export function dataUrlImage(src: string): { mime: string; bytes: Uint8Array } | null {
  const m = /^data:(image\/[A-Za-z0-9.+-]+)((?:;[^,;]*)*?)(;base64)?,([\s\S]*)$/i.exec(src.trim());
  if (!m) return null;
  try {
    let bytes: Uint8Array;
    if (m[3]) {
      const text = atob(safeDecode(m[4]).replace(/\s+/g, ''));
      bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
    } else {
      bytes = new TextEncoder().encode(decodeURIComponent(m[4]));
    }
    return { mime: m[1].toLowerCase(), bytes };
  } catch {
    return null;
  }
}

/** Stores every data-URL image of the body as a resource; those that fail are left out and counted. */
async function storeDataImages(at: StoredNote, html: string): Promise<{ html: string; stored: number; failed: number }> {
  const tags = html.match(IMG_TAG) ?? [];
  const replaced = new Map<string, string>();
  let stored = 0;
  let failed = 0;
  for (const tag of tags) {
    const src = unescapeAttr(SRC_ATTR.exec(tag)?.[1] ?? '');
    if (!/^data:image\//i.test(src) || replaced.has(tag)) continue;
    const image = dataUrlImage(src);
    try {
      if (!image) throw new Error('unreadable');
      const ref = await storeFile(at, newImageName(image.mime), { bytes: image.bytes }, image.mime, true);
      replaced.set(tag, withSrc(tag, ref));
      stored++;
    } catch {
      replaced.set(tag, '');
      failed++;
    }
  }
  return { html: replaced.size === 0 ? html : html.replace(IMG_TAG, (tag) => replaced.get(tag) ?? tag), stored, failed };
}

/** One note's files: folder, `.noteinfo`, attachments, images and body; its copies of files on disk are queued in `copies`. Returns its row. */
async function writeOne(
  target: ImportTarget,
  note: NoteToImport,
  options: ImportOptions,
  ctx: RunContext,
  errors: string[],
  now: number,
  shared: RunShared,
  made: { id: string; folder: string },
  copies: QueuedCopies,
): Promise<{ row: NoteRow; lists: EncryptedNoteLists | null; attachments: number }> {
  const { id, folder } = made;
  const createdMs = Date.parse(note.createdAt);
  const updatedMs = Date.parse(note.updatedAt);
  const created = Number.isFinite(createdMs) ? createdMs : now;
  const updated = Number.isFinite(updatedMs) ? updatedMs : created;
  const createdAt = new Date(created).toISOString();
  const updatedAt = new Date(updated).toISOString();
  const noteinfo = await importNoteinfoFile(target, folder, {
    id,
    title: note.title,
    notebookId: target.notebook.id,
    createdAt,
    updatedAt,
  });
  const at: StoredNote = {
    target,
    folder,
    lists: target.notebook.isEncrypted ? emptyLists(id, folder) : null,
    fresh: { names: new Set(), copies },
    sources: shared.sources,
  };
  let content = note.content;
  let attachments = 0;
  if (options.importAttachments) {
    const stored = await storeAttachments(at, note, options, ctx.texts, errors);
    attachments += stored.count;
    content = rewriteImageSources(content, stored.refs);
  }
  content = sanitizeNoteHtml(content);
  if (options.importImages) {
    const images = await storeDataImages(at, content);
    content = images.html;
    attachments += images.stored;
    if (images.failed > 0) errors.push(`"${note.title}": 画像を取り込めませんでした（${images.failed}件）`);
  }
  const lists = at.lists ? await writeEncryptedLists(target, at.lists) : null;
  const tags = options.importTags ? note.tags : [];
  const body = await importNoteBodyFile(target, folder, {
    id,
    title: note.title,
    content,
    tags,
    createdAt,
    updatedAt,
    theme: options.theme,
    resources: lists?.resources,
  });
  await writeImportNoteFiles([noteinfo, body]);
  const row = importNoteRow(target, { id, title: note.title, content, tags, theme: options.theme, createdAt: created, updatedAt: updated });
  return { row, lists, attachments };
}

export const emptyResult = (): ImportResult => ({ importedCount: 0, skippedCount: 0, attachmentsImported: 0, errors: [] });

/** The run's target and the keys of the notes already there; null (the error in `result`) when the run may not start. */
export async function beginRun(
  ctx: RunContext,
  options: ImportOptions,
  result: ImportResult,
): Promise<{ target: ImportTarget; known: Set<string> } | null> {
  try {
    const target = await openImportTarget(ctx.notebook, { hasKey: ctx.hasKey });
    return { target, known: options.skipDuplicates ? await loadDuplicateKeys(target) : new Set() };
  } catch (err) {
    result.errors.push(message(err));
    return null;
  }
}

/** Inserts the run's rows and reports it done. */
export async function endRun(
  target: ImportTarget,
  rows: readonly NoteRow[],
  encrypted: readonly EncryptedNoteLists[],
  total: number,
  ctx: RunContext,
  result: ImportResult,
): Promise<ImportResult> {
  const outcome = await insertImportRows(target, rows, result.errors, encrypted);
  result.importedCount = outcome.inserted.size;
  ctx.onProgress?.({ total, done: total, current: ctx.texts('import.done') });
  return result;
}

/** Imports the notes into the notebook; a refusal or a database that will not open ends the run with that error alone. */
export async function importNotes(notes: readonly NoteToImport[], options: ImportOptions, ctx: RunContext): Promise<ImportResult> {
  const result = emptyResult();
  const now = (ctx.now ?? Date.now)();
  const begun = await beginRun(ctx, options, result);
  if (!begun) return result;
  const { target, known } = begun;
  // Duplicates are decided in the notes' order first; the notes then go out a few at a time.
  const chosen: NoteToImport[] = [];
  notes.forEach((note, i) => {
    ctx.onProgress?.({ total: notes.length, done: i, current: note.title || ctx.texts('import.no_title') });
    const key = importKey(note);
    if (options.skipDuplicates && known.has(key)) result.skippedCount++;
    else {
      known.add(key);
      chosen.push(note);
    }
  });
  let finished = result.skippedCount;
  const shared: RunShared = { sources: new SourceFiles(), copies: new QueuedCopies(), folder: folderSupply(target, chosen.length) };
  const copyFailed = (name: string, err: unknown) => result.errors.push(`添付ファイル保存失敗 "${name}": ${message(err)}`);
  const written = await withConcurrency(chosen, IMPORT_CONCURRENCY, async (note) => {
    let made: { id: string; folder: string } | null = null;
    // A note's copies wait until its body is written, so that no copy goes into the folder
    // of a note that failed; then they go out in batches while the other notes are written.
    const copies = new QueuedCopies();
    try {
      made = await shared.folder();
      const one = await writeOne(target, note, options, ctx, result.errors, now, shared, made, copies);
      shared.copies.take(copies);
      shared.copies.start(copyFailed);
      return one;
    } catch (err) {
      result.errors.push(
        err instanceof ImportPathTooLong ? err.message : `${ctx.texts('import.import_failed')}: "${note.title}" - ${message(err)}`,
      );
      // a note that gets no row leaves no folder behind to be found as a note later
      if (made) await dropNoteFolder(made.folder, copies);
      return null;
    } finally {
      ctx.onProgress?.({ total: notes.length, done: ++finished, current: note.title || ctx.texts('import.no_title') });
      if (finished % NOTES_PER_YIELD === 0) await nextTask();
    }
  });
  await shared.copies.run(copyFailed);
  const done = written.flatMap((w) => (w.status === 'fulfilled' && w.value ? [w.value] : []));
  const rows = done.map((w) => w.row);
  const encrypted = done.flatMap((w) => (w.lists ? [w.lists] : []));
  const attachments = done.reduce((n, w) => n + w.attachments, 0);
  result.attachmentsImported = attachments;
  return endRun(target, rows, encrypted, notes.length, ctx, result);
}

const extensionOf = (fileName: string) => (fileName.includes('.') ? fileName.slice(fileName.lastIndexOf('.') + 1).toLowerCase() : '');

/** The extensions the file dialog offers. */
export const NOTE_FILE_EXTENSIONS = ['md', 'markdown', 'enex', 'html', 'htm', 'txt'];

/** A parse failure of one chosen file; it ends the whole parse. */
export class NoteFileParseError extends Error {
  constructor(
    readonly fileName: string,
    readonly reason: unknown,
  ) {
    super(`ファイル解析エラー [${fileName}]: ${message(reason)}`);
  }
}

/**
 * Reads and parses the chosen files by extension (others are passed over); Markdown titles
 * are stripped. A file that is not UTF-8 is read in `encoding`, else it fails the parse with
 * `NotUtf8Error` as the cause. A Markdown file's attachments come from its folder, or from
 * anywhere inside `within` (the folder chosen around the files).
 */
export async function readNoteFiles(paths: readonly string[], now: number, encoding?: string, within?: string): Promise<NoteToImport[]> {
  const notes: NoteToImport[] = [];
  const chosen = paths.filter((p) => NOTE_FILE_EXTENSIONS.includes(extensionOf(fileNameOf(p))));
  // the files are read many to a call, a few calls at a time, and parsed in their order
  const batches = Array.from({ length: Math.ceil(chosen.length / IMPORT_READ_BATCH) }, (_, b) =>
    chosen.slice(b * IMPORT_READ_BATCH, (b + 1) * IMPORT_READ_BATCH),
  );
  const read = (await withConcurrency(batches, IMPORT_CONCURRENCY, (batch) => fs.readFiles(batch))).flatMap((r, b) =>
    r.status === 'fulfilled' ? r.value : batches[b]!.map((): Settled<Uint8Array> => ({ status: 'rejected', reason: r.reason })),
  );
  const texts = read.map((r, i): Settled<string> => {
    if (r.status === 'rejected') return r;
    try {
      return { status: 'fulfilled', value: decodeText(r.value, fileNameOf(chosen[i]!), encoding) };
    } catch (reason) {
      return { status: 'rejected', reason };
    }
  });
  for (let i = 0; i < chosen.length; i++) {
    const path = chosen[i];
    const fileName = fileNameOf(path);
    const ext = extensionOf(fileName);
    const folder = path.slice(0, path.length - fileName.length - 1) || '/';
    try {
      const read = texts[i];
      if (read.status === 'rejected') throw read.reason;
      const text = read.value;
      if (ext === 'enex') notes.push(...(await parseEnex(text, now)));
      else if (ext === 'md' || ext === 'markdown')
        notes.push({ ...parseMarkdownNote(text, { fileName, folder, stripDuplicateTitle: true, now }), sourceFolder: within ?? folder });
      else if (ext === 'txt') notes.push(parseTextNote(text, fileName, now));
      else notes.push(parseHtmlNote(text, fileName, now));
    } catch (err) {
      throw new NoteFileParseError(fileName, err);
    }
  }
  return notes;
}
