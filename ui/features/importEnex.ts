// ENEX (the XML note export format): its notes with their tags, dates and resources, and the
// ENML of each body turned into note HTML. Resources are named by the MD5 of their bytes.

import { nextTask } from '../storage/saveStorage';
import { enexDate, enexExtension, escapeHtml, OCTET, suffixedName, type ImportedAttachment, type ImportedNote } from './importedNote';
import { md5Hex } from './md5';

export const ENEX_XML_ERROR = 'ENEX XMLパースエラー: ';
export const ENEX_ENTITIES = 'ENEX file refused: it declares entities (a DOCTYPE with declarations of its own), which ENEX never needs';
const NOTES_PER_YIELD = 50;

const childText = (el: Element, name: string) => el.getElementsByTagName(name)[0]?.textContent ?? '';

function base64Bytes(text: string): Uint8Array {
  const s = atob(text.replace(/\s+/g, ''));
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

interface Resource extends ImportedAttachment {
  hash: string;
  data: Uint8Array;
}

/** File names made unique within a note, ignoring case: "a.png", "a_1.png", "a_2.png". */
export function uniqueNames(names: readonly string[]): string[] {
  const taken = new Set<string>();
  return names.map((name) => {
    let candidate = name;
    for (let n = 1; taken.has(candidate.toLowerCase()); n++) candidate = suffixedName(name, n);
    taken.add(candidate.toLowerCase());
    return candidate;
  });
}

async function readResources(note: Element): Promise<Resource[]> {
  const seen = new Set<string>();
  const out: Resource[] = [];
  for (const res of Array.from(note.getElementsByTagName('resource'))) {
    const data = base64Bytes(childText(res, 'data'));
    const mimeType = childText(res, 'mime').trim() || OCTET;
    const attrs = res.getElementsByTagName('resource-attributes')[0];
    const given = attrs ? childText(attrs, 'file-name').trim() : '';
    const hash = md5Hex(data);
    await nextTask();
    if (seen.has(hash)) continue;
    seen.add(hash);
    out.push({ hash, data, mimeType, fileName: given || `attachment.${enexExtension(mimeType)}` });
  }
  const names = uniqueNames(out.map((r) => r.fileName));
  out.forEach((r, i) => (r.fileName = names[i]));
  return out;
}

const TODO = (checked: boolean, inner: string) =>
  `<ul data-type="taskList"><li data-type="taskItem" data-checked="${checked}"><p>${inner}</p></li></ul>`;

/** A checklist of the newer ENML form (a `ul` styled "--en-todo:true") as a stored task list. */
function checklist(list: Element, html: (tag: string) => Element): void {
  list.setAttribute('data-type', 'taskList');
  list.removeAttribute('style');
  for (const item of Array.from(list.children).filter((c) => c.localName === 'li')) {
    item.setAttribute('data-type', 'taskItem');
    item.setAttribute('data-checked', String(/--en-checked\s*:\s*true/i.test(item.getAttribute('style') ?? '')));
    item.removeAttribute('style');
    // the item's text goes into paragraphs: each of its blocks one, loose text and marks one together
    let open: Element | null = null;
    for (const child of Array.from(item.childNodes)) {
      const name = child.nodeType === 1 ? (child as Element).localName : '';
      if (name === 'div' || name === 'p') {
        const p = html('p');
        p.append(...Array.from(child.childNodes));
        child.replaceWith(p);
        open = null;
      } else if (name === 'ul' || name === 'ol') open = null;
      else if (child.nodeType === 3 && (child.textContent ?? '').trim() === '' && !open) child.remove();
      else {
        if (!open) child.before((open = html('p')));
        open.append(child);
      }
    }
  }
}

/**
 * The ENML of `en-note` as note HTML: `en-media` as images or attachment lines, and each
 * `en-todo` with the text after it (up to the next one) as a stored task item.
 */
export function enmlToHtml(enNote: Element, resources: readonly Pick<Resource, 'hash' | 'fileName' | 'mimeType'>[]): string {
  const doc = enNote.ownerDocument;
  const html = (tag: string) => doc.createElementNS('http://www.w3.org/1999/xhtml', tag);
  for (const media of Array.from(enNote.getElementsByTagName('en-media'))) {
    const hash = (media.getAttribute('hash') ?? '').toLowerCase();
    const res = resources.find((r) => r.hash === hash);
    let node: Element;
    if (res && (media.getAttribute('type') || res.mimeType).startsWith('image/')) {
      node = html('img');
      node.setAttribute('src', res.fileName);
      node.setAttribute('alt', res.fileName);
    } else if (res) {
      // the line links the file, so that it is found again where it was stored
      node = html('p');
      const link = html('a');
      link.setAttribute('href', res.fileName);
      link.textContent = res.fileName;
      node.append('[添付ファイル: ', link, ']');
    } else {
      node = html('p');
      node.textContent = `[リソース: ${hash}]`;
    }
    media.replaceWith(node);
  }
  for (const list of Array.from(enNote.getElementsByTagName('ul')))
    if (/--en-todo\s*:\s*true/i.test(list.getAttribute('style') ?? '')) checklist(list, html);
  const serialize = (nodes: readonly Node[]) =>
    nodes
      .map((n) =>
        n.nodeType === 1 ? new XMLSerializer().serializeToString(n).replace(/ xmlns="[^"]*"/g, '') : escapeHtml(n.textContent ?? ''),
      )
      .join('');
  for (const todo of Array.from(enNote.getElementsByTagName('en-todo'))) {
    if (!todo.parentNode) continue;
    const checked = todo.getAttribute('checked') === 'true';
    const after: Node[] = [];
    for (let n = todo.nextSibling; n && !(n.nodeType === 1 && (n as Element).localName === 'en-todo'); n = n.nextSibling) after.push(n);
    const holder = html('div');
    holder.setAttribute('data-todo', String(checked));
    for (const n of after) holder.appendChild(n);
    todo.replaceWith(holder);
  }
  let out = serialize(Array.from(enNote.childNodes));
  // a task's holder becomes its item; the block it sat in is left out around it
  out = out.replace(
    /<div data-todo="(true|false)"(?:\/>|>([\s\S]*?)<\/div>)/g,
    (_, c: string, inner?: string) => `\uE000${TODO(c === 'true', (inner ?? '').trim())}\uE000`,
  );
  out = out.replace(/<(div|p)>\s*\uE000([\s\S]*?)\uE000\s*<\/\1>/g, '$2').replace(/\uE000/g, '');
  return out.replace(/<\/ul><ul data-type="taskList">/g, '');
}

function parseXml(text: string, type: DOMParserSupportedType = 'application/xml'): Document {
  return new DOMParser().parseFromString(text, type);
}
const parseError = (doc: Document) => doc.getElementsByTagName('parsererror')[0]?.textContent?.trim() ?? null;

/**
 * Whether the text has a DOCTYPE with declarations of its own (where entities are declared):
 * ENEX and ENML need none, and a reader would expand such entities without bound.
 */
export const declaresEntities = (text: string) => /<!DOCTYPE(?:[^>["']|"[^"]*"|'[^']*')*\[/i.test(text);

const XML_ENTITIES = new Set(['amp', 'lt', 'gt', 'quot', 'apos']);
const namedEntities = new Map<string, string | null>();

/** The characters an HTML named entity stands for, by the HTML parser's own table; null when it names none. */
function htmlEntity(name: string): string | null {
  let value = namedEntities.get(name);
  if (value === undefined) {
    const text = parseXml(`&${name};`, 'text/html').body.textContent ?? '';
    value = text === `&${name};` ? null : text;
    namedEntities.set(name, value);
  }
  return value;
}

/**
 * ENML as an XML reader takes it: anything before the declaration (a pretty-printed export
 * puts a line break there) left out, and the HTML entities ENML may use (`&nbsp;` above all)
 * written as the character references they stand for.
 */
export function xmlReadyEnml(text: string): string {
  const decl = text.indexOf('<?xml');
  const from = decl > 0 && text.slice(0, decl).trim() === '' ? text.slice(decl) : text.replace(/^[\uFEFF\s]+/, '');
  return from.replace(/&([A-Za-z][A-Za-z0-9]*);/g, (all, name: string) => {
    if (XML_ENTITIES.has(name)) return all;
    const value = htmlEntity(name);
    return value === null ? `&amp;${name};` : [...value].map((c) => `&#${c.codePointAt(0)};`).join('');
  });
}

// The HTML reader takes "<en-todo/>" as an open element that holds what follows it: the
// empty ENML elements are written out as empty pairs before that reader sees them.
const EMPTY_ENML = /<(en-todo|en-media|en-crypt)\b([^>]*?)\/>/gi;

const escapeXmlText = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const CDATA_SECTION = /<!\[CDATA\[([\s\S]*?)\]\]>/g;
// What may stand before an ENML document's element: its declaration, its DOCTYPE, space.
const ENML_PROLOGUE = /^(?:\s|<\?xml[^>]*\?>|<!DOCTYPE[^>[]*>)*/i;

function noteContent(text: string, resources: readonly Resource[]): string {
  if (declaresEntities(text)) throw new Error(ENEX_ENTITIES);
  const ready = xmlReadyEnml(text);
  let doc = parseXml(ready);
  // a body that still is no XML is read as HTML, its empty ENML elements closed first
  // (HTML has no CDATA sections: theirs become the text they hold)
  if (parseError(doc) !== null)
    doc = parseXml(
      ready.replace(EMPTY_ENML, '<$1$2></$1>').replace(CDATA_SECTION, (_all, inner: string) => escapeXmlText(inner)),
      'text/html',
    );
  const enNote = doc.getElementsByTagName('en-note')[0];
  if (enNote) return enmlToHtml(enNote, resources);
  // An empty note's content may be its declaration alone; other text is kept as it reads.
  const bare = text.replace(ENML_PROLOGUE, '').trim();
  return bare === '' ? '' : `<p>${bare.replace(/</g, '&lt;').replace(/>/g, '&gt;')}</p>`;
}

/**
 * The file with each note's content made plain XML text: some exports nest a CDATA section
 * inside the content's own (ENML holding "<![CDATA[>]]>"), which ends the outer one early
 * and makes the whole file unreadable. Each content runs to its closing tag; what lies
 * between its first "<![CDATA[" and its last "]]>" is the ENML, written out as text.
 */
function withContentAsText(text: string): string {
  return text.replace(/<content>([\s\S]*?)<\/content>/g, (all, inner: string) => {
    const open = inner.indexOf('<![CDATA[');
    const close = inner.lastIndexOf(']]>');
    if (open < 0 || close < open) return all;
    return `<content>${escapeXmlText(inner.slice(open + '<![CDATA['.length, close))}</content>`;
  });
}

/** Every note of an ENEX file; a note that fails is left out, a file that is no XML fails. */
export async function parseEnex(text: string, now: number): Promise<ImportedNote[]> {
  if (declaresEntities(text)) throw new Error(ENEX_ENTITIES);
  let doc = parseXml(text);
  const error = parseError(doc);
  if (error !== null) {
    doc = parseXml(withContentAsText(text));
    if (parseError(doc) !== null) throw new Error(`${ENEX_XML_ERROR}${error}`);
  }
  const root = doc.documentElement;
  const notes = root.localName === 'en-export' ? Array.from(root.children).filter((c) => c.localName === 'note') : [];
  const out: ImportedNote[] = [];
  for (let i = 0; i < notes.length; i++) {
    const note = notes[i];
    try {
      const resources = await readResources(note);
      const createdRaw = childText(note, 'created').trim();
      const createdAt = enexDate(createdRaw, now);
      const updatedRaw = childText(note, 'updated').trim();
      out.push({
        title: childText(note, 'title').trim() || 'Untitled',
        content: noteContent(childText(note, 'content'), resources),
        createdAt,
        updatedAt: updatedRaw === '' ? createdAt : enexDate(updatedRaw, now),
        tags: Array.from(note.getElementsByTagName('tag'), (t) => (t.textContent ?? '').trim()).filter((t) => t !== ''),
        sourceFormat: 'enex',
        attachments: resources.map(({ fileName, mimeType, data }) => ({ fileName, mimeType, data })),
        ...(createdRaw === '' ? { undated: true } : {}),
      });
    } catch (err) {
      console.warn(`[import] ENEX note ${i + 1} skipped: ${err instanceof Error ? err.message : String(err)}`);
    }
    if ((i + 1) % NOTES_PER_YIELD === 0) await nextTask();
  }
  return out;
}
