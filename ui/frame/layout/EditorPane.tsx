// The note tab's editor: the selected note as the store holds it, edits and titles handed
// to the store's note actions, and saves to its save pipeline. A plain note's images are
// files in its folder; an encrypted note's go through the store, which holds the notebook's
// key state and the note's resource list.

import { useEffect, useMemo, useRef } from 'react';
import { appendOpLog } from '../../client/oplog';
import { fs } from '../../client/shell';
import { getShortcuts } from '../../client/vaultPrefs';
import {
  addPlainImageResource,
  copyPlainImage,
  fetchImageBytes,
  isImageFileName,
  openImageInViewer,
  pickImageFiles,
  prepareImageDrag,
  readImageFile,
  storePlainImage,
} from '../../storage/noteImages';
import { AUTOSAVE_DELAY_MS, type EditorNote, type LinkTarget, type NoteEditor } from '../../editor/noteEditor';
import { noteDrawnEditorPorts, type NoteEditorViewPorts } from '../../editor/editorViewPorts';
import type { EncryptedResourceRef } from '../../storage/storedHtml';
import { NoteEditorView } from '../../editor/LazyNoteEditorView';
import { LineSpacingMenu } from '../../features/LineSpacingMenu';
import type { NoteEntry } from '../../state/noteEntry';
import { encryptedResourcePath, resourceExtension } from '../../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../../storage/resourceTypes';
import { noteKey } from '../../storage/saveBase';
import { saveWindowOf } from '../../storage/save';
import { translate } from '../../i18n/translator';
import { getWindowStore, useAppStore, type AppState } from '../../state/store';

type Store = ReturnType<typeof getWindowStore>;

// How the viewer finds a vault image of an encrypted note: its file from the note's list.
function vaultOf(state: AppState, shown: EditorNote) {
  const note = state.notes.find((n) => n.id === shown.id && n.notebookId === shown.notebookId);
  const nb = (state.notebooks as { id: string; encryption?: { file_extension?: string | null } | null }[]).find(
    (x) => x.id === shown.notebookId,
  );
  if (!note || !nb) return null;
  const ext = resourceExtension(nb.encryption?.file_extension);
  const list = (note.encryptedResources ?? []) as EncryptedResourceEntry[];
  const folders = (note.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[];
  const entry = (res: string) => list.find((r) => r.id + ext === res);
  return {
    unlocked: state.isNotebookUnlocked(nb.id),
    resourcePath: (res: string) => {
      const hit = entry(res);
      return hit ? encryptedResourcePath(note.path, hit, folders, ext) : null;
    },
    outputName: (res: string) => entry(res)?.name ?? res,
  };
}

// A plain note's record counts the file the image menu put in its resources.
function countPlainResource(store: Store, noteId: string, name: string) {
  const image = isImageFileName(name) ? 1 : 0;
  store.setState((s) => ({
    notes: s.notes.map((n) =>
      n.id === noteId && !n.isEncrypted ? { ...n, resources: { files: n.resources.files + 1, images: n.resources.images + image } } : n,
    ),
  }));
}

/** A timed save; once the exit has saved and is closing the databases, none starts. */
function autosave(store: Store): void {
  if (store.getState().exitWait === 'none') void store.getState().saveCurrentNote();
}

const titleTimers = new WeakMap<Store, ReturnType<typeof setTimeout>>();
/** A changed title is saved once the typing rests, as a changed body is. */
export function scheduleTitleSave(store: Store, save: () => void = () => autosave(store)): void {
  const running = titleTimers.get(store);
  if (running !== undefined) clearTimeout(running);
  titleTimers.set(
    store,
    setTimeout(() => {
      titleTimers.delete(store);
      save();
    }, AUTOSAVE_DELAY_MS),
  );
}

/**
 * What the window around the editor does with the requests that leave the note: each window
 * answers every one (null where it has no such place, and the editor then offers none).
 */
export interface EditorWindowPorts {
  /** A confirmed hashtag in the body was clicked. */
  onTagClick(tag: string): void;
  /** A link to another note was clicked. */
  onNoteLinkClick(noteId: string, persistentId: string): void;
  /** The body menu's "add from resource"; null where the window has no resource panel. */
  insertFromResources: (() => void) | null;
}

/** How many of the notebook's notes carry each tag, and the notes a link may point at. */
function notebookNotes(notes: AppState['notes'], notebookId: string | undefined) {
  const counts = new Map<string, number>();
  const targets: LinkTarget[] = [];
  if (notebookId === undefined) return { counts, targets };
  for (const n of notes) {
    if (n.notebookId !== notebookId) continue;
    for (const t of n.tags) counts.set(t, (counts.get(t) ?? 0) + 1);
    targets.push({ id: n.id, title: n.title, preview: n.preview });
  }
  return { counts, targets };
}

/** What a window with saves of its own (the note window) puts in place of the store's. */
export interface EditorPaneOwnSaves {
  /** An edit the store took, or a changed title. */
  onEdited(): void;
  onSave(trigger?: 'autosave'): void;
  onEditor?(editor: NoteEditor | null): void;
  /** The notebook is being locked (or its key was revoked): the body is read-only. */
  locking?: boolean;
}

export function EditorPane(props: {
  note: NoteEntry | null;
  window: EditorWindowPorts;
  focusTitle?: boolean;
  onFocusTitleConsumed?(): void;
  own?: EditorPaneOwnSaves;
}) {
  const store = getWindowStore();
  const note = props.note;
  const win = props.window;
  const key = note ? noteKey(note.notebookId, note.id) : null;
  const refreshToken = useAppStore((s) => (note ? s._forceEditorRefresh[note.id] : undefined));
  const loadError = useAppStore((s) => (key ? ((s._noteBodyLoadError[key] as 'load' | 'verify' | undefined) ?? null) : null));
  const verifyPending = useAppStore((s) => (key ? s._bodyVerifyPending[key] === true : false));
  const fontSize = useAppStore((s) => s.globalFontSize);
  const unlocked = useAppStore((s) => (note ? s.unlockedKeys[note.notebookId] === true : false));
  // An encrypted note's stored images are shown from its list, under its notebook's extension.
  const fileExt = useAppStore((s) => {
    if (!note?.isEncrypted) return undefined;
    const nb = (s.notebooks as { id: string; encryption?: { file_extension?: string | null } | null }[]).find(
      (x) => x.id === note.notebookId,
    );
    return nb ? resourceExtension(nb.encryption?.file_extension) : undefined;
  });
  // The note's own spacing, else its notebook's, else the window's.
  const lineSpacing = useAppStore((s) => {
    const nb = note ? (s.notebooks as { id: string; lineSpacing?: string | null }[]).find((x) => x.id === note.notebookId) : undefined;
    return note?.lineSpacing ?? nb?.lineSpacing ?? s.globalLineSpacing;
  });
  const shown = useRef<NoteEditor | null>(null);
  const own = props.own;
  const persistentId = useAppStore((s) => (note ? (s.notebooks.find((n) => n.id === note.notebookId)?.persistentId ?? '') : ''));
  const notes = useAppStore((s) => s.notes);
  const { counts, targets } = useMemo(() => notebookNotes(notes, note?.notebookId), [notes, note?.notebookId]);
  // The saves the store starts by itself (a lock, a copy, the exit) take a source draft first.
  useEffect(() => {
    const hooks = saveWindowOf(store).hooks;
    const flush = () => shown.current?.flushSourceDraft();
    const input = () => shown.current?.commitInput();
    hooks.editorFlush = flush;
    hooks.editorInput = input;
    return () => {
      if (hooks.editorFlush === flush) hooks.editorFlush = undefined;
      if (hooks.editorInput === input) hooks.editorInput = undefined;
    };
  }, [store]);
  const ports: NoteEditorViewPorts = {
    onContentChange: (html, userInput) => {
      if (note && store.getState().updateNoteContent(note.id, note.notebookId, html, { fromEditor: true, userInput })) own?.onEdited();
    },
    onSave: (trigger) => (own ? own.onSave(trigger) : trigger === 'autosave' ? autosave(store) : void store.getState().saveCurrentNote()),
    onTagsChange: (tags) => note && void store.getState().updateNoteTags(note.id, note.notebookId, tags),
    onTagConfirm: (noteId, tag) => note && void store.getState().addConfirmedTag(noteId, note.notebookId, tag),
    onTagClick: (tag) => win.onTagClick(tag),
    onNoteLinkClick: (noteId, pid) => win.onNoteLinkClick(noteId, pid),
    // A key marks the note edited at once, though its body reaches the store at the next save.
    onInputActivity: () => {
      store.getState().setInputActivity();
      own?.onEdited();
    },
    onError: (key) => store.setState((s) => ({ error: translate(s.appLanguage, key) })),
    onOpLog: (op, detail) => void appendOpLog(op, detail).catch(() => undefined),
    storeImage: (n, bytes, mime) =>
      n.isEncrypted ? store.getState().storeImageInEncryptedNote(n, bytes, mime) : storePlainImage(n, bytes, mime),
    copyImageFile: copyPlainImage,
    readImageFile,
    fileExists: (path) => fs.exists(path),
    fetchImage: fetchImageBytes,
    pickImages: () =>
      void pickImageFiles(undefined, translate(store.getState().appLanguage, 'editor.image_filter_name'))
        .then(async (files) => {
          for (const f of files) await shown.current?.insertImageBytes(f.bytes, f.mime);
        })
        .catch(() => store.setState((s) => ({ error: translate(s.appLanguage, 'editor.image_insert_failed') }))),
    prepareDrag: prepareImageDrag,
    openImage: (n, src) => openImageInViewer(src, n.isEncrypted ? vaultOf(store.getState(), n) : null),
    // A cover chosen in the body replaces a thumbnail chosen by hand (encrypted notes keep one).
    onCoverImageSet: () => note && void store.getState().clearNoteThumbnailExplicit(note.id),
    insertFromResources: win.insertFromResources,
    // An encrypted note's image goes through the store (its key state, extension and record
    // list); a plain note's is a file copied into its resources, counted when it is new.
    addImageResource: async (n, src, reference, confirmOverwrite) => {
      if (n.isEncrypted) {
        await store.getState().addImageToEncryptedResources(n, src, reference);
        return;
      }
      const added = await addPlainImageResource(n, src, reference, confirmOverwrite);
      if (added?.created) countPlainResource(store, n.id, added.name);
    },
    isUnlocked: (notebookId) => store.getState().isNotebookUnlocked(notebookId),
  };
  noteDrawnEditorPorts(ports);
  return (
    <NoteEditorView
      // The view takes a note once its body is in (an empty body is stored as an empty paragraph).
      note={
        note && note.content !== ''
          ? {
              id: note.id,
              notebookId: note.notebookId,
              title: note.title,
              content: note.content,
              tags: note.tags,
              path: note.path,
              isEncrypted: note.isEncrypted,
              ...(note.isEncrypted
                ? { encryptedResources: (note.encryptedResources ?? null) as EncryptedResourceRef[] | null, encryptedExtension: fileExt }
                : {}),
            }
          : null
      }
      refreshToken={refreshToken}
      verifyPending={verifyPending}
      loadError={loadError}
      onRetryLoad={() => note && void store.getState().retryNoteBodyLoad(note.id, note.notebookId)}
      fontSize={fontSize}
      lineSpacing={lineSpacing}
      toolbarEnd={
        note && (
          <LineSpacingMenu
            own={note.lineSpacing}
            effective={lineSpacing}
            disabled={own?.locking || saveWindowOf(store).isViewOnly(note.notebookId)}
            onChoose={(v) => void store.getState().updateNoteSpacing(note.id, v)}
          />
        )
      }
      createdAt={note?.createdAt}
      updatedAt={note?.updatedAt}
      shortcuts={getShortcuts()}
      unlocked={unlocked}
      focusTitle={props.focusTitle}
      onFocusTitleConsumed={props.onFocusTitleConsumed}
      locking={own?.locking}
      onReady={(ed) => {
        shown.current = ed;
        own?.onEditor?.(ed);
      }}
      onTitleChange={(title) => {
        if (!note) return;
        store.getState().updateNoteTitle(note.id, title);
        own?.onEdited();
        scheduleTitleSave(store, own ? () => own.onSave('autosave') : undefined);
      }}
      persistentId={persistentId}
      linkTargets={targets}
      tagCounts={counts}
      ports={ports}
    />
  );
}
