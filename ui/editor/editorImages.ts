// The note editor's images: inserting stored ones, bytes and dropped files, pasted images of
// other places adopted into the note, and the image menu (resource, delete, cover, reference).

import type { Slice } from '@tiptap/pm/model';
import { NodeSelection } from '@tiptap/pm/state';
import { parseVaultResourceUrl } from '../client/vaultUrl';
import { isImageFileName } from '../storage/noteImages';
import { isLocalFileUrl, localFileUrl, noteRelativePath } from '../storage/storedHtml';
import { storedToDisplay } from './displayHtml';
import type { EditorNote, StoredImage } from '../storage/editorContracts';
import { EditorPart } from './editorPart';

export const IMAGE_REF_PREFIX = 'quillmar-imgref:v1:';

const isHttp = (src: string) => /^\s*https?:/i.test(src);

function decodeDataUrl(src: string): { bytes: Uint8Array; mime: string } | null {
  const m = /^data:([^;,]*)((?:;[^;,]*)*?)(;base64)?,(.*)$/is.exec(src);
  if (!m) return null;
  try {
    const text = m[3] ? atob(m[4]) : decodeURIComponent(m[4]);
    return { bytes: Uint8Array.from(text, (c) => c.charCodeAt(0)), mime: m[1] || 'image/png' };
  } catch {
    return null;
  }
}

export class EditorImages extends EditorPart {
  lastShellDrop = -Infinity;
  // While a paste read from the clipboard is handed to the editor.
  private replaying = false;

  /** Inserts an image already stored for this note at the caret, or at `at`. */
  insertImage(displayUrl: string, reference?: string, at?: number): void {
    if (!this.editor.isEditable) return;
    if (reference && this.ctx) this.ctx.displayMap.set(displayUrl, reference);
    const image = { type: 'image', attrs: { src: displayUrl } };
    if (at === undefined) this.editor.chain().focus().insertContent(image).run();
    else this.editor.chain().focus().insertContentAt(at, image).run();
  }

  /** Stores image bytes as a new resource of the note and inserts it. */
  async insertImageBytes(bytes: Uint8Array, mime: string, at?: number): Promise<boolean> {
    const note = this.note;
    const store = this.options.ports.storeImage;
    if (!note || !this.editor.isEditable) return false;
    try {
      const stored = await store(note, bytes, mime);
      if (this.note?.id !== note.id) return false;
      this.insertImage(stored.displayUrl, stored.reference, at);
      return true;
    } catch {
      this.options.ports.onError('editor.image_insert_failed');
      return false;
    }
  }

  /**
   * Files dropped from the desktop at (x, y), in the page's pixels: image files are copied
   * into the note (read and stored when copying fails), inserted there and saved at once.
   */
  async dropFiles(paths: string[], x: number, y: number): Promise<void> {
    this.lastShellDrop = this.now();
    const note = this.note;
    const images = paths.filter(isImageFileName);
    if (!note || images.length === 0 || !this.editor.isEditable) return;
    const at = this.editor.view.posAtCoords({ left: x, top: y })?.pos;
    let inserted = false;
    for (const path of images) {
      let stored: StoredImage | null;
      try {
        stored = note.isEncrypted ? null : await this.options.ports.copyImageFile(note, path);
      } catch {
        stored = null;
      }
      if (stored) {
        this.insertImage(stored.displayUrl, stored.reference, at);
        inserted = true;
        continue;
      }
      try {
        const file = await this.options.ports.readImageFile(path);
        inserted = (await this.insertImageBytes(file.bytes, file.mime, at)) || inserted;
      } catch {
        this.options.ports.onError('editor.image_insert_failed');
      }
    }
    if (inserted) {
      this.saveNow();
    }
  }

  handlePaste(event: ClipboardEvent, _slice: Slice): boolean {
    const data = event.clipboardData;
    if (!data) return false;
    // WebKitGTK hands the paste of an image alone over with an empty event (no types, no
    // files), and its own paste would leave a blob: address the page may not read; the
    // clipboard is read here instead.
    const empty = data.files.length === 0 && !data.types?.length;
    // A clipboard that offers its text only as UTF8_STRING or STRING (xclip's default, xsel,
    // xterm) comes the same way, with no types listed, yet its text is there to be read.
    // The editor's own paste then takes the text it read from it.
    if (empty && data.getData('text/plain') !== '') return false;
    if (this.replaying) return false;
    if (empty && typeof navigator !== 'undefined' && typeof navigator.clipboard?.read === 'function') {
      void this.pasteFromClipboard();
      return true;
    }
    const files = Array.from(data.files).filter((f) => f.type.startsWith('image/'));
    if (files.length === 0) return false;
    const text = data.getData('text/plain');
    const note = this.note;
    const reference =
      note && text.startsWith(`${IMAGE_REF_PREFIX}${note.id}:`) ? text.slice(`${IMAGE_REF_PREFIX}${note.id}:`.length) : null;
    void (async () => {
      if (note && reference !== null && (await this.reinsertReference(note, reference))) return;
      for (const file of files) await this.insertImageBytes(new Uint8Array(await file.arrayBuffer()), file.type);
    })();
    return true;
  }

  // The clipboard as the Clipboard API gives it: its images stored as the note's own, else its HTML or text.
  private async pasteFromClipboard(): Promise<void> {
    let items: ClipboardItems;
    try {
      items = await navigator.clipboard.read();
    } catch {
      return;
    }
    const images: { bytes: Uint8Array; mime: string }[] = [];
    let html = '';
    let text = '';
    for (const item of items) {
      const image = item.types.find((t) => t.startsWith('image/'));
      if (image) images.push({ bytes: new Uint8Array(await (await item.getType(image)).arrayBuffer()), mime: image });
      else if (item.types.includes('text/html')) html ||= await (await item.getType('text/html')).text();
      else if (item.types.includes('text/plain')) text ||= await (await item.getType('text/plain')).text();
    }
    if (images.length > 0) {
      for (const image of images) await this.insertImageBytes(image.bytes, image.mime);
      return;
    }
    // The paste given to the editor comes back through `handlePaste` with an event of its own,
    // which WebKitGTK makes empty too: it is let through, not read from the clipboard again.
    this.replaying = true;
    try {
      if (html) this.editor.view.pasteHTML(html);
      else if (text) this.editor.view.pasteText(text);
    } finally {
      this.replaying = false;
    }
  }

  // An image copied from this very note goes in again without a copy, when it still resolves.
  private async reinsertReference(note: EditorNote, reference: string): Promise<boolean> {
    if (!this.ctx || !reference.startsWith('resources/')) return false;
    if (!note.isEncrypted) {
      const exists = this.options.ports.fileExists;
      if (!(await exists(`${note.path.replace(/[\\/]+$/, '')}/${reference}`))) return false;
    }
    const shown = storedToDisplay(`<p><img src="${reference.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}"></p>`, this.ctx);
    const src = shown.element?.querySelector('img')?.getAttribute('src');
    if (!src || src === reference || this.note?.id !== note.id) return false;
    this.insertImage(src, reference);
    return true;
  }

  // An image is foreign when its address is neither one this view made nor a stored reference.
  private isForeign(src: string): boolean {
    if (!this.ctx || this.ctx.displayMap.has(src) || src.startsWith('resources/')) return false;
    const folder = this.ctx.folderPath.replace(/[\\/]+$/, '');
    if (isLocalFileUrl(src)) return !src.startsWith(localFileUrl(`${folder}/`));
    const vault = parseVaultResourceUrl(src);
    if (vault) return !(vault.k === this.ctx.notebookId && vault.n === noteRelativePath(folder));
    return true;
  }

  hasForeignImages(): boolean {
    let found = false;
    this.editor.state.doc.descendants((node) => {
      if (node.type.name === 'image' && this.isForeign(String(node.attrs.src ?? ''))) found = true;
      return !found;
    });
    return found;
  }

  // Pasted images are stored as the note's own, or removed when that cannot be done.
  async adoptPastedImages(): Promise<void> {
    const targets: string[] = [];
    this.editor.state.doc.descendants((node) => {
      if (node.type.name === 'image' && this.isForeign(String(node.attrs.src ?? ''))) targets.push(String(node.attrs.src));
    });
    let external = 0;
    let failed = 0;
    const replacements = new Map<string, StoredImage | null>();
    for (const src of new Set(targets)) {
      if (isHttp(src)) {
        external++;
        replacements.set(src, null);
        continue;
      }
      try {
        const bytes = src.startsWith('data:') ? decodeDataUrl(src) : await this.options.ports.fetchImage(src);
        if (!bytes || !this.note) throw new Error('no image');
        replacements.set(src, await this.options.ports.storeImage(this.note, bytes.bytes, bytes.mime));
      } catch {
        failed++;
        replacements.set(src, null);
      }
    }
    const { state } = this.editor;
    const tr = state.tr;
    const found: { pos: number; size: number; src: string; attrs: Record<string, unknown> }[] = [];
    state.doc.descendants((node, pos) => {
      if (node.type.name === 'image' && replacements.has(String(node.attrs.src)))
        found.push({ pos, size: node.nodeSize, src: String(node.attrs.src), attrs: node.attrs });
    });
    for (const f of found.reverse()) {
      const stored = replacements.get(f.src);
      if (stored) {
        this.ctx?.displayMap.set(stored.displayUrl, stored.reference);
        tr.setNodeMarkup(f.pos, undefined, { ...f.attrs, src: stored.displayUrl });
      } else {
        tr.delete(f.pos, f.pos + f.size);
      }
    }
    const before = state.doc;
    if (tr.docChanged) this.editor.view.dispatch(tr);
    // An encrypted note shows the stored image from the very data address it was pasted
    // with, so the view sees no change; the stored body names the new resource all the same.
    if (this.editor.state.doc.eq(before) && [...replacements.values()].some((r) => r !== null)) this.userChanged(false);
    if (failed > 0) this.options.ports.onError('editor.image_insert_failed');
    else if (external > 0) this.options.ports.onError('editor.external_image_removed');
  }

  // ----- tables and sections from the menus -----

  selectImage(pos: number): void {
    const { state } = this.editor;
    if (!this.editor.isEditable || state.doc.nodeAt(pos)?.type.name !== 'image') return;
    const sel = state.selection;
    if (sel instanceof NodeSelection && sel.from === pos) return;
    this.editor.view.dispatch(state.tr.setSelection(NodeSelection.create(state.doc, pos)));
  }

  /** The image menu's "add as resource". */
  async addImageAsResource(src: string): Promise<void> {
    const note = this.note;
    if (!note) return;
    await this.options.ports.addImageResource(note, src, this.referenceOf(src));
  }

  /** Deletes the selected image. */
  deleteSelectedImage(): boolean {
    const sel = this.editor.state.selection;
    if (!(sel instanceof NodeSelection) || sel.node.type.name !== 'image') return false;
    this.editor.view.dispatch(this.editor.state.tr.deleteSelection());
    return true;
  }

  /** The stored reference of a shown image address, when this view knows it. */
  referenceOf(src: string): string | null {
    if (src.startsWith('resources/')) return src;
    return this.ctx?.displayMap.get(src) ?? null;
  }

  /** Makes the image at `pos` the note's only cover image and saves at once. */
  setCoverImage(pos: number): void {
    const { state } = this.editor;
    const chosen = state.doc.nodeAt(pos);
    if (!chosen || chosen.type.name !== 'image' || !this.editor.isEditable) return;
    const tr = state.tr;
    state.doc.descendants((node, at) => {
      if (node.type.name !== 'image') return true;
      const cover = at === pos ? 'true' : null;
      if (node.attrs.cover !== cover) tr.setNodeMarkup(at, undefined, { ...node.attrs, cover });
      return false;
    });
    this.editor.view.dispatch(tr);
    this.options.ports.onCoverImageSet(this.referenceOf(String(chosen.attrs.src)));
    this.saveNow();
  }

  /** The clipboard text that lets a paste into this same note reuse the image. */
  imageReferenceText(src: string): string | null {
    const ref = this.referenceOf(src);
    return ref && this.note ? `${IMAGE_REF_PREFIX}${this.note.id}:${ref}` : null;
  }
}
