// The first step of the layered image search: the notes of the notebook offered directly or
// through their folios, tags and facet values, each row a key and the notes it stands for.

import type { NoteEntry } from '../state/noteEntry';
import { noteDisplayTitle } from '../storage/order';
import { byCollation } from '../storage/prismelEngine';
import type { FacetDefinition } from './tags';

export type PrismelSource = 'note' | 'folio' | 'tag' | 'facet';

export interface SourceRow {
  key: string;
  label: string;
  /** Attachments for a note, member notes otherwise. */
  count: number;
  noteIds: string[];
  emoji?: string;
  /** The facet's name, for the facet rows' groups. */
  group?: string;
}

export interface SourceFolio {
  id: string;
  name: string;
  emoji?: string;
}

const matches = (text: string, filter: string) => filter.trim() === '' || text.toLowerCase().includes(filter.trim().toLowerCase());

/** The attachments of a note: an encrypted note's listed resources (folders not counted), else its files. */
export function attachmentCount(n: NoteEntry): number {
  if (n.isEncrypted && Array.isArray(n.encryptedResources))
    return n.encryptedResources.filter((r) => (r as { kind?: unknown }).kind !== 'folder').length;
  return n.resources.files;
}

/** The rows of one source, filtered. */
export function sourceRows(
  source: PrismelSource,
  notes: readonly NoteEntry[],
  folios: readonly SourceFolio[],
  facets: readonly FacetDefinition[],
  filter: string,
  untitled: string,
): SourceRow[] {
  switch (source) {
    case 'note':
      return notes
        .map((n) => ({
          key: n.id,
          label: n.title || n.preview ? noteDisplayTitle(n, 38) : untitled,
          count: attachmentCount(n),
          noteIds: [n.id],
        }))
        .filter((r) => matches(r.label, filter));
    case 'folio':
      return folios
        .map((f) => {
          const ids = notes.filter((n) => n.memberFolioIds.includes(f.id)).map((n) => n.id);
          const row: SourceRow = { key: `folio:${f.id}`, label: f.name, count: ids.length, noteIds: ids };
          if (f.emoji) row.emoji = f.emoji;
          return row;
        })
        .filter((r) => r.count > 0 && matches(r.label, filter))
        .sort((a, b) => byCollation(a.label, b.label));
    case 'tag': {
      const byTag = new Map<string, string[]>();
      for (const n of notes) for (const tag of n.tags) byTag.set(tag, [...(byTag.get(tag) ?? []), n.id]);
      return [...byTag.entries()]
        .map(([tag, ids]) => ({ key: `tag:${tag}`, label: tag, count: ids.length, noteIds: ids }))
        .filter((r) => matches(r.label, filter))
        .sort((a, b) => byCollation(a.label, b.label));
    }
    case 'facet':
      return facets.flatMap((f) =>
        f.options.flatMap((value) => {
          const ids = notes.filter((n) => n.facetValues?.[f.id] === value).map((n) => n.id);
          if (ids.length === 0 || !(matches(f.name, filter) || matches(value, filter))) return [];
          return [{ key: `facet:${f.id}:${value}`, label: value, count: ids.length, noteIds: ids, group: f.name }];
        }),
      );
  }
}

/** The notes the checked rows stand for, each once, in the notebook's order. */
export function chosenNotes(rows: readonly SourceRow[], checked: ReadonlySet<string>, notes: readonly NoteEntry[]): NoteEntry[] {
  const ids = new Set(rows.filter((r) => checked.has(r.key)).flatMap((r) => r.noteIds));
  return notes.filter((n) => ids.has(n.id));
}
