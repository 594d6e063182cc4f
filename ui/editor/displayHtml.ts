// The rewriting between a note's stored HTML and what the editor shows: resource references
// become local-file or vault addresses on the way in and are put back on the way out, and
// images that cannot belong to the note are dropped before storing. Only the editor needs
// this, and with it the sanitiser and the document model.

import { DOMSerializer, type Node as PmNode, type Schema } from '@tiptap/pm/model';
import { parseVaultResourceUrl, vaultResourceUrl } from '../client/vaultUrl';
import { sanitizeNoteHtmlToElement } from './sanitize';
import {
  EMPTY_STORED_BODY,
  HELD_PLACEHOLDER,
  HELD_SRC_ATTRIBUTE,
  IMG_TAG,
  SRC_ATTR,
  isLocalFileUrl,
  isTrashPath,
  localFileUrl,
  noteRelativePath,
  repairReference,
  resolveEncrypted,
  safeDecode,
  unescapeAttr,
  type NoteDisplayContext,
} from '../storage/storedHtml';

export interface DisplayResult {
  html: string;
  /** The rewritten body as elements, when it was rewritten: the editor can read these directly. */
  element: HTMLElement | null;
  /** References of an encrypted note that matched no resource. */
  unresolved: number;
  /** Images were parked until the resource list arrives. */
  held: boolean;
}

// The stored HTML of each top-level block, by node. Nodes never change and an edit keeps
// the nodes it did not touch, so each change of a long note writes out only its new blocks.
const blockHtml = new WeakMap<PmNode, string>();
let scratch: { for: Document; doc: Document } | null = null;

// The serializer sets styles through the style object, which adds a closing ";".
function trimStyles(root: Element): void {
  for (const el of Array.from(root.querySelectorAll('[style]'))) {
    el.setAttribute('style', (el.getAttribute('style') ?? '').replace(/;\s*$/, ''));
  }
}

// The stored HTML of blocks not written out before, each block one element of one scratch
// element, read from there in one go.
function serializeBlocks(nodes: PmNode[], serializer: DOMSerializer): string[] {
  if (scratch?.for !== document) scratch = { for: document, doc: document.implementation.createHTMLDocument() };
  const box = scratch.doc.createElement('div');
  for (const node of nodes) box.appendChild(serializer.serializeNode(node));
  trimStyles(box);
  const children = Array.from(box.childNodes);
  if (children.length === nodes.length && children.every((c) => c.nodeType === 1)) return children.map((c) => (c as Element).outerHTML);
  // A block drawn as several nodes or as text: each on its own.
  return nodes.map((node) => {
    const one = scratch!.doc.createElement('div');
    one.appendChild(serializer.serializeNode(node));
    trimStyles(one);
    return one.innerHTML;
  });
}

/** The stored HTML of a document: the serializer's output with each style left as written. */
export function storedHtmlOf(doc: PmNode, schema: Schema): string {
  const parts: (string | undefined)[] = [];
  const missing: PmNode[] = [];
  doc.content.forEach((node) => {
    const part = blockHtml.get(node);
    if (part === undefined) missing.push(node);
    parts.push(part);
  });
  if (missing.length > 0) {
    const written = serializeBlocks(missing, DOMSerializer.fromSchema(schema));
    missing.forEach((node, i) => blockHtml.set(node, written[i]));
  }
  let html = '';
  doc.content.forEach((node, _offset, i) => (html += parts[i] ?? blockHtml.get(node)!));
  return html === '' ? EMPTY_STORED_BODY : html;
}

// "!", "'", "(", ")" and "*" too, which the component encoder leaves.
const encodeStrict = (s: string) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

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

const LIST_FAULT =
  /<(?:ul|ol)\b[^>]*>\s*<(?:ul|ol)\b|<li\b[^>]*>\s*(?:<label\b[\s\S]*?<\/label>\s*)?(?:<div\b[^>]*>\s*)?<(?:ul|ol)\b|<li\b[^>]*>\s*<\/li>\s*<(?:ul|ol)\b/i;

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
  let box: HTMLElement;
  if (hasImage) {
    box = sanitizeNoteHtmlToElement(stored);
  } else {
    box = document.createElement('div');
    box.innerHTML = stored;
  }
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

const HELD_ATTR = new RegExp(`\\s${HELD_SRC_ATTRIBUTE}="([^"]*)"`, 'i');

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
