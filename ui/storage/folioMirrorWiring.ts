// Where the folio and facet mirrors join the window: the steps of a notebook selection, of
// an unlock and of a freshly built database, the store's folio and facet reloads, the
// plain notebooks' folios of a vault load, and the rollback check's folio restore.

import { notesDbLoadFacetDefinitions, notesDbLoadFolios } from '../client/commands';
import { registerFolioMirrorRestore } from '../client/rollbackCheck';
import { isNotesDbReadOnlyPath } from '../client/sessions';
import type { AppStore } from '../state/store';
import type { Notebook } from '../vault/registry';
import {
  absorbFacetDefinitionsFromMirror,
  addReferencedFoliosFromMirrorConflictCopies,
  applyFolioValueLwwFromMirror,
  bootstrapFacetDefinitionsFromNotebookInfo,
  reconcileFacetsFromMirror,
  reconcileFoliosFromMirror,
  syncFolioMirror,
} from './folioMirror';
import { optionsOf } from './folioMirrorDocs';
import { migrateLegacyFoliosAndLabelsToDb } from './legacyFolios';
import { loadNotebookFolios, notebookKey, partitionLoadedFolios, type Folio } from './folioRows';

const quiet = <T>(p: Promise<T>, fallback: T): Promise<T> => p.catch(() => fallback);
const FOLIO_READS = 4;
const notebooksOf = (store: AppStore) => store.getState().notebooks;

/** The active folios of the vault's plain notebooks, for the store after a vault load. */
export async function loadPlainFolios(_vaultPath: string, notebooks: readonly Notebook[]): Promise<Folio[]> {
  const lists = await Promise.all(notebooks.filter((n) => !n.isLocked).map((n) => quiet(loadNotebookFolios(n.path, n.id, false), [])));
  return lists.flatMap((l) => partitionLoadedFolios(l).active);
}

/** Replaces the store's folios of one notebook with its database's. */
export async function reloadNotebookFolios(store: AppStore, nb: Pick<Notebook, 'id' | 'path' | 'isLocked'>): Promise<void> {
  if (!isNotesDbReadOnlyPath(nb.path)) await migrateLegacyFoliosAndLabelsToDb(nb.path, nb.isLocked, nb.id);
  // The window writes a folio it makes, changes or removes to the database before it shows
  // it: rows read while the window's list changed may be older than that list, and would
  // undo the change on screen. They are read again then (a few times at most).
  for (let pass = 1; ; pass++) {
    const before = store.getState();
    const { active, trashed } = partitionLoadedFolios(await loadNotebookFolios(nb.path, nb.id, nb.isLocked));
    const s = store.getState();
    if ((s.folios !== before.folios || s.trashedFolios !== before.trashedFolios) && pass < FOLIO_READS) continue;
    const others = (list: unknown[]) => (list as Folio[]).filter((f) => f.notebookId !== nb.id);
    store.setState({ folios: [...others(s.folios), ...active], trashedFolios: [...others(s.trashedFolios), ...trashed] });
    return;
  }
}

/** Replaces a notebook's facet definitions in the store with its database's (absent when none). */
export async function reloadFacetDefinitions(store: AppStore, nb: Pick<Notebook, 'id' | 'path' | 'isLocked'>): Promise<void> {
  const rows = await notesDbLoadFacetDefinitions(nb.path, notebookKey(nb.isLocked, nb.id));
  const defs = [...rows]
    .sort((a, b) => a.sort_order - b.sort_order)
    .filter((r) => r.id)
    .map((r) => ({ id: r.id, name: r.name, options: optionsOf(r.options) }));
  store.setState({
    notebooks: notebooksOf(store).map((n) => {
      if (n.id !== nb.id) return n;
      const { facetDefinitions: _, ...rest } = n;
      return defs.length > 0 ? { ...rest, facetDefinitions: defs } : rest;
    }),
  });
}

/**
 * The mirror steps of a notebook selection. Resolves once the folios are restored,
 * converged and reloaded (the pin, order and metadata reconciles start then); the
 * conflict-copy passes and the facet steps go on in the background.
 */
export async function folioMirrorSelectionSteps(store: AppStore, notebookId: string): Promise<void> {
  const nb = notebooksOf(store).find((n) => n.id === notebookId);
  if (!nb || (nb.isLocked && !store.getState().isNotebookUnlocked(nb.id))) return;
  const readOnly = isNotesDbReadOnlyPath(nb.path);
  let facets: Promise<unknown> = Promise.resolve();
  if (!readOnly) {
    const rows = await quiet(notesDbLoadFolios(nb.path, notebookKey(nb.isLocked, nb.id)), null);
    if (rows?.length === 0) await reconcileFoliosFromMirror(nb.path, nb.id);
    await applyFolioValueLwwFromMirror(nb.path, nb.id);
    facets = (async () => {
      await bootstrapFacetDefinitionsFromNotebookInfo(nb.path, nb.id, nb.isLocked);
      await reconcileFacetsFromMirror(nb.path, nb.id);
    })();
  }
  const facetsLoaded = facets.then(() => quiet(reloadFacetDefinitions(store, nb), undefined));
  await quiet(reloadNotebookFolios(store, nb), undefined);
  void syncFolioMirror(nb.path, { notebookId: nb.id });
  if (readOnly) return;
  void (async () => {
    if ((await addReferencedFoliosFromMirrorConflictCopies(nb.path, nb.id)).length > 0) await reloadNotebookFolios(store, nb);
    await facetsLoaded;
    if ((await absorbFacetDefinitionsFromMirror(nb.path, nb.id)) > 0) await reloadFacetDefinitions(store, nb);
  })().catch(() => undefined);
}

/** After an encrypted notebook was unlocked: its facet definitions from the older places, then reloaded. */
export async function folioMirrorUnlockSteps(store: AppStore, notebookId: string): Promise<void> {
  const nb = notebooksOf(store).find((n) => n.id === notebookId);
  if (!nb) return;
  if (!isNotesDbReadOnlyPath(nb.path)) {
    await bootstrapFacetDefinitionsFromNotebookInfo(nb.path, nb.id, nb.isLocked);
    await reconcileFacetsFromMirror(nb.path, nb.id);
  }
  await quiet(reloadFacetDefinitions(store, nb), undefined);
}

/** After a database was rebuilt from the note folders, or first built from them. */
export async function folioMirrorAfterDatabaseBuilt(nbPath: string, notebookId: string, encrypted: boolean): Promise<void> {
  await reconcileFoliosFromMirror(nbPath, notebookId);
  await bootstrapFacetDefinitionsFromNotebookInfo(nbPath, notebookId, encrypted);
  await reconcileFacetsFromMirror(nbPath, notebookId);
}

/** The rollback check brings lost folios back from the mirror of the notebook at that path. */
export function wireFolioMirrorRestore(store: AppStore): void {
  registerFolioMirrorRestore(async (nbPath, folioIds) => {
    const nb = notebooksOf(store).find((n) => n.path === nbPath);
    return nb ? reconcileFoliosFromMirror(nbPath, nb.id, { restrictToFolioIds: folioIds }) : [];
  });
}
