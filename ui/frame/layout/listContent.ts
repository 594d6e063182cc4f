// Which loaded notes the list is given: every notebook's in "home", else the selected
// notebook's, then only those carrying the selected tag and facet value.

import type { NoteEntry } from '../../state/noteEntry';
import type { Facet } from '../../window/navHistory';

export function listContent(
  notes: readonly NoteEntry[],
  f: { home: boolean; notebookId: string | null; tag: string | null; facet: Facet | null },
): NoteEntry[] {
  return notes.filter(
    (n) =>
      (f.home || n.notebookId === f.notebookId) &&
      (f.tag === null || n.tags.includes(f.tag)) &&
      (f.facet === null || n.facetValues?.[f.facet.facetId] === f.facet.value),
  );
}
