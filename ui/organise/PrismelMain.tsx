// The layered image search of the main window's selected notebook, fed from the window store.

import { useMemo } from 'react';
import { getWindowStore, useAppStore } from '../state/store';
import { resourceExtension } from '../storage/resourcePaths';
import type { NoteEntry } from '../state/noteEntry';
import { isEncryptedNotebook, pagingServices, type ListNotebook } from '../storage/paging';
import { PrismelSearchDialog } from './PrismelSearchDialog';
import type { SourceFolio } from './prismelSources';
import type { FacetDefinition } from './tags';

type Notebook = ListNotebook & { facetDefinitions?: FacetDefinition[]; encryption?: { file_extension?: string | null } | null };

export function MainPrismelSearch(props: { notebook: Notebook; onClose(): void }) {
  const store = getWindowStore();
  const nb = props.notebook;
  const allNotes = useAppStore((s) => s.notes as NoteEntry[]);
  const allFolios = useAppStore((s) => s.folios as (SourceFolio & { notebookId?: string; trashedAt?: unknown })[]);
  const vaultPath = useAppStore((s) => s.vaultPath);
  const fullyLoaded = useAppStore((s) => s.isFullyLoaded.get(nb.id) === true);
  const unlocked = useAppStore((s) => s.unlockedKeys[nb.id] !== undefined);
  const notes = useMemo(() => allNotes.filter((n) => n.notebookId === nb.id), [allNotes, nb.id]);
  const folios = useMemo(
    () => allFolios.filter((f) => (f.notebookId === undefined || f.notebookId === nb.id) && !f.trashedAt),
    [allFolios, nb.id],
  );
  const facets = useMemo(
    () => (nb.facetDefinitions ?? []).filter((d) => d && typeof d.id === 'string' && Array.isArray(d.options)),
    [nb.facetDefinitions],
  );
  const encrypted = isEncryptedNotebook(nb);
  const fullLoad = useMemo(() => () => pagingServices(store).promoteCurrentNotebookToFullLoad(), [store]);
  return (
    <PrismelSearchDialog
      notes={notes}
      folios={folios}
      facets={facets}
      notebookId={nb.id}
      notebookPath={nb.path}
      isEncrypted={encrypted}
      unlocked={!encrypted || unlocked}
      fileExt={resourceExtension(nb.encryption?.file_extension)}
      vaultPath={vaultPath}
      fullyLoaded={fullyLoaded}
      fullLoad={fullLoad}
      onClose={props.onClose}
    />
  );
}
