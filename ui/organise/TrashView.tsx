// The trash in the main area: trashed folios and trashed notes and notebooks in a 340-pixel
// column, the selected entry's contents beside it, and the restore, permanent-delete and
// empty actions with their confirmations.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { AlertTriangle, BookOpen, FileText, RotateCcw, Trash2 } from 'lucide-react';
import { formatDate } from '../client/helpers';
import type { MessageKind } from '../client/shell';
import { useTranslation } from '../state/useTranslation';
import type { AppStore } from '../state/store';
import { FileViewer } from '../storage/FileViewer';
import type { ViewerFile } from '../storage/fileViewer';
import type { Notebook } from '../vault/registry';
import { descendantsOf } from './FolioTree';
import type { Folio } from '../storage/folioRows';
import { isEncryptedNotebook } from '../storage/paging';
import { pageDialogs } from '../controls/PageQuestions';
import { PromptDialog } from '../controls/PromptDialog';
import { useQuestion } from '../controls/useQuestion';
import { deriveTrashedRootFolios, trashNotebookOf } from './trashActions';
import { resolveTrashItemNotebookId, type TrashItem } from './trashStorage';
import { TrashDetail } from './TrashDetail';
import { TrashFolioRows } from './TrashFolioRows';
import { useTrashDetail } from './useTrashDetail';
import { useTrashPreviews } from './useTrashPreviews';
import './trash.css';

const TITLE = 'Quillmar';

export function TrashView(props: { store: AppStore }) {
  const { store } = props;
  const t = useTranslation();
  const items = useStore(store, (s) => s.trashItems) as TrashItem[];
  const loadState = useStore(store, (s) => s.trashLoadState);
  const trashedFolios = useStore(store, (s) => s.trashedFolios) as Folio[];
  const activeFolios = useStore(store, (s) => s.folios) as Folio[];
  const notebooks = useStore(store, (s) => s.notebooks) as Notebook[];
  const unlockedKeys = useStore(store, (s) => s.unlockedKeys);
  const language = useStore(store, (s) => s.appLanguage);
  const unlockedKey = Object.keys(unlockedKeys).sort().join(',');
  const [viewer, setViewer] = useState<{ files: ViewerFile[]; index: number } | null>(null);
  const naming = useQuestion<{ message: string; initial: string }, string | null>(null);

  const nbById = useMemo(() => new Map(notebooks.map((n) => [n.id, n])), [notebooks]);
  const isUnlocked = (id: string) => Object.prototype.hasOwnProperty.call(unlockedKeys, id);
  const usable = (nb: Notebook) => !isEncryptedNotebook(nb) || isUnlocked(nb.id);
  const ownerOf = (item: TrashItem) => {
    const id = item.isNotebook ? null : resolveTrashItemNotebookId(item);
    return id ? (nbById.get(id) ?? null) : null;
  };
  const ownerRef = (item: TrashItem) => {
    const nb = ownerOf(item);
    return nb ? trashNotebookOf(store.getState(), nb) : null;
  };
  const lockedOwner = (item: TrashItem) => {
    const nb = ownerOf(item);
    return item.encrypted && (!nb || !usable(nb));
  };
  const notebookName = (nb: Notebook) => (isEncryptedNotebook(nb) && !isUnlocked(nb.id) ? `🔒 ${nb.name}` : nb.name);
  const labelOf = (item: TrashItem) =>
    item.encrypted && !item.isNotebook
      ? lockedOwner(item) || !item.noteInfo?.title
        ? t('trash.encrypted_entry_label')
        : item.noteInfo.title
      : item.displayName;

  const owners = { locked: lockedOwner, ref: ownerRef };
  const rows = useTrashPreviews(owners);
  const { selected, detail, tab, setTab, select, clear } = useTrashDetail(owners, rows.generation);

  const rootFolios = deriveTrashedRootFolios(trashedFolios);
  const deletableFolios = rootFolios.filter((f) => {
    const nb = nbById.get(f.notebookId);
    return nb ? usable(nb) : false;
  });
  const lockedFolios = rootFolios.length - deletableFolios.length;
  const count = items.length + rootFolios.length;
  const deletable = items.length + deletableFolios.length;
  const failed = loadState === 'error';

  // A change of the unlocked set drops what was decrypted and reads the trash again.
  const firstUnlock = useRef(true);
  useEffect(() => {
    if (firstUnlock.current) {
      firstUnlock.current = false;
      return;
    }
    rows.forgetEncrypted(store.getState().trashItems as TrashItem[]);
    clear(true);
    void store.getState().loadTrash();
  }, [unlockedKey, store]); // eslint-disable-line react-hooks/exhaustive-deps

  const askName = (message: string, initial: string) => naming.ask({ message, initial });
  const ask = (message: string, title = TITLE, kind?: MessageKind) => pageDialogs.ask(message, { title, kind }).catch(() => false);

  async function restore(item: TrashItem) {
    const s = store.getState();
    if (item.isNotebook) {
      const name = await askName(t('trash.restore_notebook_prompt'), item.displayName);
      if (name === null) return;
      await s.restoreTrashNotebook(item, name.trim() || item.displayName);
      return;
    }
    const owner = ownerOf(item);
    const ownerItem = !owner ? items.find((i) => i.isNotebook && i.originalFolderName === resolveTrashItemNotebookId(item)) : undefined;
    if (ownerItem) {
      const name = await askName(
        t('trash.restore_notebook_with_note_prompt', { nbName: ownerItem.displayName, noteName: labelOf(item) }),
        ownerItem.displayName,
      );
      if (name === null) return;
      const nb = await s.restoreTrashNotebook(ownerItem, name.trim() || ownerItem.displayName);
      if (nb)
        await store.getState().restoreTrashNote({
          ...item,
          resolvedNotebookId: nb.id,
          parsedNotebookId: item.parsedNotebookId ? nb.id : null,
          noteInfo: item.noteInfo ? { ...item.noteInfo, notebookId: nb.id } : undefined,
        });
      return;
    }
    if (!(await ask(t('trash.confirm_restore', { name: labelOf(item), nb: owner ? notebookName(owner) : '' })))) return;
    await s.restoreTrashNote(item);
  }

  async function remove(item: TrashItem) {
    if (
      !(await ask(
        `${t('trash.confirm_delete', { name: labelOf(item) })}\n${t('trash.cannot_undo')}`,
        t('resource.delete_permanent'),
        'warning',
      ))
    )
      return;
    if (selected === item.trashPath) clear();
    await store.getState().permanentDeleteTrash(item.trashPath);
  }

  async function purgeFolio(f: Folio) {
    const nb = nbById.get(f.notebookId);
    if (!nb || !usable(nb)) return;
    const name = f.name || t('trash.folio_unnamed');
    const children = descendantsOf(
      [...activeFolios, ...trashedFolios].filter((x) => x.notebookId === f.notebookId),
      f.id,
    );
    const head =
      children.length > 0
        ? `${t('trash.folio_confirm_purge_with_children', { name, count: children.length })}\n${children.map((c) => `・${c.name || t('trash.folio_unnamed')}`).join('\n')}`
        : t('trash.folio_confirm_purge', { name });
    if (!(await ask(`${head}\n${t('trash.folio_purge_notes_kept')}\n${t('trash.cannot_undo')}`, t('resource.delete_permanent'), 'warning')))
      return;
    await store.getState().purgeFolio(f.notebookId, f.id);
  }

  async function emptyAll() {
    const lines = [t('trash.empty_all_confirm', { count: deletable })];
    if (lockedFolios > 0) lines.push(t('trash.empty_all_locked_folios_excluded', { count: lockedFolios }));
    lines.push(t('trash.cannot_undo'));
    if (!(await ask(lines.join('\n'), t('trash.empty_all_button'), 'warning'))) return;
    clear();
    await store.getState().emptyTrash();
  }

  const timeOf = (item: TrashItem) => {
    const ms = !item.encrypted && item.noteInfo?.updatedAt ? item.noteInfo.updatedAt : item.deletedAt;
    return ms > 0 ? formatDate(new Date(ms).toISOString(), language) : '';
  };
  const targetText = (item: TrashItem) => {
    const owner = ownerOf(item);
    if (owner) return t('trash.restore_target', { name: notebookName(owner) });
    const ownerItem = items.find((i) => i.isNotebook && i.originalFolderName === resolveTrashItemNotebookId(item));
    return ownerItem ? t('trash.notebook_also_in_trash', { name: ownerItem.displayName }) : t('trash.no_restore_target');
  };

  const selectedItem = items.find((i) => i.trashPath === selected) ?? null;

  return (
    <main className="qm-main-area qm-trash" data-testid="trash-area">
      <header className="qm-trash-header">
        <h2>
          <Trash2 size={16} aria-hidden /> {t('sidebar.trash')}
        </h2>
        <span className="qm-trash-count" data-testid="trash-count">
          {t('trash.count', { count })}
        </span>
        <button
          type="button"
          data-testid="trash-empty-all"
          aria-label={t('trash.empty_all_button')}
          disabled={failed || deletable === 0}
          onClick={() => void emptyAll()}
        >
          <Trash2 size={14} aria-hidden /> {t('trash.empty_all_button')}
        </button>
      </header>
      {failed ? (
        <div className="qm-trash-state" data-testid="trash-load-error">
          <AlertTriangle size={20} aria-hidden />
          <p>{t('trash.load_error')}</p>
          <p className="qm-trash-hint">{t('trash.load_error_hint')}</p>
          <button type="button" onClick={() => void store.getState().loadTrash()}>
            {t('trash.retry')}
          </button>
        </div>
      ) : loadState === 'loading' && items.length === 0 ? (
        <div className="qm-trash-state">{t('trash.loading')}</div>
      ) : count === 0 ? (
        <div className="qm-trash-state" data-testid="trash-empty">
          {t('trash.empty')}
        </div>
      ) : null}
      {!failed && count > 0 && (
        <div className="qm-trash-body">
          <div className="qm-trash-list" data-testid="trash-list">
            {rootFolios.length > 0 && (
              <TrashFolioRows
                folios={rootFolios}
                allFolios={[...activeFolios, ...trashedFolios]}
                language={language}
                notebookOf={(f) => nbById.get(f.notebookId)}
                usable={usable}
                notebookName={notebookName}
                onRestore={(f) => void store.getState().restoreFolio(f.notebookId, f.id)}
                onPurge={(f) => void purgeFolio(f)}
              />
            )}
            {items.length > 0 && (
              <section aria-label={t('trash.notes_section')}>
                <h3>{t('trash.notes_section')}</h3>
                {items.map((item) => {
                  const locked = lockedOwner(item);
                  const thumb = rows.thumb(item);
                  const ownerGone = !item.isNotebook && !ownerOf(item);
                  const ownerInTrash =
                    ownerGone && items.some((i) => i.isNotebook && i.originalFolderName === resolveTrashItemNotebookId(item));
                  const canRestore = !item.isMigtemp && (item.isNotebook || !ownerGone || ownerInTrash);
                  return (
                    <div
                      key={item.trashPath}
                      ref={rows.watchRow(item)}
                      className={`qm-trash-row${selected === item.trashPath ? ' is-selected' : ''}`}
                      data-testid="trash-item"
                      data-trash-name={item.trashPath.slice(item.trashPath.lastIndexOf('/') + 1)}
                      role="button"
                      tabIndex={0}
                      onClick={() => void select(item)}
                      onKeyDown={(e) => e.key === 'Enter' && void select(item)}
                    >
                      {item.isNotebook ? <BookOpen size={16} aria-hidden /> : <FileText size={16} aria-hidden />}
                      <div className="qm-trash-row-main">
                        <div className="qm-trash-label">{labelOf(item)}</div>
                        {!item.isNotebook && (
                          <div className="qm-trash-preview">{locked ? t('trash.preview_locked') : (rows.preview(item) ?? '')}</div>
                        )}
                        {item.isNotebook && <div className="qm-trash-meta">{t('trash.notebook_label')}</div>}
                        <div className="qm-trash-meta">{timeOf(item)}</div>
                        {!item.isNotebook && <div className="qm-trash-meta">{targetText(item)}</div>}
                      </div>
                      {thumb && <img className="qm-trash-thumb" src={thumb} alt="" />}
                      {canRestore && (
                        <button
                          type="button"
                          data-testid="trash-restore"
                          aria-label={ownerInTrash ? t('trash.restore_all') : t('history.restore')}
                          title={ownerInTrash ? t('trash.restore_all') : t('history.restore')}
                          disabled={failed}
                          onClick={(e) => (e.stopPropagation(), void restore(item))}
                        >
                          <RotateCcw size={14} aria-hidden />
                        </button>
                      )}
                      <button
                        type="button"
                        data-testid="trash-delete"
                        aria-label={t('resource.delete')}
                        title={t('resource.delete')}
                        disabled={failed}
                        onClick={(e) => (e.stopPropagation(), void remove(item))}
                      >
                        <Trash2 size={14} aria-hidden />
                      </button>
                    </div>
                  );
                })}
              </section>
            )}
          </div>
          <TrashDetail
            selectedItem={selectedItem}
            detail={detail}
            tab={tab}
            setTab={setTab}
            locked={!!selectedItem && lockedOwner(selectedItem)}
            ownerName={selectedItem && ownerOf(selectedItem) ? notebookName(ownerOf(selectedItem)!) : ''}
            label={selectedItem ? labelOf(selectedItem) : ''}
            onOpenAttachment={(files, index) => setViewer({ files, index })}
          />
        </div>
      )}
      {viewer && (
        <FileViewer
          files={viewer.files}
          index={viewer.index}
          onIndex={(index) => setViewer({ ...viewer, index })}
          onClose={() => setViewer(null)}
        />
      )}
      {naming.shown && (
        <PromptDialog
          title={t('trash.restore_notebook_title')}
          message={naming.shown.message}
          initial={naming.shown.initial}
          okLabel={t('history.restore')}
          cancelLabel={t('common.cancel')}
          testId="trash-name-prompt"
          inputTestId="trash-name-input"
          okTestId="trash-name-ok"
          onDone={naming.answer}
        />
      )}
    </main>
  );
}
