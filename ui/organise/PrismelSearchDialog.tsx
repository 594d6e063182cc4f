// The layered image search of a notebook: choose notes (directly or through folios, tags and
// facet values), describe layer by layer which folders and files to walk, run, and look at
// or save the pictures found. Saved searches reopen from the history.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { ArrowLeft, History, Play, Plus, Save, Search, X } from 'lucide-react';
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
  resetDeeper,
  restoredQuery,
  restoredResults,
  runPrismelQuery,
  type PrismelLayer,
  type PrismelQuery,
  type PrismelResultItem,
  type TreeNode,
} from '../storage/prismelEngine';
import type { PrismelEntry } from '../storage/prismelStorage';
import type { SourceFolio } from './prismelSources';
import { PrismelResults } from './PrismelResults';
import { SaveNameForm } from './PrismelSaveForm';
import { PrismelSourcePicker, usePrismelChoice } from './PrismelSourcePicker';
import { usePrismelHistory } from './usePrismelHistory';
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
  const choice = usePrismelChoice(props.notes, props.folios, props.facets, untitled);
  const [loadState, setLoadState] = useState<'loading' | 'ready' | 'failed'>(props.fullyLoaded ? 'ready' : 'loading');
  const [scanning, setScanning] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [tree, setTree] = useState<TreeNode[] | null>(null);
  const [query, setQuery] = useState<PrismelQuery>(freshQuery);
  const [results, setResults] = useState<PrismelResultItem[] | null>(null);
  const saved = usePrismelHistory(props);
  const [historyOpen, setHistoryOpen] = useState(false);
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

  const candidates = useMemo(() => (tree ? layerCandidates(tree, query) : []), [tree, query]);

  const start = async (chosen: NoteEntry[]) => {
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
  const save = (name: string, items: PrismelResultItem[]) => saved.save(name, query, items);
  const open = (entry: PrismelEntry) => {
    const q = restoredQuery(entry.query, props.notebookPath, props.vaultPath);
    setQuery({ ...q, layers: q.layers.length > 0 ? q.layers.slice(0, MAX_LAYERS) : [newLayer()], poseLayer: POSE_LAYER });
    setHistoryOpen(false);
    if (entry.results && entry.results.length > 0) setResults(restoredResults(entry.results, props.notebookPath, props.vaultPath));
  };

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
        <PrismelSourcePicker
          notes={props.notes}
          choice={choice}
          loadState={loadState}
          onRetryLoad={() => void loadAll()}
          scanning={scanning}
          notice={notice}
          onStart={(chosen) => void start(chosen)}
        />
      ) : (
        <div className="qm-prismel-body">
          <div className="qm-prismel-row">
            <button type="button" data-testid="prismel-back-to-notes" onClick={() => (setTree(null), setView('select'), setNotice(null))}>
              <ArrowLeft size={14} aria-hidden /> {t('prismel.back_to_notes')}
            </button>
            <span className="qm-prismel-gap" />
            <button type="button" aria-pressed={historyOpen} data-testid="prismel-history-tab" onClick={() => setHistoryOpen(!historyOpen)}>
              <History size={14} aria-hidden /> {t('prismel.history_tab')} {saved.history.entries.length}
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
          {historyOpen && (
            <PrismelHistory history={saved.history} error={saved.error} onOpen={open} onRemove={(e) => void saved.remove(e)} />
          )}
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
