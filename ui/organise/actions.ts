// What the list's actions on one note or a selection work out before they act: the notes
// the ids stand for, the delete question, and the folio picker's tree.

import type { Translate } from '../i18n/translator';
import type { NoteEntry } from '../state/noteEntry';
import type { NoteRef, FolioRef } from './dragStore';
import type { Folio } from '../storage/folioRows';
import type { FolioRow } from '../client/records';

export const TARGET_NOT_FOUND = '対象のノートが見つからないため、操作を中止しました';
export const TARGET_AMBIGUOUS = '同じIDのノートが複数のブックに存在するため、操作を中止しました';
export const ADD_OTHER_NOTEBOOK = '別のブックのノートが含まれているため、このフォリオには追加できません';
export const REMOVE_OTHER_NOTEBOOK = '別のブックのノートが含まれているため、このフォリオからは除去できません';
export const FOLIO_MISSING = '選択中のフォリオが見つからないため、操作を中止しました';

/** Each id among the list's entries, else among every entry of the store; or why not. */
export function resolveTargets(
  ids: readonly string[],
  listEntries: readonly NoteEntry[],
  storeEntries: readonly NoteEntry[],
): { refs: NoteRef[] } | { error: string } {
  const refs: NoteRef[] = [];
  for (const id of ids) {
    let found = listEntries.filter((e) => e.id === id);
    if (found.length === 0) found = storeEntries.filter((e) => e.id === id);
    const books = new Set(found.map((e) => e.notebookId));
    if (books.size === 0) return { error: TARGET_NOT_FOUND };
    if (books.size > 1) return { error: TARGET_AMBIGUOUS };
    refs.push({ noteId: id, notebookId: found[0]!.notebookId });
  }
  return { refs };
}

/** The folio checks of an add or a removal; null when the action may go on. */
export function folioActionError(refs: readonly NoteRef[], folio: FolioRef, kind: 'add' | 'remove', folioExists: boolean): string | null {
  if (refs.some((r) => r.notebookId !== folio.notebookId)) return kind === 'add' ? ADD_OTHER_NOTEBOOK : REMOVE_OTHER_NOTEBOOK;
  if (kind === 'remove' && !folioExists) return FOLIO_MISSING;
  return null;
}

export const DELETE_TITLES_SHOWN = 5;

/** The question before moving notes to the trash: one title, or a count with up to five titles. */
export function deleteQuestion(t: Translate, ids: readonly string[], titleOf: (id: string) => string | null): string {
  if (ids.length === 1) return t('notelist.delete_confirm_single', { title: titleOf(ids[0]!) ?? ids[0]! });
  const lines = [
    t('notelist.delete_confirm_multi', { n: ids.length }),
    '',
    ...ids.slice(0, DELETE_TITLES_SHOWN).map((id) => titleOf(id) ?? id),
  ];
  if (ids.length > DELETE_TITLES_SHOWN) lines.push(t('notelist.delete_confirm_more', { n: ids.length - DELETE_TITLES_SHOWN }));
  return lines.join('\n');
}

export interface TreeFolio {
  id: string;
  name?: string;
  emoji?: string | null;
  parentId?: string | null;
}

/** Folios depth first, children under their parent, with their indent (12 px a level, from 12). */
export function folioTree<F extends TreeFolio>(folios: readonly F[], filter: string): { folio: F; indent: number }[] {
  const ids = new Set(folios.map((f) => f.id));
  const children = new Map<string | null, F[]>();
  for (const f of folios) {
    const parent = f.parentId && ids.has(f.parentId) ? f.parentId : null;
    children.set(parent, [...(children.get(parent) ?? []), f]);
  }
  const out: { folio: F; indent: number }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const f of children.get(parent) ?? []) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ folio: f, indent: 12 + depth * 12 });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  // Folios whose parents form a loop are still offered, at the top level.
  for (const f of folios)
    if (!seen.has(f.id)) {
      seen.add(f.id);
      out.push({ folio: f, indent: 12 });
      walk(f.id, 1);
    }
  const q = filter.trim().toLowerCase();
  return q === '' ? out : out.filter((x) => (x.folio.name ?? '').toLowerCase().includes(q));
}

export interface ListFolio extends TreeFolio {
  viewMode?: string | null;
  sortMode?: string | null;
  pinnedNoteIds?: string[];
}

function idList(v: unknown): string[] | undefined {
  let list = v;
  if (typeof v === 'string') {
    try {
      list = JSON.parse(v);
    } catch {
      return undefined;
    }
  }
  return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : undefined;
}

/** A folio record of the store or a database row: either spelling of the keys is read. */
export type ListFolioSource = { id: string } & Partial<Omit<Folio, 'id'>> &
  Partial<Pick<FolioRow, 'parent_id' | 'view_mode' | 'sort_mode' | 'pinned_note_ids'>>;

/** A folio as the list reads it, from a store record or a database row. */
export function readListFolio(f: ListFolioSource): ListFolio {
  const str = (...vs: unknown[]) => vs.find((v): v is string => typeof v === 'string') ?? null;
  return {
    id: String(f.id),
    name: str(f.name) ?? '',
    emoji: str(f.emoji),
    parentId: str(f.parentId, f.parent_id),
    viewMode: str(f.viewMode, f.view_mode),
    sortMode: str(f.sortMode, f.sort_mode),
    pinnedNoteIds: idList(f.pinnedNoteIds ?? f.pinned_note_ids),
  };
}
