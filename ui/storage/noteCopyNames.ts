// The pure part of copying a note into another notebook: which resource folder names a
// plain notebook can hold, the file names an encrypted note's resources get on disk there,
// and the rewriting of the body's source attributes to the copy's references.

import { normalizePath } from '../client/helpers';
import { parseVaultResourceUrl } from '../client/vaultUrl';
import { isLocalFileUrl, localFileUrlPath, safeDecode, unescapeAttr } from './storedHtml';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

// Characters no file or folder name of a plain notebook may hold (shared with other systems
// the vault is synced to), control characters included.
// eslint-disable-next-line no-control-regex
const RESERVED = /[\\/:*?"<>|\u0000-\u001f\u007f]/;
// eslint-disable-next-line no-control-regex
const RESERVED_ALL = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;

/** Whether a folder name may be written as it is in a plain notebook. */
export function isPlainFolderSegment(segment: string): boolean {
  if (segment === '' || segment === '.' || segment === '..') return false;
  if (RESERVED.test(segment)) return false;
  return !/[. ]$/.test(segment);
}

/** The folder segments of a virtual folder path ("/a/b" -> ["a", "b"]; the top folder -> []). */
export function folderSegments(folder: string | null | undefined): string[] {
  if (!folder || folder === '/') return [];
  return folder.replace(/^\/+/, '').replace(/\/+$/, '').split('/');
}

/** The first folder segment of the lists that a plain notebook cannot hold, or null. */
export function firstInvalidFolderSegment(
  resources: readonly Pick<EncryptedResourceEntry, 'folder'>[],
  folders: readonly Pick<EncryptedResourceFolderEntry, 'path'>[],
): string | null {
  const paths = [...folders.map((f) => f.path), ...resources.map((r) => r.folder)];
  for (const p of paths) {
    if (p === undefined || p === null || p === '' || p === '/') continue;
    for (const segment of folderSegments(p)) if (!isPlainFolderSegment(segment)) return segment;
  }
  return null;
}

/** A resource's display name as a plain file name. */
export function safeFileName(name: string): string {
  if (name === '' || name === '.') return '_';
  if (name === '..') return '__';
  let out = name.replace(RESERVED_ALL, '_');
  let end = out.length;
  while (end > 0 && (out[end - 1] === '.' || out[end - 1] === ' ')) end--;
  out = out.slice(0, end) + '_'.repeat(out.length - end);
  return out;
}

/** `name` with "_" and the smallest free number before its extension, free among `taken` (lower-cased). */
export function uniqueIgnoringCase(name: string, taken: Set<string>): string {
  if (!taken.has(name.toLowerCase())) return name;
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  for (let n = 1; ; n++) {
    const candidate = `${stem}_${n}${ext}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

/** One spelling per folder path ignoring case: the first met wins, level by level. */
export class FolderSpellings {
  private readonly byKey = new Map<string, string>();

  /** The unified segments of a virtual folder path. */
  segments(folder: string | null | undefined): string[] {
    const out: string[] = [];
    let key = '';
    for (const segment of folderSegments(folder)) {
      key += `/${segment.toLowerCase()}`;
      let spelled = this.byKey.get(key);
      if (spelled === undefined) this.byKey.set(key, (spelled = segment));
      out.push(spelled);
    }
    return out;
  }
}

export interface PlainPlacement {
  entry: EncryptedResourceEntry;
  /** Folder segments under `resources`, unified. */
  segments: string[];
  /** The file name on disk. */
  fileName: string;
}

/**
 * Where each resource of an encrypted note goes in a plain note's `resources` folder: folder
 * spellings unified (the folder list first), names made safe and unique without case per folder.
 */
export function plainPlacements(
  resources: readonly EncryptedResourceEntry[],
  folders: readonly EncryptedResourceFolderEntry[],
): PlainPlacement[] {
  const spellings = new FolderSpellings();
  for (const f of folders) spellings.segments(f.path);
  const takenByFolder = new Map<string, Set<string>>();
  return resources.map((entry) => {
    const segments = spellings.segments(entry.folder);
    const key = segments.join('/').toLowerCase();
    let taken = takenByFolder.get(key);
    if (!taken) takenByFolder.set(key, (taken = new Set()));
    const fileName = uniqueIgnoringCase(safeFileName(entry.name), taken);
    taken.add(fileName.toLowerCase());
    return { entry, segments, fileName };
  });
}

/** The stored reference of a resource at a folder path ("resources/images/a.png"; "resources/a.png" at the top). */
export function storedReference(segments: readonly string[], name: string): string {
  return segments.length === 0 ? `resources/${name}` : `resources/${segments.join('/')}/${name}`;
}

export const escapeAttribute = (value: string) =>
  value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// A `src` attribute inside a tag, with its quoted value.
const SRC_IN_TAG = /(<[A-Za-z][^>]*?\ssrc=)"([^"]*)"/g;

/**
 * Rewrites every `src` value `replace` gives a new value for; the new value is escaped for
 * its attribute. The original text is kept byte for byte where nothing changed.
 */
export function rewriteSources(body: string, replace: (value: string) => string | null): string {
  return body.replace(SRC_IN_TAG, (whole, head: string, raw: string) => {
    const next = replace(unescapeAttr(raw));
    return next === null ? whole : `${head}"${escapeAttribute(next)}"`;
  });
}

/** The resource id a display address names, when its file name is `<id><ext>`. */
export function displayUrlResourceId(value: string, ext: string): string | null {
  const ref = parseVaultResourceUrl(value) ?? parseVaultResourceUrl(value.replace(/&amp;/g, '&'));
  if (!ref) return null;
  if (ext === '') return ref.res;
  return ref.res.endsWith(ext) ? ref.res.slice(0, -ext.length) : null;
}

const isTrashFolder = (folder: string | undefined) => !!folder && (folder === '/.trash' || folder.startsWith('/.trash/'));

/** The `resources/...` part a stored reference or a local-file address of a note's resource holds, or null. */
export function referencePart(value: string): string | null {
  if (value.startsWith('resources/')) return value;
  if (!isLocalFileUrl(value)) return null;
  const encoded = localFileUrlPath(value);
  if (encoded === null) return null;
  const path = safeDecode(encoded);
  const inNote = /\/shard_\d+\/[^/]+\/(resources\/.*)$/.exec(path);
  if (inNote) return inNote[1];
  const at = path.lastIndexOf('/resources/');
  return at < 0 ? null : path.slice(at + 1);
}

/**
 * The source entry a stored reference names: its exact folder, any folder for a top-level
 * name, and the top folder for "/images"; null when none does.
 */
export function resolveStoredReference<E extends Pick<EncryptedResourceEntry, 'name' | 'folder'>>(
  reference: string,
  entries: readonly E[],
): E | null {
  const inside = reference.slice('resources/'.length);
  const slash = inside.lastIndexOf('/');
  const folder = slash < 0 ? '/' : normalizePath(`/${inside.slice(0, slash)}`);
  const name = safeDecode(slash < 0 ? inside : inside.slice(slash + 1));
  const folderOf = (e: E) => (e.folder ? normalizePath(e.folder) : '/');
  return (
    entries.find((e) => folderOf(e) === folder && e.name === name) ??
    (folder === '/' ? entries.find((e) => e.name === name) : undefined) ??
    (folder === '/images' ? entries.find((e) => folderOf(e) === '/' && e.name === name) : undefined) ??
    null
  );
}

/** The body of an encrypted note copied into a plain notebook, its sources pointing at the written files. */
export function rewriteForPlain(body: string, placements: readonly PlainPlacement[], ext: string): string {
  const byId = new Map(placements.map((p) => [p.entry.id, p]));
  const entries = placements.map((p) => p.entry);
  const referenceOf = (p: PlainPlacement) => storedReference(p.segments, p.fileName);
  return rewriteSources(body, (value) => {
    const id =
      displayUrlResourceId(value, ext) ??
      (ext !== '' && value.endsWith(ext) && byId.has(value.slice(0, -ext.length)) ? value.slice(0, -ext.length) : null);
    if (id !== null) {
      const p = byId.get(id);
      return p ? referenceOf(p) : null;
    }
    const part = referencePart(value);
    if (part === null) return null;
    const hit = resolveStoredReference(part, entries);
    if (!hit || isTrashFolder(hit.folder)) return null;
    const next = referenceOf(byId.get(hit.id)!);
    return next === value ? null : next;
  });
}

/**
 * The body of an encrypted note copied into another encrypted notebook: display addresses
 * and bare file names of source resources become stored references of the copied ones.
 */
export function rewriteForEncrypted(body: string, sourceResources: readonly EncryptedResourceEntry[], ext: string): string {
  const byId = new Map(sourceResources.map((r) => [r.id, r]));
  const referenceOf = (r: EncryptedResourceEntry) => storedReference(folderSegments(r.folder), r.name);
  return rewriteSources(body, (value) => {
    const id = displayUrlResourceId(value, ext) ?? (ext !== '' && value.endsWith(ext) ? value.slice(0, -ext.length) : null);
    const r = id === null ? undefined : byId.get(id);
    return r ? referenceOf(r) : null;
  });
}
