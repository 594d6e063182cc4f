// The layered image search of a notebook: choose notes (directly or through folios, tags and
// facet values), describe layer by layer which folders and files to walk, run, and look at
// or save the pictures found. Saved searches reopen from the history.

import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  ArrowLeft,
  CheckCheck,
  Diamond,
  FileText,
  Folders,
  History,
  Play,
  Plus,
  RefreshCw,
  Save,
  Search,
  Square,
  Tag,
  X,
  type LucideIcon,
} from 'lucide-react';
import { generateNanoId } from '../client/helpers';
import { useTranslation } from '../state/useTranslation';
import { Modal } from '../controls/Modal';
import { readEncryptedNoteResources } from '../storage/resourceList';
import { buildAllNotesResources, type TreeNote } from '../storage/resources';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import type { NoteEntry } from '../state/noteEntry';
import {
  MAX_LAYERS,
  POSE_LAYER,
  changeLayerType,
  defaultSaveName,
  layerCandidates,
  newLayer,
  queryForSaving,
  resetDeeper,
  restoredQuery,
  restoredResults,
  resultsForSaving,
  runPrismelQuery,
  type PrismelLayer,
  type PrismelQuery,
  type PrismelResultItem,
  type TreeNode,
} from '../storage/prismelEngine';
import { appendPrismelResult, deletePrismelResult, readPrismelResults, type PrismelEntry } from '../storage/prismelStorage';
import { chosenNotes, sourceRows, type PrismelSource, type SourceFolio } from './prismelSources';
import { PrismelResults } from './PrismelResults';
import { SaveNameForm, type SaveState } from './PrismelSaveForm';
import { PrismelReorder } from './PrismelReorder';
import { PrismelLayerPanel } from './PrismelLayerPanel';
import { PrismelHistory } from './PrismelHistory';
import type { FacetDefinition } from './tags';
import './prismel.css';

export interface PrismelSearchDialogProps {
  /** The loaded notes of the selected notebook. */
  notes: NoteEntry[];
  folios: SourceFolio[];
  facets: FacetDefinition[];
  notebookId: string;
  notebookPath: string;
  isEncrypted: boolean;
  /** Whether the notebook's key is at hand (always for a plain notebook). */
  unlocked: boolean;
  fileExt: string;
  vaultPath: string | null;
  /** Whether every note of the notebook is loaded, and the load that makes it so. */
  fullyLoaded: boolean;
  fullLoad(): Promise<boolean>;
  onClose(): void;
}

const SOURCES: {
  id: PrismelSource;
  key: 'prismel.tab_note' | 'prismel.tab_folio' | 'prismel.tab_tag' | 'prismel.tab_facet';
  icon: LucideIcon;
}[] = [
  { id: 'note', key: 'prismel.tab_note', icon: FileText },
  { id: 'folio', key: 'prismel.tab_folio', icon: Folders },
  { id: 'tag', key: 'prismel.tab_tag', icon: Tag },
  { id: 'facet', key: 'prismel.tab_facet', icon: Diamond },
];
const PLACEHOLDER = {
  note: 'prismel.search_note_placeholder',
  folio: 'prismel.search_folio_placeholder',
  tag: 'prismel.search_tag_placeholder',
  facet: 'prismel.search_facet_placeholder',
} as const;
const EMPTY = {
  note: 'prismel.no_matching_notes',
  folio: 'prismel.no_folios',
  tag: 'prismel.no_tags',
  facet: 'prismel.no_facets',
} as const;
const cut = (s: string, n: number) => ([...s].length > n ? [...s].slice(0, n).join('') + '…' : s);

function treeNoteOf(n: NoteEntry, props: PrismelSearchDialogProps, untitled: string): TreeNote {
  const note: TreeNote = {
    id: n.id,
    folderPath: n.path,
    title: n.title,
    fallbackTitle: untitled,
    notebookEncrypted: props.isEncrypted,
    notebookId: props.notebookId,
    fileExtension: props.fileExt,
  };
  if (Array.isArray(n.encryptedResources)) {
    note.encryptedResources = n.encryptedResources as EncryptedResourceEntry[];
    note.encryptedResourceFolders = (n.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[];
  }
  return note;
}

function freshQuery(): PrismelQuery {
  const now = new Date().toISOString();
  return {
    id: generateNanoId(21),
    target: 'resources',
    layers: [newLayer()],
    pivotLayer: null,
    requireLeadLayer: null,
    finalLayerOnly: false,
    poseLayer: POSE_LAYER,
    createdAt: now,
    updatedAt: now,
  };
}

export function PrismelSearchDialog(props: PrismelSearchDialogProps) {
  const t = useTranslation();
  const untitled = t('notelist.untitled');
  const [view, setView] = useState<'select' | 'search'>('select');
  const [source, setSource] = useState<PrismelSource>('note');
  const [filter, setFilter] = useState('');
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [loadState, setLoadState] = useState<'loading' | 'ready' | 'failed'>(props.fullyLoaded ? 'ready' : 'loading');
  const [scanning, setScanning] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [tree, setTree] = useState<TreeNode[] | null>(null);
  const [query, setQuery] = useState<PrismelQuery>(freshQuery);
  const [results, setResults] = useState<PrismelResultItem[] | null>(null);
  const [history, setHistory] = useState<{ entries: PrismelEntry[]; failed: boolean }>({ entries: [], failed: false });
  const [historyOpen, setHistoryOpen] = useState(false);
  const [historyError, setHistoryError] = useState<string | null>(null);
  const [reorder, setReorder] = useState<number | null>(null);
  const [editing, setEditing] = useState(false);

  const { fullLoad } = props;
  const loadAll = useCallback(async () => {
    setLoadState('loading');
    const ok = await fullLoad().catch(() => false);
    setLoadState(ok ? 'ready' : 'failed');
    return ok;
  }, [fullLoad]);
  useEffect(() => void loadAll(), [loadAll]);

  const refreshHistory = useCallback(async () => {
    const key = props.isEncrypted && !props.unlocked ? null : props.notebookId;
    const read = await readPrismelResults(props.notebookPath, props.isEncrypted, key).catch(() => ({
      entries: [],
      readError: new Error('read'),
    }));
    setHistory({ entries: read.entries, failed: read.readError !== null });
  }, [props.notebookPath, props.isEncrypted, props.unlocked, props.notebookId]);
  useEffect(() => void refreshHistory(), [refreshHistory]);

  const allRows = useMemo(
    () => sourceRows(source, props.notes, props.folios, props.facets, '', untitled),
    [source, props.notes, props.folios, props.facets, untitled],
  );
  const rows = useMemo(
    () => sourceRows(source, props.notes, props.folios, props.facets, filter, untitled),
    [source, props.notes, props.folios, props.facets, filter, untitled],
  );
  const chosen = chosenNotes(allRows, checked, props.notes);
  const candidates = useMemo(() => (tree ? layerCandidates(tree, query) : []), [tree, query]);

  const start = async () => {
    if (!(await loadAll())) return;
    setScanning(true);
    setNotice(null);
    const failed: string[] = [];
    const built = await buildAllNotesResources(
      chosen.map((n) => treeNoteOf(n, props, untitled)),
      async (note) => {
        const read = await readEncryptedNoteResources(note.folderPath, props.fileExt, props.notebookId);
        if (!read.ok) throw new Error(read.reason ?? 'list unreadable');
        return { resources: read.resources, resourceFolders: read.resourceFolders };
      },
      (note) => failed.push(cut(note.title || untitled, 50)),
    );
    setScanning(false);
    if (built.length === 0) return setNotice(t('prismel.scan_error_no_resources'));
    if (failed.length > 0) setNotice(`⚠️ ${t('prismel.scan_error_failed', { name: failed.join('、') })}`);
    setTree(built);
    setQuery(freshQuery());
    setView('search');
  };

  const setLayers = (layers: PrismelLayer[], extra: Partial<PrismelQuery> = {}) => setQuery((q) => ({ ...q, ...extra, layers }));
  const changeLayer = (i: number, layer: PrismelLayer, resets: boolean) => {
    const layers = query.layers.map((l, j) => (j === i ? layer : l));
    setLayers(resets ? resetDeeper(layers, i) : layers);
  };
  const run = () => {
    if (!tree) return;
    const now = new Date().toISOString();
    const q: PrismelQuery = { ...query, id: generateNanoId(21), poseLayer: POSE_LAYER, createdAt: now, updatedAt: now };
    setQuery(q);
    setResults(runPrismelQuery(q, tree, props.notebookId));
  };

  const defaultName = tree ? defaultSaveName(query.layers, tree) : 'All';
  const save = async (name: string, items: PrismelResultItem[]): Promise<SaveState> => {
    if (props.isEncrypted && !props.unlocked) return { kind: 'failed', text: 'appendPrismelResult: notebook_locked' };
    try {
      const { recovered } = await appendPrismelResult(
        props.notebookPath,
        props.isEncrypted,
        name,
        queryForSaving(query, props.vaultPath),
        resultsForSaving(items, props.vaultPath),
        props.notebookId,
      );
      await refreshHistory();
      return { kind: recovered ? 'recovered' : 'done' };
    } catch (err) {
      console.warn('[prismel] save failed:', err);
      return { kind: 'failed' };
    }
  };
  const open = (entry: PrismelEntry) => {
    const q = restoredQuery(entry.query, props.notebookPath, props.vaultPath);
    setQuery({ ...q, layers: q.layers.length > 0 ? q.layers.slice(0, MAX_LAYERS) : [newLayer()], poseLayer: POSE_LAYER });
    setHistoryOpen(false);
    if (entry.results && entry.results.length > 0) setResults(restoredResults(entry.results, props.notebookPath, props.vaultPath));
  };
  const remove = async (entry: PrismelEntry) => {
    setHistoryError(null);
    if (props.isEncrypted && !props.unlocked) return setHistoryError('deletePrismelResult: notebook_locked');
    try {
      await deletePrismelResult(props.notebookPath, props.isEncrypted, entry.id, props.notebookId);
    } catch (err) {
      console.warn('[prismel] delete failed:', err);
      setHistoryError(t('prismel.delete_failed'));
    }
    await refreshHistory();
  };

  const loading = loadState === 'loading';
  return (
    <Modal
      panelClass="qm-prismel"
      label="PrismelSearch"
      testId="prismel-dialog"
      onClose={props.onClose}
      dismissable={results === null && reorder === null && !editing}
      onKeyDown={(e) => {
        const typing = e.target instanceof HTMLInputElement && e.target.type === 'text' && e.target.dataset.testid !== 'prismel-keyword';
        if (view === 'search' && e.key === 'Enter' && !typing && results === null && reorder === null) {
          e.preventDefault();
          run();
        }
      }}
    >
      <div className="qm-modal-head">
        <Search size={16} aria-hidden />
        <h2>PrismelSearch</h2>
        <button
          type="button"
          className="qm-icon-button"
          aria-label={t('common.close')}
          title={t('common.close')}
          data-testid="prismel-close"
          onClick={props.onClose}
        >
          <X size={16} aria-hidden />
        </button>
      </div>
      {view === 'select' ? (
        <div className="qm-prismel-body">
          <div className="qm-prismel-tabs" role="tablist">
            {SOURCES.map((s) => (
              <button
                key={s.id}
                type="button"
                role="tab"
                aria-selected={source === s.id}
                data-testid={`prismel-tab-${s.id}`}
                onClick={() => (setSource(s.id), setChecked(new Set()), setFilter(''))}
              >
                <s.icon size={14} aria-hidden /> {t(s.key)}
              </button>
            ))}
          </div>
          <div className="qm-prismel-row">
            <input
              className="qm-prismel-filter"
              aria-label={t(PLACEHOLDER[source])}
              placeholder={t(PLACEHOLDER[source])}
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
            <button
              type="button"
              data-testid="prismel-select-all"
              disabled={loadState !== 'ready'}
              onClick={() => setChecked(new Set([...checked, ...rows.map((r) => r.key)]))}
            >
              <CheckCheck size={14} aria-hidden /> {t('prismel.select_all')}
            </button>
            <button type="button" onClick={() => setChecked(new Set())}>
              <Square size={14} aria-hidden /> {t('prismel.deselect_all')}
            </button>
          </div>
          {loading && (
            <p className="qm-prismel-sub" data-testid="prismel-loading">
              {t('notelist.bulk_loading')} {props.notes.length}
            </p>
          )}
          {loadState === 'failed' && (
            <p className="qm-prismel-error">
              {t('prismel.full_load_failed')}{' '}
              <button type="button" onClick={() => void loadAll()}>
                <RefreshCw size={14} aria-hidden /> {t('prismel.full_load_retry')}
              </button>
            </p>
          )}
          {props.notes.length === 0 && !loading ? (
            <p className="qm-prismel-sub">{t('prismel.no_notes_with_resources')}</p>
          ) : rows.length === 0 ? (
            <p className="qm-prismel-sub">{t(EMPTY[source])}</p>
          ) : (
            <ul className="qm-prismel-sources" data-testid="prismel-sources">
              {rows.map((r, i) => (
                <li key={r.key}>
                  {r.group !== undefined && r.group !== rows[i - 1]?.group && <div className="qm-prismel-group">{r.group}</div>}
                  <label data-testid="prismel-source" data-key={r.key}>
                    <input
                      type="checkbox"
                      checked={checked.has(r.key)}
                      onChange={() => {
                        const next = new Set(checked);
                        if (next.has(r.key)) next.delete(r.key);
                        else next.add(r.key);
                        setChecked(next);
                      }}
                    />
                    {r.emoji && <span aria-hidden>{r.emoji}</span>}
                    <span className="qm-prismel-source-name">{r.label}</span>
                    <span className="qm-prismel-sub">{t('prismel.count_items', { count: r.count })}</span>
                  </label>
                </li>
              ))}
            </ul>
          )}
          {notice && (
            <p className="qm-prismel-error" role="alert" data-testid="prismel-notice">
              {notice}
            </p>
          )}
          <div className="qm-modal-actions">
            <button
              type="button"
              className="qm-primary"
              data-testid="prismel-start"
              disabled={chosen.length === 0 || loadState !== 'ready' || scanning}
              onClick={() => void start()}
            >
              <Search size={14} aria-hidden />{' '}
              {scanning ? t('prismel.scanning') : loading ? t('common.loading') : t('prismel.start_search')}
            </button>
          </div>
        </div>
      ) : (
        <div className="qm-prismel-body">
          <div className="qm-prismel-row">
            <button type="button" data-testid="prismel-back-to-notes" onClick={() => (setTree(null), setView('select'), setNotice(null))}>
              <ArrowLeft size={14} aria-hidden /> {t('prismel.back_to_notes')}
            </button>
            <span className="qm-prismel-gap" />
            <button type="button" aria-pressed={historyOpen} data-testid="prismel-history-tab" onClick={() => setHistoryOpen(!historyOpen)}>
              <History size={14} aria-hidden /> {t('prismel.history_tab')} {history.entries.length}
            </button>
            <SaveNameForm
              title={t('prismel.save_condition')}
              icon={<Save size={14} aria-hidden />}
              testId="prismel-save-condition"
              defaultName={defaultName}
              onSave={(name) => save(name, [])}
              onEditing={setEditing}
            />
          </div>
          {notice && <p className="qm-prismel-error">{notice}</p>}
          {historyOpen && <PrismelHistory history={history} error={historyError} onOpen={open} onRemove={(e) => void remove(e)} />}
          <div className="qm-prismel-layers">
            {query.layers.map((layer, i) => (
              <PrismelLayerPanel
                key={layer.id}
                index={i}
                layer={layer}
                candidates={candidates[i] ?? []}
                tree={tree ?? []}
                lead={query.requireLeadLayer === i + 1}
                onLead={(on) => setQuery((q) => ({ ...q, requireLeadLayer: on ? i + 1 : null }))}
                onChange={(l, resets) => changeLayer(i, l, resets)}
                onType={(type) => setQuery((q) => changeLayerType(q, i, type))}
                onDelete={
                  i === 0
                    ? undefined
                    : () =>
                        setQuery((q) => ({
                          ...q,
                          layers: q.layers.filter((_, j) => j !== i),
                          pivotLayer: q.pivotLayer !== null && q.pivotLayer > q.layers.length - 1 ? null : q.pivotLayer,
                          requireLeadLayer: q.requireLeadLayer === i + 1 ? null : q.requireLeadLayer,
                        }))
                }
                onReorder={() => setReorder(i)}
              />
            ))}
            {query.layers.length < MAX_LAYERS && (
              <button type="button" data-testid="prismel-add-layer" onClick={() => setLayers([...query.layers, newLayer()])}>
                <Plus size={14} aria-hidden /> {t('prismel.add_sublayer')}
              </button>
            )}
          </div>
          <div className="qm-prismel-row">
            <label title={t('prismel.final_layer_only_hint')}>
              <input
                type="checkbox"
                checked={query.finalLayerOnly}
                onChange={(e) => setQuery((q) => ({ ...q, finalLayerOnly: e.target.checked }))}
              />{' '}
              {t('prismel.final_layer_only')}
            </label>
            <label>
              {t('prismel.group')}{' '}
              <select
                value={query.pivotLayer ?? ''}
                onChange={(e) => setQuery((q) => ({ ...q, pivotLayer: e.target.value === '' ? null : Number(e.target.value) }))}
              >
                <option value="">{t('prismel.sort_none')}</option>
                {query.layers.map((l, i) => (
                  <option key={l.id} value={i + 1}>
                    {t('prismel.shuffle_by_layer', { n: i + 1 })}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <footer className="qm-prismel-row">
            <span className="qm-prismel-sub">
              {t('prismel.layer_count', { count: query.layers.length, max: MAX_LAYERS })} · {t('prismel.press_enter')}
            </span>
            <span className="qm-prismel-gap" />
            <button type="button" className="qm-primary" data-testid="prismel-run" onClick={run}>
              <Play size={14} aria-hidden /> {t('prismel.run')}
            </button>
          </footer>
        </div>
      )}
      {reorder !== null && candidates[reorder] && (
        <PrismelReorder
          layerNo={reorder + 1}
          layer={query.layers[reorder]!}
          candidates={candidates[reorder]!}
          onClose={() => setReorder(null)}
          onSave={(layer) => {
            changeLayer(reorder, layer, true);
            setReorder(null);
          }}
        />
      )}
      {results !== null && (
        <PrismelResults
          results={results}
          ctx={{ notebookId: props.notebookId, isEncrypted: props.isEncrypted, fileExt: props.fileExt }}
          defaultName={defaultName}
          onBack={() => setResults(null)}
          onClose={props.onClose}
          onSave={(name) => save(name, results)}
        />
      )}
    </Modal>
  );
}
