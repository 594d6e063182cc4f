// A page holding the note editor beside a plain list of one notebook's notes, on the real
// back end: new notes, titles, bodies and images go through the real commands. Until the
// main window carries the editor, the browser test and the load benchmark drive this page.

import { useEffect, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { notesDbLoadAllMeta } from '../../../client/commandWrappers';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta, notesDbUpsertNote } from '../../../client/commands';
import { call } from '../../../client/invoke';
import { appendOpLog } from '../../../client/oplog';
import { fs } from '../../../client/shell';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../../../client/sessions';
import { joinPath } from '../../../client/helpers';
import { NoteEditor, type EditorNote } from '../../../editor/noteEditor';
import { NoteEditorView } from '../../../editor/NoteEditorView';
import {
  addPlainImageResource,
  copyPlainImage,
  fetchImageBytes,
  pickImageFiles,
  prepareImageDrag,
  readImageFile,
  storePlainImage,
} from '../../../storage/noteImages';
import { getTranslator, loadLanguage } from '../../../i18n/translator';
import { windowPorts } from '../../../window/ports';
import { createAppStore } from '../../../frame/store';
import { getWindowStore, setWindowStore } from '../../../state/store';
import { createNote, shardFolderName, type NotebookRef } from '../../../storage/noteBodies';
import { quietEditorPorts } from '../../editorPortsStub';
import { installEditorBench } from './benchFunctions';

const params = new URLSearchParams(location.search);
const notebook: NotebookRef = { id: params.get('nb') ?? '', path: params.get('path') ?? '', isEncrypted: false };
// As a window does: a call that finds the database closed behind it (the test process's
// own session closes it when idle) opens it again and runs once more.
installNotesDbSessions();
registerNotesDbKeyProvider(() => ({ kind: 'plain' }));

function App() {
  const [notes, setNotes] = useState<{ id: string; title: string; shard: number }[]>([]);
  const [note, setNote] = useState<EditorNote | null>(null);
  const [error, setError] = useState('');
  const [ja, setJa] = useState<ReturnType<typeof getTranslator> | null>(null);
  const current = useRef(note);
  current.current = note;

  // The session closes when idle; every step here opens it as the storage modules do.
  const refresh = async () => (
    await notesDbOpen(notebook.path, { allowCreate: true }),
    setNotes((await notesDbLoadAllMeta(notebook.path)).map((m) => ({ id: m.id, title: m.title, shard: m.shard_num })))
  );
  // The notebook's folder is granted and its database opened before a note can be made:
  // a click that came first would write outside the granted folders into no database.
  const [ready, setReady] = useState(false);
  useEffect(() => {
    void call('grant_fs_scope', { path: notebook.path })
      .then(refresh)
      .then(
        () => setReady(true),
        (e: unknown) => setError(String(e)),
      );
    void loadLanguage('ja').then(() => setJa(() => getTranslator('ja')));
  }, []);

  const open = async (id: string) => {
    await notesDbOpen(notebook.path);
    const meta = await notesDbLoadNoteMeta(notebook.path, { noteId: id });
    const content = (await notesDbLoadNoteContent(notebook.path, { noteId: id })) || '<p></p>';
    setNote({
      id,
      notebookId: notebook.id,
      title: meta?.title ?? '',
      content,
      tags: [],
      path: joinPath(notebook.path, shardFolderName(meta?.shard_num ?? 1), id),
      isEncrypted: false,
    });
  };
  // The save pipeline's stand-in: the row gets the title and body as they are now.
  const save = async (current: EditorNote) => {
    await notesDbOpen(notebook.path);
    const meta = await notesDbLoadNoteMeta(notebook.path, { noteId: current.id });
    if (!meta) return;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = meta;
    await notesDbUpsertNote(notebook.path, { row: { ...row, title: current.title, content: current.content, updated_at: Date.now() } });
    await refresh();
  };

  return (
    <div style={{ display: 'flex' }}>
      <aside>
        <button
          type="button"
          data-testid="new-note"
          disabled={!ready}
          onClick={async () => {
            try {
              const made = await createNote(notebook, '');
              await refresh();
              await open(made.id);
            } catch (e) {
              setError(String(e));
            }
          }}
        >
          new note
        </button>
        <ul data-testid="note-list">
          {notes.map((n) => (
            <li key={n.id} data-note-id={n.id} onClick={() => void open(n.id)}>
              {n.title}
            </li>
          ))}
        </ul>
        <p data-testid="editor-error">{error && ja ? ja(error) : ''}</p>
      </aside>
      <NoteEditorView
        note={note}
        onReady={(ed) => (shown = ed)}
        onTitleChange={(title) => setNote((n) => (n ? { ...n, title } : n))}
        ports={{
          ...quietEditorPorts(),
          // What a plain note's window does with the rest: fetch, look up and copy files, log.
          fetchImage: fetchImageBytes,
          fileExists: (path) => fs.exists(path),
          onOpLog: (op, detail) => void appendOpLog(op, detail).catch(() => undefined),
          addImageResource: async (n, src, reference, confirmOverwrite) =>
            void (await addPlainImageResource(n, src, reference, confirmOverwrite)),
          insertFromResources: null,
          isUnlocked: (id) => getWindowStore().getState().isNotebookUnlocked(id),
          onContentChange: (html) => {
            // Saves read the body at once, as the store's record is read.
            if (current.current) current.current = { ...current.current, content: html };
            setNote((n) => (n ? { ...n, content: html } : n));
          },
          onSave: () => {
            if (current.current) void save(current.current);
          },
          onError: setError,
          storeImage: storePlainImage,
          copyImageFile: copyPlainImage,
          readImageFile,
          // Counted, so that a test can wait until a drag may start.
          prepareDrag: (src, reference) => prepareImageDrag(src, reference).finally(() => (preparedDrags += 1)),
          pickImages: () => {
            void pickImageFiles().then(async (files) => {
              for (const f of files) await editorOf()?.insertImageBytes(f.bytes, f.mime);
            });
          },
        }}
      />
    </div>
  );
}

let shown: NoteEditor | null = null;
let preparedDrags = 0;
const editorOf = () => shown;

Object.assign(window, {
  preparedDrags: () => preparedDrags,
  /** The editor's selection: its kind and where it starts. */
  editorSelection: () => {
    const sel = shown?.editor.state.selection;
    return sel ? { type: 'node' in sel ? 'node' : 'text', from: sel.from } : null;
  },
});

installEditorBench();
setWindowStore(createAppStore(windowPorts(), window.location));
createRoot(document.getElementById('root')!).render(<App />);
