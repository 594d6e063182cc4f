// The resource panel's context menu: for a file (insert, cover, export, move, delete), for a
// folder (open, delete), or for the panel's empty space (add, new folder, restore a backup).

import { Folder } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { Menu } from '../controls/Menu';
import type { PanelItem } from './resourcePanelView';

export interface MenuAt {
  x: number;
  y: number;
  item: PanelItem | null;
}

export interface ResourceMenuProps {
  at: MenuAt;
  onClose(): void;
  encrypted: boolean;
  unlocked: boolean;
  /** The note is on the virtual drive: its files cannot be restored from a backup now. */
  onDrive: boolean;
  /** The folder shown is the top one: no parent to move into. */
  atTop: boolean;
  /** The folders shown beside the item, as places to move it into. */
  folders: PanelItem[];
  /** Null where the panel puts no image into a note. */
  onInsert: ((item: PanelItem) => unknown) | null;
  onSetCover(item: PanelItem): unknown;
  onExport(item: PanelItem): unknown;
  onMoveToParent(item: PanelItem): unknown;
  onMoveInto(item: PanelItem, folder: PanelItem): unknown;
  onDelete(item: PanelItem): unknown;
  onOpenFolder(item: PanelItem): unknown;
  onDeleteFolder(item: PanelItem): unknown;
  onAddFiles(): unknown;
  onNewFolder(): unknown;
  onRestoreBackup(): unknown;
}

export function ResourceMenu(props: ResourceMenuProps) {
  const t = useTranslation();
  const item = props.at.item;
  // A row closes the menu before its action runs.
  const act = (fn: () => unknown) => () => {
    props.onClose();
    void fn();
  };
  const image = item?.kind === 'file' && !!item.mime?.startsWith('image/');
  return (
    <Menu x={props.at.x} y={props.at.y} className="qm-res-menu" testId="resource-menu" onClose={props.onClose}>
      {item?.kind === 'file' && (
        <>
          {image && props.onInsert && (
            <button type="button" role="menuitem" onClick={act(() => props.onInsert!(item))}>
              {t('resource.insert_to_note')}
            </button>
          )}
          {image && (
            <button type="button" role="menuitem" data-testid="resource-set-cover" onClick={act(() => props.onSetCover(item))}>
              {t('resource.set_as_cover')}
            </button>
          )}
          {props.encrypted && (
            <button type="button" role="menuitem" onClick={act(() => props.onExport(item))}>
              {t('resource.export')}
            </button>
          )}
          <div className="qm-res-menu-label">{t('resource.move_to_folder')}</div>
          {!props.atTop && (
            <button type="button" role="menuitem" onClick={act(() => props.onMoveToParent(item))}>
              {t('resource.parent_folder')}
            </button>
          )}
          {props.folders.map((f) => (
            <button
              type="button"
              role="menuitem"
              key={f.key}
              data-testid="resource-move-target"
              data-name={f.name}
              onClick={act(() => props.onMoveInto(item, f))}
            >
              <Folder size={12} aria-hidden /> {f.name}
            </button>
          ))}
          <button type="button" role="menuitem" data-testid="resource-delete" onClick={act(() => props.onDelete(item))}>
            {t('resource.delete')}
          </button>
        </>
      )}
      {item?.kind === 'folder' && (
        <>
          <button type="button" role="menuitem" onClick={act(() => props.onOpenFolder(item))}>
            {t('resource.open_folder')}
          </button>
          <button type="button" role="menuitem" onClick={act(() => props.onDeleteFolder(item))}>
            {t('resource.delete_folder')}
          </button>
        </>
      )}
      {item === null && (
        <>
          <button type="button" role="menuitem" onClick={act(props.onAddFiles)}>
            {t('resource.add_file')}
          </button>
          <button type="button" role="menuitem" onClick={act(props.onNewFolder)}>
            {t('resource.create_folder')}
          </button>
          {props.encrypted && props.unlocked && (
            <button
              type="button"
              role="menuitem"
              data-testid="resource-restore-backup"
              disabled={props.onDrive}
              title={props.onDrive ? t('resource.mount_locked_tooltip') : undefined}
              onClick={act(props.onRestoreBackup)}
            >
              {t('resource.restore_backup')}
            </button>
          )}
        </>
      )}
    </Menu>
  );
}
