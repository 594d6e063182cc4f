// Importing a whole export folder of Markdown notes, in either layout: notebook folders
// (`notebooks/` with the files in `Files/`) or books and sections (section folders with the
// files in `resources/`). Images and attachments are copied from the export folder only;
// `categories` of the front matter become folios.

import { joinPath } from '../client/helpers';
import type { NoteRow } from '../client/records';
import { fs, type DirEntry } from '../client/shell';
import { safeDecode, IMG_TAG, SRC_ATTR, unescapeAttr, newImageName } from '../storage/storedHtml';
import { sanitizeNoteHtml } from '../editor/sanitize';
import type { Folio } from '../storage/folioRows';
import { nextTask } from '../storage/saveStorage';
import { fileNameOf, folderMime } from './importedNote';
import { parseMarkdownNote } from './importMarkdown';
import {
  importKey,
  emptyLists,
  ImportPathTooLong,
  importedFileName,
  importNoteRow,
  makeImportNoteFolder,
  storeEncryptedAttachment,
  storePlainAttachment,
  writeEncryptedLists,
  importNoteBodyFile,
  importNoteinfoFile,
  writeImportNoteFiles,
  type EncryptedNoteLists,
  type ImportTarget,
} from './importWriters';
import {
  beginRun,
  dropNoteFolder,
  emptyResult,
  endRun,
  isInsideFolder,
  linkOnTheWay,
  resolvedPath,
  type ImportOptions,
  type ImportResult,
  type RunContext,
} from './noteImport';

export type FolderLayout = 'upnote' | 'onenote';
export type DetectedLayout = FolderLayout | 'unknown';

export const FOLIO_COLOR = '#F59E0B';
const IMAGE_EXTS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico'];
const NOTES_PER_YIELD = 50;
const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
const extOf = (name: string) => (name.lastIndexOf('.') > 0 ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '');
const isMd = (e: DirEntry) => e.isFile && e.name.toLowerCase().endsWith('.md');

/** The layout a folder's subfolders suggest. */
export async function detectLayout(folder: string): Promise<DetectedLayout> {
  const dirs = new Set((await fs.readDir(folder)).filter((e) => e.isDirectory).map((e) => e.name));
  if (dirs.has('Files') || dirs.has('notebooks')) return 'upnote';
  return dirs.has('resources') ? 'onenote' : 'unknown';
}

export interface FolderNoteFile {
  path: string;
  /** The folders from the export folder down to the file ("a/b"), "" at the top. */
  dir: string;
  name: string;
}

const FOLDER_READ_ERRORS = {
  files: 'Files/ フォルダの読み込みに失敗: ',
  root: 'ルートフォルダの読み込みに失敗: ',
  notebooks: 'notebooks/ フォルダの読み込みに失敗: ',
  resources: 'resources/ フォルダの読み込みに失敗: ',
};

async function walk(folder: string, dir: string, skip: (name: string) => boolean, out: FolderNoteFile[]): Promise<void> {
  for (const e of await fs.readDir(joinPath(folder, dir))) {
    if (e.isDirectory && !e.isSymlink && !skip(e.name)) await walk(folder, dir ? `${dir}/${e.name}` : e.name, () => false, out);
    else if (isMd(e)) out.push({ path: joinPath(folder, dir, e.name), dir, name: e.name });
  }
}

/** The Markdown files of the export folder, in the layout's places. */
export async function listFolderNotes(folder: string, layout: FolderLayout, errors: string[] = []): Promise<FolderNoteFile[]> {
  const out: FolderNoteFile[] = [];
  let top: DirEntry[];
  try {
    top = await fs.readDir(folder);
  } catch (err) {
    errors.push(`${FOLDER_READ_ERRORS.root}${message(err)}`);
    return out;
  }
  for (const e of top) if (isMd(e)) out.push({ path: joinPath(folder, e.name), dir: '', name: e.name });
  if (layout === 'upnote') {
    if (!top.some((e) => e.isDirectory && e.name === 'notebooks')) return out;
    try {
      await walk(folder, 'notebooks', () => false, out);
    } catch (err) {
      errors.push(`${FOLDER_READ_ERRORS.notebooks}${message(err)}`);
    }
    return out;
  }
  for (const e of top) {
    if (!e.isDirectory || e.isSymlink || e.name.toLowerCase() === 'resources') continue;
    try {
      await walk(folder, e.name, () => false, out);
    } catch (err) {
      errors.push(`${FOLDER_READ_ERRORS.root}${message(err)}`);
    }
  }
  return out;
}

/**
 * The Markdown files of a folder of no export layout, at any depth, in name order: the notes
 * of a plain folder of documents (hidden folders are passed over).
 */
export async function listPlainFolderNotes(folder: string, errors: string[] = []): Promise<string[]> {
  const out: string[] = [];
  const visit = async (dir: string) => {
    let entries: DirEntry[];
    try {
      entries = await fs.readDir(dir);
    } catch (err) {
      errors.push(`${FOLDER_READ_ERRORS.root}${message(err)}`);
      return;
    }
    for (const e of [...entries].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
      if (e.name.startsWith('.')) continue;
      if (e.isDirectory && !e.isSymlink) await visit(joinPath(dir, e.name));
      else if (e.isFile && /\.(?:md|markdown)$/i.test(e.name)) out.push(joinPath(dir, e.name));
    }
  };
  await visit(folder);
  return out;
}

/** The name of `listing` that `wanted` names: as written or URI-decoded, in either Unicode form, then by NFC. */
export function findListed(listing: readonly string[], wanted: string): string | null {
  const names = new Set(listing);
  for (const raw of [wanted, safeDecode(wanted)])
    for (const form of [raw, raw.normalize('NFC'), raw.normalize('NFD')]) if (names.has(form)) return form;
  const nfc = safeDecode(wanted).normalize('NFC');
  return listing.find((n) => n.normalize('NFC') === nfc) ?? null;
}

/** Every folio path of the categories ("a / b" gives "a" and "a / b"), shallowest first, then by name. */
export function folioPaths(categories: readonly string[][]): string[][] {
  const seen = new Map<string, string[]>();
  for (const path of categories) for (let i = 1; i <= path.length; i++) seen.set(path.slice(0, i).join('\u0001'), path.slice(0, i));
  return [...seen.values()].sort((a, b) => a.length - b.length || a.join('/').localeCompare(b.join('/')));
}

const categoriesOf = (lists: Map<string, string[]>) =>
  (lists.get('categories') ?? [])
    .map((c) =>
      c
        .split(' / ')
        .map((s) => s.trim())
        .filter(Boolean),
    )
    .filter((p) => p.length > 0);

export interface FolderPorts {
  /** The notebook's live folios. */
  folios(): Promise<Folio[]>;
  createFolio(name: string, parentId: string | null, color: string): Promise<Folio>;
}

/** The folio id of every path, reusing a live folio of the same name and parent. */
async function ensureFolios(paths: readonly string[][], ports: FolderPorts, errors: string[]): Promise<Map<string, string>> {
  const ids = new Map<string, string>();
  const live = await ports.folios();
  for (const path of folioPaths(paths.map((p) => p))) {
    const parentId = path.length > 1 ? (ids.get(path.slice(0, -1).join('\u0001')) ?? null) : null;
    const name = path[path.length - 1];
    const found = live.find((f) => f.name === name && (f.parentId ?? null) === parentId);
    try {
      const folio = found ?? (await ports.createFolio(name, parentId, FOLIO_COLOR));
      if (!found) live.push(folio);
      ids.set(path.join('\u0001'), folio.id);
    } catch (err) {
      errors.push(message(err));
    }
  }
  return ids;
}

/** Link targets with escaped parentheses written as "%28" and "%29". */
export const escapedParens = (text: string) =>
  text.replace(/\]\(((?:\\.|[^)\\])*)\)/g, (_, target: string) => `](${target.replace(/\\\(/g, '%28').replace(/\\\)/g, '%29')})`);

/** The non-image links into the files folder: their names, and the text with them pointing into `resources/`. */
export function attachmentLinks(text: string, layout: FolderLayout): { text: string; names: string[] } {
  const names: string[] = [];
  const into = layout === 'upnote' ? /^(?:\.\/)?Files\/(.+)$/ : /^(?:\.\.\/)*resources\/(.+)$/;
  const out = text.replace(/(?<!!)\[([^\]]*)\]\(([^)\s]+)\)/g, (all, label: string, target: string) => {
    const m = into.exec(target);
    if (!m || IMAGE_EXTS.includes(extOf(m[1]))) return all;
    const name = safeDecode(m[1]).normalize('NFC');
    names.push(name);
    return `[${label}](resources/${encodeURI(name)})`;
  });
  return { text: out, names };
}

interface FolderRun {
  target: ImportTarget;
  root: string;
  filesDir: string;
  listing: string[];
  layout: FolderLayout;
  options: ImportOptions;
  errors: string[];
  texts: RunContext['texts'];
}

async function copyInto(
  run: FolderRun,
  folder: string,
  lists: EncryptedNoteLists | null,
  name: string,
  from: string,
  image: boolean,
): Promise<string> {
  const plainName = importedFileName(name);
  if (!lists) return storePlainAttachment(folder, plainName, { path: from }, image);
  return storeEncryptedAttachment(run.target, lists, plainName, await fs.readFile(from), folderMime(plainName), image);
}

const attrText = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** Copies the images of the body from the export folder and points them at the copies. */
async function copyImages(
  run: FolderRun,
  file: FolderNoteFile,
  folder: string,
  lists: EncryptedNoteLists | null,
  html: string,
): Promise<{ html: string; count: number }> {
  let count = 0;
  const replaced = new Map<string, string>();
  for (const tag of html.match(IMG_TAG) ?? []) {
    if (replaced.has(tag)) continue;
    const src = unescapeAttr(SRC_ATTR.exec(tag)?.[1] ?? '');
    if (src === '' || /^(?:data|https?):/i.test(src)) continue;
    const name = safeDecode(fileNameOf(src));
    const absolute = /^file:\/\//i.test(src) || src.startsWith('/') ? resolvedPath(src) : null;
    const listed = findListed(run.listing, name);
    const from = listed !== null ? joinPath(run.filesDir, listed) : absolute;
    let stored = '';
    // a link is refused like a name that steps out: it may lead anywhere
    if (from !== null && (!isInsideFolder(from, run.root) || (await linkOnTheWay(from, run.root)) === true))
      run.errors.push(run.texts('import_notes.err_outside_folder', { name: src }));
    else if (run.options.importImages && from !== null && (await fs.exists(from).catch(() => false))) {
      try {
        stored = await copyInto(run, folder, lists, newImageName(`image/${extOf(name) || 'png'}`), from, true);
        count++;
      } catch (err) {
        run.errors.push(`画像コピー失敗 "${name}" (${file.name}): ${message(err)}`);
      }
    }
    replaced.set(tag, tag.replace(SRC_ATTR, ` src="${attrText(stored)}"`));
  }
  return { html: replaced.size === 0 ? html : html.replace(IMG_TAG, (t) => replaced.get(t) ?? t), count };
}

async function importOne(
  run: FolderRun,
  file: FolderNoteFile,
  ctx: RunContext,
  folioIds: Map<string, string>,
  known: Set<string>,
): Promise<{ row: NoteRow; lists: EncryptedNoteLists | null; count: number } | 'skipped'> {
  const now = (ctx.now ?? Date.now)();
  const links = attachmentLinks(escapedParens(await fs.readTextFile(file.path)), run.layout);
  const parsed = parseMarkdownNote(links.text, {
    fileName: file.name,
    folder: joinPath(run.root, file.dir),
    stripDuplicateTitle: run.options.stripDuplicateTitle,
    now,
    localFiles: false,
  });
  const title = parsed.title || ctx.texts('import.no_title');
  const pathKey = `path::${file.path}`;
  const key = importKey({ ...parsed, title });
  if (run.options.skipDuplicates && (known.has(pathKey) || known.has(key))) return 'skipped';
  const paths = run.layout === 'onenote' ? (file.dir ? [file.dir.split('/')] : []) : categoriesOf(parsed.frontMatter.lists);
  const memberFolioIds = run.options.createFolios
    ? [...new Set(paths.map((p) => folioIds.get(p.join('\u0001'))).filter((id): id is string => !!id))]
    : [];

  const { id, folder } = await makeImportNoteFolder(run.target);
  try {
    return await writeFolderNote(run, file, { id, folder }, { parsed, title, key, pathKey, memberFolioIds, known, links });
  } catch (err) {
    // a note that gets no row leaves no folder behind to be found as a note later
    await dropNoteFolder(folder);
    throw err;
  }
}

interface ParsedFolderNote {
  parsed: ReturnType<typeof parseMarkdownNote>;
  title: string;
  key: string;
  pathKey: string;
  memberFolioIds: string[];
  known: Set<string>;
  links: { text: string; names: string[] };
}

async function writeFolderNote(
  run: FolderRun,
  file: FolderNoteFile,
  { id, folder }: { id: string; folder: string },
  { parsed, title, key, pathKey, memberFolioIds, known, links }: ParsedFolderNote,
): Promise<{ row: NoteRow; lists: EncryptedNoteLists | null; count: number }> {
  const createdAt = new Date(Date.parse(parsed.createdAt)).toISOString();
  const updatedAt = new Date(Date.parse(parsed.updatedAt)).toISOString();
  const noteinfo = await importNoteinfoFile(run.target, folder, {
    id,
    title,
    notebookId: run.target.notebook.id,
    createdAt,
    updatedAt,
    ...(memberFolioIds.length > 0 ? { memberFolioIds } : {}),
  });
  let lists = run.target.notebook.isEncrypted ? emptyLists(id, folder) : null;
  // the images are taken first, so that a file:// source is seen before the cleaning drops it
  const images = await copyImages(run, file, folder, lists, parsed.content);
  let content = sanitizeNoteHtml(images.html);
  let count = images.count;
  if (run.options.importAttachments) {
    for (const name of links.names) {
      const listed = findListed(run.listing, name);
      if (listed === null) {
        run.errors.push(`添付ファイルが見つかりません "${name}" (${file.name})`);
        continue;
      }
      const from = joinPath(run.filesDir, listed);
      if ((await linkOnTheWay(from, run.root)) !== false) {
        run.errors.push(run.texts('import_notes.err_outside_folder', { name }));
        continue;
      }
      try {
        const ref = await copyInto(run, folder, lists, name, from, false);
        const stored = ref.slice('resources/'.length);
        if (stored !== name)
          content = content.split(`resources/${attrText(encodeURI(name))}`).join(`resources/${attrText(encodeURI(stored))}`);
        count++;
      } catch (err) {
        run.errors.push(`添付ファイルコピー失敗 "${name}" (${file.name}): ${message(err)}`);
      }
    }
  }
  if (lists) lists = await writeEncryptedLists(run.target, lists);
  const tags = run.options.importTags ? parsed.tags : [];
  const body = await importNoteBodyFile(run.target, folder, {
    id,
    title,
    content,
    tags,
    createdAt,
    updatedAt,
    theme: run.options.theme,
    resources: lists?.resources,
  });
  await writeImportNoteFiles([noteinfo, body]);
  known.add(pathKey);
  known.add(key);
  const row = importNoteRow(run.target, {
    id,
    title,
    content,
    tags,
    theme: run.options.theme,
    createdAt: Date.parse(createdAt),
    updatedAt: Date.parse(updatedAt),
    memberFolioIds,
    noThumbnail: true,
    previewSource: content.replace(/data:[^"'\s)]*;base64,[A-Za-z0-9+/=%]*/g, ''),
  });
  return { row, lists, count };
}

/** Imports every note of the export folder. */
export async function importExportFolder(
  root: string,
  layout: FolderLayout,
  options: ImportOptions,
  ctx: RunContext,
  ports: FolderPorts,
): Promise<ImportResult> {
  const result = emptyResult();
  const begun = await beginRun(ctx, options, result);
  if (!begun) return result;
  const { target, known } = begun;
  const filesDir = joinPath(root, layout === 'upnote' ? 'Files' : 'resources');
  let listing: string[] = [];
  if (await fs.exists(filesDir).catch(() => false)) {
    try {
      listing = (await fs.readDir(filesDir)).filter((e) => e.isFile).map((e) => e.name);
    } catch (err) {
      result.errors.push(`${layout === 'upnote' ? FOLDER_READ_ERRORS.files : FOLDER_READ_ERRORS.resources}${message(err)}`);
    }
  }
  const files = await listFolderNotes(root, layout, result.errors);
  const run: FolderRun = { target, root, filesDir, listing, layout, options, errors: result.errors, texts: ctx.texts };
  let folioIds = new Map<string, string>();
  if (options.createFolios) {
    const paths: string[][] = [];
    for (const f of files) {
      if (layout === 'onenote') {
        if (f.dir) paths.push(f.dir.split('/'));
        continue;
      }
      const text = await fs.readTextFile(f.path).catch(() => '');
      paths.push(
        ...categoriesOf(
          parseMarkdownNote(text, { fileName: f.name, folder: root, stripDuplicateTitle: false, now: 0, localFiles: false }).frontMatter
            .lists,
        ),
      );
    }
    folioIds = await ensureFolios(paths, ports, result.errors);
  }
  const rows: NoteRow[] = [];
  const encrypted: EncryptedNoteLists[] = [];
  for (let i = 0; i < files.length; i++) {
    const file = files[i];
    ctx.onProgress?.({ total: files.length, done: i, current: file.dir ? `${file.dir}/${file.name}` : file.name });
    try {
      const one = await importOne(run, file, ctx, folioIds, known);
      if (one === 'skipped') result.skippedCount++;
      else {
        rows.push(one.row);
        if (one.lists) encrypted.push(one.lists);
        result.attachmentsImported += one.count;
      }
    } catch (err) {
      result.errors.push(
        err instanceof ImportPathTooLong ? err.message : `${ctx.texts('import.import_failed')}: "${file.name}" - ${message(err)}`,
      );
    }
    if ((i + 1) % NOTES_PER_YIELD === 0) await nextTask();
  }
  return endRun(target, rows, encrypted, files.length, ctx, result);
}
