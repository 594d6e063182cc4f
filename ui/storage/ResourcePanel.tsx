// The resource panel of the main window: a note's attachments as a grid or a list of one
// folder, with the trash, the menus, the reorder drag, outside drops and the upload's progress.

import { useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { FilePlus } from 'lucide-react';
import { call } from '../client/invoke';
import { dialogs } from '../client/shell';
import { getMimeType, joinPath } from '../client/helpers';
import { pageDialogs } from '../controls/PageQuestions';
import { useTranslation } from '../state/useTranslation';
import { useAppStore, getWindowStore } from '../state/store';
import type { NoteEntry } from '../state/noteEntry';
import { resetCustomOrder, saveCustomOrder } from './customOrders';
import { encryptedResourcePath, resourceExtension } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';
import {
  GRID_GAP_PX,
  encryptedItems,
  orderItems,
  orderScope,
  plainItems,
  reordered,
  trashedItems,
  type PanelItem,
} from './resourcePanelView';
import { DriveControls } from './DriveControls';
import { FileViewer } from './FileViewer';
import { viewerKind, type ViewerFile } from './fileViewer';
import type { PanelNotebook } from './ResourceThumb';
import { ResourceTile } from './ResourceTile';
import { useResourceRows } from './useResourceRows';
import { ResourceHeader } from './ResourceHeader';
import { ResourceMenu, type MenuAt } from './ResourceMenu';
import { ResourceOrphans } from './ResourceOrphans';
import { imageToInsert } from './resourceImageInsert';
import { useOutsideDrop } from './useOutsideDrop';
import { useResourceOrder } from './useResourceOrder';
import { useItemDrag } from './useItemDrag';
import { useResourceFolders } from './useResourceFolders';
import { useResourceRemoval } from './useResourceRemoval';
import { ResourceListActions, ResourceNotices } from './ResourceNotices';
import './resourcePanel.css';

export interface InsertPorts {
  /** Puts an image into the note being edited: what to show, and what the body stores. */
  onInsert(displaySrc: string, reference: string): void;
  onDone?(): void;
  onCancel?(): void;
}

export function ResourcePanel(props: { note: NoteEntry | null; onGoToNote?: () => void; insert?: InsertPorts; insertMode?: boolean }) {
  const t = useTranslation();
  const store = getWindowStore();
  const note = props.note;
  const nb = useAppStore((s) => (note ? ((s.notebooks as PanelNotebook[]).find((x) => x.id === note.notebookId) ?? null) : null));
  const listing = useAppStore((s) => s.resources);
  const uploading = useAppStore((s) => s.uploadProgress !== null);
  const unlocked = useAppStore((s) => (nb ? Object.prototype.hasOwnProperty.call(s.unlockedKeys, nb.id) : false));
  const encrypted = !!nb && nb.encryption !== undefined && nb.encryption !== null;
  const [view, setView] = useState<'grid' | 'list'>('grid');
  const [reorder, setReorder] = useState(false);
  const [trash, setTrash] = useState(false);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const [viewing, setViewing] = useState<number | null>(null);
  const onDrive = useAppStore((s) => (s.winfspMount as { noteId?: string } | null)?.noteId === note?.id);
  const driveRoot = useAppStore((s) => (s.winfspMount as { mountPath?: string } | null)?.mountPath ?? '');
  const scroller = useRef<HTMLDivElement>(null);
  const noteKey = note ? `${note.notebookId}/${note.id}` : '';

  // A new note starts in the grid, out of the trash.
  useEffect(() => {
    setReorder(false);
    setTrash(false);
    setMenu(null);
    setView('grid');
    setViewing(null);
  }, [noteKey]);
  // An encrypted note's shard numbers are checked against its files once per showing.
  const shardChecked = useRef<string | null>(null);
  useEffect(() => {
    if (!note || !encrypted || !unlocked || shardChecked.current === noteKey) return;
    shardChecked.current = noteKey;
    void store.getState().syncResourceShardNumbers(note.id);
    // Keyed by the note, not by each new record of it.
  }, [noteKey, encrypted, unlocked]); // eslint-disable-line react-hooks/exhaustive-deps
  // A plain note's files are listed once it is the selected note.
  const selectedId = useAppStore((s) => s.selectedNoteId);
  useEffect(() => {
    if (note && nb && !encrypted && selectedId === note.id) void store.getState().refreshResources();
    // Keyed by the note and notebook, not by each new record of them.
  }, [noteKey, selectedId, nb?.id, encrypted]); // eslint-disable-line react-hooks/exhaustive-deps

  const resources = useMemo(() => (note?.encryptedResources ?? []) as EncryptedResourceEntry[], [note?.encryptedResources]);
  const folders = useMemo(() => (note?.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[], [note?.encryptedResourceFolders]);
  const place = useResourceFolders(note, encrypted, resources, folders);
  const { encFolder, plainFolder } = place;
  const removal = useResourceRemoval(note, resources);
  const { deleting } = removal;
  const scope = note ? orderScope(note.id, encrypted ? encFolder : plainFolder) : '';
  const { order, setOrder, loaded: orderLoaded, reload: loadOrder } = useResourceOrder(note && nb ? nb.path : null, scope);

  const { items, orphans } = useMemo(() => {
    if (!note) return { items: [] as PanelItem[], orphans: [] as EncryptedResourceEntry[] };
    if (encrypted && trash) return { items: trashedItems(resources, deleting), orphans: [] };
    if (encrypted) {
      const r = encryptedItems(resources, folders, encFolder, deleting);
      return { items: orderItems(r.items, order), orphans: r.orphans };
    }
    return { items: orderItems(plainItems(listing, plainFolder), order), orphans: [] };
  }, [note, encrypted, trash, resources, folders, encFolder, deleting, order, listing, plainFolder]);
  const shown = useMemo(
    (): PanelItem[] => [
      ...orphans.map((r): PanelItem => ({ kind: 'file', key: r.id, name: r.name, ref: r.id, mime: r.mimeType, resource: r, orphan: true })),
      ...items,
    ],
    [orphans, items],
  );

  const moveTo = async (item: PanelItem, folder: string) => {
    await store.getState().moveResourceAndRewriteRefs(note!.id, item.ref, folder);
  };
  const addFiles = async (paths: string[]) => {
    if (!note || paths.length === 0) return;
    await store.getState().addResource(note.id, paths, place.currentTarget());
  };
  // Files dropped from outside onto the panel go into its current folder.
  const rows = useResourceRows(scroller, shown, view);
  const drop = useOutsideDrop(scroller, noteKey, note ? (paths) => void addFiles(paths) : null);
  const drag = useItemDrag(scroller, shown, trash, (item, over) => {
    if (!note || !nb) return;
    if (over.kind === 'folder' && item.kind === 'file') return void moveTo(item, over.ref);
    if (!reorder || over.kind !== 'file' || item.kind !== 'file') return;
    const files = shown.filter((i) => i.kind === 'file').map((i) => i.key);
    const next = reordered(files, item.key, over.key);
    setOrder(next);
    if (orderLoaded) void saveCustomOrder({ notebookPath: nb.path, notebookId: nb.id, isEncrypted: encrypted }, scope, next);
  });
  if (!note || !nb) {
    return (
      <div className="qm-res-panel qm-res-empty" data-testid="resource-panel">
        <p>{t('resource.no_note_selected')}</p>
      </div>
    );
  }
  const locked = encrypted && !unlocked;
  const s = () => store.getState();
  const title = note.title ? note.title.slice(0, 15) : t('resource.untitled_note');

  const refresh = async () => {
    if (encrypted) await s().rescanEncryptedResources(note.id, note.notebookId);
    else await s().refreshResources();
    loadOrder();
  };
  const pickFiles = async () => {
    const picked = await dialogs.open({ multiple: true, title: t('resource.add_file') }).catch(() => null);
    const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    await addFiles(paths);
  };
  const restoreBackup = () =>
    s().restoreResourcesFromBackup(note.id, (count) =>
      pageDialogs.ask(t('resource.restore_backup_confirm', { count }), { title: 'Quillmar' }).catch(() => false),
    );
  const setCover = async (item: PanelItem) => {
    if (encrypted) await s().setNoteThumbnail(note.id, item.ref, item.mime ?? 'application/octet-stream');
    else await s().setPlainNoteThumbnail(note.id, item.ref);
  };
  // An image goes into the note; in the insert mode, that ends the picking.
  const insertItem = async (item: PanelItem) => {
    const port = props.insert;
    if (!port || item.kind !== 'file' || !item.mime?.startsWith('image/')) return;
    try {
      const image = await imageToInsert(item, note, nb, folders, encrypted);
      port.onInsert(image.displaySrc, image.reference);
      if (props.insertMode) port.onDone?.();
    } catch (err) {
      s().setError(err instanceof Error ? err.message : String(err));
    }
  };
  const exportItem = async (item: PanelItem) => {
    const { exportEncryptedResource } = await import('./resources');
    const r = item.resource!;
    await exportEncryptedResource(
      encryptedResourcePath(note.path, r, folders, resourceExtension(nb.encryption?.file_extension)),
      r.name,
      nb.id,
    ).catch((e: unknown) => s().setError(String(e)));
  };
  const resetOrder = async () => {
    if (!(await pageDialogs.ask(t('resource.reset_order_confirm')).catch(() => false))) return;
    await resetCustomOrder({ notebookPath: nb.path, notebookId: nb.id, isEncrypted: encrypted }, scope).catch(() => undefined);
    setOrder([]);
  };
  // ---- Menus

  const openMenu = (e: ReactMouseEvent, item: PanelItem | null) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: Math.min(e.clientX, window.innerWidth - 200), y: Math.min(e.clientY, window.innerHeight - 250), item });
  };
  const levelFolders = shown.filter((i) => i.kind === 'folder');

  const fileCount = shown.filter((i) => i.kind === 'file').length;
  const folderCount = shown.length - fileCount;
  const isCover = (item: PanelItem) =>
    encrypted ? note.thumbnailResourceId === item.ref : !!note.thumbnailSrc && item.ref.endsWith(`/${note.thumbnailSrc}`);
  const viewerItems = trash ? [] : shown.filter((i) => i.kind === 'file');
  const viewerFiles = viewerItems.map((item): ViewerFile => {
    if (!encrypted) return { name: item.name, mimeType: getMimeType(item.name), plainPath: item.ref, notebookId: nb.id };
    const r = item.resource!;
    const media = ['video', 'audio'].includes(viewerKind(r.mimeType));
    return {
      name: r.name,
      mimeType: r.mimeType,
      encResourcePath: encryptedResourcePath(note.path, r, folders, resourceExtension(nb.encryption?.file_extension)),
      encNotebookId: nb.id,
      originalSize: r.size,
      directDecrypt: !media,
      virtualDrivePath: onDrive ? `${driveRoot}${r.folder && r.folder !== '/' ? r.folder : ''}/${r.name}` : null,
    };
  });
  const openViewer = (item: PanelItem) => setViewing(viewerItems.indexOf(item));

  return (
    <div
      className={`qm-res-panel${drop.hover ? ' qm-res-drop' : ''}`}
      data-testid="resource-panel"
      data-view={view}
      data-trash={trash}
      data-drop-hover={drop.hover || undefined}
      {...drop.handlers}
    >
      {drop.hover && (
        <div className="qm-res-drop-hint" data-testid="resource-drop-hint" role="status">
          <FilePlus size={28} aria-hidden />
          <span>{t('resource.drop_to_add')}</span>
        </div>
      )}
      <ResourceHeader
        title={title}
        onGoToNote={props.onGoToNote}
        crumbs={place.crumbs}
        onCrumb={place.goCrumb}
        atTop={place.atTop}
        trash={trash}
        onTrash={setTrash}
        onUp={place.goUp}
        onRefresh={refresh}
        view={view}
        onView={setView}
        reorder={reorder}
        onReorder={setReorder}
        encrypted={encrypted}
        locked={locked}
        uploading={uploading}
        onNewFolder={place.newFolder}
        onOpenExplorer={() =>
          call('open_path_in_explorer', {
            path: encrypted ? joinPath(note.path, '._data') : joinPath(note.path, 'resources', ...plainFolder),
          }).catch(() => undefined)
        }
        onAddFiles={pickFiles}
      />
      {encrypted && !trash && <DriveControls noteId={note.id} unlocked={unlocked} />}
      <ResourceNotices insertMode={!!props.insertMode} onCancelInsert={() => props.insert?.onCancel?.()} />
      <ResourceOrphans noteId={note.id} orphans={orphans} visible={!trash} />
      <ResourceListActions
        reordering={reorder && !trash}
        onResetOrder={() => void resetOrder()}
        trashFull={trash && fileCount > 0}
        onEmptyTrash={() => void removal.emptyTrash()}
      />
      <div
        className="qm-res-scroll"
        ref={scroller}
        onContextMenu={(e) => openMenu(e, null)}
        onPointerMove={drag.onPointerMove}
        onPointerUp={drag.onPointerUp}
        onPointerLeave={drag.stopAutoscroll}
      >
        {shown.length === 0 ? (
          <div className="qm-res-empty" data-testid="resource-empty">
            <p>{trash ? t('resource.trash_empty') : t('resource.empty_no_resources')}</p>
            {!trash && <p className="qm-hint">{t(encrypted ? 'resource.empty_use_virtual_drive' : 'resource.empty_drag_drop')}</p>}
          </div>
        ) : (
          <div style={{ height: rows.totalHeight, position: 'relative' }}>
            <div
              className={`qm-res-items qm-res-${view}`}
              style={{
                transform: `translateY(${rows.offset}px)`,
                gridTemplateColumns: view === 'grid' ? `repeat(${rows.cols}, minmax(0, 1fr))` : undefined,
                gap: view === 'grid' ? GRID_GAP_PX : 0,
              }}
            >
              {rows.visible.map((item) => (
                <ResourceTile
                  key={item.key}
                  item={item}
                  note={note}
                  nb={nb}
                  folders={folders}
                  view={view}
                  trash={trash}
                  cover={isCover(item)}
                  insertMode={!!props.insertMode}
                  onPointerDown={drag.onPointerDown}
                  onInsert={insertItem}
                  onOpen={(i) => (i.kind === 'folder' ? place.openFolder(i) : openViewer(i))}
                  onMenu={openMenu}
                  onRemove={removal.remove}
                />
              ))}
            </div>
          </div>
        )}
      </div>
      {viewing !== null && viewing >= 0 && viewing < viewerFiles.length && (
        <FileViewer files={viewerFiles} index={viewing} onIndex={setViewing} onClose={() => setViewing(null)} />
      )}
      {place.prompt}
      <div className="qm-res-footer">
        {t(encrypted ? 'resource.footer_enc' : 'resource.footer_plain', { files: fileCount, folders: folderCount })}
      </div>
      {menu && (
        <ResourceMenu
          at={menu}
          onClose={() => setMenu(null)}
          encrypted={encrypted}
          unlocked={unlocked}
          onDrive={onDrive}
          atTop={place.atTop}
          folders={levelFolders}
          onInsert={props.insert ? insertItem : null}
          onSetCover={setCover}
          onExport={exportItem}
          onMoveToParent={(item) => moveTo(item, place.parentTarget())}
          onMoveInto={(item, f) => moveTo(item, f.ref)}
          onDelete={removal.confirmRemove}
          onOpenFolder={place.openFolder}
          onDeleteFolder={place.deleteFolder}
          onAddFiles={pickFiles}
          onNewFolder={place.newFolder}
          onRestoreBackup={restoreBackup}
        />
      )}
    </div>
  );
}
