// The stored form of a note body and its rewriting to and from what the editor shows:
// resource references become local-file or vault addresses on the way in and are put back
// on the way out, and images that cannot belong to the note are dropped before storing.

import { DOMSerializer, type Node as PmNode, type Schema } from '@tiptap/pm/model';
import { generateShortId } from '../client/helpers';
import { parseVaultResourceUrl, vaultResourceUrl } from '../client/vaultUrl';
import type { EncryptedResourceEntry } from '../storage/resourceTypes';
import { sanitizeNoteHtmlToFragment } from './sanitize';
import { HELD_SRC_ATTRIBUTE } from './schema';

export { HELD_SRC_ATTRIBUTE };

export const EMPTY_STORED_BODY = '<p></p>';
/** A 3:2 grey picture shown while an encrypted image waits for its resource list. */
export const HELD_PLACEHOLDER =
  'data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20width%3D%22300%22%20height%3D%22200%22%3E%3Crect%20width%3D%22300%22%20height%3D%22200%22%20fill%3D%22%23ccc%22%2F%3E%3C%2Fsvg%3E';

/** One encrypted resource of a note as the body resolves references against it. */
export type EncryptedResourceRef = Pick<EncryptedResourceEntry, 'id' | 'name' | 'folder'>;

export interface NoteDisplayContext {
  noteId: string;
  notebookId: string;
  /** Absolute path of the note folder. */
  folderPath: string;
  isEncrypted: boolean;
  /** The encrypted-resource list, or null while it is not known yet. */
  encryptedResources?: EncryptedResourceRef[] | null;
  /** The notebook's encrypted-file extension, ".dat" when unset. */
  encryptedExtension?: string;
  /** Display address -> stored reference, for every address this note's view made. */
  displayMap: Map<string, string>;
}

export interface DisplayResult {
  html: string;
  /** The rewritten body as elements, when it was rewritten: the editor can read these directly. */
  element: HTMLElement | null;
  /** References of an encrypted note that matched no resource. */
  unresolved: number;
  /** Images were parked until the resource list arrives. */
  held: boolean;
}

/** The stored HTML of a document: the serializer's output with each style left as written. */
export function storedHtmlOf(doc: PmNode, schema: Schema): string {
  const fragment = DOMSerializer.fromSchema(schema).serializeFragment(doc.content);
  const box = document.implementation.createHTMLDocument().createElement('div');
  box.appendChild(fragment);
  // The serializer sets styles through the style object, which adds a closing ";".
  for (const el of Array.from(box.querySelectorAll('[style]'))) {
    el.setAttribute('style', (el.getAttribute('style') ?? '').replace(/;\s*$/, ''));
  }
  const html = box.innerHTML;
  return html === '' ? EMPTY_STORED_BODY : html;
}

/** The last two components of a note folder path ("shard_0001/abcd1234"). */
export function noteRelativePath(folderPath: string): string {
  return folderPath.replace(/[\\/]+$/, '').split(/[\\/]/).slice(-2).join('/');
}

// Local files as the hosts serve them: the desktop shell under its "asset" scheme, the
// loopback host under the "/asset/" path of the page's own origin.
const DESKTOP_FILE_BASE = 'asset://localhost';
const SERVE_FILE_BASE = '/asset';

/** The base of local-file addresses for the host running this page. */
export function localFileBase(): string {
  return typeof window !== 'undefined' && window.__QUILLMAR__ ? DESKTOP_FILE_BASE : SERVE_FILE_BASE;
}

export function localFileUrl(path: string, base: string = localFileBase()): string {
  return `${base}${path
    .split('/')
    .map((part) => encodeURIComponent(part))
    .join('/')}`;
}

/** A local-file address of either host. */
export const isLocalFileUrl = (src: string) => /^asset:/i.test(src) || src.startsWith(`${SERVE_FILE_BASE}/`);

/** The still-encoded absolute path of a local-file address of either host, or null. */
export function localFileUrlPath(src: string): string | null {
  if (src.startsWith(`${SERVE_FILE_BASE}/`)) return src.slice(SERVE_FILE_BASE.length);
  const m = /^asset:\/\/localhost(\/.*)$/i.exec(src);
  return m ? m[1] : null;
}

// "!", "'", "(", ")" and "*" too, which the component encoder leaves.
const encodeStrict = (s: string) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

const LEGACY_REFERENCE = /^resources([^/?#%\\:]+)\/(.*)$/;

/** A `resources/...` reference, with the old form that lost its first "/" repaired. */
export function repairReference(src: string): { reference: string; repaired: boolean } | null {
  if (src.startsWith('resources/')) return { reference: src, repaired: false };
  const m = LEGACY_REFERENCE.exec(src);
  return m ? { reference: `resources/${m[1]}/${m[2]}`, repaired: true } : null;
}

const isTrashPath = (path: string) => path === '.trash' || path.startsWith('.trash/');
const isTrashFolder = (folder: string) => folder === '/.trash' || folder.startsWith('/.trash/');

function safeDecode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** The `resources/` path inside a local-file address, without query or fragment. */
function resourcePathInLocalUrl(src: string): string | null {
  const plain = src.indexOf('/resources/');
  const encoded = src.search(/%2Fresources%2F/i);
  let rest: string;
  if (plain >= 0 && (encoded < 0 || plain < encoded)) rest = src.slice(plain + '/resources/'.length);
  else if (encoded >= 0) rest = src.slice(encoded + '%2Fresources%2F'.length);
  else return null;
  return safeDecode(rest.replace(/[?#].*$/, ''));
}

function resolveEncrypted<R extends EncryptedResourceRef>(reference: string, list: R[]): { entry: R; byName: boolean } | null {
  const inside = reference.slice('resources/'.length);
  const slash = inside.lastIndexOf('/');
  const folder = slash < 0 ? '/' : `/${inside.slice(0, slash)}`;
  const name = safeDecode(slash < 0 ? inside : inside.slice(slash + 1));
  const live = list.filter((r) => !isTrashFolder(r.folder ?? '/'));
  const folderOf = (r: R) => r.folder || '/';
  const exact =
    live.find((r) => folderOf(r) === folder && r.name === name) ??
    (folder === '/' ? live.find((r) => r.name === name) : undefined) ??
    (folder === '/images' ? live.find((r) => folderOf(r) === '/' && r.name === name) : undefined);
  if (exact) return { entry: exact, byName: false };
  const named = live.filter((r) => r.name === name);
  return named.length === 1 ? { entry: named[0], byName: true } : null;
}

const INLINE_PARENTS = new Set(['P', 'SPAN', 'A', 'STRONG', 'EM', 'B', 'I', 'U', 'S', 'CODE', 'MARK', 'LABEL']);

function wrapBlockImages(root: Element): void {
  const visit = (el: Element) => {
    for (const child of Array.from(el.children)) {
      if (child.tagName === 'IMG') {
        const p = el.ownerDocument.createElement('p');
        el.replaceChild(p, child);
        p.appendChild(child);
      } else if (!INLINE_PARENTS.has(child.tagName)) {
        visit(child);
      }
    }
  };
  visit(root);
}

const isList = (el: Element | null | undefined): el is Element => !!el && (el.tagName === 'UL' || el.tagName === 'OL');
const isTaskList = (el: Element) => el.getAttribute('data-type') === 'taskList';

function newItem(list: Element): Element {
  const doc = list.ownerDocument;
  const li = doc.createElement('li');
  if (isTaskList(list)) {
    li.setAttribute('data-checked', 'false');
    li.setAttribute('data-type', 'taskItem');
  }
  li.appendChild(doc.createElement('p'));
  return li;
}

/** The first element child of an item after an optional label and div wrapper, and its holder. */
function itemStart(li: Element): { holder: Element; first: Element | null } {
  let holder = li;
  let first = li.firstElementChild;
  if (first?.tagName === 'LABEL') first = first.nextElementSibling;
  if (first?.tagName === 'DIV') {
    holder = first;
    first = first.firstElementChild;
  }
  return { holder, first };
}

const LIST_FAULT = /<(?:ul|ol)\b[^>]*>\s*<(?:ul|ol)\b|<li\b[^>]*>\s*(?:<label\b[\s\S]*?<\/label>\s*)?(?:<div\b[^>]*>\s*)?<(?:ul|ol)\b|<li\b[^>]*>\s*<\/li>\s*<(?:ul|ol)\b/i;

function repairLists(root: Element): void {
  for (const list of Array.from(root.querySelectorAll('ul, ol'))) {
    if (isList(list.firstElementChild)) {
      const item = newItem(list);
      while (isList(list.firstElementChild)) item.appendChild(list.firstElementChild);
      list.insertBefore(item, list.firstChild);
    }
    for (const li of Array.from(list.children)) {
      if (li.tagName !== 'LI') continue;
      const { holder, first } = itemStart(li);
      if (isList(first)) {
        holder.insertBefore(li.ownerDocument.createElement('p'), first);
      } else if (li.children.length === 0 && (li.textContent ?? '').trim() === '' && isList(li.nextElementSibling)) {
        li.appendChild(li.ownerDocument.createElement('p'));
      }
    }
  }
}

/** Stored HTML -> the HTML the editor is given for this note. */
export function storedToDisplay(stored: string, ctx: NoteDisplayContext): DisplayResult {
  const hasImage = stored.includes('<img');
  const listFault = LIST_FAULT.test(stored);
  if (!hasImage && !listFault) return { html: stored, element: null, unresolved: 0, held: false };
  const box = document.createElement('div');
  if (hasImage) box.appendChild(sanitizeNoteHtmlToFragment(stored));
  else box.innerHTML = stored;
  let unresolved = 0;
  let held = false;
  if (hasImage) {
    wrapBlockImages(box);
    for (const img of Array.from(box.querySelectorAll('img'))) img.setAttribute('loading', 'eager');
  }
  if (listFault) repairLists(box);
  if (hasImage) {
    const relative = noteRelativePath(ctx.folderPath);
    for (const img of Array.from(box.querySelectorAll('img'))) {
      const src = img.getAttribute('src') ?? '';
      if (!ctx.isEncrypted) {
        const found = repairReference(src);
        if (!found || isTrashPath(found.reference.slice('resources/'.length))) continue;
        const url = localFileUrl(`${ctx.folderPath.replace(/[\\/]+$/, '')}/${found.reference}`);
        ctx.displayMap.set(url, found.reference);
        img.setAttribute('src', url);
        continue;
      }
      let found = repairReference(src);
      if (!found && isLocalFileUrl(src)) {
        const inner = resourcePathInLocalUrl(src);
        if (inner !== null) found = { reference: `resources/${inner}`, repaired: true };
      }
      if (!found || isTrashPath(found.reference.slice('resources/'.length))) continue;
      if (!ctx.encryptedResources) {
        img.setAttribute(HELD_SRC_ATTRIBUTE, src);
        img.setAttribute('src', HELD_PLACEHOLDER);
        held = true;
        continue;
      }
      const hit = resolveEncrypted(found.reference, ctx.encryptedResources);
      if (!hit) {
        unresolved += 1;
        continue;
      }
      const file = hit.entry.id + (ctx.encryptedExtension ?? '.dat');
      let url = vaultResourceUrl({ res: file, k: ctx.notebookId, n: relative });
      if (hit.byName || found.repaired) url += `&r=${encodeStrict(found.reference)}`;
      ctx.displayMap.set(url, found.reference);
      img.setAttribute('src', url);
    }
  }
  return {
    get html() {
      return box.innerHTML;
    },
    element: box,
    unresolved,
    held,
  };
}

const IMG_TAG = /<img\b[^>]*>/gi;
const SRC_ATTR = /\ssrc="([^"]*)"/i;
const HELD_ATTR = new RegExp(`\\s${HELD_SRC_ATTRIBUTE}="([^"]*)"`, 'i');

const unescapeAttr = (s: string) => s.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
const escapeAttr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;');

/** The editor's HTML -> stored HTML for this note. */
export function displayToStored(html: string, ctx: NoteDisplayContext): string {
  if (!html.includes('<img')) return html;
  // A parked image goes back to the source it was read with.
  let out = html.replace(IMG_TAG, (tag) => {
    const held = HELD_ATTR.exec(tag);
    if (!held) return tag;
    return tag.replace(HELD_ATTR, '').replace(SRC_ATTR, () => ` src="${held[1]}"`);
  });
  const relative = noteRelativePath(ctx.folderPath);
  out = out.replace(IMG_TAG, (tag) => {
    const m = SRC_ATTR.exec(tag);
    if (!m) return tag;
    const src = unescapeAttr(m[1]);
    // Whole addresses only: one display address can be the start of another.
    const remembered = ctx.displayMap.get(src);
    if (remembered !== undefined) return tag.replace(SRC_ATTR, () => ` src="${escapeAttr(remembered)}"`);
    if (isLocalFileUrl(src)) {
      const inner = resourcePathInLocalUrl(src);
      return inner === null ? tag : tag.replace(SRC_ATTR, () => ` src="${escapeAttr(`resources/${inner}`)}"`);
    }
    const vault = parseVaultResourceUrl(src);
    if (vault) return vault.k === ctx.notebookId && vault.n === relative ? tag : '';
    if (/^\s*(?:data:|https?:)/i.test(src)) return '';
    return tag;
  });
  return out;
}

/** The stored reference of the note's thumbnail: the cover image, else the first image outside the trash. */
export function thumbnailReference(stored: string): string | null {
  let first: string | null = null;
  for (const tag of stored.match(IMG_TAG) ?? []) {
    const src = unescapeAttr(SRC_ATTR.exec(tag)?.[1] ?? '');
    if (!src.startsWith('resources/')) continue;
    if (/\sdata-cover-image="true"/.test(tag)) return src;
    if (first === null && !isTrashPath(src.slice('resources/'.length))) first = src;
  }
  return first;
}

/**
 * The thumbnail resource of an encrypted note's body: the resource its cover image (else its
 * first image outside the trash) refers to; null when the body has no image that resolves.
 */
export function encryptedThumbnailOf<R extends EncryptedResourceRef & { mimeType?: string }>(stored: string, list: readonly R[]): { resourceId: string; mime: string | null } | null {
  const reference = thumbnailReference(stored);
  const hit = reference === null ? null : resolveEncrypted(reference, [...list]);
  return hit ? { resourceId: hit.entry.id, mime: hit.entry.mimeType ?? null } : null;
}

/** A new image file name: "img_", 8 URL-safe characters and the MIME subtype. */
export function newImageName(mime: string): string {
  const subtype = (mime.split('/')[1] ?? '').split('+')[0].trim().toLowerCase();
  return `img_${generateShortId(8)}.${subtype || 'png'}`;
}
