// The note tab's editor: the selected note's body loaded into the store, edits written to
// the store's record at once, and saves handed to the store's save pipeline.

import { useEffect } from 'react';
import { NoteEditorView } from '../../editor/NoteEditorView';
import { NoteBodyLoader, type BodyStorePorts } from '../../storage/noteBodyLoad';
import { saveWindowOf } from '../../storage/save';
import { noteKey } from '../../storage/saveBase';
import type { NoteEntry } from '../../organise/noteEntry';
import { isEncryptedNotebook, type ListNotebook } from '../../organise/paging';
import { getWindowStore, useAppStore, type AppStore } from '../store';

function bodyPorts(store: AppStore): BodyStorePorts {
  const s = () => store.getState();
  const find = (key: string) => (s().notes as NoteEntry[]).find((n) => noteKey(n.notebookId, n.id) === key);
  const patch = (key: string, p: Partial<NoteEntry>) => store.setState({ notes: (s().notes as NoteEntry[]).map((n) => (noteKey(n.notebookId, n.id) === key ? { ...n, ...p } : n)) });
  const flag = (field: '_noteBodyLoadError' | '_bodyVerifyPending', key: string, value: unknown) => {
    const next = { ...s()[field] };
    if (value === null || value === false) delete next[key];
    else next[key] = value;
    store.setState({ [field]: next });
  };
  return {
    record(key) {
      const n = find(key);
      const nb = n && (s().notebooks as ListNotebook[]).find((b) => b.id === n.notebookId);
      return n && nb ? { id: n.id, notebookId: n.notebookId, content: n.content, preview: n.preview, path: n.path, notebookPath: nb.path, isEncrypted: n.isEncrypted } : undefined;
    },
    setBody: (key, body, preview) => patch(key, { content: body, preview }),
    setSaved: (key, body) => store.setState({ _savedContentMap: { ...s()._savedContentMap, [key]: body } }),
    setLoadError: (key, error) => flag('_noteBodyLoadError', key, error),
    setVerifyPending: (key, pending) => flag('_bodyVerifyPending', key, pending),
    refreshEditor(key) {
      const id = find(key)?.id;
      if (id) store.setState({ _forceEditorRefresh: { ...s()._forceEditorRefresh, [id]: (s()._forceEditorRefresh[id] ?? 0) + 1 } });
    },
    registerBase: (key, body, rev) => saveWindowOf(store).registry.register(key, body, rev ?? null),
    attachRev: (key, rev) => saveWindowOf(store).registry.attachRev(key, saveWindowOf(store).registry.epochOf(key), rev),
    notebookUsable(id) {
      const nb = (s().notebooks as ListNotebook[]).find((b) => b.id === id);
      return !!nb && (!isEncryptedNotebook(nb) || s().isNotebookUnlocked(id));
    },
    viewOnly: (id) => saveWindowOf(store).isViewOnly(id),
  };
}

const loaders = new WeakMap<AppStore, NoteBodyLoader>();
function loaderOf(store: AppStore): NoteBodyLoader {
  let l = loaders.get(store);
  if (!l) {
    l = new NoteBodyLoader(bodyPorts(store), { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) });
    loaders.set(store, l);
  }
  return l;
}

export function EditorPane(props: { note: NoteEntry | null; focusTitle?: boolean; onFocusTitleConsumed?(): void }) {
  const store = getWindowStore();
  const note = props.note;
  const key = note ? noteKey(note.notebookId, note.id) : null;
  const refreshToken = useAppStore((s) => (note ? s._forceEditorRefresh[note.id] : undefined));
  const loadError = useAppStore((s) => (key ? ((s._noteBodyLoadError[key] as 'load' | 'verify' | undefined) ?? null) : null));
  const verifyPending = useAppStore((s) => (key ? s._bodyVerifyPending[key] === true : false));
  const fontSize = useAppStore((s) => s.globalFontSize);
  useEffect(() => {
    if (key) void loaderOf(store).load(key);
  }, [store, key]);
  const patch = (p: Partial<NoteEntry>) => {
    if (!key) return;
    store.setState({ notes: (store.getState().notes as NoteEntry[]).map((n) => (noteKey(n.notebookId, n.id) === key ? { ...n, ...p } : n)) });
  };
  return (
    <NoteEditorView
      // The view takes a note once its body is in (an empty body is stored as an empty paragraph).
      note={note && note.content !== '' ? { id: note.id, notebookId: note.notebookId, title: note.title, content: note.content, tags: note.tags, path: note.path, isEncrypted: note.isEncrypted } : null}
      refreshToken={refreshToken}
      verifyPending={verifyPending}
      loadError={loadError}
      onRetryLoad={() => key && void loaderOf(store).load(key)}
      fontSize={fontSize}
      focusTitle={props.focusTitle}
      onFocusTitleConsumed={props.onFocusTitleConsumed}
      onTitleChange={(title) => patch({ title })}
      ports={{
        // While the body is still loading the editor's own normalising must not fill the
        // empty record, or the load would take the body for changed and drop it.
        onContentChange: (html, user) => {
          const current = key ? (store.getState().notes as NoteEntry[]).find((n) => noteKey(n.notebookId, n.id) === key) : undefined;
          if (user || (current !== undefined && current.content !== '')) patch({ content: html });
        },
        onSave: () => void store.getState().saveCurrentNote(),
      }}
    />
  );
}
