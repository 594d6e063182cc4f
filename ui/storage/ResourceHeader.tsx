// The resource panel's header: the path from the note down to the folder shown, and the tools
// (back, refresh, grid or list, reorder, trash, new folder, the file manager, add a file).

import { ArrowLeft, ArrowUpDown, FilePlus, FolderOpen, FolderPlus, LayoutGrid, List, RefreshCw, Trash2 } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';

export interface ResourceHeaderProps {
  /** The note's title as the first step of the path. */
  title: string;
  onGoToNote?: () => void;
  /** The folders from the top down to the one shown. */
  crumbs: string[];
  /** Goes to the folder of crumb `i`; -1 is the top. */
  onCrumb(i: number): void;
  atTop: boolean;
  trash: boolean;
  onTrash(shown: boolean): void;
  onUp(): void;
  onRefresh(): unknown;
  view: 'grid' | 'list';
  onView(view: 'grid' | 'list'): void;
  reorder: boolean;
  onReorder(on: boolean): void;
  encrypted: boolean;
  locked: boolean;
  /** An upload is under way: no other file is added now. */
  uploading: boolean;
  onNewFolder(): unknown;
  onOpenExplorer(): unknown;
  onAddFiles(): unknown;
}

export function ResourceHeader(props: ResourceHeaderProps) {
  const t = useTranslation();
  const { trash, view, locked } = props;
  return (
    <div className="qm-res-header">
      <nav className="qm-res-crumbs" aria-label={t('resource.title')}>
        <button type="button" className="qm-res-crumb" onClick={props.onGoToNote}>
          {props.title}
        </button>
        <span aria-hidden>›</span>
        <button type="button" className="qm-res-crumb" data-testid="resource-crumb-top" onClick={() => props.onCrumb(-1)}>
          {t('resource.title')}
        </button>
        {props.crumbs.map((c, i) => (
          <span key={`${i}/${c}`}>
            <span aria-hidden>›</span>
            <button type="button" className="qm-res-crumb" onClick={() => props.onCrumb(i)}>
              {c}
            </button>
          </span>
        ))}
      </nav>
      <div className="qm-res-tools" role="toolbar">
        <button
          type="button"
          aria-label={t('resource.back')}
          title={t('resource.back')}
          disabled={props.atTop && !trash}
          onClick={() => (trash ? props.onTrash(false) : props.onUp())}
        >
          <ArrowLeft size={16} />
        </button>
        <button
          type="button"
          aria-label={t('resource.refresh_list')}
          title={t('resource.refresh_list')}
          onClick={() => void props.onRefresh()}
        >
          <RefreshCw size={16} />
        </button>
        <button
          type="button"
          aria-label={t('resource.grid_view')}
          title={t('resource.grid_view')}
          aria-pressed={view === 'grid'}
          onClick={() => props.onView('grid')}
        >
          <LayoutGrid size={16} />
        </button>
        <button
          type="button"
          aria-label={t('resource.list_view')}
          title={t('resource.list_view')}
          aria-pressed={view === 'list'}
          data-testid="resource-list-view"
          onClick={() => props.onView('list')}
        >
          <List size={16} />
        </button>
        <button
          type="button"
          aria-label={t('resource.reorder_mode')}
          title={locked ? t('resource.reorder_locked_tooltip') : t('resource.reorder_mode')}
          aria-pressed={props.reorder}
          disabled={locked}
          onClick={() => props.onReorder(!props.reorder)}
        >
          <ArrowUpDown size={16} />
        </button>
        {props.encrypted && (
          <button
            type="button"
            data-testid="resource-trash-view"
            aria-label={t('resource.view_trash')}
            title={t('resource.view_trash')}
            aria-pressed={trash}
            onClick={() => props.onTrash(!trash)}
          >
            <Trash2 size={16} />
          </button>
        )}
        <button
          type="button"
          aria-label={t('resource.create_folder')}
          title={t('resource.create_folder')}
          disabled={locked}
          onClick={() => void props.onNewFolder()}
        >
          <FolderPlus size={16} />
        </button>
        <button
          type="button"
          aria-label={t('resource.open_in_explorer')}
          title={t('resource.open_in_explorer')}
          onClick={() => void props.onOpenExplorer()}
        >
          <FolderOpen size={16} />
        </button>
        <button
          type="button"
          data-testid="resource-add-file"
          aria-label={t('resource.add_file')}
          title={t('resource.add_file')}
          disabled={locked || props.uploading}
          onClick={() => void props.onAddFiles()}
        >
          <FilePlus size={16} />
        </button>
      </div>
    </div>
  );
}
