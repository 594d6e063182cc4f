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

const TODO = (checked: boolean, inner: string) => `<ul data-type="taskList"><li data-type="taskItem" data-checked="${checked}"><p>${inner}</p></li></ul>`;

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
    } else {
      node = html('p');
      node.textContent = res ? `[添付ファイル: ${res.fileName}]` : `[リソース: ${hash}]`;
    }
    media.replaceWith(node);
  }
  const serialize = (nodes: readonly Node[]) => nodes.map((n) => (n.nodeType === 1 ? new XMLSerializer().serializeToString(n).replace(/ xmlns="[^"]*"/g, '') : escapeHtml(n.textContent ?? ''))).join('');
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
  out = out.replace(/<div data-todo="(true|false)"(?:\/>|>([\s\S]*?)<\/div>)/g, (_, c: string, inner?: string) => `\uE000${TODO(c === 'true', (inner ?? '').trim())}\uE000`);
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

function noteContent(text: string, resources: readonly Resource[]): string {
  if (declaresEntities(text)) throw new Error(ENEX_ENTITIES);
  // ENML may use HTML entities that an XML reader without its DTD refuses: read it as HTML then
  let doc = parseXml(text);
  if (parseError(doc) !== null) doc = parseXml(text, 'text/html');
  const enNote = doc.getElementsByTagName('en-note')[0];
  if (!enNote) return `<p>${text.replace(/</g, '&lt;').replace(/>/g, '&gt;')}</p>`;
  return enmlToHtml(enNote, resources);
}

/** Every note of an ENEX file; a note that fails is left out, a file that is no XML fails. */
export async function parseEnex(text: string, now: number): Promise<ImportedNote[]> {
  if (declaresEntities(text)) throw new Error(ENEX_ENTITIES);
  const doc = parseXml(text);
  const error = parseError(doc);
  if (error !== null) throw new Error(`${ENEX_XML_ERROR}${error}`);
  const root = doc.documentElement;
  const notes = root.localName === 'en-export' ? Array.from(root.children).filter((c) => c.localName === 'note') : [];
  const out: ImportedNote[] = [];
  for (let i = 0; i < notes.length; i++) {
    const note = notes[i];
    try {
      const resources = await readResources(note);
      const createdAt = enexDate(childText(note, 'created'), now);
      const updatedRaw = childText(note, 'updated').trim();
      out.push({
        title: childText(note, 'title').trim() || 'Untitled',
        content: noteContent(childText(note, 'content'), resources),
        createdAt,
        updatedAt: updatedRaw === '' ? createdAt : enexDate(updatedRaw, now),
        tags: Array.from(note.getElementsByTagName('tag'), (t) => (t.textContent ?? '').trim()).filter((t) => t !== ''),
        sourceFormat: 'enex',
        attachments: resources.map(({ fileName, mimeType, data }) => ({ fileName, mimeType, data })),
      });
    } catch (err) {
      console.warn(`[import] ENEX note ${i + 1} skipped: ${err instanceof Error ? err.message : String(err)}`);
    }
    if ((i + 1) % NOTES_PER_YIELD === 0) await nextTask();
  }
  return out;
}
