// The editor side of the main window: the note, resource and folio tabs, the history or info
// panel beside them, and what shows in place of a locked notebook's notes.

import { useLayoutEffect, useMemo, useRef, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import { Lock } from 'lucide-react';
import { useTranslation } from '../../state/useTranslation';
import { useAppStore, type PanelWidths } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { HistoryPanel } from '../../storage/HistoryPanel';
import { MainInfoPanel } from '../../features/InfoPanel';
import { ResourcePanel } from '../../storage/ResourcePanel';
import type { MainView } from '../../window/mainView';
import { ResizeHandle } from './ResizeHandle';
import type { folioRunner } from '../../organise/folioMembership';
import { EditorPane, type EditorWindowPorts } from './EditorPane';
import { FolioMembershipView } from './FolioMembershipView';

export function LockedPlaceholder(props: { onUnlock(): void }) {
  const t = useTranslation();
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      props.onUnlock();
    }
  };
  return (
    <div className="qm-locked" data-testid="notebook-locked" role="button" tabIndex={0} onClick={props.onUnlock} onKeyDown={onKey}>
      <div className="qm-locked-icon" aria-hidden>
        <Lock size={40} />
      </div>
      <p>{t('app.notebook_locked')}</p>
      <p className="qm-hint">{t('app.unlock_hint')}</p>
    </div>
  );
}

export function EditorArea(props: {
  main: MainView;
  note: NoteEntry | null;
  folioNote: NoteEntry | null;
  widths: PanelWidths;
  setWidths(w: PanelWidths): void;
  membership: ReturnType<typeof folioRunner> | null;
}) {
  const t = useTranslation();
  const v = useStore(props.main.view);
  const plainCount = useAppStore((s) => s.plainResourceCount);
  const folios = useAppStore((s) => s.folios);
  const note = props.note;
  // Each note shown opens at its top, not where the one before was scrolled to.
  const noteScroller = useRef<HTMLDivElement>(null);
  const noteKey = note ? `${note.notebookId}/${note.id}` : '';
  useLayoutEffect(() => {
    if (noteScroller.current) noteScroller.current.scrollTop = 0;
  }, [noteKey]);
  const conflicted = useAppStore((s) => note !== null && (s.conflictPending as { noteId?: string }[]).some((c) => c.noteId === note.id));
  const resourceCount = note
    ? note.isEncrypted
      ? (note.encryptedResources ?? []).filter((r) => !((r as { folder?: string }).folder ?? '').toLowerCase().startsWith('/.trash')).length
      : plainCount
    : 0;
  const folioCount = note?.memberFolioIds.length ?? 0;
  const tab = (id: 'note' | 'resource' | 'folio', label: string) => (
    <button type="button" role="tab" data-testid={`tab-${id}`} aria-selected={v.noteViewTab === id} onClick={() => props.main.setTab(id)}>
      {label}
    </button>
  );
  const onNoteTab = v.noteViewTab === 'note';
  const historyShown = v.historyPanelOpen && note !== null;
  const panelOpen = onNoteTab && (historyShown || v.infoPanelOpen);
  const folioNote = props.folioNote;
  const ref = (folioId: string) => ({ folioId, notebookId: folioNote!.notebookId });
  const editorWindow = useMemo(() => mainEditorPorts(props.main), [props.main]);
  return (
    <section className="qm-editor-area" data-testid="editor-area">
      <div className="qm-tabs" role="tablist">
        {tab('note', t('app.tab_note'))}
        {tab('resource', resourceCount > 0 ? `${t('app.tab_resource')} ${resourceCount}` : t('app.tab_resource'))}
        {tab('folio', folioCount > 0 ? `${t('app.tab_folio')} ${folioCount}` : t('app.tab_folio'))}
        <span className="qm-tabs-gap" />
        {note && (
          <button
            type="button"
            data-testid="toggle-history"
            className={!v.historyPanelOpen && conflicted ? 'qm-warn' : undefined}
            aria-pressed={v.historyPanelOpen}
            title={t(v.historyPanelOpen ? 'app.hide_history' : 'app.show_history')}
            onClick={() => props.main.toggleHistoryPanel()}
          >
            {t(v.historyPanelOpen ? 'app.hide_history' : 'app.show_history')}
          </button>
        )}
        <button
          type="button"
          data-testid="toggle-info"
          aria-pressed={v.infoPanelOpen}
          title={t(v.infoPanelOpen ? 'app.hide_info' : 'app.show_info')}
          onClick={() => props.main.toggleInfoPanel()}
        >
          {t(v.infoPanelOpen ? 'app.hide_info' : 'app.show_info')}
        </button>
      </div>
      <div className="qm-editor-row">
        {/* The note and folio tabs stay mounted; the resource panel is made while its tab shows. */}
        <div
          ref={noteScroller}
          className="qm-editor-body qm-note-scroll"
          data-testid="editor-body"
          data-note-id={note?.id ?? ''}
          data-tab={v.noteViewTab}
          hidden={!onNoteTab}
        >
          <EditorPane
            note={note}
            window={editorWindow}
            focusTitle={note !== null && v.newNoteId === note.id}
            onFocusTitleConsumed={() => props.main.view.setState({ newNoteId: null })}
          />
        </div>
        {v.noteViewTab === 'resource' && (
          <div className="qm-editor-body" data-testid="resource-tab-body">
            <ResourcePanel note={note} onGoToNote={() => props.main.setTab('note')} />
          </div>
        )}
        <div className="qm-editor-body" hidden={v.noteViewTab !== 'folio'}>
          <FolioMembershipView
            note={folioNote}
            folios={folioNote ? folios.filter((f) => f.notebookId === undefined || f.notebookId === folioNote.notebookId) : []}
            onGoToFolio={(id) => void props.main.goToFolioFromTab(id)}
            onAdd={
              props.membership && folioNote
                ? (id) => void props.membership!.add([{ noteId: folioNote.id, notebookId: folioNote.notebookId }], ref(id))
                : undefined
            }
            onRemove={
              props.membership && folioNote
                ? (id) => void props.membership!.remove([{ noteId: folioNote.id, notebookId: folioNote.notebookId }], ref(id))
                : undefined
            }
          />
        </div>
        {panelOpen && (
          <>
            <ResizeHandle
              pane="infoPanel"
              edge="left"
              width={props.widths.infoPanel}
              onWidth={(w) => props.setWidths({ ...props.widths, infoPanel: w })}
            />
            <aside
              className="qm-side-panel"
              data-testid="side-panel"
              style={{ width: props.widths.infoPanel }}
              data-panel={historyShown ? 'history' : 'info'}
            >
              {historyShown ? <HistoryPanel /> : <MainInfoPanel main={props.main} note={note} />}
            </aside>
          </>
        )}
      </div>
    </section>
  );
}

/** The editor's requests in the main window: tags filter the list, links select their note, resources open in insert mode. */
function mainEditorPorts(main: MainView): EditorWindowPorts {
  return {
    onTagClick: (tag) => void main.selectEditorTag(tag),
    onNoteLinkClick: (noteId, persistentId) => void main.followNoteLink(noteId, persistentId),
    insertFromResources: () => main.view.setState({ noteViewTab: 'resource', resourceInsertMode: true }),
  };
}
