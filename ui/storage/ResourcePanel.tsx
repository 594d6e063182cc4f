// The resource panel of the main window: a note's attachments as a grid or a list of one
// folder, with the trash, the menus, the reorder drag, outside drops and the upload's progress.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent as ReactDragEvent, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { ArrowLeft, ArrowUpDown, File, FilePlus, Folder, FolderOpen, FolderPlus, LayoutGrid, List, RefreshCw, RotateCcw, Trash2, X } from 'lucide-react';
import { call } from '../client/invoke';
import { dialogs, events, fs } from '../client/shell';
import { generateShortId, getMimeType, joinPath } from '../client/helpers';
import { referenceOf } from './resourceNoteActions';
import { useTranslation } from '../frame/i18n/useTranslation';
import { Menu } from '../controls/Menu';
import { PromptDialog } from '../controls/PromptDialog';
import { useQuestion } from '../controls/useQuestion';
import { shownText } from '../frame/i18n/shownText';
import { useAppStore, getWindowStore } from '../frame/store';
import { localFileUrl } from '../editor/storedHtml';
import type { NoteEntry } from '../organise/noteEntry';
import { loadCustomOrder, resetCustomOrder, saveCustomOrder } from '../organise/settings';
import { decryptResourceToDataUrl, encryptedThumbnailDataUrl, isCancelledError, mainResourceView } from './resourceDisplay';
import { encryptedResourcePath, resourceExtension, thumbnailPathFor } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';
import {
  DRAG_START_PX,
  GRID_GAP_PX,
  LIST_ROW_PX,
  autoscrollStep,
  encryptedItems,
  gridColumns,
  isRepeatedDrop,
  orderItems,
  orderScope,
  plainItems,
  reordered,
  trashedItems,
  type PanelItem,
} from './resourcePanelView';
import { createResourceFolder, deletePlainResourceFolder, sanitizeFolderName } from './resourceFolders';
import { DriveControls } from './DriveControls';
import { FileViewer } from './FileViewer';
import { viewerKind, type ViewerFile } from './fileViewer';
import './resourcePanel.css';

interface Notebook {
  id: string;
  path: string;
  encryption?: { file_extension?: string | null } | null;
}
interface MenuAt {
  x: number;
  y: number;
  item: PanelItem | null;
}
const GRID_CELL_PX = 128;
const ORPHANS_SHOWN = 20;

// Whether every segment of a folder path could be a folder's name as it is.
function orphanFolderValid(folder: string | undefined): boolean {
  return (folder ?? '')
    .split('/')
    .filter(Boolean)
    .every((seg) => {
      try {
        return sanitizeFolderName(seg) === seg;
      } catch {
        return false;
      }
    });
}
const OVERSCAN_ROWS = 4;

// Whether a drag that started in this page is under way (an editor image dragged out, say).
let dragFromPage = false;
if (typeof window !== 'undefined') {
  window.addEventListener('dragstart', () => (dragFromPage = true), true);
  for (const end of ['dragend', 'drop', 'pointerdown']) window.addEventListener(end, () => (dragFromPage = false), true);
}

// Whether a drag over the page carries files from outside (not text, not a panel item). The
// desktop window's web view names such files only as a uri-list (its "Files" come with the
// drop), and a uri-list from a drag of the page's own is not files from outside.
const carriesFiles = (e: ReactDragEvent) => {
  const types = Array.from(e.dataTransfer?.types ?? []);
  return types.includes('Files') || (!dragFromPage && types.includes('text/uri-list'));
};

function useWidth(ref: React.RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

function Thumb(props: { item: PanelItem; note: NoteEntry; nb: Notebook; folders: EncryptedResourceFolderEntry[] }) {
  const [src, setSrc] = useState<string | null>(null);
  const { item, note, nb } = props;
  const image = item.mime?.startsWith('image/') || item.mime === 'application/octet-stream';
  useEffect(() => {
    let gone = false;
    setSrc(null);
    if (item.kind !== 'file' || !image) return;
    if (item.entry) {
      setSrc(localFileUrl(item.ref));
      return;
    }
    const r = item.resource!;
    const ext = resourceExtension(nb.encryption?.file_extension);
    const path = encryptedResourcePath(note.path, r, props.folders, ext);
    const thumb = thumbnailPathFor(path, ext);
    // The thumbnail the upload made is shown as it is; only a missing one is generated.
    encryptedThumbnailDataUrl(mainResourceView, path, thumb, r.mimeType, nb.id, () => gone)
      .then((u) => !gone && setSrc(u))
      .catch((e: unknown) => void (isCancelledError(e) || console.warn('[resources] thumbnail:', e)));
    return () => {
      gone = true;
    };
    // Made again only when the item is another file or its content changed, not for each new record.
  }, [item.ref, item.resource?.updatedAt, image]); // eslint-disable-line react-hooks/exhaustive-deps
  if (item.kind === 'folder') return <Folder className="qm-res-icon" aria-hidden size={36} />;
  if (src) return <img className="qm-res-thumb" src={src} alt="" draggable={false} />;
  return <File className="qm-res-icon" aria-hidden size={36} />;
}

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
  const nb = useAppStore((s) => (note ? ((s.notebooks as Notebook[]).find((x) => x.id === note.notebookId) ?? null) : null));
  const listing = useAppStore((s) => s.resources);
  const progress = useAppStore((s) => s.uploadProgress as { current: number; total: number; fileName: string } | null);
  const unlocked = useAppStore((s) => (nb ? Object.prototype.hasOwnProperty.call(s.unlockedKeys, nb.id) : false));
  const language = useAppStore((s) => s.appLanguage);
  const encrypted = !!nb && nb.encryption !== undefined && nb.encryption !== null;
  const [view, setView] = useState<'grid' | 'list'>('grid');
  const [encFolder, setEncFolder] = useState('/');
  const [plainFolder, setPlainFolder] = useState<string[]>([]);
  const [deleting, setDeleting] = useState<Set<string>>(new Set());
  const [order, setOrder] = useState<string[]>([]);
  const [orderLoaded, setOrderLoaded] = useState<string | null>(null);
  const [reorder, setReorder] = useState(false);
  const [trash, setTrash] = useState(false);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const folderName = useQuestion<true, string | null>(null);
  const [dropHover, setDropHover] = useState(false);
  const [orphansOpen, setOrphansOpen] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewing, setViewing] = useState<number | null>(null);
  const onDrive = useAppStore((s) => (s.winfspMount as { noteId?: string } | null)?.noteId === note?.id);
  const driveRoot = useAppStore((s) => (s.winfspMount as { mountPath?: string } | null)?.mountPath ?? '');
  const scroller = useRef<HTMLDivElement>(null);
  const width = useWidth(scroller);
  const lastDrop = useRef<{ key: string; at: number } | null>(null);
  // Enter and leave come for every child the drag crosses: the highlight ends with the last leave.
  const dragDepth = useRef(0);
  const noteKey = note ? `${note.notebookId}/${note.id}` : '';

  // A new note starts at the top, in the grid, out of the trash.
  useEffect(() => {
    setEncFolder('/');
    setPlainFolder([]);
    setDeleting(new Set());
    setReorder(false);
    setTrash(false);
    setMenu(null);
    setView('grid');
    setViewing(null);
    dragDepth.current = 0;
    setDropHover(false);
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

  const scope = note ? orderScope(note.id, encrypted ? encFolder : plainFolder) : '';
  const loadOrder = () => {
    if (!note || !nb) return;
    const wanted = scope;
    setOrderLoaded(null);
    void loadCustomOrder(nb.path, wanted)
      .catch(() => [] as string[])
      .then((o) => {
        // An older load that finishes late is not shown.
        if (wanted !== currentScope.current) return;
        setOrder(o);
        setOrderLoaded(wanted);
      });
  };
  const currentScope = useRef(scope);
  currentScope.current = scope;
  // The scope names the note and folder; the order loads again only when it changes.
  useEffect(loadOrder, [scope]); // eslint-disable-line react-hooks/exhaustive-deps

  const resources = useMemo(() => (note?.encryptedResources ?? []) as EncryptedResourceEntry[], [note?.encryptedResources]);
  const folders = useMemo(() => (note?.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[], [note?.encryptedResourceFolders]);
  const { items, orphans } = useMemo(() => {
    if (!note) return { items: [] as PanelItem[], orphans: [] as EncryptedResourceEntry[] };
    if (encrypted && trash) return { items: trashedItems(resources, deleting), orphans: [] };
    if (encrypted) {
      const r = encryptedItems(resources, folders, encFolder, deleting);
      return { items: orderItems(r.items, order), orphans: r.orphans };
    }
    return { items: orderItems(plainItems(listing, plainFolder), order), orphans: [] };
  }, [note, encrypted, trash, resources, folders, encFolder, deleting, order, listing, plainFolder]);
  const shown = useMemo((): PanelItem[] => [...orphans.map((r): PanelItem => ({ kind: 'file', key: r.id, name: r.name, ref: r.id, mime: r.mimeType, resource: r, orphan: true })), ...items], [orphans, items]);

  // Files dropped from outside onto the panel go into its current folder.
  useEffect(() => {
    let release: (() => void) | null = null;
    let gone = false;
    void events
      .listen('window:file-drop', (payload) => {
        const { paths, x, y } = payload as { paths: string[]; x: number; y: number };
        dragDepth.current = 0;
        setDropHover(false);
        // The host gives the drop's place in the page's own pixels, as the editor takes it too.
        const box = scroller.current?.closest('.qm-res-panel')?.getBoundingClientRect();
        if (!box || !latest.current.note || x < box.left || x > box.right || y < box.top || y > box.bottom) return;
        const now = Date.now();
        if (isRepeatedDrop(lastDrop.current, paths, now)) return;
        lastDrop.current = { key: paths.join('\n'), at: now };
        void latest.current.addFiles(paths);
      })
      .then((r) => (gone ? r() : (release = r)))
      .catch(() => undefined);
    return () => {
      gone = true;
      release?.();
    };
  }, []);

  const currentTarget = () => (encrypted ? encFolder : note ? joinPath(note.path, 'resources', ...plainFolder) : null);
  const addFiles = async (paths: string[]) => {
    if (!note || paths.length === 0) return;
    await store.getState().addResource(note.id, paths, currentTarget());
  };
  const latest = useRef({ note, addFiles });
  latest.current = { note, addFiles };

  const drag = useRef<{ item: PanelItem; x: number; y: number; active: boolean; over: PanelItem | null } | null>(null);
  const autoscroll = useRef<number | null>(null);
  if (!note || !nb) {
    return (
      <div className="qm-res-panel qm-res-empty" data-testid="resource-panel">
        <p>{t('resource.no_note_selected')}</p>
      </div>
    );
  }
  const locked = encrypted && !unlocked;
  const s = () => store.getState();
  const openFolder = (item: PanelItem) => {
    if (encrypted) setEncFolder(item.ref);
    else setPlainFolder([...plainFolder, item.name]);
  };
  const atTop = encrypted ? encFolder === '/' : plainFolder.length === 0;
  const goUp = () => {
    if (encrypted) setEncFolder(encFolder.slice(0, encFolder.lastIndexOf('/')) || '/');
    else setPlainFolder(plainFolder.slice(0, -1));
  };
  const crumbs = encrypted ? encFolder.split('/').filter(Boolean) : plainFolder;
  const goCrumb = (i: number) => {
    if (encrypted) setEncFolder(i < 0 ? '/' : `/${crumbs.slice(0, i + 1).join('/')}`);
    else setPlainFolder(plainFolder.slice(0, i + 1));
  };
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
  const newFolder = async () => {
    const name = await folderName.ask(true);
    if (!name) return;
    if (encrypted) await s().createEncryptedResourceFolder(note.id, name, encFolder);
    else {
      try {
        await createResourceFolder(note.path, plainFolder.join('/'), name);
      } catch {
        s().setError(t('resource.folder_name_invalid'));
      }
      await s().refreshResources();
    }
  };
  const restoreBackup = () => s().restoreResourcesFromBackup(note.id, (count) => dialogs.ask(t('resource.restore_backup_confirm', { count }), { title: 'Quillmar' }).catch(() => false));
  const remove = async (item: PanelItem) => {
    setDeleting(new Set([...deleting, item.key]));
    await s().removeResource(note.id, item.ref);
    setDeleting((d) => new Set([...d].filter((k) => k !== item.key)));
  };
  const confirmRemove = async (item: PanelItem) => {
    const ok = await dialogs.ask(`${t('resource.delete_file_confirm', { name: item.name })}\n${t('resource.delete_file_warning')}`, { title: t('resource.delete_file_title'), okLabel: t('resource.delete_permanent'), cancelLabel: t('resource.cancel') }).catch(() => false);
    if (ok) await remove(item);
  };
  const setCover = async (item: PanelItem) => {
    if (encrypted) await s().setNoteThumbnail(note.id, item.ref, item.mime ?? 'application/octet-stream');
    else await s().setPlainNoteThumbnail(note.id, item.ref);
  };
  const moveTo = async (item: PanelItem, folder: string) => {
    await s().moveResourceAndRewriteRefs(note.id, item.ref, folder);
  };
  const folderTarget = (f: PanelItem) => (encrypted ? f.ref : f.ref);
  const parentTarget = () => (encrypted ? encFolder.slice(0, encFolder.lastIndexOf('/')) || '/' : joinPath(note.path, 'resources', ...plainFolder.slice(0, -1)));
  const deleteFolder = async (item: PanelItem) => {
    if (encrypted) {
      const hasAny = resources.some((r) => (r.folder ?? '').toLowerCase() === item.ref.toLowerCase()) || folders.some((f) => f.path.toLowerCase().startsWith(`${item.ref.toLowerCase()}/`));
      if (hasAny) return s().setError(t('resource.folder_not_empty'));
      if (await dialogs.ask(t('resource.delete_folder_confirm', { name: item.name }), { title: 'Quillmar' }).catch(() => false)) await s().deleteEncryptedResourceFolder(note.id, item.ref);
      return;
    }
    if (!(await dialogs.ask(t('resource.delete_folder_confirm_empty', { name: item.name }), {}).catch(() => false))) return;
    try {
      await deletePlainResourceFolder(note.path, [...plainFolder, item.name].join('/'));
    } catch (err) {
      s().setError(t('resource.folder_delete_error', { msg: err instanceof Error ? err.message : String(err) }));
    }
    await s().refreshResources();
  };
  // The missing folders of an orphaned entry are made again, one segment after another.
  const restoreOrphanFolder = async (r: EncryptedResourceEntry) => {
    const segments = (r.folder ?? '').split('/').filter(Boolean);
    for (let i = 0; i < segments.length; i++) {
      const path = `/${segments.slice(0, i + 1).join('/')}`;
      const known = getWindowStore().getState().notes.find((n) => n.id === note.id)?.encryptedResourceFolders as EncryptedResourceFolderEntry[] | undefined;
      if (known?.some((f) => f.path.toLowerCase() === path.toLowerCase())) continue;
      const made = await s().createEncryptedResourceFolder(note.id, segments[i]!, i === 0 ? '/' : `/${segments.slice(0, i).join('/')}`);
      if (!made) return s().setError(t('resource.orphan_restore_failed', { name: segments[i]! }));
    }
  };
  // An image goes into the note: decrypted with its checked reference, or a plain file from
  // the note's images folder (copied there first when it lies elsewhere).
  const insertItem = async (item: PanelItem) => {
    const port = props.insert;
    if (!port || item.kind !== 'file' || !item.mime?.startsWith('image/')) return;
    try {
      if (encrypted) {
        const r = item.resource!;
        const path = encryptedResourcePath(note.path, r, folders, resourceExtension(nb.encryption?.file_extension));
        const shown = await decryptResourceToDataUrl(mainResourceView, path, r.mimeType, nb.id);
        port.onInsert(shown, (await s().prepareEncryptedInsertRef(note.id, r.id)) ?? referenceOf(r));
      } else {
        const images = joinPath(note.path, 'resources', 'images');
        const inside = item.ref.startsWith(`${images}/`);
        const dot = item.name.lastIndexOf('.');
        const name = inside ? item.ref.slice(images.length + 1) : `img_${generateShortId(8)}${dot > 0 ? item.name.slice(dot) : ''}`;
        if (!inside) {
          await fs.mkdir(images, { recursive: true });
          await fs.copyFile(item.ref, joinPath(images, name));
        }
        port.onInsert(localFileUrl(joinPath(images, ...name.split('/'))), `resources/images/${name}`);
      }
      if (props.insertMode) port.onDone?.();
    } catch (err) {
      s().setError(err instanceof Error ? err.message : String(err));
    }
  };
  const resetOrder = async () => {
    if (!(await dialogs.ask(t('resource.reset_order_confirm'), {}).catch(() => false))) return;
    await resetCustomOrder({ notebookPath: nb.path, notebookId: nb.id, isEncrypted: encrypted }, scope).catch(() => undefined);
    setOrder([]);
  };
  const emptyTrash = async () => {
    const all = trashedItems(resources, new Set());
    if (all.length === 0 || !(await dialogs.ask(t('resource.empty_trash_confirm', { n: all.length }), {}).catch(() => false))) return;
    let deleted = 0;
    for (const item of all) {
      await s().permanentlyDeleteResource(note.id, item.ref);
      if (!(getWindowStore().getState().notes.find((n) => n.id === note.id)?.encryptedResources ?? []).some((r) => (r as EncryptedResourceEntry).id === item.ref)) deleted++;
    }
    s().setError(t('resource.empty_trash_result', { deleted, failed: all.length - deleted }));
  };

  // ---- Reordering by drag, and files dragged onto folders

  const stopAutoscroll = () => {
    if (autoscroll.current !== null) cancelAnimationFrame(autoscroll.current);
    autoscroll.current = null;
  };
  const onPointerDown = (e: ReactPointerEvent, item: PanelItem) => {
    if (e.button !== 0 || trash) return;
    drag.current = { item, x: e.clientX, y: e.clientY, active: false, over: null };
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (!d.active && Math.hypot(e.clientX - d.x, e.clientY - d.y) < DRAG_START_PX) return;
    d.active = true;
    const under = document.elementFromPoint(e.clientX, e.clientY)?.closest<HTMLElement>('[data-res-key]');
    d.over = shown.find((i) => i.key === under?.dataset.resKey) ?? null;
    const box = scroller.current!.getBoundingClientRect();
    const step = autoscrollStep(e.clientY, box.top, box.bottom);
    stopAutoscroll();
    if (step !== 0) {
      const tick = () => {
        scroller.current?.scrollBy(0, step);
        autoscroll.current = requestAnimationFrame(tick);
      };
      autoscroll.current = requestAnimationFrame(tick);
    }
  };
  const onPointerUp = () => {
    stopAutoscroll();
    const d = drag.current;
    drag.current = null;
    if (!d?.active || !d.over || d.over.key === d.item.key) return;
    if (d.over.kind === 'folder' && d.item.kind === 'file') return void moveTo(d.item, folderTarget(d.over));
    if (!reorder || d.over.kind !== 'file' || d.item.kind !== 'file') return;
    const files = shown.filter((i) => i.kind === 'file').map((i) => i.key);
    const next = reordered(files, d.item.key, d.over.key);
    setOrder(next);
    if (orderLoaded === scope) void saveCustomOrder({ notebookPath: nb.path, notebookId: nb.id, isEncrypted: encrypted }, scope, next);
  };

  // ---- Files dragged from outside: the panel shows where they would go. The files come in
  // through the host's drop event; the page's own drop only ends the highlight.

  const onDragEnter = (e: ReactDragEvent) => {
    if (!carriesFiles(e)) return;
    dragDepth.current++;
    setDropHover(true);
  };
  const onDragOver = (e: ReactDragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  };
  const onDragLeave = (e: ReactDragEvent) => {
    if (!carriesFiles(e)) return;
    dragDepth.current = Math.max(0, dragDepth.current - 1);
    if (dragDepth.current === 0) setDropHover(false);
  };
  const onDragDrop = (e: ReactDragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    dragDepth.current = 0;
    setDropHover(false);
  };

  // ---- Menus

  const openMenu = (e: ReactMouseEvent, item: PanelItem | null) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: Math.min(e.clientX, window.innerWidth - 200), y: Math.min(e.clientY, window.innerHeight - 250), item });
  };
  const act = (fn: () => unknown) => () => {
    setMenu(null);
    void fn();
  };
  const levelFolders = shown.filter((i) => i.kind === 'folder');

  // ---- Virtualised rows

  const cols = view === 'grid' ? gridColumns(width) : 1;
  const rowHeight = view === 'grid' ? GRID_CELL_PX + GRID_GAP_PX : LIST_ROW_PX;
  const rows = Math.ceil(shown.length / cols);
  const height = scroller.current?.clientHeight ?? 600;
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN_ROWS);
  const last = Math.min(rows, Math.ceil((scrollTop + height) / rowHeight) + OVERSCAN_ROWS);
  const visible = shown.slice(first * cols, last * cols);
  const fileCount = shown.filter((i) => i.kind === 'file').length;
  const folderCount = shown.length - fileCount;
  const isCover = (item: PanelItem) => (encrypted ? note.thumbnailResourceId === item.ref : !!note.thumbnailSrc && item.ref.endsWith(`/${note.thumbnailSrc}`));
  const viewerItems = trash ? [] : shown.filter((i) => i.kind === 'file');
  const viewerFiles = viewerItems.map((item): ViewerFile => {
    if (!encrypted) return { name: item.name, mimeType: getMimeType(item.name), plainPath: item.ref, notebookId: nb.id };
    const r = item.resource!;
    const media = ['video', 'audio'].includes(viewerKind(r.mimeType));
    return { name: r.name, mimeType: r.mimeType, encResourcePath: encryptedResourcePath(note.path, r, folders, resourceExtension(nb.encryption?.file_extension)), encNotebookId: nb.id, originalSize: r.size, directDecrypt: !media, virtualDrivePath: onDrive ? `${driveRoot}${r.folder && r.folder !== '/' ? r.folder : ''}/${r.name}` : null };
  });
  const openViewer = (item: PanelItem) => setViewing(viewerItems.indexOf(item));
  const percent = progress && progress.total > 0 ? Math.round((progress.current / progress.total) * 100) : null;

  return (
    <div
      className={`qm-res-panel${dropHover ? ' qm-res-drop' : ''}`}
      data-testid="resource-panel"
      data-view={view}
      data-trash={trash}
      data-drop-hover={dropHover || undefined}
      onDragEnter={onDragEnter}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDragDrop}
    >
      {dropHover && (
        <div className="qm-res-drop-hint" data-testid="resource-drop-hint" role="status">
          <FilePlus size={28} aria-hidden />
          <span>{t('resource.drop_to_add')}</span>
        </div>
      )}
      <div className="qm-res-header">
        <nav className="qm-res-crumbs" aria-label={t('resource.title')}>
          <button type="button" className="qm-res-crumb" onClick={props.onGoToNote}>
            {title}
          </button>
          <span aria-hidden>›</span>
          <button type="button" className="qm-res-crumb" data-testid="resource-crumb-top" onClick={() => goCrumb(-1)}>
            {t('resource.title')}
          </button>
          {crumbs.map((c, i) => (
            <span key={`${i}/${c}`}>
              <span aria-hidden>›</span>
              <button type="button" className="qm-res-crumb" onClick={() => goCrumb(i)}>
                {c}
              </button>
            </span>
          ))}
        </nav>
        <div className="qm-res-tools" role="toolbar">
          <button type="button" aria-label={t('resource.back')} title={t('resource.back')} disabled={atTop && !trash} onClick={() => (trash ? setTrash(false) : goUp())}>
            <ArrowLeft size={16} />
          </button>
          <button type="button" aria-label={t('resource.refresh_list')} title={t('resource.refresh_list')} onClick={() => void refresh()}>
            <RefreshCw size={16} />
          </button>
          <button type="button" aria-label={t('resource.grid_view')} title={t('resource.grid_view')} aria-pressed={view === 'grid'} onClick={() => setView('grid')}>
            <LayoutGrid size={16} />
          </button>
          <button type="button" aria-label={t('resource.list_view')} title={t('resource.list_view')} aria-pressed={view === 'list'} data-testid="resource-list-view" onClick={() => setView('list')}>
            <List size={16} />
          </button>
          <button
            type="button"
            aria-label={t('resource.reorder_mode')}
            title={locked ? t('resource.reorder_locked_tooltip') : t('resource.reorder_mode')}
            aria-pressed={reorder}
            disabled={locked}
            onClick={() => setReorder(!reorder)}
          >
            <ArrowUpDown size={16} />
          </button>
          {encrypted && (
            <button type="button" data-testid="resource-trash-view" aria-label={t('resource.view_trash')} title={t('resource.view_trash')} aria-pressed={trash} onClick={() => setTrash(!trash)}>
              <Trash2 size={16} />
            </button>
          )}
          <button type="button" aria-label={t('resource.create_folder')} title={t('resource.create_folder')} disabled={locked} onClick={() => void newFolder()}>
            <FolderPlus size={16} />
          </button>
          <button type="button" aria-label={t('resource.open_in_explorer')} title={t('resource.open_in_explorer')} onClick={() => void call('open_path_in_explorer', { path: encrypted ? joinPath(note.path, '._data') : joinPath(note.path, 'resources', ...plainFolder) }).catch(() => undefined)}>
            <FolderOpen size={16} />
          </button>
          <button type="button" data-testid="resource-add-file" aria-label={t('resource.add_file')} title={t('resource.add_file')} disabled={locked || progress !== null} onClick={() => void pickFiles()}>
            <FilePlus size={16} />
          </button>
        </div>
      </div>
      {encrypted && !trash && <DriveControls noteId={note.id} unlocked={unlocked} />}
      {props.insertMode && (
        <div className="qm-res-notice" role="status" data-testid="resource-insert-banner">
          <span>{t('resource.insert_mode_banner')}</span>
          <button type="button" onClick={() => props.insert?.onCancel?.()}>
            {t('resource.cancel')}
          </button>
        </div>
      )}
      {progress && (
        <div className="qm-res-progress" data-testid="resource-upload-progress" role="status">
          <span>{shownText(language, progress.fileName)}</span>
          {percent !== null && <progress max={100} value={percent} aria-label={shownText(language, progress.fileName)} />}
          <button type="button" aria-label={t('app.cancel_upload')} title={t('app.cancel_upload')} onClick={() => void s().cancelUpload()}>
            <X size={14} />
          </button>
        </div>
      )}
      {orphans.length > 0 && !trash && (
        <div className="qm-res-notice qm-res-orphans" role="note" data-testid="resource-orphans">
          <div>
            <strong>{t('resource.orphan_notice_title', { n: orphans.length })}</strong> {t('resource.orphan_notice_desc')}
          </div>
          <ul>
            {(orphansOpen ? orphans : orphans.slice(0, ORPHANS_SHOWN)).map((r) => {
              const valid = orphanFolderValid(r.folder);
              return (
                <li key={r.id}>
                  <span>
                    {r.folder}/{r.name}
                  </span>
                  <button type="button" data-testid="resource-orphan-restore" disabled={!valid} title={valid ? undefined : t('resource.orphan_invalid_name')} onClick={() => void restoreOrphanFolder(r)}>
                    {t('resource.orphan_restore_button')}
                  </button>
                </li>
              );
            })}
          </ul>
          {orphans.length > ORPHANS_SHOWN && (
            <button type="button" onClick={() => setOrphansOpen(!orphansOpen)}>
              {orphansOpen ? t('resource.orphan_show_less') : t('resource.orphan_show_more', { n: orphans.length - ORPHANS_SHOWN })}
            </button>
          )}
        </div>
      )}
      {reorder && !trash && (
        <div className="qm-res-notice">
          <button type="button" onClick={() => void resetOrder()}>
            {t('resource.reset_order')}
          </button>
        </div>
      )}
      {trash && fileCount > 0 && (
        <div className="qm-res-notice">
          <button type="button" data-testid="resource-empty-trash" onClick={() => void emptyTrash()}>
            {t('resource.empty_trash')}
          </button>
        </div>
      )}
      <div className="qm-res-scroll" ref={scroller} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)} onContextMenu={(e) => openMenu(e, null)} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerLeave={stopAutoscroll}>
        {shown.length === 0 ? (
          <div className="qm-res-empty" data-testid="resource-empty">
            <p>{trash ? t('resource.trash_empty') : t('resource.empty_no_resources')}</p>
            {!trash && <p className="qm-hint">{t(encrypted ? 'resource.empty_use_virtual_drive' : 'resource.empty_drag_drop')}</p>}
          </div>
        ) : (
          <div style={{ height: rows * rowHeight, position: 'relative' }}>
            <div className={`qm-res-items qm-res-${view}`} style={{ transform: `translateY(${first * rowHeight}px)`, gridTemplateColumns: view === 'grid' ? `repeat(${cols}, minmax(0, 1fr))` : undefined, gap: view === 'grid' ? GRID_GAP_PX : 0 }}>
              {visible.map((item) => (
                <div
                  key={item.key}
                  className={`qm-res-item${item.orphan ? ' qm-res-orphan' : ''}${isCover(item) ? ' qm-res-cover' : ''}`}
                  data-testid="resource-item"
                  data-res-key={item.key}
                  data-name={item.name}
                  data-kind={item.kind}
                  data-cover={isCover(item) || undefined}
                  style={{ height: view === 'grid' ? GRID_CELL_PX : LIST_ROW_PX }}
                  onPointerDown={(e) => onPointerDown(e, item)}
                  onClick={() => props.insertMode && !trash && void insertItem(item)}
                  aria-disabled={props.insertMode && !(item.kind === 'file' && item.mime?.startsWith('image/')) ? true : undefined}
                  onDoubleClick={() => !trash && (item.kind === 'folder' ? openFolder(item) : !props.insertMode && openViewer(item))}
                  onContextMenu={(e) => !trash && openMenu(e, item)}
                  title={item.name}
                >
                  <Thumb item={item} note={note} nb={nb} folders={folders} />
                  <span className="qm-res-name">{item.name}</span>
                  {item.size && view === 'list' && <span className="qm-res-size">{item.size}</span>}
                  {trash ? (
                    <span className="qm-res-row-actions">
                      <button type="button" data-testid="resource-restore" aria-label={t('resource.restore')} title={t('resource.restore')} onClick={() => void s().restoreResource(note.id, item.ref)}>
                        <RotateCcw size={14} />
                      </button>
                      <button
                        type="button"
                        aria-label={t('resource.delete_permanent_action')}
                        title={t('resource.delete_permanent_action')}
                        onClick={async () => {
                          const ok = await dialogs.ask(`${t('resource.perm_delete_confirm', { name: item.name })}\n${t('resource.perm_delete_warning')}`, { title: t('resource.perm_delete_title') }).catch(() => false);
                          if (ok) await s().permanentlyDeleteResource(note.id, item.ref);
                        }}
                      >
                        <Trash2 size={14} />
                      </button>
                    </span>
                  ) : (
                    item.kind === 'file' && (
                      <button type="button" className="qm-res-quick-delete" data-testid="resource-quick-delete" aria-label={t('resource.delete')} title={t('resource.delete')} onPointerDown={(e) => e.stopPropagation()} onClick={() => void remove(item)}>
                        <X size={12} />
                      </button>
                    )
                  )}
                </div>
              ))}
            </div>
          </div>
        )}
      </div>
      {viewing !== null && viewing >= 0 && viewing < viewerFiles.length && <FileViewer files={viewerFiles} index={viewing} onIndex={setViewing} onClose={() => setViewing(null)} />}
      {folderName.shown && <PromptDialog title={t('resource.new_folder')} message={t('resource.new_folder_prompt')} okLabel={t('common.create')} cancelLabel={t('common.cancel')} testId="resource-folder-prompt" inputTestId="resource-folder-name" okTestId="resource-folder-ok" onDone={folderName.answer} />}
      <div className="qm-res-footer">{t(encrypted ? 'resource.footer_enc' : 'resource.footer_plain', { files: fileCount, folders: folderCount })}</div>
      {menu && (
        <Menu x={menu.x} y={menu.y} className="qm-res-menu" testId="resource-menu" onClose={() => setMenu(null)}>
          {menu.item?.kind === 'file' && (
            <>
              {menu.item.mime?.startsWith('image/') && props.insert && (
                <button type="button" role="menuitem" onClick={act(() => insertItem(menu.item!))}>
                  {t('resource.insert_to_note')}
                </button>
              )}
              {menu.item.mime?.startsWith('image/') && (
                <button type="button" role="menuitem" data-testid="resource-set-cover" onClick={act(() => setCover(menu.item!))}>
                  {t('resource.set_as_cover')}
                </button>
              )}
              {encrypted && (
                <button
                  type="button"
                  role="menuitem"
                  onClick={act(async () => {
                    const { exportEncryptedResource } = await import('./resources');
                    const r = menu.item!.resource!;
                    await exportEncryptedResource(encryptedResourcePath(note.path, r, folders, resourceExtension(nb.encryption?.file_extension)), r.name, nb.id).catch((e: unknown) => s().setError(String(e)));
                  })}
                >
                  {t('resource.export')}
                </button>
              )}
              <div className="qm-res-menu-label">{t('resource.move_to_folder')}</div>
              {!atTop && (
                <button type="button" role="menuitem" onClick={act(() => moveTo(menu.item!, parentTarget()))}>
                  {t('resource.parent_folder')}
                </button>
              )}
              {levelFolders.map((f) => (
                <button type="button" role="menuitem" key={f.key} data-testid="resource-move-target" data-name={f.name} onClick={act(() => moveTo(menu.item!, folderTarget(f)))}>
                  <Folder size={12} aria-hidden /> {f.name}
                </button>
              ))}
              <button type="button" role="menuitem" data-testid="resource-delete" onClick={act(() => confirmRemove(menu.item!))}>
                {t('resource.delete')}
              </button>
            </>
          )}
          {menu.item?.kind === 'folder' && (
            <>
              <button type="button" role="menuitem" onClick={act(() => openFolder(menu.item!))}>
                {t('resource.open_folder')}
              </button>
              <button type="button" role="menuitem" onClick={act(() => deleteFolder(menu.item!))}>
                {t('resource.delete_folder')}
              </button>
            </>
          )}
          {menu.item === null && (
            <>
              <button type="button" role="menuitem" onClick={act(pickFiles)}>
                {t('resource.add_file')}
              </button>
              <button type="button" role="menuitem" onClick={act(newFolder)}>
                {t('resource.create_folder')}
              </button>
              {encrypted && unlocked && (
                <button type="button" role="menuitem" data-testid="resource-restore-backup" disabled={onDrive} title={onDrive ? t('resource.mount_locked_tooltip') : undefined} onClick={act(restoreBackup)}>
                  {t('resource.restore_backup')}
                </button>
              )}
            </>
          )}
        </Menu>
      )}
    </div>
  );
}
