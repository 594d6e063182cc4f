// The notebook-root files a conversion must look into rather than only classify: the older
// folio file and the facet definitions older versions kept in `.notebookinfo` (both dropped
// by the copy, so a list not yet moved into the database would be lost), and the saved
// searches of the layered image search, which the copy carries over in the destination's
// encoding.

import { decryptNoteData } from '../client/commandWrappers';
import { joinPath } from '../client/helpers';
import { isEncryptedBlob } from '../client/mirrorDocs';
import { fs } from '../client/shell';
import { FACET_INDEX_FILE } from './folioMirrorDocs';
import { LEGACY_PLAIN, LEGACY_SEALED } from './legacyFolios';
import { PrismelResultsReadError, readPrismelDocument, resultsFileName } from './prismelStorage';
import { gateIssue, infoIssue, type PreservationIssue } from './conversionIssues';
import type { SourceNotebookInfo } from './conversionNotebookInfo';

export interface RootFilesSource {
  path: string;
  id: string;
  isEncrypted: boolean;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const hasListedId = (list: readonly unknown[]) => list.some((x) => isObj(x) && typeof x.id === 'string' && x.id !== '');

/** The text a sealed file or field holds, opened with the notebook's key. */
async function openSealed(value: unknown, notebookId: string): Promise<string> {
  if (!isEncryptedBlob(value as never)) throw new Error('not a sealed value');
  const blob = value as { nonce: string; ciphertext: string };
  return decryptNoteData({ nonce: blob.nonce, ciphertext: blob.ciphertext }, notebookId);
}

/**
 * The older folio file, when the move into the database has not happened: it lists folios
 * (the copy would drop them) or it cannot be read (nothing could be moved anyway).
 */
export async function legacyFolioIssues(nb: RootFilesSource): Promise<PreservationIssue[]> {
  const name = nb.isEncrypted ? LEGACY_SEALED : LEGACY_PLAIN;
  const exists = (n: string) => fs.exists(joinPath(nb.path, n)).catch(() => false);
  if ((await exists(`${LEGACY_PLAIN}.migrated`)) || (await exists(`${LEGACY_SEALED}.migrated`))) return [];
  if (!(await exists(name))) return [];
  let list: unknown;
  try {
    let body = await fs.readTextFile(joinPath(nb.path, name));
    if (nb.isEncrypted) body = await openSealed(JSON.parse(body), nb.id);
    const doc: unknown = JSON.parse(body);
    list = isObj(doc) ? doc.folios : undefined;
  } catch {
    return [infoIssue('legacy-folios-unimportable', name)];
  }
  if (!Array.isArray(list)) return [infoIssue('legacy-folios-unimportable', name)];
  return hasListedId(list) ? [gateIssue('legacy-folios-unmigrated', name, { detail: `count=${list.length}` })] : [];
}

/**
 * Facet definitions that only `.notebookinfo` holds (the database has none and no mirror file
 * speaks for them): a list to move first, or one that cannot be opened.
 */
export async function facetDefinitionIssues(
  nb: RootFilesSource,
  source: SourceNotebookInfo,
  rowCounts: Readonly<Record<string, number>>,
): Promise<PreservationIssue[]> {
  const info = source.info;
  if (!info || (rowCounts.facet_definitions ?? 0) > 0) return [];
  if (await fs.exists(joinPath(nb.path, FACET_INDEX_FILE)).catch(() => true)) return [];
  const target = '.notebookinfo';
  const sealed = nb.isEncrypted && isObj(info.encryption) ? info.encryption.encrypted_facet_definitions : undefined;
  let unreadable = false;
  if (sealed !== undefined && sealed !== null) {
    try {
      const list: unknown = JSON.parse(await openSealed(sealed, nb.id));
      if (!Array.isArray(list)) throw new Error('not a list');
      if (hasListedId(list)) return [gateIssue('facet-definitions-unmigrated', target, { detail: `count=${list.length}` })];
    } catch {
      unreadable = true;
    }
  }
  const plain = info.facetDefinitions;
  if (Array.isArray(plain) && hasListedId(plain))
    return [gateIssue('facet-definitions-unmigrated', target, { detail: `count=${plain.length}` })];
  if (unreadable || (plain !== undefined && !Array.isArray(plain))) return [infoIssue('facet-definitions-unimportable', target)];
  return [];
}

/** The saved searches to carry (null when there is no file) and the issue of a file that cannot be read. */
export async function readSavedSearches(nb: RootFilesSource): Promise<{ document: unknown; issues: PreservationIssue[] }> {
  try {
    return { document: await readPrismelDocument(nb.path, nb.isEncrypted, nb.id), issues: [] };
  } catch (err) {
    if (!(err instanceof PrismelResultsReadError)) throw err;
    return { document: null, issues: [infoIssue('prismel-unreadable', resultsFileName(nb.isEncrypted), { detail: err.kind })] };
  }
}

/**
 * The saved searches with every path below the source notebook moved below the destination:
 * absolute paths under its folder, and paths relative to the vault under its folder name.
 * Note folders keep their shard and id in a conversion, so the chosen notes stay chosen.
 */
export function movedSavedSearches(
  document: unknown,
  from: { path: string; folderName: string },
  to: { path: string; folderName: string },
): unknown {
  const move = (p: unknown): unknown => {
    if (typeof p !== 'string') return p;
    if (p === from.path) return to.path;
    if (p.startsWith(`${from.path}/`)) return to.path + p.slice(from.path.length);
    if (p === from.folderName) return to.folderName;
    if (p.startsWith(`${from.folderName}/`)) return to.folderName + p.slice(from.folderName.length);
    return p;
  };
  const moveAll = (v: unknown) => (Array.isArray(v) ? v.map(move) : v);
  if (!isObj(document) || !Array.isArray(document.entries)) return document;
  const entries = document.entries.map((raw: unknown) => {
    if (!isObj(raw)) return raw;
    const entry: Obj = { ...raw };
    if (isObj(raw.query) && Array.isArray(raw.query.layers)) {
      const layers = raw.query.layers.map((l: unknown) =>
        isObj(l)
          ? { ...l, selected: moveAll(l.selected), ...(l.customOrder !== undefined ? { customOrder: moveAll(l.customOrder) } : {}) }
          : l,
      );
      entry.query = { ...raw.query, layers };
    }
    for (const key of ['results', 'items'] as const) {
      const list = raw[key];
      if (!Array.isArray(list)) continue;
      entry[key] = list.map((item: unknown) =>
        isObj(item)
          ? {
              ...item,
              path: move(item.path),
              folderPath: move(item.folderPath),
              ...(item.relPath !== undefined ? { relPath: move(item.relPath) } : {}),
            }
          : item,
      );
    }
    return entry;
  });
  return { ...document, entries };
}
