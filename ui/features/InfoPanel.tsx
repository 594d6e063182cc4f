// The information panel beside the main window's editor: the note's outline, folios,
// facets, tags, times and ids, and the notes that link to it, each section switched on or
// off from the rail of icons on the panel's right edge.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Folder, Info, Link2, ListTree, SlidersHorizontal, Tag, type LucideIcon } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';
import type { MainView } from '../window/mainView';
import type { Folio } from '../storage/folioRows';
import type { NoteEntry } from '../state/noteEntry';
import { FacetManager } from '../organise/SidebarDialogs';
import type { FacetDefinition } from '../organise/tags';
import type { Notebook } from '../vault/registry';
import { saveWindowOf } from '../storage/save';
import { BacklinkOrder, type BacklinkState } from './backlinkOrder';
import { storeBacklinkPorts } from './backlinkPorts';
import { BacklinksHeaderReset, BacklinksSection } from './BacklinksSection';
import { FacetsManageButton, FacetsSection } from './FacetsSection';
import { INFO_SECTIONS, displayTitleOf, outlineOf, readOpenSections, toggleSection, writeOpenSections, type InfoSection } from './noteInfo';
import type { NoteDates } from './noteInfoActions';
import { Facts } from './InfoFacts';
import './infoPanel.css';

export { COPIED_SHOWN_MS, UPDATED_REFRESH_MS, useUpdatedClock } from './InfoFacts';

/** How long the body rests before the outline follows it. */
export const OUTLINE_FOLLOW_MS = 400;

/** What the panel may ask of the editor beside it. */
export interface EditorHandle {
  scrollToTop(): void;
  /** By the heading's place among all headings of the body. */
  scrollToHeading(index: number): void;
}

const ICONS: Record<InfoSection, LucideIcon> = {
  toc: ListTree,
  folio: Folder,
  facets: SlidersHorizontal,
  tags: Tag,
  info: Info,
  backlinks: Link2,
};
const LABELS: Record<InfoSection, string> = {
  toc: 'info.tab_toc',
  folio: 'info.tab_folio',
  facets: 'info.tab_facets',
  tags: 'info.tab_tags',
  info: 'info.tab_info',
  backlinks: 'info.tab_backlinks',
};

type PanelNotebook = Pick<Notebook, 'id' | 'path' | 'isLocked'> & { facetDefinitions?: unknown[] };

export interface InfoPanelProps {
  note: NoteEntry;
  notebook: PanelNotebook;
  folios: Folio[];
  editor: EditorHandle;
  /** The notebook takes no writes here (newer-version data, or locked). */
  readOnly: boolean;
  order: BacklinkOrder;
  backlinks: BacklinkState | null;
  now(): number;
  onSelectTag(tag: string): void;
  onSelectFolio(folioId: string): void;
  onSelectFacet(facetId: string, value: string): void;
  onOpenNote(noteId: string): void;
  onSetFacetValue(noteId: string, facetId: string, value: string | null): Promise<void>;
  onUpsertFacet(definition: FacetDefinition): Promise<void>;
  onManageFacets(): void;
  onUpdateDates(noteId: string, notebookId: string, dates: NoteDates): Promise<boolean>;
}

function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function Section(props: { id: InfoSection; action?: ReactNode; children: ReactNode }) {
  const t = useTranslation();
  return (
    <section className="qm-info-section" data-testid={`info-section-${props.id}`}>
      <header className="qm-info-section-head">
        <span>{t(LABELS[props.id])}</span>
        {props.action}
      </header>
      <div className="qm-info-section-body">{props.children}</div>
    </section>
  );
}

function Outline(props: { note: NoteEntry; editor: EditorHandle }) {
  const t = useTranslation();
  const { note } = props;
  const [entries, setEntries] = useState(() => outlineOf(note.content));
  const shownId = useRef(note.id);
  // Read after the typing rests, so that a long body never slows the keys; at once for another note.
  useEffect(() => {
    if (shownId.current !== note.id) {
      shownId.current = note.id;
      setEntries(outlineOf(note.content));
      return;
    }
    const timer = setTimeout(() => setEntries(outlineOf(note.content)), OUTLINE_FOLLOW_MS);
    return () => clearTimeout(timer);
  }, [note.content, note.id]);
  return (
    <>
      <button type="button" className="qm-info-toc-item qm-info-toc-title" onClick={props.editor.scrollToTop}>
        {displayTitleOf(note) ?? t('info.untitled')}
      </button>
      {entries.length === 0 ? (
        <p className="qm-info-muted">{t('info.no_headings')}</p>
      ) : (
        entries.map((h) => (
          <button
            key={h.index}
            type="button"
            className="qm-info-toc-item"
            style={{ paddingLeft: h.indent }}
            title={`H${h.level}: ${h.text}`}
            onClick={() => props.editor.scrollToHeading(h.index)}
          >
            {h.text}
          </button>
        ))
      )}
    </>
  );
}

/** The sections of one note; made anew for another note, which closes its menus and fields. */
function NoteSections(props: InfoPanelProps & { open: InfoSection[] }) {
  const t = useTranslation();
  const { note } = props;
  const [added, setAdded] = useState<string[]>([]);
  const definitions = ((props.notebook.facetDefinitions ?? []) as FacetDefinition[]).filter((d) => d && typeof d.id === 'string');
  // An empty text counts as no value.
  const values = Object.fromEntries(Object.entries(note.facetValues ?? {}).filter(([, v]) => typeof v === 'string' && v !== ''));
  const member = props.folios.filter((f) => f.notebookId === note.notebookId && note.memberFolioIds.includes(f.id));
  const setValue = async (facetId: string, value: string | null) => {
    const def = definitions.find((d) => d.id === facetId);
    if (value !== null && def && !def.options.includes(value)) {
      await props.onUpsertFacet({ ...def, options: [...def.options, value] });
      // The value is set only once its definition holds it.
      const now = (getWindowStore().getState().notebooks as PanelNotebook[]).find((n) => n.id === props.notebook.id)?.facetDefinitions as
        | FacetDefinition[]
        | undefined;
      if (!now?.find((d) => d.id === facetId)?.options.includes(value)) return;
    }
    await props.onSetFacetValue(note.id, facetId, value);
  };
  const body: Record<InfoSection, () => ReactNode> = {
    toc: () => <Outline note={note} editor={props.editor} />,
    folio: () =>
      member.length === 0 ? (
        <p className="qm-info-muted">{t('info.no_folios')}</p>
      ) : (
        <div className="qm-info-chips">
          {member.map((f) => (
            <button
              key={f.id}
              type="button"
              className="qm-info-chip qm-info-folio"
              style={f.color ? { background: `${f.color}26`, borderColor: f.color } : undefined}
              onClick={() => props.onSelectFolio(f.id)}
            >
              {!f.color && <Folder size={12} aria-hidden />}
              {f.emoji && <span aria-hidden>{f.emoji}</span>}
              <span>{f.name}</span>
            </button>
          ))}
        </div>
      ),
    facets: () => (
      <FacetsSection
        definitions={definitions}
        values={values}
        added={added}
        readOnly={props.readOnly}
        onAdd={(id) => setAdded((a) => (a.includes(id) ? a : [...a, id]))}
        onSelectValue={props.onSelectFacet}
        onSetValue={(id, v) => void setValue(id, v)}
      />
    ),
    tags: () =>
      note.tags.length === 0 ? (
        <p className="qm-info-muted">{t('info.no_tags')}</p>
      ) : (
        <div className="qm-info-chips">
          {note.tags.map((tag) => (
            <button key={tag} type="button" className="qm-info-chip" onClick={() => props.onSelectTag(tag)}>
              #{tag}
            </button>
          ))}
        </div>
      ),
    info: () => <Facts note={note} readOnly={props.readOnly} now={props.now} onUpdateDates={props.onUpdateDates} />,
    backlinks: () => <BacklinksSection order={props.order} state={props.backlinks} noteId={note.id} onOpen={props.onOpenNote} />,
  };
  const actions: Partial<Record<InfoSection, () => ReactNode>> = {
    facets: () => <FacetsManageButton onManage={props.onManageFacets} />,
    backlinks: () => <BacklinksHeaderReset order={props.order} state={props.backlinks} noteId={note.id} />,
  };
  return (
    <>
      {props.open.map((id) => (
        <Section key={id} id={id} action={actions[id]?.()}>
          {body[id]()}
        </Section>
      ))}
    </>
  );
}

export function InfoPanel(props: InfoPanelProps) {
  const t = useTranslation();
  const [open, setOpen] = useState<InfoSection[]>(() => readOpenSections(localStore()));
  const flip = (s: InfoSection) => {
    const next = toggleSection(open, s);
    setOpen(next);
    writeOpenSections(localStore(), next);
  };
  return (
    <div className="qm-info-panel" data-testid="info-panel" data-info-note={props.note.id}>
      <div className="qm-info-content">
        {open.length === 0 ? (
          <p className="qm-info-empty" data-testid="info-empty">
            {t('info.empty')}
          </p>
        ) : (
          <NoteSections key={`${props.note.notebookId}::${props.note.id}`} {...props} open={open} />
        )}
      </div>
      <nav className="qm-info-rail">
        {INFO_SECTIONS.map((s) => {
          const Icon = ICONS[s];
          const on = open.includes(s);
          const label = `${t(LABELS[s])}: ${t(on ? 'info.hide' : 'info.show')}`;
          return (
            <button
              key={s}
              type="button"
              data-testid={`info-rail-${s}`}
              aria-pressed={on}
              aria-label={label}
              title={label}
              onClick={() => flip(s)}
            >
              <Icon size={16} aria-hidden />
            </button>
          );
        })}
      </nav>
    </div>
  );
}

/** The editor of the main window as the panel reaches it: the note tab's scroller and its headings. */
export function mainEditorHandle(noteId: string): EditorHandle {
  const scroller = () => document.querySelector<HTMLElement>(`[data-testid=editor-body][data-note-id="${CSS.escape(noteId)}"]`);
  return {
    scrollToTop: () => scroller()?.scrollTo({ top: 0 }),
    scrollToHeading: (index) =>
      scroller()?.querySelectorAll('[data-testid=note-body] :is(h1, h2, h3, h4, h5, h6)')[index]?.scrollIntoView({ block: 'start' }),
  };
}

/** The panel in the main window: the selected note from the store, selections through the main view. */
export function MainInfoPanel(props: { main: MainView; note: NoteEntry | null }) {
  const store = getWindowStore();
  const notebooks = useAppStore((x) => x.notebooks as PanelNotebook[]);
  const folios = useAppStore((x) => x.folios as Folio[]);
  const nonce = useAppStore((x) => x.externalNotesDbChangeNonce);
  const unlockedKeys = useAppStore((x) => x.unlockedKeys);
  useAppStore((x) => x.readOnlyFutureVersionByNotebook);
  const [managing, setManaging] = useState(false);
  const [backlinks, setBacklinks] = useState<BacklinkState | null>(null);
  const order = useMemo(() => new BacklinkOrder(storeBacklinkPorts(store), setBacklinks), [store]);
  const note = props.note;
  const notebook = note ? (notebooks.find((n) => n.id === note.notebookId) ?? null) : null;
  const target =
    note && notebook ? { notebookId: notebook.id, notebookPath: notebook.path, noteId: note.id, encrypted: notebook.isLocked } : null;
  const latest = useRef(target);
  latest.current = target;
  // Asked for again for another note or notebook, and when the database changed elsewhere.
  const targetKey = target ? JSON.stringify([target.notebookId, target.notebookPath, target.noteId, target.encrypted]) : '';
  useEffect(() => void order.request(latest.current), [order, targetKey, nonce]);
  useEffect(() => setManaging(false), [note?.id]);
  const editor = useMemo(() => mainEditorHandle(note?.id ?? ''), [note?.id]);
  if (!note || !notebook) return <div className="qm-info-panel is-blank" data-testid="info-panel" />;
  const readOnly = saveWindowOf(store).isViewOnly(notebook.id) || (notebook.isLocked && unlockedKeys[notebook.id] === undefined);
  const openNote = async (id: string) => {
    const s = store.getState();
    if (!(s.notes as NoteEntry[]).some((n) => n.id === id && n.notebookId === note.notebookId))
      await s.insertNoteFromDbById(id, note.notebookId).catch(() => undefined);
    await props.main.selectNote(id);
  };
  return (
    <>
      <InfoPanel
        note={note}
        notebook={notebook}
        folios={folios}
        editor={editor}
        readOnly={readOnly}
        order={order}
        backlinks={backlinks}
        now={Date.now}
        onSelectTag={(tag) => void props.main.selectEditorTag(tag)}
        onSelectFolio={(id) => void props.main.goToFolioFromInfo(id)}
        onSelectFacet={(facetId, value) => void props.main.selectFacet({ facetId, value })}
        onOpenNote={(id) => void openNote(id)}
        onSetFacetValue={(noteId, facetId, value) => store.getState().setNoteFacetValue(noteId, facetId, value)}
        onUpsertFacet={(d) => store.getState().upsertFacetDefinition(notebook.id, d)}
        onManageFacets={() => setManaging(true)}
        onUpdateDates={(noteId, notebookId, dates) => store.getState().updateNoteDates(noteId, notebookId, dates)}
      />
      {managing && (
        <FacetManager
          notebook={notebook as Notebook}
          onSelect={(facetId, value) => void props.main.selectFacet({ facetId, value })}
          onClose={() => setManaging(false)}
        />
      )}
    </>
  );
}
