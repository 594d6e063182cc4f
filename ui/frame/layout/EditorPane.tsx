// The note tab's editor: the selected note as the store holds it, edits and titles handed
// to the store's note actions, and saves to its save pipeline; an encrypted note's image
// "add as resource" goes to the store, which holds the notebook's key state.

import { NoteEditorView } from '../../editor/NoteEditorView';
import type { NoteEntry } from '../../organise/noteEntry';
import { noteKey } from '../../storage/saveBase';
import { getWindowStore, useAppStore } from '../store';

export function EditorPane(props: { note: NoteEntry | null; focusTitle?: boolean; onFocusTitleConsumed?(): void }) {
  const store = getWindowStore();
  const note = props.note;
  const key = note ? noteKey(note.notebookId, note.id) : null;
  const refreshToken = useAppStore((s) => (note ? s._forceEditorRefresh[note.id] : undefined));
  const loadError = useAppStore((s) => (key ? ((s._noteBodyLoadError[key] as 'load' | 'verify' | undefined) ?? null) : null));
  const verifyPending = useAppStore((s) => (key ? s._bodyVerifyPending[key] === true : false));
  const fontSize = useAppStore((s) => s.globalFontSize);
  return (
    <NoteEditorView
      // The view takes a note once its body is in (an empty body is stored as an empty paragraph).
      note={note && note.content !== '' ? { id: note.id, notebookId: note.notebookId, title: note.title, content: note.content, tags: note.tags, path: note.path, isEncrypted: note.isEncrypted } : null}
      refreshToken={refreshToken}
      verifyPending={verifyPending}
      loadError={loadError}
      onRetryLoad={() => note && void store.getState().retryNoteBodyLoad(note.id, note.notebookId)}
      fontSize={fontSize}
      focusTitle={props.focusTitle}
      onFocusTitleConsumed={props.onFocusTitleConsumed}
      onTitleChange={(title) => note && store.getState().updateNoteTitle(note.id, title)}
      ports={{
        onContentChange: (html, userInput) => void (note && store.getState().updateNoteContent(note.id, note.notebookId, html, { fromEditor: true, userInput })),
        onSave: () => void store.getState().saveCurrentNote(),
        // Only an encrypted note needs the window: its key state, extension and record list.
        addImageResource: note?.isEncrypted ? (shown, src, reference) => store.getState().addImageToEncryptedResources(shown, src, reference).then(() => undefined) : undefined,
      }}
    />
  );
}
