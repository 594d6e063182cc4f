// The results of a layered image search over the window: a count, tiles in three sizes or a
// list, thumbnails loaded as they come near the view, the file viewer on the whole list and
// the save of the list under a name.

import { useEffect, useRef, useState } from 'react';
import { ArrowLeft, File, LayoutGrid, List, Save, X } from 'lucide-react';
import { vaultResourceUrl } from '../client/vaultUrl';
import { localFileUrl } from '../storage/storedHtml';
import { useTranslation } from '../state/useTranslation';
import { Modal } from '../controls/Modal';
import { FileViewer } from '../storage/FileViewer';
import { vaultNoteKey, type ViewerFile } from '../storage/fileViewer';
import { encryptedThumbnailDataUrl, isCancelledError, mainResourceView } from '../storage/resourceDisplay';
import { isInsideNoteData, resShardNumberOf, thumbnailPathFor } from '../storage/resourcePaths';
import type { PrismelResultItem } from '../storage/prismelEngine';
import { SaveNameForm, type SaveState } from './PrismelSaveForm';

export const TILE_SIZES = { S: 96, M: 128, L: 180 } as const;
export type TileSize = keyof typeof TILE_SIZES;
const GRID_LOOKAHEAD_PX = 200;
const LIST_LOOKAHEAD_PX = 300;

export interface ResultsContext {
  notebookId: string;
  isEncrypted: boolean;
  fileExt: string;
}

/** Whether an encrypted path lies in a shard folder of a note's data folder (its thumbnail sits beside it). */
function inShardFolder(path: string): boolean {
  if (!isInsideNoteData(path)) return false;
  const parts = path.split('/');
  return parts.length >= 2 && resShardNumberOf(parts[parts.length - 2]!) !== null;
}

/** What a tile shows of a file, once it is near the view. */
async function thumbnailOf(item: PrismelResultItem, ctx: ResultsContext, isStale: () => boolean): Promise<string> {
  if (!ctx.isEncrypted) return localFileUrl(item.path);
  if (!inShardFolder(item.path))
    return vaultResourceUrl({ res: item.path.split('/').pop()!, k: ctx.notebookId, n: vaultNoteKey(item.path) });
  return encryptedThumbnailDataUrl(
    mainResourceView,
    item.path,
    thumbnailPathFor(item.path, ctx.fileExt),
    item.mimeType,
    ctx.notebookId,
    isStale,
  );
}

function Thumb(props: { item: PrismelResultItem; ctx: ResultsContext; lookahead: number; px: number }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [near, setNear] = useState(false);
  const [src, setSrc] = useState<string | null>(null);
  const image = props.item.mimeType.startsWith('image/');
  useEffect(() => {
    const el = ref.current;
    if (!el || !image || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && (setNear(true), seen.disconnect()), {
      rootMargin: `${props.lookahead}px`,
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [image, props.lookahead]);
  useEffect(() => {
    if (!near) return;
    let gone = false;
    thumbnailOf(props.item, props.ctx, () => gone)
      .then((u) => !gone && setSrc(u))
      .catch((e: unknown) => void (isCancelledError(e) || console.warn('[prismel] thumbnail:', e)));
    return () => {
      gone = true;
    };
  }, [near, props.item, props.ctx]);
  return (
    <div ref={ref} className="qm-prismel-thumb" style={{ width: props.px, height: props.px }}>
      {src ? (
        <img src={src} alt="" draggable={false} />
      ) : props.px > 48 ? (
        <span className="qm-prismel-tile-name">{props.item.name}</span>
      ) : (
        <File size={20} aria-hidden />
      )}
    </div>
  );
}

const viewerFileOf = (item: PrismelResultItem, ctx: ResultsContext): ViewerFile =>
  ctx.isEncrypted
    ? { name: item.name, mimeType: item.mimeType, encResourcePath: item.path, notebookId: ctx.notebookId }
    : { name: item.name, mimeType: item.mimeType, plainPath: item.path };

export function PrismelResults(props: {
  results: PrismelResultItem[];
  ctx: ResultsContext;
  defaultName: string;
  onBack(): void;
  onClose(): void;
  onSave(name: string): Promise<SaveState>;
}) {
  const t = useTranslation();
  const [size, setSize] = useState<TileSize>('M');
  const [layout, setLayout] = useState<'grid' | 'list'>('grid');
  const [viewing, setViewing] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const files = props.results.map((r) => viewerFileOf(r, props.ctx));
  const px = TILE_SIZES[size];
  return (
    <Modal
      framed={false}
      panelClass="qm-prismel-results"
      label="PrismelSearch"
      testId="prismel-results"
      onClose={props.onBack}
      dismissable={viewing === null && !saving}
    >
      <header className="qm-prismel-bar">
        <button type="button" data-testid="prismel-back-to-conditions" onClick={props.onBack}>
          <ArrowLeft size={14} aria-hidden /> {t('prismel.back_to_conditions')}
        </button>
        <span className="qm-prismel-count" data-testid="prismel-result-count">
          {t('prismel.count_items', { count: props.results.length.toLocaleString() })}
        </span>
        <span className="qm-prismel-gap" />
        {(Object.keys(TILE_SIZES) as TileSize[]).map((k) => (
          <button
            key={k}
            type="button"
            aria-pressed={size === k}
            title={t('prismel.grid_size_title', { key: k })}
            aria-label={t('prismel.grid_size_title', { key: k })}
            onClick={() => (setSize(k), setLayout('grid'))}
          >
            {k}
          </button>
        ))}
        <button
          type="button"
          aria-pressed={layout === 'grid'}
          title={t('resource.grid_view')}
          aria-label={t('resource.grid_view')}
          onClick={() => setLayout('grid')}
        >
          <LayoutGrid size={14} aria-hidden />
        </button>
        <button
          type="button"
          aria-pressed={layout === 'list'}
          title={t('resource.list_view')}
          aria-label={t('resource.list_view')}
          data-testid="prismel-list-view"
          onClick={() => setLayout('list')}
        >
          <List size={14} aria-hidden />
        </button>
        <SaveNameForm
          title={t('prismel.save_results_title')}
          icon={<Save size={14} aria-hidden />}
          testId="prismel-save-results"
          defaultName={props.defaultName}
          onSave={props.onSave}
          onEditing={setSaving}
        />
        <button type="button" aria-label={t('common.close')} title={t('common.close')} onClick={props.onClose}>
          <X size={14} aria-hidden />
        </button>
      </header>
      {props.results.length === 0 ? (
        <p className="qm-prismel-empty">{t('prismel.no_results')}</p>
      ) : layout === 'grid' ? (
        <div className="qm-prismel-grid" style={{ gridTemplateColumns: `repeat(auto-fill, ${px}px)` }}>
          {props.results.map((r, i) => (
            <button
              key={`${r.path}:${i}`}
              type="button"
              className="qm-prismel-tile"
              data-testid="prismel-result"
              data-path={r.path}
              title={`${r.folderName}/${r.name}`}
              aria-label={r.name}
              onClick={() => setViewing(i)}
            >
              <Thumb item={r} ctx={props.ctx} lookahead={GRID_LOOKAHEAD_PX} px={px} />
            </button>
          ))}
        </div>
      ) : (
        <ul className="qm-prismel-list">
          {props.results.map((r, i) => (
            <li key={`${r.path}:${i}`}>
              <button type="button" data-testid="prismel-result" data-path={r.path} onClick={() => setViewing(i)}>
                <Thumb item={r} ctx={props.ctx} lookahead={LIST_LOOKAHEAD_PX} px={48} />
                <span className="qm-prismel-row-name">{r.name}</span>
                <span className="qm-prismel-row-folder">{r.folderName}</span>
                <span className="qm-prismel-row-pos">{i + 1}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {viewing !== null && files[viewing] && (
        <FileViewer files={files} index={viewing} onIndex={setViewing} onClose={() => setViewing(null)} />
      )}
    </Modal>
  );
}
