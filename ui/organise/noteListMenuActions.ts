// What the note list's context menu and its bulk buttons do: links to the clipboard, moves
// in custom order, folio membership, delete, duplicate, titles into bodies, Markdown export,
// thumbnails and copies into another notebook.

import type { Dispatch, RefObject, SetStateAction } from 'react';
import type { AppStore } from '../state/store';
import type { Translate } from '../i18n/translator';
import type { LanguageCode } from '../i18n/translator';
import { notWired } from '../window/unwired';
import { copyErrorText } from '../storage/noteCopyActions';
import { exportNotesOfNotebook } from '../features/exportLaunch';
import { deleteQuestion, folioActionError, resolveTargets, type ListFolio } from './actions';
import { eachLimited, type BulkAction, type BulkOptions } from '../storage/bulk';
import type { CustomOrder } from './customOrder';
import type { FolioRef } from './dragStore';
import { joinLinkForms, noteLinkForms } from './links';
import type { NoteEntry } from '../state/noteEntry';
import type { MenuState, NoteListProps } from './noteListProps';
import { findNotebook, isEncryptedNotebook, type ListNotebook } from '../storage/paging';
import { emptySelection, type SelectionState } from './selection';
import { refreshNoteThumbnail } from './thumbnailRefresh';

// A list whose window gives it no way to ask or tell the user fails at the first question.
export const askNotWired = async (..._args: unknown[]): Promise<boolean> => notWired('NoteList.ask')();
const notifyNotWired = async (..._args: unknown[]): Promise<unknown> => notWired('NoteList.notify')();

export interface RowMenuInput {
  props: NoteListProps;
  t: Translate;
  language: LanguageCode;
  store: AppStore;
  order: CustomOrder;
  nb: ListNotebook | null;
  folios: ListFolio[];
  displayed: readonly NoteEntry[];
  displayedIds: string[];
  filtered: readonly NoteEntry[];
  isSearching: boolean;
  selection: SelectionState;
  setSelection: Dispatch<SetStateAction<SelectionState>>;
  deleting: RefObject<boolean>;
  bulk(ids: string[], action: BulkAction, options?: BulkOptions): Promise<boolean>;
}

export function rowMenuActions({
  props,
  t,
  language,
  store,
  order,
  nb,
  folios,
  displayed,
  displayedIds,
  filtered,
  isSearching,
  selection,
  setSelection,
  deleting,
  bulk,
}: RowMenuInput) {
  const menuTargets = (m: MenuState) => (m.multi ? displayedIds.filter((id) => selection.selected.has(id)) : [m.noteId]);
  const entryOf = (id: string) => displayed.find((e) => e.id === id) ?? props.notes.find((e) => e.id === id);
  const writeLinks = async (ids: string[]) => {
    const forms = ids
      .map(entryOf)
      .filter((e): e is NoteEntry => !!e)
      .map((e) => noteLinkForms(e, findNotebook(store, e.notebookId)?.persistentId, t('notelist.untitled')));
    if (forms.length > 0) await (props.writeClipboard ?? defaultClipboard)(joinLinkForms(forms));
  };
  const moveTo = (edge: 'top' | 'bottom', ids: string[]) => {
    const base =
      order.order.length > 0
        ? order.order
        : (props.getBulkTargetNoteIds?.({ isSearching }) ?? []).length > 0
          ? props.getBulkTargetNoteIds!({ isSearching })
          : filtered.map((e) => e.id);
    order.move(ids, edge, base);
  };

  const folioRef: FolioRef | null = props.selectedFolioId && nb ? { folioId: props.selectedFolioId, notebookId: nb.id } : null;
  const firstNotebookFolios = folios;
  const fail = (message: string) => store.getState().setError(message);

  async function folioAction(kind: 'add' | 'remove', ids: string[], target: FolioRef) {
    const resolved = resolveTargets(ids, displayed, props.notes);
    if ('error' in resolved) return fail(resolved.error);
    const exists = folios.some((f) => f.id === target.folioId);
    const err = folioActionError(resolved.refs, target, kind, exists);
    if (err) return fail(err);
    for (const ref of resolved.refs) await (kind === 'add' ? props.onAddNotesToFolio : props.onRemoveNotesFromFolio)?.([ref], target);
  }

  async function deleteOne(id: string) {
    if (deleting.current || !props.onDeleteNote) return;
    deleting.current = true;
    try {
      if (
        !(await (props.ask ?? askNotWired)(
          deleteQuestion(t, [id], (x) => entryOf(x)?.title ?? null),
          { title: 'Quillmar', kind: 'warning' },
        ))
      )
        return;
      props.onDeleteNote(id);
      setSelection((s) => ({ ...s, selected: new Set([...s.selected].filter((x) => x !== id)) }));
    } finally {
      deleting.current = false;
    }
  }

  async function duplicateOne(id: string) {
    const title = entryOf(id)?.title || t('notelist.untitled');
    if (!(await (props.ask ?? askNotWired)(t('notelist.duplicate_confirm', { title }), { title: 'Quillmar' }))) return;
    await store.getState().duplicateNote(id);
  }

  async function mergeTitles(ids: string[]) {
    const ask = props.ask ?? askNotWired;
    await bulk(
      ids,
      async (targets, progress) => {
        const counts = { merged: 0, skipped: 0, failed: 0 };
        let done = 0;
        for (const id of targets) {
          const result = await store
            .getState()
            .mergeTitleIntoContent(id)
            .catch(() => 'failed' as const);
          counts[result === 'merged' || result === 'skipped' ? result : 'failed']++;
          progress(++done);
        }
        setSelection(emptySelection);
        await (props.notify ?? notifyNotWired)(t('notelist.merge_title_result', counts), { title: 'Quillmar' });
      },
      {
        fromSelection: true,
        confirm: (targets) => ask(t('notelist.merge_title_confirm', { n: targets.length }), { title: 'Quillmar', kind: 'warning' }),
      },
    );
  }

  // The notebooks of the notes a menu acts on, for the copy warnings.
  const menuSources = (m: MenuState) =>
    menuTargets(m)
      .map((id) => entryOf(id)?.notebookId)
      .map((id) => props.notebooks.find((n) => n.id === id))
      .filter((n): n is ListNotebook => !!n);

  // A note of a plain or unlocked notebook can leave as Markdown; the module loads on first use.
  const exportableNote = (id: string) => {
    const e = entryOf(id);
    return !!e && (!e.isEncrypted || (props.unlockedNotebookIds ?? []).includes(e.notebookId));
  };
  async function exportOne(id: string) {
    const e = entryOf(id);
    const owner = e ? props.notebooks.find((n) => n.id === e.notebookId) : undefined;
    if (!e || !owner) return;
    if (
      e.isEncrypted &&
      !(await (props.ask ?? askNotWired)(t('notelist.export_encrypted_confirm'), { title: 'Quillmar', kind: 'warning' }))
    )
      return;
    const { exportNoteFromList } = await import('../features/exportSingleNote');
    await exportNoteFromList(e, owner, language);
  }
  // Several selected notes leave as a notebook export of the clicked note's notebook only.
  async function exportSelected(m: MenuState) {
    const owner = entryOf(m.noteId)?.notebookId;
    const nbRecord = owner ? props.notebooks.find((n) => n.id === owner) : undefined;
    if (!owner || !nbRecord) return;
    const ask = props.ask ?? askNotWired;
    const lookup = (id: string) => store.getState().notes.find((e) => e.id === id) ?? entryOf(id);
    let chosen: NoteEntry[] = [];
    await bulk(menuTargets(m), () => exportNotesOfNotebook(store, owner, chosen), {
      fromSelection: true,
      silent: true,
      confirm: async (ids) => {
        const all = ids.map(lookup).filter((e): e is NoteEntry => !!e);
        chosen = all.filter((e) => e.notebookId === owner);
        if (chosen.length === 0) return false;
        if (
          chosen.length < all.length &&
          !(await ask(t('notelist.export_partial_confirm', { total: all.length, n: chosen.length }), {
            title: 'Quillmar',
            kind: 'warning',
          }))
        )
          return false;
        return (
          !isEncryptedNotebook(nbRecord) ||
          ask(t('notelist.export_encrypted_confirm_count', { n: chosen.length }), { title: 'Quillmar', kind: 'warning' })
        );
      },
    });
  }

  async function refreshThumbnails(ids: string[]) {
    const targets = ids.map(entryOf).filter((e): e is NoteEntry => !!e);
    await eachLimited(targets, 3, (e) => refreshNoteThumbnail(store, e.id, e.notebookId).then(() => undefined));
  }

  async function copyNotes(ids: string[], notebookId: string) {
    setSelection(emptySelection);
    await eachLimited(ids, 2, async (id) => {
      try {
        await props.onMoveNoteToNotebook?.(id, notebookId);
      } catch (err) {
        fail(copyErrorText(err, store.getState().appLanguage));
      }
    });
  }

  async function bulkDelete(ids: string[]) {
    if (ids.length === 1) return deleteOne(ids[0]!);
    if (deleting.current || !props.onDeleteNote) return;
    deleting.current = true;
    try {
      const ask = props.ask ?? askNotWired;
      await bulk(
        ids,
        async (targets, progress) => {
          let done = 0;
          await eachLimited(targets, 5, async (id) => {
            props.onDeleteNote!(id);
            progress(++done);
          });
          setSelection(emptySelection);
        },
        {
          fromSelection: true,
          confirm: (targets) =>
            ask(
              deleteQuestion(t, targets, (x) => entryOf(x)?.title ?? null),
              { title: 'Quillmar', kind: 'warning' },
            ),
        },
      );
    } finally {
      deleting.current = false;
    }
  }

  return {
    menuTargets,
    entryOf,
    writeLinks,
    moveTo,
    folioRef,
    firstNotebookFolios,
    fail,
    folioAction,
    deleteOne,
    duplicateOne,
    mergeTitles,
    menuSources,
    exportableNote,
    exportOne,
    exportSelected,
    refreshThumbnails,
    copyNotes,
    bulkDelete,
  };
}

async function defaultClipboard(forms: { html: string; plain: string }): Promise<void> {
  try {
    await navigator.clipboard.write([
      new ClipboardItem({
        'text/html': new Blob([forms.html], { type: 'text/html' }),
        'text/plain': new Blob([forms.plain], { type: 'text/plain' }),
      }),
    ]);
  } catch {
    await navigator.clipboard.writeText(forms.plain);
  }
}
