// The note editor as drawn in a window: the title field, the toolbar, the body and the
// note-link list. The editing itself is NoteEditor's; this only binds it to a note.

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Selection } from '@tiptap/pm/state';
import { dialogs, fs } from '../client/shell';
import { dropInside, useShellEvent, type FileDrop } from '../window/useShellEvent';
import { imageFileExt, localFilePath } from './images';
import { formatDate } from '../client/helpers';
import { useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { Menu } from '../controls/Menu';
import {
  Bold, Check, ChevronDown, ChevronUp, Eye, EyeOff, FileCode, FileX, Highlighter, Image as ImageIcon, IndentDecrease, IndentIncrease, Italic, Link, List, ListChecks,
  ListCollapse, ListOrdered, Code, Save, SeparatorHorizontal, SquareCode, Strikethrough, Table, TextQuote, Underline, X, type LucideIcon,
} from 'lucide-react';
import './editor.css';
import { tagAdderEntries, typedTagName } from './hashtags';
import { NoteEditor, linkTargetLabel, type CaretPoint, type EditorNote, type LinkTarget } from './noteEditor';
import type { NoteEditorViewPorts } from './editorViewPorts';
import type { ShortcutAction } from './keyboard';
import { useEditorQuestions } from './LinkDialog';

export interface NoteEditorViewProps {
  note: EditorNote | null;
  /** The store's forced-refresh counter of the note: a change reloads the body. */
  refreshToken?: number;
  readOnly?: boolean;
  verifyPending?: boolean;
  locking?: boolean;
  fontSize?: number;
  lineSpacing?: string;
  persistentId?: string;
  linkTargets?: LinkTarget[];
  /** How many notes of the notebook carry each tag. */
  tagCounts?: ReadonlyMap<string, number>;
  shortcuts?: Record<string, string>;
  /** Creation and update times (ISO 8601) for the status line. */
  createdAt?: string;
  updatedAt?: string;
  /** An encrypted notebook that is unlocked, for the status line. */
  unlocked?: boolean;
  /** The body failed to load or to be checked; the main window offers a retry. */
  loadError?: 'load' | 'verify' | null;
  onRetryLoad?(): void;
  /** Focus and select the title (a note just created). */
  focusTitle?: boolean;
  onFocusTitleConsumed?(): void;
  onTitleChange(title: string): void;
  /** The editor behind the view, for inserting images and scrolling from outside. */
  onReady?(editor: NoteEditor | null): void;
  /** Controls of the window's own at the toolbar's end (the note's line spacing). */
  toolbarEnd?: ReactNode;
  ports: NoteEditorViewPorts;
}



type ToolbarEntry = [ShortcutAction | 'table', string, LucideIcon];
const TOOLBAR: ToolbarEntry[] = [
  ['bold', 'bold', Bold], ['italic', 'italic', Italic], ['underline', 'underline', Underline], ['strikethrough', 'strikethrough', Strikethrough],
  ['highlight', 'highlight', Highlighter], ['bulletList', 'bullet_list', List], ['orderedList', 'ordered_list', ListOrdered], ['taskList', 'task_list', ListChecks],
  ['inlineCode', 'inline_code', Code], ['codeBlock', 'code_block', SquareCode], ['horizontalRule', 'divider', SeparatorHorizontal], ['blockquote', 'blockquote', TextQuote],
  ['link', 'link', Link], ['insertImage', 'image', ImageIcon], ['accordion', 'accordion', ListCollapse], ['table', 'table', Table], ['indent', 'indent_more', IndentIncrease],
  ['outdent', 'indent_less', IndentDecrease], ['save', 'save', Save],
];

export function NoteEditorView(props: NoteEditorViewProps) {
  const t = useTranslation();
  const host = useRef<HTMLDivElement>(null);
  const title = useRef<HTMLTextAreaElement>(null);
  const [editor, setEditor] = useState<NoteEditor | null>(null);
  const [, setTick] = useState(0);
  const [menu, setMenu] = useState<{ x: number; y: number; image?: { pos: number; src: string } } | null>(null);
  const [searchBar, setSearchBar] = useState<{ query: string; replace: string | null } | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const asked = useEditorQuestions();
  const questions = useRef(asked);
  questions.current = asked;
  const dbChangeListeners = useRef(new Set<(notebookId: string) => void>()).current;
  const bound = useRef<{ key: string; token: number | undefined; empty: boolean } | null>(null);

  useEffect(() => {
    const ed = new NoteEditor({
      element: host.current,
      ports: {
        onContentChange: (html, user) => latest.current.ports.onContentChange(html, user),
        onSave: (trigger) => latest.current.ports.onSave(trigger),
        onTagsChange: (tags) => latest.current.ports.onTagsChange(tags),
        onTagClick: (tag) => latest.current.ports.onTagClick(tag),
        onTagConfirm: (id, tag) => latest.current.ports.onTagConfirm(id, tag),
        onNoteLinkClick: (id, pid) => latest.current.ports.onNoteLinkClick(id, pid),
        onInputActivity: () => latest.current.ports.onInputActivity(),
        onError: (key) => latest.current.ports.onError(key),
        onOpLog: (op, detail) => latest.current.ports.onOpLog(op, detail),
        onCoverImageSet: (reference) => latest.current.ports.onCoverImageSet(reference),
        storeImage: (note, bytes, mime) => latest.current.ports.storeImage(note, bytes, mime),
        copyImageFile: (note, path) => latest.current.ports.copyImageFile(note, path),
        readImageFile: (path) => latest.current.ports.readImageFile(path),
        fetchImage: (src) => latest.current.ports.fetchImage(src),
        fileExists: (path) => latest.current.ports.fileExists(path),
        promptLink: () => questions.current.askLink(),
        pickImages: () => latest.current.ports.pickImages(),
        prepareDrag: (src, reference) => latest.current.ports.prepareDrag(src, reference),
        openImage: (note, src) => latest.current.ports.openImage(note, src),
        openSearch: (withReplace) => setSearchBar({ query: '', replace: withReplace ? '' : null }),
        addImageResource: (note, src, reference) => latest.current.ports.addImageResource(note, src, reference, () => questions.current.askOverwrite()),
        isUnlocked: (id) => latest.current.ports.isUnlocked(id),
        onNotebookChanged: (listener) => {
          dbChangeListeners.add(listener);
          return () => dbChangeListeners.delete(listener);
        },
      },
      shortcuts: () => latest.current.shortcuts ?? {},
      persistentId: () => latest.current.persistentId ?? '',
      linkTargets: () => latest.current.linkTargets ?? [],
      tagCounts: () => latest.current.tagCounts ?? new Map(),
      placeholder: t('editor.ph.content'),
      foldTexts: { collapse: t('editor.heading_fold_collapse'), expand: t('editor.heading_fold_expand') },
      untitled: () => t('common.untitled'),
      sectionTexts: { title: t('editor.section_default_title'), toggle: t('editor.section_toggle') },
    });
    const off = ed.onChange(() => setTick((n) => n + 1));
    setEditor(ed);
    latest.current.onReady?.(ed);
    return () => {
      latest.current.onReady?.(null);
      off();
      ed.destroy();
      bound.current = null;
    };
    // The editor lives as long as the view; texts and ports are read through `latest`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Another process changed a notebook's database: failed vault images try again.
  useShellEvent('external-notes-db-changed', (payload) => {
    const id = typeof payload === 'string' ? payload : (payload as { notebookId?: string } | null)?.notebookId;
    if (id) for (const l of dbChangeListeners) l(id);
  });

  // Files dropped from the desktop reach the page as a shell event; those over the body go in.
  useShellEvent('window:file-drop', (payload) => {
    const drop = payload as FileDrop;
    if (!editor || !dropInside(host.current, drop)) return;
    void editor.dropFiles(drop.paths, drop.x, drop.y);
  });

  // Bind a note when another is shown, when its body first arrives, or on a forced refresh.
  useEffect(() => {
    if (!editor) return;
    const note = props.note;
    const key = note ? `${note.notebookId}/${note.id}` : '';
    const empty = !note || note.content === '';
    const last = bound.current;
    if (last && last.key === key && last.token === props.refreshToken && (last.empty === empty || !empty)) {
      if (note) editor.setTags(note.tags);
      if (note?.encryptedResources) editor.setEncryptedResources(note.encryptedResources);
      return;
    }
    bound.current = { key, token: props.refreshToken, empty };
    editor.showNote(note);
  }, [editor, props.note, props.refreshToken]);

  const bodyEmpty = props.note?.content === '';
  useEffect(() => {
    editor?.setEditable(!props.readOnly && !props.verifyPending && !props.locking && props.loadError !== 'verify');
  }, [editor, props.readOnly, props.verifyPending, props.locking, props.loadError, bodyEmpty]);

  const shownId = props.note?.id;
  useEffect(() => {
    if (!props.focusTitle || shownId === undefined) return;
    const timer = setTimeout(() => {
      const field = title.current;
      field?.focus();
      // What was typed already stays: the caret goes after it instead of selecting it.
      if (field?.value === '') field.select();
      else field?.setSelectionRange(field.value.length, field.value.length);
      latest.current.onFocusTitleConsumed?.();
    }, 50);
    return () => clearTimeout(timer);
  }, [props.focusTitle, shownId]);

  // The field's height follows the text it shows, also when another note's title replaces it.
  useLayoutEffect(() => fitTitleHeight(title.current), [props.note?.id, props.note?.title]);

  const fontSize = props.fontSize ?? 14;
  const titleKey = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' || e.key === 'ArrowDown') {
      e.preventDefault();
      if (editor) focusBodyStart(editor);
    }
  };
  // A toolbar button: its icon, and its name for the tooltip and for a screen reader.
  const toolButton = (action: string, label: string, Icon: LucideIcon, run: () => void, disabled?: boolean) => (
    <button key={action} type="button" data-action={action} aria-label={label} title={label} disabled={disabled} onMouseDown={(e) => e.preventDefault()} onClick={run}>
      <Icon size={16} aria-hidden />
    </button>
  );
  const suggestion = editor?.noteLinkSuggestion() ?? null;
  const tagList = editor?.tagSuggestions() ?? null;
  const act = (action: ShortcutAction | 'table') => {
    if (!editor) return;
    if (action === 'table') editor.insertTable();
    else editor.run(action);
  };
  const note = props.note;
  const language = useAppStore((st) => st.appLanguage);
  // Children keep their places so the body's element stays the editor's for its whole life.
  return (
    <div className={note ? 'qm-editor' : 'qm-editor-empty'} data-testid={note ? 'note-editor' : 'editor-empty'} style={{ fontSize: `${fontSize}px` }}>
      {note && props.loadError ? (
        <div className="qm-editor-load-error" role="alert" data-testid="editor-load-error">
          {t(props.loadError === 'verify' ? 'editor.body_verify_failed' : 'editor.body_load_failed')}
          <button type="button" onClick={() => props.onRetryLoad?.()}>
            {t('compact.retry')}
          </button>
        </div>
      ) : null}
      {note ? (
        <textarea
          ref={title}
          data-testid="note-title"
          className="qm-editor-title"
          rows={1}
          style={{ fontSize: `${Math.round(fontSize * 1.7)}px` }}
          placeholder={t('editor.ph.title')}
          value={note.title}
          readOnly={props.readOnly}
          onChange={(e) => props.onTitleChange(e.target.value.replace(/\r?\n/g, ' '))}
          onInput={(e) => fitTitleHeight(e.currentTarget)}
          onKeyDown={titleKey}
          onBlur={() => props.ports.onSave('autosave')}
        />
      ) : (
        <div>
          <p>{t('editor.empty.select_note')}</p>
          <p>{t('editor.empty.or_create')}</p>
        </div>
      )}
      {note && (
      <div className="qm-editor-toolbar" role="toolbar">
        {editor && (
          <>
            {toolButton('htmlView', t(editor.sourceMode() === 'read' ? 'editor.toolbar.html_view_exit' : 'editor.toolbar.html_view'), editor.sourceMode() === 'read' ? EyeOff : Eye, () => editor.toggleHtmlView(), props.readOnly)}
            {toolButton('htmlEdit', t(editor.sourceMode() === 'source' ? 'editor.toolbar.html_edit_exit' : 'editor.toolbar.html_edit'), editor.sourceMode() === 'source' ? FileX : FileCode, () => editor.toggleHtmlSource(), props.readOnly)}
          </>
        )}
        {editor && <TagAdder editor={editor} counts={props.tagCounts ?? new Map()} onNote={note.tags} />}
        {TOOLBAR.map(([action, key, icon]) => toolButton(action, t(`editor.toolbar.${key}`), icon, () => act(action)))}
        {props.toolbarEnd}
      </div>
      )}
      {note && editor?.sourceMode() === 'source' && (
        <textarea
          data-testid="note-source"
          className="qm-editor-source"
          style={{ fontFamily: 'monospace', minHeight: '400px', width: '100%' }}
          defaultValue={editor.sourceDraft() ?? ''}
          onChange={(e) => editor.setSourceDraft(e.target.value)}
        />
      )}
      {note && editor?.isTableEditing() && <TableBar editor={editor} />}
      <div
        ref={host}
        data-testid="note-body"
        onContextMenu={(e) => {
          if (!editor?.editor.isEditable) return;
          e.preventDefault();
          const img = (e.target as HTMLElement).closest?.('img:not(.ProseMirror-separator)') as HTMLImageElement | null;
          const pos = img ? editor.editor.view.posAtDOM(img, 0) : -1;
          setMenu({ x: e.clientX, y: e.clientY, image: img && pos >= 0 ? { pos, src: img.getAttribute('src') ?? '' } : undefined });
        }}
        hidden={!note || editor?.sourceMode() === 'source'}
        className={`qm-editor-body spacing-${props.lineSpacing ?? 'standard'}${props.locking ? ' is-locking' : ''}`} />
      {note && (
        <div className="qm-editor-status" data-testid="editor-status">
          {props.createdAt && <span>{t('editor.status.created')}{props.createdAt.slice(0, 10)}</span>}
          {props.updatedAt && <span>{t('editor.status.updated')}{formatDate(props.updatedAt, language)}</span>}
          <span>{t(note.isEncrypted && props.unlocked ? 'editor.unlocked' : 'editor.plaintext')}</span>
        </div>
      )}
      {note && menu?.image && editor && <ImageMenu editor={editor} at={menu} image={menu.image} onClose={() => setMenu(null)} />}
      {note && menu && !menu.image && editor && <BodyMenu editor={editor} at={menu} onClose={() => setMenu(null)} insertFromResources={props.ports.insertFromResources ?? undefined} />}
      {note && searchBar && editor && (
        <SearchBar
          editor={editor}
          state={searchBar}
          onChange={setSearchBar}
          onClose={() => {
            setSearchBar(null);
            editor.closeSearch();
          }}
        />
      )}
      {note && tagList && onPage(
        <div className="qm-tag-suggest qm-caret-list" role="listbox" data-testid="tag-suggest" style={caretListStyle(tagList.at)}>
          {tagList.entries.map((entry, i) => (
            <button key={`${entry.create}:${entry.tag}`} type="button" role="option" aria-selected={i === tagList.index} onMouseDown={(e) => e.preventDefault()} onClick={() => editor?.chooseTag(entry)}>
              {entry.create ? t('editor.tag.create_new', { tag: entry.tag }) : `#${entry.tag}`}
            </button>
          ))}
        </div>,
        tagList.at !== null,
      )}
      {note && suggestion && onPage(
        <div className="qm-notelink-list qm-caret-list" role="listbox" data-testid="notelink-list" style={caretListStyle(suggestion.at)}>
          <div className="qm-notelink-title">{t('notelink.title')}</div>
          {suggestion.entries.length === 0 ? (
            <div>{suggestion.query ? t('notelink.no_match', { query: suggestion.query }) : t('notelink.no_notes')}</div>
          ) : (
            suggestion.entries.map((entry, i) => (
              <button key={entry.id} type="button" role="option" aria-selected={i === suggestion.index} onMouseDown={(e) => e.preventDefault()} onClick={() => editor?.chooseNoteLink(entry, t('common.untitled'))}>
                {linkTargetLabel(entry, 38, t('common.untitled'))}
              </button>
            ))
          )}
        </div>,
        suggestion.at !== null,
      )}
      {onPage(asked.dialog)}
    </div>
  );
}

/**
 * A list or menu fixed to a point of the page, drawn in the page's body: the pane around the
 * editor is contained for speed, and a contained pane would place fixed children in itself.
 */
function onPage(node: ReactNode, fixed = true): ReactNode {
  return fixed && typeof document !== 'undefined' ? createPortal(node, document.body) : node;
}

/** A list drawn at the caret: fixed to the page point under it (in the flow where there is none). */
function caretListStyle(at: CaretPoint | null): CSSProperties | undefined {
  return at ? { position: 'fixed', left: at.left, top: at.top } : undefined;
}

/**
 * Puts the caret at the start of the body at once: the framework's own focus waits for the
 * next frame, and keys typed meanwhile would still go to the title.
 */
export function focusBodyStart(editor: NoteEditor): void {
  const { view } = editor.editor;
  view.dispatch(view.state.tr.setSelection(Selection.atStart(view.state.doc)).scrollIntoView());
  view.focus();
}

/** The title field grows with its text and shrinks back with it. */
function fitTitleHeight(el: HTMLTextAreaElement | null): void {
  if (!el) return;
  el.style.height = 'auto';
  el.style.height = `${el.scrollHeight}px`;
}

function SearchBar(props: { editor: NoteEditor; state: { query: string; replace: string | null }; onChange(s: { query: string; replace: string | null }): void; onClose(): void }) {
  const t = useTranslation();
  const { editor, state } = props;
  const { count, current } = editor.searchMatches();
  const keys = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      editor.searchStep(e.shiftKey);
      props.onChange({ ...state });
    } else if (e.key === 'Escape') {
      e.preventDefault();
      props.onClose();
    }
  };
  return (
    <div className="qm-editor-search" data-testid="editor-search">
      <input
        autoFocus
        data-testid="search-query"
        placeholder={t('editor.search.placeholder')}
        value={state.query}
        onChange={(e) => {
          editor.search(e.target.value);
          props.onChange({ ...state, query: e.target.value });
        }}
        onKeyDown={keys}
      />
      <span data-testid="search-count">{count === 0 ? t('editor.search.no_results') : `${current + 1}/${count}`}</span>
      <button type="button" title={t('editor.search.prev')} aria-label={t('editor.search.prev')} onClick={() => (editor.searchStep(true), props.onChange({ ...state }))}><ChevronUp size={14} aria-hidden /></button>
      <button type="button" title={t('editor.search.next')} aria-label={t('editor.search.next')} onClick={() => (editor.searchStep(), props.onChange({ ...state }))}><ChevronDown size={14} aria-hidden /></button>
      {state.replace !== null && (
        <>
          <input data-testid="search-replace" placeholder={t('editor.search.replace_ph')} value={state.replace} onChange={(e) => props.onChange({ ...state, replace: e.target.value })} onKeyDown={keys} />
          <button type="button" onClick={() => (editor.replaceCurrent(state.replace ?? ''), props.onChange({ ...state }))}>{t('editor.search.replace')}</button>
          <button type="button" onClick={() => (editor.replaceAll(state.replace ?? ''), props.onChange({ ...state }))}>{t('editor.search.replace_all')}</button>
        </>
      )}
      <button type="button" title={t('editor.search.close')} aria-label={t('editor.search.close')} onClick={props.onClose}><X size={14} aria-hidden /></button>
    </div>
  );
}

function TagAdder(props: { editor: NoteEditor; counts: ReadonlyMap<string, number>; onNote: readonly string[] }) {
  const t = useTranslation();
  const [text, setText] = useState('');
  const [open, setOpen] = useState(false);
  const entries = tagAdderEntries(text, props.counts);
  const add = (name: string) => {
    props.editor.addTagAtCaret(name);
    setText('');
    setOpen(false);
  };
  return (
    <div className="qm-tag-adder" data-testid="tag-adder">
      <input
        placeholder={t('editor.tag.search_ph')}
        value={text}
        onFocus={() => setOpen(true)}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && text.trim() !== '') {
            e.preventDefault();
            add(typedTagName(text));
          } else if (e.key === 'Escape') setOpen(false);
        }}
      />
      {open && (
        <div role="listbox">
          {entries.length === 0 && text.trim() !== '' ? (
            <div>{`${t('editor.tag.enter_hint_pre')}${text.trim()}${t('editor.tag.enter_hint_post')}`}</div>
          ) : (
            entries.map((tag) => {
              const has = props.onNote.includes(tag);
              return (
                <button key={tag} type="button" role="option" aria-checked={has} disabled={has} onMouseDown={(e) => e.preventDefault()} onClick={() => add(tag)}>
                  {has && <Check size={12} aria-hidden />}#{tag}
                </button>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}

type MenuEntry = [string, () => unknown] | null;

async function pasteFromClipboard(editor: NoteEditor): Promise<void> {
  const items = await navigator.clipboard.read();
  for (const item of items) {
    const image = item.types.find((type) => type.startsWith('image/'));
    if (image) {
      await editor.insertImageBytes(new Uint8Array(await (await item.getType(image)).arrayBuffer()), image);
      return;
    }
  }
  for (const item of items) {
    if (item.types.includes('text/html')) return editor.pasteHtml(await (await item.getType('text/html')).text());
  }
  const text = await navigator.clipboard.readText();
  if (text) editor.editor.chain().focus().insertContent(text).run();
}

// The body's context menu: editing, formats, insertions, sections and tables.
function BodyMenu(props: { editor: NoteEditor; at: { x: number; y: number }; onClose(): void; insertFromResources?: () => void }) {
  const { editor } = props;
  const ed = editor.editor;
  const exec = (command: string) => () => {
    ed.commands.focus();
    document.execCommand(command);
  };
  const run = (action: ShortcutAction) => () => editor.run(action);
  const table = editor.inTable();
  const entries: MenuEntry[] = [
    ['editor.menu.cut', exec('cut')],
    ['editor.menu.copy', exec('copy')],
    ['editor.menu.paste', () => pasteFromClipboard(editor)],
    ['editor.menu.select_all', () => ed.chain().focus().selectAll().run()],
    null,
    ['editor.menu.h1', run('heading1')],
    ['editor.menu.h2', run('heading2')],
    ['editor.menu.h3', run('heading3')],
    ['editor.menu.normal_text', () => ed.chain().focus().setParagraph().run()],
    ['editor.menu.bold', run('bold')],
    ['editor.menu.italic', run('italic')],
    ['editor.menu.underline', run('underline')],
    ['editor.menu.strikethrough', run('strikethrough')],
    ['editor.menu.highlight', run('highlight')],
    ['editor.menu.bullet_list', run('bulletList')],
    ['editor.menu.ordered_list', run('orderedList')],
    ['editor.menu.task_list', run('taskList')],
    ['editor.menu.blockquote', run('blockquote')],
    ['editor.menu.remove_format', () => ed.chain().focus().unsetAllMarks().clearNodes().run()],
    null,
    ['editor.menu.add_link', run('link')],
    ['editor.menu.insert_image', run('insertImage')],
    ['editor.menu.insert_divider', run('horizontalRule')],
    ['editor.menu.insert_accordion', () => editor.insertAccordion()],
    ...(editor.inAccordion()
      ? ([
          ['editor.menu.delete_accordion', () => editor.deleteAccordion()],
          ['editor.menu.copy_accordion', () => editor.copyAccordion()],
        ] as MenuEntry[])
      : []),
    null,
    ['editor.menu.insert_table', () => editor.insertTable()],
    ...(table
      ? ([
          editor.isTableEditing() ? ['editor.menu.exit_table', () => editor.setTableEditing(false)] : ['editor.menu.edit_table', () => editor.setTableEditing(true)],
          ['editor.menu.table_add_row_before', () => editor.tableCommand('addRowBefore')],
          ['editor.menu.table_add_row_after', () => editor.tableCommand('addRowAfter')],
          ['editor.menu.table_add_col_before', () => editor.tableCommand('addColumnBefore')],
          ['editor.menu.table_add_col_after', () => editor.tableCommand('addColumnAfter')],
          ['editor.menu.table_delete_row', () => editor.tableCommand('deleteRow')],
          ['editor.menu.table_delete_col', () => editor.tableCommand('deleteColumn')],
          ['editor.menu.table_delete', () => editor.tableCommand('deleteTable')],
        ] as MenuEntry[])
      : []),
    ...(ed.isActive('image') ? ([['editor.menu.delete_image', () => editor.deleteSelectedImage()]] as MenuEntry[]) : []),
    ...(props.insertFromResources ? ([['editor.menu.add_from_resource', props.insertFromResources]] as MenuEntry[]) : []),
  ];
  return <MenuList testId="editor-menu" at={props.at} entries={entries} onClose={props.onClose} />;
}

function MenuList(props: { testId: string; at: { x: number; y: number }; entries: MenuEntry[]; onClose(): void }) {
  const t = useTranslation();
  return onPage(
    <Menu x={props.at.x} y={props.at.y} className="qm-editor-menu" testId={props.testId} onClose={props.onClose} keepFocus>
      {props.entries.map((entry, i) =>
        entry === null ? (
          <hr key={`sep${i}`} />
        ) : (
          <button
            key={entry[0]}
            type="button"
            role="menuitem"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              props.onClose();
              void Promise.resolve(entry[1]()).catch(() => undefined);
            }}
          >
            {t(entry[0])}
          </button>
        ),
      )}
    </Menu>
  );
}

// The bar over a table while table editing is on; it follows every change of the editor.
function TableBar(props: { editor: NoteEditor }) {
  const t = useTranslation();
  const { editor } = props;
  const [box, setBox] = useState<{ left: number; top: number; width: number } | null>(null);
  useEffect(() => {
    const place = () => {
      const { $from } = editor.editor.state.selection;
      let table: Element | null = null;
      for (let d = $from.depth; d > 0 && !table; d--) {
        if ($from.node(d).type.name === 'table') table = editor.editor.view.nodeDOM($from.before(d)) as Element | null;
      }
      const r = table?.getBoundingClientRect();
      setBox(r ? { left: r.left, top: r.top - 36, width: r.width } : null);
    };
    place();
    editor.editor.on('transaction', place);
    return () => {
      editor.editor.off('transaction', place);
    };
  }, [editor]);
  if (!box) return null;
  const commands: [string, Parameters<NoteEditor['tableCommand']>[0]][] = [
    ['editor.menu.table_add_row_before', 'addRowBefore'],
    ['editor.menu.table_add_row_after', 'addRowAfter'],
    ['editor.menu.table_add_col_before', 'addColumnBefore'],
    ['editor.menu.table_add_col_after', 'addColumnAfter'],
    ['editor.menu.table_delete_row', 'deleteRow'],
    ['editor.menu.table_delete_col', 'deleteColumn'],
    ['editor.menu.table_delete', 'deleteTable'],
  ];
  return onPage(
    <div className="qm-table-bar" data-testid="table-bar" style={{ position: 'fixed', left: box.left, top: box.top, minWidth: box.width, height: 32 }}>
      {commands.map(([key, command]) => (
        <button key={command} type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => editor.tableCommand(command)}>
          {t(key)}
        </button>
      ))}
    </div>
  );
}

// An image as PNG bytes, drawn through a canvas when it is in another format.
async function imagePng(src: string): Promise<Blob> {
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.src = src;
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  canvas.getContext('2d')!.drawImage(img, 0, 0);
  return new Promise((done, fail) => canvas.toBlob((b) => (b ? done(b) : fail(new Error('no png'))), 'image/png'));
}

async function downloadImage(src: string): Promise<void> {
  const file = localFilePath(src);
  if (file) {
    const target = await dialogs.save({ defaultPath: file.split('/').pop() });
    if (target) await fs.copyFile(file, target);
    return;
  }
  const data = /^data:([^;,]+)/.exec(src);
  if (!data) return;
  const target = await dialogs.save({ defaultPath: `image.${imageFileExt(data[1])}` });
  if (target) await fs.writeFile(target, new Uint8Array(await (await fetch(src)).arrayBuffer()));
}

function ImageMenu(props: { editor: NoteEditor; at: { x: number; y: number }; image: { pos: number; src: string }; onClose(): void }) {
  const { editor, image } = props;
  const entries: MenuEntry[] = [
    [
      'editor.menu.img_copy',
      async () => {
        const parts: Record<string, Blob> = { 'image/png': await imagePng(image.src) };
        const text = editor.imageReferenceText(image.src);
        if (text) parts['text/plain'] = new Blob([text], { type: 'text/plain' });
        await navigator.clipboard.write([new ClipboardItem(parts)]);
      },
    ],
    ['editor.menu.img_download', () => downloadImage(image.src)],
    ['editor.menu.img_add_resource', () => editor.addImageAsResource(image.src)],
    ['editor.menu.img_set_cover', () => editor.setCoverImage(image.pos)],
    [
      'editor.menu.img_delete',
      () => {
        const node = editor.editor.state.doc.nodeAt(image.pos);
        if (node?.type.name === 'image') editor.editor.view.dispatch(editor.editor.state.tr.delete(image.pos, image.pos + node.nodeSize));
      },
    ],
  ];
  return <MenuList testId="image-menu" at={props.at} entries={entries} onClose={props.onClose} />;
}
