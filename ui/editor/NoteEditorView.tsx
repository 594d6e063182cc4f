// The note editor as drawn in a window: the title field, the toolbar, the body and the
// note-link list. The editing itself is NoteEditor's; this only binds it to a note.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { Selection } from '@tiptap/pm/state';
import { dropInside, useShellEvent, type FileDrop } from '../window/useShellEvent';
import { formatDate } from '../client/helpers';
import { localDate } from '../client/dates';
import { useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import './editor.css';
import { NoteEditor, type EditorNote, type LinkTarget } from './noteEditor';
import type { NoteEditorViewPorts } from './editorViewPorts';
import { useEditorQuestions } from './LinkDialog';
import { onPage } from './onPage';
import { EditorSearchBar, type SearchBarState } from './EditorSearchBar';
import { TableBar } from './TableBar';
import { BodyMenu, ImageMenu } from './EditorMenus';
import { EditorToolbar } from './EditorToolbar';
import { EditorCaretLists } from './EditorCaretLists';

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

export function NoteEditorView(props: NoteEditorViewProps) {
  const t = useTranslation();
  const host = useRef<HTMLDivElement>(null);
  const title = useRef<HTMLTextAreaElement>(null);
  const [editor, setEditor] = useState<NoteEditor | null>(null);
  const [, setTick] = useState(0);
  const [menu, setMenu] = useState<{ x: number; y: number; image?: { pos: number; src: string } } | null>(null);
  const [searchBar, setSearchBar] = useState<SearchBarState | null>(null);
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
        addImageResource: (note, src, reference) =>
          latest.current.ports.addImageResource(note, src, reference, () => questions.current.askOverwrite()),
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
  const note = props.note;
  const language = useAppStore((st) => st.appLanguage);
  // Children keep their places so the body's element stays the editor's for its whole life.
  return (
    <div
      className={note ? 'qm-editor' : 'qm-editor-empty'}
      data-testid={note ? 'note-editor' : 'editor-empty'}
      style={{ fontSize: `${fontSize}px` }}
    >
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
        <EditorToolbar editor={editor} readOnly={props.readOnly} tagCounts={props.tagCounts} noteTags={note.tags} end={props.toolbarEnd} />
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
        className={`qm-editor-body spacing-${props.lineSpacing ?? 'standard'}${props.locking ? ' is-locking' : ''}`}
      />
      {note && (
        <div className="qm-editor-status" data-testid="editor-status">
          {props.createdAt && (
            <span>
              {t('editor.status.created')}
              {localDate(props.createdAt)}
            </span>
          )}
          {props.updatedAt && (
            <span>
              {t('editor.status.updated')}
              {formatDate(props.updatedAt, language)}
            </span>
          )}
          <span>{t(note.isEncrypted && props.unlocked ? 'editor.unlocked' : 'editor.plaintext')}</span>
        </div>
      )}
      {note && menu?.image && editor && <ImageMenu editor={editor} at={menu} image={menu.image} onClose={() => setMenu(null)} />}
      {note && menu && !menu.image && editor && (
        <BodyMenu
          editor={editor}
          at={menu}
          onClose={() => setMenu(null)}
          insertFromResources={props.ports.insertFromResources ?? undefined}
        />
      )}
      {note && searchBar && editor && (
        <EditorSearchBar
          editor={editor}
          state={searchBar}
          onChange={setSearchBar}
          onClose={() => {
            setSearchBar(null);
            editor.closeSearch();
          }}
        />
      )}
      {note && editor && <EditorCaretLists editor={editor} />}
      {onPage(asked.dialog)}
    </div>
  );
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
