// One note editor: TipTap over the note schema, bound to one note at a time. It loads the
// stored body in its shown form, reports every user change in the stored form, saves 2 s
// after the last change, keeps hashtag tags in step, and handles pasted images and the
// "[[" note-link list. The React view (NoteEditorView) draws the title, toolbar and lists.

import { Editor, type AnyExtension } from '@tiptap/core';
import { Placeholder } from '@tiptap/extensions';
import { DOMParser as PmDOMParser } from '@tiptap/pm/model';
import { NodeSelection, TextSelection } from '@tiptap/pm/state';
import type { SessionClock } from '../client/sessions';
import { noteDecorations, hashtagKey } from './decorations';
import { extractHashtags } from './hashtags';
import { DEFAULT_SHORTCUTS } from '../client/vaultPrefs';
import { changeIndent, noteKeyboard, type ShortcutAction } from './keyboard';
import { sanitizeNoteHtml } from './sanitize';
import { NoteSearch, searchState, setSearch } from './search';
import { CLEAR_FOLDS, foldKey, headingFolds } from './folding';
import { imageNodeView } from './imageView';
import { noteSchemaExtensions } from './schema';
import { EMPTY_STORED_BODY, type EncryptedResourceRef, type NoteDisplayContext } from '../storage/storedHtml';
import { displayToStored, storedHtmlOf, storedToDisplay } from './displayHtml';
import type { EditorHost, NoteEditorOptions } from './editorPart';
import type { EditorNote, LinkTarget } from '../storage/editorContracts';
import { EditorAutosave } from './editorAutosave';
import { EditorTags, type TagSuggestion } from './editorTags';
import { EditorLinkSuggestions, type NoteLinkSuggestion } from './editorLinks';
import { EditorImages } from './editorImages';
export { IMAGE_REF_PREFIX } from './editorImages';
export type { EditorNote, LinkTarget, NoteEditorPorts, StoredImage } from '../storage/editorContracts';
export type { NoteEditorOptions } from './editorPart';

export { AUTOSAVE_DELAY_MS } from './editorAutosave';
export { TAG_SUGGEST_DELAY_MS, type CaretPoint, type TagSuggestion } from './editorTags';
export { linkTargetLabel, noteLinkEntries, type NoteLinkSuggestion } from './editorLinks';

export const HELD_WAIT_MS = 3_000;
/** Page drops this soon after a desktop drop are the same drop seen twice. */
export const SHELL_DROP_SHADOW_MS = 200;

export type SourceMode = 'edit' | 'read' | 'source';

const realClock = {
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class NoteEditor {
  readonly editor: Editor;
  private note: EditorNote | null = null;
  private ctx: NoteDisplayContext | null = null;
  // The hashtags of the body before the next change; a shown body is kept as it is and read
  // only when a change comes (most notes shown are only looked at).
  private seenHashtags: Set<string> | string = new Set<string>();
  private editableWanted = true;
  private listeners = new Set<() => void>();
  private readonly now = () => (typeof performance === 'undefined' ? Date.now() : performance.now());
  private readonly clock: Pick<SessionClock, 'setTimeout' | 'clearTimeout'>;
  // The parts kept in their own modules, working on this editor's state through the host.
  private readonly host: EditorHost = {
    editor: () => this.editor,
    note: () => this.note,
    setNote: (note) => {
      this.note = note;
    },
    options: () => this.options,
    clock: () => this.clock,
    notify: () => this.notify(),
    ctx: () => this.ctx,
    now: () => this.now(),
    saveNow: () => this.saveNow(),
    userChanged: (fromPaste) => this.userChanged(fromPaste),
    commitInput: () => this.commitInput(),
  };
  private readonly autosaves = new EditorAutosave(this.host);
  private readonly tags = new EditorTags(this.host);
  private readonly links = new EditorLinkSuggestions(this.host);
  private readonly images = new EditorImages(this.host);

  constructor(private readonly options: NoteEditorOptions) {
    this.clock = options.clock ?? realClock;
    const extensions: AnyExtension[] = [
      ...noteSchemaExtensions({
        imageView: imageNodeView({
          clock: this.clock,
          isUnlocked: (id) => options.ports.isUnlocked(id),
          onNotebookChanged: (listener) => options.ports.onNotebookChanged(listener),
          prepareDrag: (src) => options.ports.prepareDrag(src, this.referenceOf(src)),
          selectImage: (pos) => this.images.selectImage(pos),
        }),
        sectionToggleLabel: () => options.sectionTexts?.toggle ?? '',
      }),
      Placeholder.configure({ placeholder: options.placeholder ?? '' }),
      NoteSearch,
      headingFolds({ collapse: () => options.foldTexts?.collapse ?? '', expand: () => options.foldTexts?.expand ?? '' }),
      noteKeyboard({
        shortcuts: () => ({ ...DEFAULT_SHORTCUTS, ...(options.shortcuts?.() ?? {}) }),
        suggestionKey: (event) => this.suggestionKey(event),
        run: (action) => this.run(action),
      }),
      noteDecorations({
        confirmedTags: () => new Set(this.note?.tags ?? []),
        onTagClick: (tag) => options.ports.onTagClick(tag),
        onNoteLinkClick: (id, pid) => options.ports.onNoteLinkClick(id, pid),
      }),
    ];
    this.editor = new Editor({
      element: options.element ?? undefined,
      extensions,
      editable: false,
      editorProps: {
        transformPastedHTML: (html) => sanitizeNoteHtml(html),
        handlePaste: (_view, event, slice) => this.images.handlePaste(event, slice),
        // A click on an image puts the caret before or after it, by the half that was hit.
        handleClickOn: (view, _pos, node, nodePos, event) => {
          if (node.type.name !== 'image') return false;
          const rect = (event.target as HTMLElement).getBoundingClientRect?.();
          const after = rect ? event.clientX >= rect.left + rect.width / 2 : false;
          view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, after ? nodePos + node.nodeSize : nodePos)));
          return true;
        },
        handleDoubleClickOn: (_view, _pos, node) => {
          if (node.type.name !== 'image' || !this.note) return false;
          this.options.ports
            .openImage(this.note, String(node.attrs.src))
            .catch(() => this.options.ports.onError('editor.open_image_failed'));
          return true;
        },
        handleDrop: (view, event, _slice, moved) => {
          if (moved) return false;
          if (this.now() - this.images.lastShellDrop < SHELL_DROP_SHADOW_MS) return true;
          const files = Array.from(event.dataTransfer?.files ?? []).filter((f) => f.type.startsWith('image/'));
          if (files.length === 0) return false;
          const at = view.posAtCoords({ left: event.clientX, top: event.clientY })?.pos;
          void (async () => {
            for (const file of files) await this.insertImageBytes(new Uint8Array(await file.arrayBuffer()), file.type, at);
          })();
          return true;
        },
      },
      onUpdate: ({ transaction }) => {
        if (transaction.getMeta('preventUpdate')) return;
        this.userChanged(transaction.getMeta('uiEvent') === 'paste');
      },
      onSelectionUpdate: () => {
        this.leaveTableEditingOutsideTables();
        this.links.updateLinkSuggestion();
        this.tags.scheduleTagSuggestion();
      },
    });
  }

  /** Shows a note (or none); a note with an empty body is bound once it arrives. */
  showNote(note: EditorNote | null): void {
    const same = note && this.note && note.id === this.note.id && note.notebookId === this.note.notebookId;
    // The lists belong to the body they were opened in.
    this.links.linkSuggestion = null;
    this.tags.forget();
    // Typed changes belong to the note they were typed into.
    this.commitInput();
    if (!same) {
      this.flushAutosave();
      if (this.draft !== null) this.options.ports.onOpLog('source-draft-dropped', 'count=1');
      this.draft = null;
      this.mode = 'edit';
    }
    this.note = note;
    if (!note) {
      this.ctx = null;
      this.setContent(EMPTY_STORED_BODY);
      this.applyEditable();
      return;
    }
    if (!same || !this.ctx) {
      this.ctx = {
        noteId: note.id,
        notebookId: note.notebookId,
        folderPath: note.path,
        isEncrypted: note.isEncrypted,
        encryptedResources: note.encryptedResources ?? null,
        encryptedExtension: note.encryptedExtension ?? this.options.encryptedExtension,
        displayMap: new Map(),
      };
    } else if (note.encryptedResources) {
      this.ctx.encryptedResources = note.encryptedResources;
    }
    this.seenHashtags = note.content;
    if (!same) this.editor.view.dispatch(this.editor.state.tr.setMeta(CLEAR_FOLDS, true));
    // Editable first, while the old body is shown: switching it walks the whole document
    // again (about 90 ms for a body of 2 MB with images).
    this.applyEditable();
    this.setContent(note.content || EMPTY_STORED_BODY);
  }

  /** Updates the note's tags without reloading its body. */
  setTags(tags: string[]): void {
    if (!this.note) return;
    // The window hands the tags over on each change of the note; only new ones mark anew.
    const same = tags.length === this.note.tags.length && tags.every((t, i) => t === this.note!.tags[i]);
    this.note = { ...this.note, tags };
    if (same) return;
    this.editor.view.dispatch(this.editor.state.tr.setMeta(hashtagKey, true).setMeta('addToHistory', false));
  }

  setEditable(editable: boolean): void {
    this.editableWanted = editable;
    this.applyEditable();
  }

  private applyEditable(): void {
    this.editor.setEditable(this.editableWanted && this.mode === 'edit' && this.note !== null && this.note.content !== '', false);
  }

  // ----- source modes -----

  private mode: SourceMode = 'edit';
  private draft: string | null = null;

  sourceMode(): SourceMode {
    return this.mode;
  }
  sourceDraft(): string | null {
    return this.draft;
  }
  setSourceDraft(text: string): void {
    if (this.mode === 'source') this.draft = text;
  }

  /** The HTML view: read-only, or back to editing. From source the draft is applied first. */
  toggleHtmlView(): void {
    if (!this.editableWanted) return;
    if (this.mode === 'source') this.flushSourceDraft();
    this.mode = this.mode === 'read' ? 'edit' : 'read';
    this.applyEditable();
    this.notify();
  }

  /** The HTML source: enter it with the current HTML, or apply the draft and edit again. */
  toggleHtmlSource(): void {
    if (!this.editableWanted) return;
    if (this.mode === 'source') {
      this.flushSourceDraft();
      this.mode = 'edit';
    } else {
      this.mode = 'source';
      this.draft = this.storedHtml();
    }
    this.applyEditable();
    this.notify();
  }

  /** Applies a pending source draft as a user change (before saves, locks and when going away). */
  flushSourceDraft(): void {
    this.applySourceDraft();
    this.commitInput();
  }

  private applySourceDraft(): void {
    const draft = this.draft;
    if (draft === null) return;
    this.draft = null;
    if (!this.note) return;
    const clean = sanitizeNoteHtml(draft);
    const shown = this.ctx ? storedToDisplay(clean, this.ctx).html : clean;
    this.editor
      .chain()
      .setMeta('preventUpdate', true)
      .setContent(shown, { emitUpdate: false, parseOptions: { preserveWhitespace: 'full' } })
      .run();
    this.userChanged(false);
  }

  /** Leaves source mode and makes the body editable again before the program replaces it. */
  prepareExternalReplace(): void {
    this.draft = null;
    this.mode = 'edit';
    this.applyEditable();
    this.notify();
  }

  private heldTimer: unknown = null;

  /** The note's encrypted-resource list arrived: held images are resolved again. */
  setEncryptedResources(list: EncryptedResourceRef[]): void {
    if (!this.ctx || !this.ctx.isEncrypted) return;
    const wasUnknown = this.ctx.encryptedResources == null;
    this.ctx.encryptedResources = list;
    if (wasUnknown) this.resolveHeld();
  }

  private resolveHeld(): void {
    if (this.heldTimer !== null) this.clock.clearTimeout(this.heldTimer);
    this.heldTimer = null;
    let held = false;
    this.editor.state.doc.descendants((node) => {
      if (node.type.name === 'image' && node.attrs.held) held = true;
      return !held;
    });
    if (held) this.setContent(this.storedHtml());
  }

  private setContent(stored: string): void {
    const shown = this.ctx ? storedToDisplay(stored, this.ctx) : null;
    if (this.heldTimer !== null) this.clock.clearTimeout(this.heldTimer);
    this.heldTimer = null;
    // Held images wait 3 s for the list at most; then they are resolved against what is known.
    if (shown?.held) {
      this.heldTimer = this.clock.setTimeout(() => {
        this.heldTimer = null;
        if (this.ctx && this.ctx.encryptedResources == null) this.ctx.encryptedResources = [];
        this.resolveHeld();
      }, HELD_WAIT_MS);
    }
    if (shown?.element) {
      // The rewritten elements are read as they are, without printing and parsing them again.
      const doc = PmDOMParser.fromSchema(this.editor.schema).parse(shown.element);
      const { state } = this.editor;
      const tr = state.tr.replaceWith(0, state.doc.content.size, doc.content).setMeta('addToHistory', false).setMeta('preventUpdate', true);
      tr.setSelection(TextSelection.atStart(tr.doc));
      this.editor.view.dispatch(tr);
      return;
    }
    this.editor
      .chain()
      .setMeta('addToHistory', false)
      .setMeta('preventUpdate', true)
      .setContent(shown?.html ?? stored, { emitUpdate: false })
      .run();
  }

  /** The body in its stored form. */
  storedHtml(): string {
    const html = storedHtmlOf(this.editor.state.doc, this.editor.schema);
    return this.ctx ? displayToStored(html, this.ctx) : html;
  }

  // A change only marks the body changed: printing the whole document to its stored form
  // is left to `commitInput`, which the timed save, a flush and the window's own saves call,
  // so that a key press costs the same in a note of 2 MB as in a short one.
  private userChanged(fromPaste: boolean): void {
    if (!this.note) return;
    if (fromPaste && this.images.hasForeignImages()) void this.images.adoptPastedImages();
    this.uncommitted = true;
    this.options.ports.onInputActivity();
    this.autosaves.restartAutosave();
    this.links.updateLinkSuggestion();
    this.tags.scheduleTagSuggestion();
  }

  private uncommitted = false;
  /** How many times the body was printed to its stored form for the window. */
  commits = 0;

  /** Whether changes typed since the last `commitInput` wait to be handed to the window. */
  hasUncommittedInput(): boolean {
    return this.uncommitted;
  }

  /** Hands changes typed since the last call to the window in the stored form (once). */
  commitInput(): void {
    if (!this.uncommitted) return;
    this.uncommitted = false;
    const note = this.note;
    if (!note) return;
    const stored = this.storedHtml();
    this.commits++;
    this.note = { ...note, content: stored };
    this.options.ports.onContentChange(stored, true);
    this.syncHashtagTags(stored);
  }

  // A tag that was a hashtag before the change and no longer is leaves the note.
  private syncHashtagTags(stored: string): void {
    const now = new Set(extractHashtags(stored));
    const before = typeof this.seenHashtags === 'string' ? new Set(extractHashtags(this.seenHashtags)) : this.seenHashtags;
    this.seenHashtags = now;
    const note = this.note;
    if (!note) return;
    const kept = note.tags.filter((t) => !(before.has(t) && !now.has(t)));
    if (kept.length !== note.tags.length) {
      this.note = { ...note, tags: kept };
      this.options.ports.onTagsChange(kept);
    }
  }

  /** Saves at once when a timed save is still waiting. */
  flushAutosave(): void {
    this.autosaves.flushAutosave();
  }

  /** Saves at once, taking the place of a timed save still waiting. */
  saveNow(): void {
    this.autosaves.saveNow();
  }

  destroy(): void {
    this.flushSourceDraft();
    this.flushAutosave();
    this.editor.destroy();
  }

  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private notify(): void {
    for (const l of this.listeners) l();
  }

  run(action: ShortcutAction): boolean {
    const c = this.editor.chain().focus();
    switch (action) {
      case 'bold':
        return c.toggleBold().run();
      case 'italic':
        return c.toggleItalic().run();
      case 'underline':
        return c.toggleUnderline().run();
      case 'strikethrough':
        return c.toggleStrike().run();
      case 'inlineCode':
        return c.toggleCode().run();
      case 'highlight':
        return c.toggleMark('highlight').run();
      case 'blockquote':
        return c.toggleBlockquote().run();
      case 'horizontalRule':
        return c.setHorizontalRule().run();
      case 'bulletList':
        return c.toggleBulletList().run();
      case 'orderedList':
        return c.toggleOrderedList().run();
      case 'taskList':
        return c.toggleTaskList().run();
      case 'codeBlock':
        return c.toggleCodeBlock().run();
      case 'accordion':
        return this.insertAccordion();
      case 'link':
        return this.toggleLink();
      case 'insertImage':
        this.options.ports.pickImages();
        return true;
      case 'indent':
        return changeIndent(this.editor, 1);
      case 'outdent':
        return changeIndent(this.editor, -1);
      case 'search':
      case 'replaceAll':
        this.options.ports.openSearch(action === 'replaceAll' && this.editor.isEditable);
        return true;
      case 'save':
        this.flushSourceDraft();
        this.saveNow();
        return true;
      default: {
        const heading = /^heading([1-6])$/.exec(action);
        if (heading) return c.toggleHeading({ level: Number(heading[1]) as 1 | 2 | 3 | 4 | 5 | 6 }).run();
        return false;
      }
    }
  }

  // An editor made without texts names a new section in Japanese, the base language.
  private get sectionTitle(): string {
    return this.options.sectionTexts?.title || 'セクション';
  }

  insertAccordion(): boolean {
    return this.editor
      .chain()
      .focus()
      .insertContent({
        type: 'accordion',
        attrs: { open: true },
        content: [
          { type: 'accordionTitle', content: [{ type: 'paragraph', content: [{ type: 'text', text: this.sectionTitle }] }] },
          { type: 'accordionContent', content: [{ type: 'paragraph' }] },
        ],
      })
      .run();
  }

  insertTable(): boolean {
    return this.editor.chain().focus().insertTable({ rows: 3, cols: 3, withHeaderRow: true }).run();
  }

  private toggleLink(): boolean {
    if (this.editor.isActive('link')) return this.editor.chain().focus().extendMarkRange('link').unsetLink().run();
    const { from, to } = this.editor.state.selection;
    const asked = this.options.ports.promptLink();
    // The address is asked in a dialog of the window; the link goes on the text that was
    // selected when it was asked, once the dialog has closed.
    void asked?.then((answer) => {
      const url = (answer ?? '').trim();
      if (!url || this.editor.isDestroyed) return;
      this.editor.chain().focus().setTextSelection({ from, to }).extendMarkRange('link').setLink({ href: url }).run();
    });
    return true;
  }

  /** Inserts an image already stored for this note at the caret, or at `at`. */
  insertImage(displayUrl: string, reference?: string, at?: number): void {
    this.images.insertImage(displayUrl, reference, at);
  }

  /** Stores image bytes as a new resource of the note and inserts it. */
  insertImageBytes(bytes: Uint8Array, mime: string, at?: number): Promise<boolean> {
    return this.images.insertImageBytes(bytes, mime, at);
  }

  /**
   * Files dropped from the desktop at (x, y), in the page's pixels: image files are copied
   * into the note (read and stored when copying fails), inserted there and saved at once.
   */
  dropFiles(paths: string[], x: number, y: number): Promise<void> {
    return this.images.dropFiles(paths, x, y);
  }

  private tableEditing = false;

  private insideNode(names: string[]): { pos: number; size: number } | null {
    const { $from } = this.editor.state.selection;
    for (let d = $from.depth; d > 0; d--)
      if (names.includes($from.node(d).type.name)) return { pos: $from.before(d), size: $from.node(d).nodeSize };
    return null;
  }

  inTable(): boolean {
    return this.insideNode(['tableCell', 'tableHeader']) !== null;
  }
  inAccordion(): boolean {
    return this.insideNode(['accordion']) !== null;
  }
  isTableEditing(): boolean {
    return this.tableEditing;
  }
  setTableEditing(on: boolean): void {
    this.tableEditing = on && this.inTable();
    this.notify();
  }
  private leaveTableEditingOutsideTables(): void {
    if (this.tableEditing && !this.inTable()) this.setTableEditing(false);
  }

  /** A table command of the menus and the table bar. */
  tableCommand(
    command: 'addRowBefore' | 'addRowAfter' | 'addColumnBefore' | 'addColumnAfter' | 'deleteRow' | 'deleteColumn' | 'deleteTable',
  ): boolean {
    const done = this.editor.chain().focus()[command]().run();
    this.leaveTableEditingOutsideTables();
    this.notify();
    return done;
  }

  deleteAccordion(): boolean {
    const at = this.insideNode(['accordion']);
    if (!at) return false;
    this.editor.view.dispatch(this.editor.state.tr.delete(at.pos, at.pos + at.size));
    return true;
  }

  /** Selects the whole section and copies it. */
  copyAccordion(): boolean {
    const at = this.insideNode(['accordion']);
    if (!at) return false;
    this.editor.view.dispatch(this.editor.state.tr.setSelection(NodeSelection.create(this.editor.state.doc, at.pos)));
    return typeof document.execCommand === 'function' ? document.execCommand('copy') : false;
  }

  /** Selects the image at `pos` as a whole, so that a drag moves it. */
  /** The image menu's "add as resource". */
  addImageAsResource(src: string): Promise<void> {
    return this.images.addImageAsResource(src);
  }

  /** Deletes the selected image. */
  deleteSelectedImage(): boolean {
    return this.images.deleteSelectedImage();
  }

  /** The stored reference of a shown image address, when this view knows it. */
  referenceOf(src: string): string | null {
    return this.images.referenceOf(src);
  }

  /** Makes the image at `pos` the note's only cover image and saves at once. */
  setCoverImage(pos: number): void {
    this.images.setCoverImage(pos);
  }

  /** The clipboard text that lets a paste into this same note reuse the image. */
  imageReferenceText(src: string): string | null {
    return this.images.imageReferenceText(src);
  }

  /** Pasted HTML from the menu goes through the same cleaning as a paste. */
  pasteHtml(html: string): void {
    this.editor.view.pasteHTML(html);
  }

  /** Folds or unfolds the heading at a top-level position. */
  toggleFold(headingPos: number): void {
    this.editor.view.dispatch(this.editor.state.tr.setMeta(foldKey, headingPos).setMeta('addToHistory', false));
  }

  // ----- search and replace -----

  private searchOpen = false;
  private globalQuery = '';

  /** The window's search query, highlighted while no search bar is open. */
  setGlobalQuery(query: string): void {
    this.globalQuery = query;
    if (!this.searchOpen) this.editor.view.dispatch(setSearch(this.editor.state.tr, query));
  }

  /** Opens (or updates) the search bar's query; the first match becomes current. */
  search(query: string): number {
    this.searchOpen = true;
    this.editor.view.dispatch(setSearch(this.editor.state.tr, query));
    this.revealCurrent();
    return this.searchMatches().count;
  }

  searchMatches(): { count: number; current: number } {
    const s = searchState(this.editor.state);
    return { count: s?.matches.length ?? 0, current: s?.current ?? -1 };
  }

  /** Moves to the next (or previous) match, wrapping. */
  searchStep(back = false): void {
    const s = searchState(this.editor.state);
    if (!s || s.matches.length === 0) return;
    const n = s.matches.length;
    this.editor.view.dispatch(setSearch(this.editor.state.tr, s.query, (s.current + (back ? n - 1 : 1)) % n));
    this.revealCurrent();
  }

  private revealCurrent(): void {
    const s = searchState(this.editor.state);
    const m = s && s.current >= 0 ? s.matches[s.current] : undefined;
    if (!m || !this.editor.view.dom.isConnected) return;
    const { node } = this.editor.view.domAtPos(m.from);
    const el = node instanceof Element ? node : node.parentElement;
    const scroller = el?.closest('.qm-editor-body') ?? null;
    if (el && scroller) scroller.scrollTop += el.getBoundingClientRect().top - scroller.getBoundingClientRect().top - 80;
  }

  /** Replaces the current match. */
  replaceCurrent(text: string): void {
    const s = searchState(this.editor.state);
    const m = s && s.current >= 0 ? s.matches[s.current] : undefined;
    if (!s || !m || !this.editor.isEditable) return;
    this.editor.view.dispatch(this.editor.state.tr.insertText(text, m.from, m.to));
    this.editor.view.dispatch(setSearch(this.editor.state.tr, s.query, s.current));
  }

  /** Replaces every match, from the last to the first so earlier positions stay valid. */
  replaceAll(text: string): void {
    const s = searchState(this.editor.state);
    if (!s || s.matches.length === 0 || !this.editor.isEditable) return;
    const tr = this.editor.state.tr;
    let last = Infinity;
    for (const m of [...s.matches].reverse()) {
      if (m.to > last) continue; // an overlapping match already replaced
      tr.insertText(text, m.from, m.to);
      last = m.from;
    }
    this.editor.view.dispatch(tr);
  }

  /** Closes the search bar; the global query's highlight comes back. */
  closeSearch(): void {
    this.searchOpen = false;
    this.editor.view.dispatch(setSearch(this.editor.state.tr, this.globalQuery));
  }

  // ----- hashtag suggestions (editorTags.ts) -----

  tagSuggestions(): TagSuggestion | null {
    return this.tags.tagSuggestions();
  }

  closeTagSuggestion(): void {
    this.tags.closeTagSuggestion();
  }

  /** Puts "#" + the chosen name in place of the typed token and confirms the tag. */
  chooseTag(entry: { tag: string }): void {
    this.tags.chooseTag(entry);
  }

  /** The toolbar's tag adder: "#" + name and a space at the caret, and the tag confirmed. */
  addTagAtCaret(name: string): void {
    this.tags.addTagAtCaret(name);
  }

  // ----- the "[[" note-link list (editorLinks.ts) -----

  noteLinkSuggestion(): NoteLinkSuggestion | null {
    return this.links.noteLinkSuggestion();
  }

  closeNoteLinkSuggestion(): void {
    this.links.closeNoteLinkSuggestion();
  }

  /** Replaces "[[" and the query with a link to the chosen note and a space. */
  chooseNoteLink(target: LinkTarget, untitled: string): void {
    this.links.chooseNoteLink(target, untitled);
  }

  private suggestionKey(event: KeyboardEvent): boolean {
    const tag = this.tags.tagSuggestion;
    if (tag && !event.isComposing && !this.links.linkSuggestion) {
      const plain = !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
      if (plain && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
        const n = tag.entries.length;
        this.tags.tagSuggestion = { ...tag, index: (tag.index + (event.key === 'ArrowDown' ? 1 : n - 1)) % n };
        this.notify();
        return true;
      }
      if (event.key === 'Enter' || event.key === 'Tab') {
        this.chooseTag(tag.entries[tag.index]);
        return true;
      }
      if (event.key === 'Escape') {
        this.closeTagSuggestion();
        return true;
      }
    }
    const s = this.links.linkSuggestion;
    if (!s || event.isComposing) return false;
    if (event.key === 'Escape') {
      this.closeNoteLinkSuggestion();
      return true;
    }
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      const n = s.entries.length;
      if (n > 0) this.links.linkSuggestion = { ...s, index: (s.index + (event.key === 'ArrowDown' ? 1 : n - 1)) % n };
      this.notify();
      return true;
    }
    if (event.key === 'Enter') {
      const target = s.entries[s.index];
      if (target) this.chooseNoteLink(target, this.options.untitled?.() ?? '');
      else this.closeNoteLinkSuggestion();
      return true;
    }
    return false;
  }
}
