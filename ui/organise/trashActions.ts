// The store actions of the trash: the move of a note into it (plugged into the note actions),
// loading and masking its entries, restoring notes and notebooks, deleting for good and
// emptying it.

import { messageOf } from '../client/errors';
import { withConcurrency } from '../client/helpers';
import { notesDbDeleteTrashedNote } from '../client/commandWrappers';
import { isNotesDbReadOnlyPath } from '../client/sessions';
import { setSelectionPorts } from '../window/mainView';
import { translate } from '../i18n/translator';
import type { AppState, AppStore } from '../state/store';
import { setNoteTrashMover } from '../storage/noteActions';
import { saveWindowOf } from '../storage/save';
import type { Notebook } from '../vault/registry';
import type { Folio } from '../storage/folioRows';
import type { NoteEntry } from '../state/noteEntry';
import { isEncryptedNotebook, pagingServices, type ListNotebook } from '../storage/paging';
import { moveNoteToTrash, type TrashNotebook } from './trashMoveNote';
import {
  TRASH_LOAD_CONCURRENCY,
  loadTrashItems,
  maskTrashItemsForLockedNotebooks,
  permanentlyDeleteFromTrash,
  resolveEncryptedTrashOwnership,
  resolveTrashItemNotebookId,
  restoreNoteFromTrash,
  restoreNotebookFromTrash,
  type TrashItem,
  type TrashOwner,
} from './trashStorage';
import { noteCountShown } from '../storage/noteCountShown';

export const TRASH_LOAD_ROUNDS = 3;
export const RESTORE_TARGET_MISSING_TEXT = '復元先のノートブックが見つかりません（削除済みの可能性があります）';
export const RESTORE_FAILED_TEXT = '復元に失敗しました';
export const RESTORE_NOTEBOOK_FAILED_TEXT = 'ノートブックの復元に失敗しました: ';
export const PERMANENT_DELETE_FAILED_TEXT = '完全削除に失敗しました';

export interface TrashActions {
  /** Moves one note of a notebook into the trash (the note list's delete goes through it). */
  _moveNoteToTrash(notebook: ListNotebook, note: NoteEntry): Promise<void>;
  loadTrash(): Promise<void>;
  restoreTrashNote(item: TrashItem): Promise<boolean>;
  restoreTrashNotebook(item: TrashItem, name: string): Promise<Notebook | null>;
  permanentDeleteTrash(trashPath: string): Promise<boolean>;
  emptyTrash(): Promise<void>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends TrashActions {}
}

/** The notebook as the trash's storage reads it. */
export function trashNotebookOf(state: Pick<AppState, 'isNotebookUnlocked'>, nb: ListNotebook): TrashNotebook {
  const encrypted = isEncryptedNotebook(nb);
  const ext = (nb as { encryption?: { file_extension?: unknown } }).encryption?.file_extension;
  return {
    id: nb.id,
    path: nb.path,
    isEncrypted: encrypted,
    fileExtension: typeof ext === 'string' ? ext : null,
    unlocked: !encrypted || state.isNotebookUnlocked(nb.id),
  };
}

/** The trashed folios whose parent is not in the trash too, newest first. */
export function deriveTrashedRootFolios(trashed: readonly Folio[]): Folio[] {
  const ids = new Set(trashed.map((f) => `${f.notebookId}/${f.id}`));
  return trashed
    .filter((f) => f.trashedAt !== undefined && !(f.parentId && ids.has(`${f.notebookId}/${f.parentId}`)))
    .sort((a, b) => (b.trashedAt ?? 0) - (a.trashedAt ?? 0));
}

/** The error text of an action: the message with its cause. */
const withCause = (text: string, err: unknown) => `${text}: ${messageOf(err)}`;

export function trashActions(store: AppStore): TrashActions {
  const get = () => store.getState();
  const set = (patch: Partial<AppState>) => store.setState(patch);
  const t = (key: string, params?: Record<string, string | number>) => translate(get().appLanguage, key, params);
  const items = () => get().trashItems;
  const notebooks = () => get().notebooks as (ListNotebook & Notebook)[];
  const owners = (): TrashOwner[] => notebooks().map((nb) => trashNotebookOf(get(), nb));
  const unlockedIds = () => new Set(get().getUnlockedNotebookIds());
  const usable = (nb: ListNotebook) => !isEncryptedNotebook(nb) || get().isNotebookUnlocked(nb.id);
  const ownerOf = (item: TrashItem) => {
    const id = item.isNotebook ? null : resolveTrashItemNotebookId(item);
    return id ? (notebooks().find((n) => n.id === id) ?? null) : null;
  };
  /** A note kept because its notebook's database is of a newer version. */
  const keptForNewerVersion = (item: TrashItem) => {
    const nb = ownerOf(item);
    return nb !== null && (isNotesDbReadOnlyPath(nb.path) || saveWindowOf(store).isViewOnly(nb.id));
  };

  async function deleteOne(item: TrashItem): Promise<'deleted' | 'skipped'> {
    if (keptForNewerVersion(item)) return 'skipped';
    const nb = ownerOf(item);
    const noteId = item.noteInfo?.id ?? item.parsedNoteId;
    if (nb && noteId && usable(nb)) {
      const key = isEncryptedNotebook(nb) ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' };
      await notesDbDeleteTrashedNote(nb.path, noteId, key).catch(() => undefined);
    }
    await permanentlyDeleteFromTrash(get().vaultPath ?? '', item.trashPath);
    return 'deleted';
  }

  const actions: TrashActions = {
    async _moveNoteToTrash(nb, note) {
      const vaultPath = get().vaultPath;
      if (!vaultPath) throw new Error('vault_not_open');
      await moveNoteToTrash(vaultPath, trashNotebookOf(get(), nb), note);
    },

    async loadTrash() {
      const vaultPath = get().vaultPath;
      if (!vaultPath) return;
      set({ trashLoadState: 'loading' });
      try {
        let loaded: TrashItem[] = [];
        for (let round = 0; round < TRASH_LOAD_ROUNDS; round++) {
          const gen = get()._trashOwnerGen;
          const before = unlockedIds();
          loaded = await loadTrashItems(vaultPath, get()._trashOwnerResolutions, before, owners());
          const now = unlockedIds();
          const lockedMeanwhile = [...before].some((id) => !now.has(id));
          loaded = maskTrashItemsForLockedNotebooks(loaded, now, { includeUnknownOwner: lockedMeanwhile });
          if (get()._trashOwnerGen === gen) break;
        }
        set({ trashItems: loaded, trashLoadState: 'loaded' });
        const { owners: found, renamed } = await resolveEncryptedTrashOwnership(loaded, owners());
        const known = get()._trashOwnerResolutions;
        if (Object.entries(found).some(([path, id]) => known[path] !== id)) {
          set({
            _trashOwnerResolutions: { ...known, ...found },
            _trashOwnerGen: get()._trashOwnerGen + 1,
            trashItems: items().map((i) =>
              renamed[i.trashPath]
                ? { ...i, trashPath: renamed[i.trashPath]!, resolvedNotebookId: found[renamed[i.trashPath]!] ?? i.resolvedNotebookId }
                : i,
            ),
          });
        }
      } catch (err) {
        console.warn('[trash] load failed:', err);
        set({ trashLoadState: 'error' });
      }
    },

    async restoreTrashNote(item) {
      const ownerId = resolveTrashItemNotebookId(item);
      if (!ownerId) {
        set({ error: t('trash.restore_target_unresolved') });
        return false;
      }
      const nb = notebooks().find((n) => n.id === ownerId);
      if (!nb) {
        set({ error: RESTORE_TARGET_MISSING_TEXT });
        return false;
      }
      if (!usable(nb)) {
        set({ error: t('trash.restore_requires_unlock') });
        return false;
      }
      if (saveWindowOf(store).isViewOnly(nb.id) || isNotesDbReadOnlyPath(nb.path)) {
        set({ error: t('error.notesDbReadOnlyFuture') });
        return false;
      }
      try {
        await restoreNoteFromTrash(item.trashPath, trashNotebookOf(get(), nb));
      } catch (err) {
        set({ error: withCause(RESTORE_FAILED_TEXT, err) });
        return false;
      }
      set({
        trashItems: items().filter((i) => i.trashPath !== item.trashPath),
      });
      noteCountShown(store).changed(nb, 1);
      pagingServices(store).invalidateFullLoad(nb.id);
      await get().refreshNotesBackground(nb.id);
      return true;
    },

    async restoreTrashNotebook(item, name) {
      const vaultPath = get().vaultPath;
      if (!vaultPath) return null;
      try {
        const nb = await restoreNotebookFromTrash(item.trashPath, vaultPath, name);
        set({ notebooks: [...notebooks(), nb], trashItems: items().filter((i) => i.trashPath !== item.trashPath) });
        pagingServices(store).invalidateFullLoad(nb.id);
        return nb;
      } catch (err) {
        set({ error: `${RESTORE_NOTEBOOK_FAILED_TEXT}${messageOf(err)}` });
        return null;
      }
    },

    async permanentDeleteTrash(trashPath) {
      const item = items().find((i) => i.trashPath === trashPath);
      let done = false;
      try {
        if (item && (await deleteOne(item)) === 'skipped') set({ error: t('trash.skipped_future_version', { count: 1 }) });
        else {
          if (!item) await permanentlyDeleteFromTrash(get().vaultPath ?? '', trashPath);
          set({ trashItems: items().filter((i) => i.trashPath !== trashPath) });
          done = true;
        }
      } catch (err) {
        set({ error: withCause(PERMANENT_DELETE_FAILED_TEXT, err) });
      }
      await actions.loadTrash();
      return done;
    },

    async emptyTrash() {
      const all = items();
      const results = await withConcurrency(all, TRASH_LOAD_CONCURRENCY, deleteOne);
      let skipped = results.filter((r) => r.status === 'fulfilled' && r.value === 'skipped').length;
      const failed = results.filter((r) => r.status === 'rejected').length;
      const selected = get().selectedNotebookId;
      let selectedLostFolios = false;
      for (const folio of deriveTrashedRootFolios(get().trashedFolios)) {
        const nb = notebooks().find((n) => n.id === folio.notebookId);
        if (!nb || !usable(nb)) continue;
        if (saveWindowOf(store).isViewOnly(nb.id) || isNotesDbReadOnlyPath(nb.path)) {
          skipped++;
          continue;
        }
        const deleted = await get().purgeFolio(nb.id, folio.id, { skipSelectNotebook: true });
        if (deleted.length > 0 && nb.id === selected) selectedLostFolios = true;
      }
      if (selectedLostFolios && selected) await get().selectNotebook(selected);
      const texts = [];
      if (failed > 0) texts.push(`一部のアイテムの削除に失敗しました（${failed}件）`);
      if (skipped > 0) texts.push(t('trash.skipped_future_version', { count: skipped }));
      if (texts.length > 0) set({ error: texts.join(' / ') });
      await actions.loadTrash();
    },
  };
  setNoteTrashMover((nb, note, owner) => owner.getState()._moveNoteToTrash(nb, note));
  setSelectionPorts({ loadTrash: (s) => s.getState().loadTrash() });
  return actions;
}
