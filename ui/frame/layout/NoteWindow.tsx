// The note window: one note in a window of its own, with its bar, the error banner, the
// editor and the side panel. It keeps its own store holding this note and its notebook,
// saves through its session, and talks to the main window through the window events.

import { useEffect, useReducer, useRef, useState, type MouseEvent } from 'react';
import { Minus, PanelRight, X } from 'lucide-react';
import { listenBackend } from '../../client/events';
import { registerPreserveHoldWaiter, startPreserveHoldListener } from '../../client/sessions';
import { normalizePath } from '../../client/helpers';
import { events, windows } from '../../client/shell';
import { pageDialogs } from '../../controls/PageQuestions';
import { getShortcuts } from '../../client/vaultPrefs';
import { ErrorBanner } from '../../window/ErrorBanner';
import { ReadOnlyUpdateBanner } from '../../features/UpdateBanners';
import {
  MAIN_ONLY_PORTS,
  focusInEditor,
  framePorts,
  notInThisWindow,
  plugFramePorts,
  portsNotInWindow,
  registerPortCheck,
} from '../../window/framePorts';
import { listPortsCheck, plugListPorts, subWindowListPorts } from '../../organise/listPorts';
import { plugVaultLoadPorts, vaultLoadPortsCheck } from '../../vault/loadPorts';
import { subWindowVaultPorts } from '../../vault/windowVaultPorts';
import { missingEditorPorts } from '../../editor/editorViewPorts';
import { indexFramePorts } from '../../window/ports';
import { waitEncryptedResourceWrites } from '../../storage/resourceList';
import { useTranslation } from '../../state/useTranslation';
import { EditorPane } from './EditorPane';
import { matchesBinding } from '../../window/shortcuts';
import { getWindowStore, useAppStore, type AppStore } from '../../state/store';
import { useSubWindowFrame } from '../useSubWindow';
import { noteTitleFromQuery } from '../../window/windows';
import { onWindowEvent, sendWindowEvent } from '../../window/windowEvents';
import type { WindowIdentity } from '../../window/windowKind';
import { findNotebook } from '../../storage/paging';
import { NoteInfoPanel } from '../../features/NoteInfoPanel';
import type { NoteEditor } from '../../editor/noteEditor';
import { NoteWindowSession, type NoteWindowPorts } from '../../editor/noteWindowSession';
import '../../editor/noteWindow.css';

type Me = WindowIdentity & { kind: 'note' };

function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** `showInfo` of the remembered window size; shown unless it says otherwise. */
function initialShowInfo(): boolean {
  try {
    const v = JSON.parse(localStore()?.getItem('noteWindowSize') ?? 'null') as { showInfo?: unknown } | null;
    return v?.showInfo !== false;
  } catch {
    return true;
  }
}

function pagePorts(): NoteWindowPorts {
  return {
    send: (event, payload) => sendWindowEvent(event, payload as never),
    ask: (message, title, ok, cancel) => pageDialogs.ask(message, { title, okLabel: ok, cancelLabel: cancel }),
    destroyWindow: async () => void (await windows.destroy()),
    frame: framePorts,
    storage: localStore(),
  };
}

/** Plugs the window's answers into the frame (save-and-close, keys) and its hold into the sessions. */
function wireNoteWindow(session: NoteWindowSession, store: AppStore): void {
  // Every frame port of a note window, in one call; the main window's own are answered as absent.
  plugFramePorts({
    saveCurrentNote: async () => void (await session.save()),
    hasUnsavedEdits: async () => session.dirty(),
    rescueCurrentBody: () => session.rescueForGate(),
    commitSourceDraft: async () => session.applySourceDraft(),
    keyRevoked: () => session.revoked,
    selectedNote: () => ({
      noteId: store.getState().selectedNoteId,
      notebookId: store.getState().selectedNoteId === null ? null : store.getState().selectedNotebookId,
    }),
    waitEncryptedResourceWrites: async (ms) => {
      const nb = findNotebook(store, session.q.notebookId);
      if (nb) await waitEncryptedResourceWrites(nb.path, ms);
    },
    // The note window has no note list: its search is the editor's own.
    focusInEditor: () => focusInEditor(),
    openNoteSearch: notInThisWindow('openNoteSearch', 'note'),
    ...indexFramePorts,
    ...portsNotInWindow('note', MAIN_ONLY_PORTS),
  });
  plugListPorts(subWindowListPorts('note'));
  registerPortCheck('list', listPortsCheck);
  plugVaultLoadPorts(subWindowVaultPorts('note'));
  registerPortCheck('vault', vaultLoadPortsCheck);
  registerPortCheck('editor', missingEditorPorts);
  // A preservation hold of this notebook waits for a save under way here.
  registerPreserveHoldWaiter((path) => {
    const nb = findNotebook(store, session.q.notebookId);
    return nb && normalizePath(nb.path) === normalizePath(path) ? session.savesDone() : undefined;
  });
}

/** The window's start: its vault, then its note (plain: from the main window or by itself; encrypted: after the key hand-over). */
async function startNoteWindow(session: NoteWindowSession, store: AppStore): Promise<void> {
  const { noteId, notebookId, label } = session.q;
  await onWindowEvent('note-window-data', (p) => p && session.receive(p));
  await onWindowEvent('main-note-saved', (p) => void session.mainSaved(p));
  await listenBackend('external-notes-db-changed', (p) => session.outsideChange(p));
  await listenBackend('notebook-key-revoked', (p) => session.keyRevoked(p));
  await onWindowEvent('vault-key-ready', () => void (session.isEncryptedNotebook() ? session.attachToKey() : undefined));
  void startPreserveHoldListener().catch((err: unknown) => console.error('[NoteWindow] hold listener not started:', err));
  await store
    .getState()
    .initVaultForWindow(null, notebookId)
    .catch((err: unknown) => console.error('[NoteWindow] vault not read:', err));
  if (session.isEncryptedNotebook()) {
    await sendWindowEvent('note-ready', { notebookId, windowLabel: label }).catch(() => undefined);
    return;
  }
  await sendWindowEvent('note-window-init', { noteId, windowLabel: label }).catch(() => undefined);
  await session.afterVaultPlain();
}

let onlySession: NoteWindowSession | null = null;

/** The page's one session (a view mounted twice shares it). */
function pageSession(me: Me, store: AppStore): NoteWindowSession {
  if (!onlySession) {
    const q = {
      noteId: me.query.get('noteId') ?? '',
      notebookId: me.query.get('notebookId') ?? '',
      label: me.label,
      encrypted: me.query.get('encrypted') === '1',
    };
    onlySession = new NoteWindowSession(store, q, pagePorts());
  }
  return onlySession;
}

const started = new WeakSet<NoteWindowSession>();

/** The window's listeners and start run once for the page's life (a remount keeps them). */
function startOnce(session: NoteWindowSession, store: AppStore, showInfo: () => boolean): void {
  if (started.has(session)) return;
  started.add(session);
  wireNoteWindow(session, store);
  void events
    .onCloseRequested(() => void session.close({ fromButton: false, showInfo: showInfo() }))
    .catch((err: unknown) => console.error('[NoteWindow] close request not heard:', err));
  void startNoteWindow(session, store).catch((err: unknown) => console.error('[NoteWindow] start failed:', err));
  window.addEventListener('keydown', (e) => {
    if (!matchesBinding(e, getShortcuts().save ?? '')) return;
    e.preventDefault();
    void session.save().catch((err: unknown) => console.error('[NoteWindow] save failed', err));
  });
}

function startDrag(e: MouseEvent) {
  if (e.button !== 0 || e.detail > 1) return;
  void windows.startDragging().catch(() => undefined);
}

export function NoteWindow(props: { me: Me }) {
  const me = props.me;
  const t = useTranslation();
  const store = getWindowStore();
  const [session] = useState(() => pageSession(me, store));
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const [showInfo, setShowInfo] = useState(initialShowInfo);
  const [mounted, setMounted] = useState(false);
  const editor = useRef<NoteEditor | null>(null);
  const showInfoNow = useRef(showInfo);
  showInfoNow.current = showInfo;
  useSubWindowFrame(me);

  useEffect(() => {
    const off = session.onChange(changed);
    session.applySourceDraft = () => editor.current?.flushSourceDraft();
    startOnce(session, store, () => showInfoNow.current);
    return off;
  }, [session, store]);

  const note = useAppStore((s) => s.notes.find((n) => n.id === session.q.noteId && n.notebookId === session.q.notebookId) ?? null);
  const locking = useAppStore((s) => s.lockingNotebookIds[session.q.notebookId] !== undefined);
  const language = useAppStore((s) => s.appLanguage);
  const notebook = useAppStore((s) => (s.notebooks as { id: string }[]).find((n) => n.id === session.q.notebookId) ?? null);
  const encrypted = session.isEncryptedNotebook();

  // The editor comes one tick after the note's record.
  const present = note !== null;
  useEffect(() => {
    if (!present) return;
    const timer = setTimeout(() => setMounted(true), 0);
    return () => clearTimeout(timer);
  }, [present]);

  const toMain = (event: 'navigate-to-folio' | 'navigate-to-tag' | 'navigate-to-facet', payload: Record<string, string>) =>
    void sendWindowEvent(event, { notebookId: session.q.notebookId, ...payload } as never).catch(() => undefined);
  const bodyRoot = () => document.querySelector<HTMLElement>('[data-testid=note-window-editor] [data-testid=note-body]');
  const facets = ((notebook as { facetDefinitions?: unknown[] } | null)?.facetDefinitions ?? []).filter(
    (f): f is { id: string; name: string } =>
      !!f && typeof (f as { id?: unknown }).id === 'string' && typeof (f as { name?: unknown }).name === 'string',
  );

  return (
    <div className="qm-frame qm-nw" data-testid="note-window" data-dirty={session.dirty() ? 'true' : 'false'}>
      <header className="qm-subwindow-bar qm-nw-bar">
        <div className="qm-drag qm-nw-drag" onMouseDown={startDrag}>
          <span className="qm-nw-title" data-testid="note-title">
            {note?.title || noteTitleFromQuery(me.query)}
          </span>
        </div>
        <div className="qm-nw-controls">
          <button
            type="button"
            data-testid="nw-toggle-info"
            aria-pressed={showInfo}
            title={t('info.tab_info')}
            aria-label={t('info.tab_info')}
            onClick={() => setShowInfo(!showInfo)}
          >
            <PanelRight size={16} aria-hidden />
          </button>
          <button
            type="button"
            data-testid="nw-minimize"
            title={t('common.minimize')}
            aria-label={t('common.minimize')}
            onClick={() => void windows.minimize().catch(() => undefined)}
          >
            <Minus size={16} aria-hidden />
          </button>
          <button
            type="button"
            className="qm-nw-close"
            data-testid="nw-close"
            title={t('common.close')}
            aria-label={t('common.close')}
            onClick={() => void session.close({ fromButton: true, showInfo })}
          >
            <X size={16} aria-hidden />
          </button>
        </div>
      </header>
      <ErrorBanner isMain={false} />
      <ReadOnlyUpdateBanner notebookId={session.q.notebookId} />
      <div className="qm-nw-main">
        <div className="qm-nw-editor" data-testid="note-window-editor">
          {mounted && note ? (
            <EditorPane
              note={note}
              window={{
                onTagClick: (tag) => toMain('navigate-to-tag', { tag }),
                // The main window shows the linked note: this window holds only its own.
                onNoteLinkClick: (noteId, persistentId) =>
                  void sendWindowEvent('navigate-to-note', { notebookId: session.q.notebookId, noteId, persistentId }).catch(
                    () => undefined,
                  ),
                insertFromResources: null,
              }}
              own={{
                onEdited: () => session.edited(),
                onSave: (trigger) => void session.save(trigger).catch((err: unknown) => console.error('[NoteWindow] save failed', err)),
                onEditor: (ed) => (editor.current = ed),
                locking: locking || session.revoked,
              }}
            />
          ) : (
            <p className="qm-nw-loading">{t('common.loading')}</p>
          )}
        </div>
        {showInfo && note && (
          <NoteInfoPanel
            note={note}
            notebookId={session.q.notebookId}
            encrypted={encrypted}
            language={language}
            folios={session.folios}
            facets={facets}
            onScrollTop={() => bodyRoot()?.closest('.qm-nw-editor')?.scrollTo({ top: 0 })}
            onScrollToHeading={(i) => bodyRoot()?.querySelectorAll('h1, h2, h3')[i]?.scrollIntoView({ block: 'start' })}
            onFolio={(folioId) => toMain('navigate-to-folio', { folioId })}
            onFacet={(facetId, value) => toMain('navigate-to-facet', { facetId, value })}
            onTag={(tag) => toMain('navigate-to-tag', { tag })}
          />
        )}
      </div>
    </div>
  );
}
