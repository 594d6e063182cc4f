// One item of the resource panel's grid or list: its picture, name and size, and its quick
// actions (delete; in the trash, restore and delete for good).

import type { MouseEvent as ReactMouseEvent, PointerEvent as ReactPointerEvent } from 'react';
import { RotateCcw, Trash2, X } from 'lucide-react';
import { pageDialogs } from '../controls/PageQuestions';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore } from '../state/store';
import type { NoteEntry } from '../state/noteEntry';
import { ResourceThumb, type PanelNotebook } from './ResourceThumb';
import { LIST_ROW_PX, type PanelItem } from './resourcePanelView';
import type { EncryptedResourceFolderEntry } from './resourceTypes';
import { GRID_CELL_PX } from './useResourceRows';

export interface ResourceTileProps {
  item: PanelItem;
  note: NoteEntry;
  nb: PanelNotebook;
  folders: EncryptedResourceFolderEntry[];
  view: 'grid' | 'list';
  trash: boolean;
  cover: boolean;
  /** The panel picks an image for the note: a press inserts it, other files are greyed. */
  insertMode: boolean;
  onPointerDown(e: ReactPointerEvent, item: PanelItem): void;
  onInsert(item: PanelItem): unknown;
  /** Opens a folder, or a file in the viewer. */
  onOpen(item: PanelItem): void;
  onMenu(e: ReactMouseEvent, item: PanelItem): void;
  onRemove(item: PanelItem): unknown;
}

export function ResourceTile(props: ResourceTileProps) {
  const t = useTranslation();
  const { item, note, trash, insertMode } = props;
  const s = () => getWindowStore().getState();
  return (
    <div
      className={`qm-res-item${item.orphan ? ' qm-res-orphan' : ''}${props.cover ? ' qm-res-cover' : ''}`}
      data-testid="resource-item"
      data-res-key={item.key}
      data-name={item.name}
      data-kind={item.kind}
      data-cover={props.cover || undefined}
      style={{ height: props.view === 'grid' ? GRID_CELL_PX : LIST_ROW_PX }}
      onPointerDown={(e) => props.onPointerDown(e, item)}
      onClick={() => insertMode && !trash && void props.onInsert(item)}
      aria-disabled={insertMode && !(item.kind === 'file' && item.mime?.startsWith('image/')) ? true : undefined}
      onDoubleClick={() => !trash && (item.kind === 'folder' || !insertMode) && props.onOpen(item)}
      onContextMenu={(e) => !trash && props.onMenu(e, item)}
      title={item.name}
    >
      <ResourceThumb item={item} note={note} nb={props.nb} folders={props.folders} />
      <span className="qm-res-name">{item.name}</span>
      {item.size && props.view === 'list' && <span className="qm-res-size">{item.size}</span>}
      {trash ? (
        <span className="qm-res-row-actions">
          <button
            type="button"
            data-testid="resource-restore"
            aria-label={t('resource.restore')}
            title={t('resource.restore')}
            onClick={() => void s().restoreResource(note.id, item.ref)}
          >
            <RotateCcw size={14} />
          </button>
          <button
            type="button"
            aria-label={t('resource.delete_permanent_action')}
            title={t('resource.delete_permanent_action')}
            onClick={async () => {
              const ok = await pageDialogs
                .ask(`${t('resource.perm_delete_confirm', { name: item.name })}\n${t('resource.perm_delete_warning')}`, {
                  title: t('resource.perm_delete_title'),
                })
                .catch(() => false);
              if (ok) await s().permanentlyDeleteResource(note.id, item.ref);
            }}
          >
            <Trash2 size={14} />
          </button>
        </span>
      ) : (
        item.kind === 'file' && (
          <button
            type="button"
            className="qm-res-quick-delete"
            data-testid="resource-quick-delete"
            aria-label={t('resource.delete')}
            title={t('resource.delete')}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={() => void props.onRemove(item)}
          >
            <X size={12} />
          </button>
        )
      )}
    </div>
  );
}
