// The folio and facet mirror files beside a notebook's database: written from the database
// after each change, read back to restore rows the database lost (also from the copies a
// sync tool leaves), to converge folio values between devices by the last writer, and to
// take in facet definitions and options written elsewhere. Every step swallows its own
// failures: a mirror step never fails the operation that called it.

import {
  markNotesDbWritten,
  notesDbLoadFacetDefinitions,
  notesDbLoadFolios,
  notesDbLoadTrashedMeta,
  notesDbUpdateFolioValues,
  notesDbUpsertFacetDefinition,
  notesDbUpsertFolioPreservingTrashState,
} from '../client/commands';
import { decryptNoteData, encryptNoteData, notesDbFindNotesWithAnyFolioId, notesDbLoadAllMeta } from '../client/commandWrappers';
import { joinPath } from '../client/helpers';
import { call, type KeyContext } from '../client/invoke';
import { isEncryptedBlob } from '../client/mirrorDocs';
import { MAX_COPIES, MAX_COPY_BYTES, conflictCopyNames, moveToTrash } from '../client/mirrorReconcile';
import type { FacetDefinitionRow, FolioRow, NoteMeta } from '../client/records';
import { isNotesDbReadOnlyPath, sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { atomicWriteText, prettyJson, readTextIfPresent } from '../vault/atomicText';
import { readNotebookInfoFile, type NotebookInfo } from '../vault/notebookInfo';
import {
  FACET_INDEX_BAK_FILE,
  FACET_INDEX_FILE,
  FACET_MIRROR_VERSION,
  FOLIO_INDEX_BAK_FILE,
  FOLIO_INDEX_FILE,
  FOLIO_MIRROR_VERSION_V2,
  chooseFolioValues,
  facetEntryOf,
  folioEntryOf,
  isFutureVersion,
  optionsOf,
  parseFacetMirror,
  parseFolioMirror,
  pinnedIdsOf,
  safeParentOf,
  serialiseFacetMirror,
  serialiseFolioMirror,
  type FacetMirrorEntry,
  type FolioMirrorEntry,
} from './folioMirrorDocs';
import { folioToRow, notebookKey, plainNameAndEmoji, type Folio } from './folioRows';

/** The spacing of the two conflict-copy passes per notebook. */
export const CONFLICT_PASS_SPACING_MS = 300_000;
/** A referenced folio and its missing ancestors: at most this many per chain. */
export const MAX_RESTORED_CHAIN = 33;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const nowIso = () => new Date(sessionNow()).toISOString();

// ---- The notebook's settings and its key

interface Setting {
  info: NotebookInfo;
  encrypted: boolean;
  key: KeyContext | undefined;
}

/** The notebook's settings file; null when it cannot be read or an encrypted notebook has no id. */
async function settingOf(nbPath: string, notebookId: string | null): Promise<Setting | null> {
  const info = await readNotebookInfoFile(nbPath).catch(() => null);
  if (!info) return null;
  const encrypted = isObj(info.encryption);
  if (encrypted && !notebookId) return null;
  return { info, encrypted, key: notebookKey(encrypted, notebookId) };
}

// ---- Reading a mirror file

async function readRaw(path: string): Promise<string | null> {
  return readTextIfPresent(path).catch(() => null);
}

/** A mirror file's document text and whether it was sealed; null when missing, unreadable, not JSON or not to be opened. */
async function readMirrorDoc(path: string, notebookId: string | null): Promise<{ text: string; sealed: boolean } | null> {
  const raw = await readRaw(path);
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isEncryptedBlob(parsed)) return { text: raw, sealed: false };
  if (!notebookId) return null;
  const text = await decryptNoteData({ nonce: parsed.nonce, ciphertext: parsed.ciphertext }, notebookId).catch(() => null);
  return text === null ? null : { text, sealed: true };
}

/** A mirror file's document text, decrypted when sealed. */
const readMirrorFile = async (path: string, notebookId: string | null) => (await readMirrorDoc(path, notebookId))?.text ?? null;

/** The main file, else its ".bak". */
async function readMirror(nbPath: string, main: string, bak: string, notebookId: string | null): Promise<string | null> {
  return (await readMirrorFile(joinPath(nbPath, main), notebookId)) ?? readMirrorFile(joinPath(nbPath, bak), notebookId);
}

// ---- Writing a mirror file

function recoveryBackup(info: NotebookInfo, notebookId: string): Obj | null {
  const wrap = isObj(info.encryption) ? info.encryption.recovery_wrapped_key : undefined;
  if (!isObj(wrap) || typeof wrap.nonce !== 'string' || typeof wrap.ciphertext !== 'string') return null;
  return { v: 1, notebook_id: notebookId, recovery_wrapped_key: { nonce: wrap.nonce, ciphertext: wrap.ciphertext } };
}

/** The sealed form of a document: the blob, the recovery backup, the previous file's other keys. */
export async function sealedDocument(textOf: string, path: string, info: NotebookInfo, notebookId: string): Promise<string> {
  let previous: Obj = {};
  try {
    // Only an envelope's keys are kept: those of a plain document would carry its names.
    const v: unknown = JSON.parse((await readRaw(path)) ?? 'null');
    if (isEncryptedBlob(v)) previous = v;
  } catch {
    // A damaged previous file leaves nothing to keep.
  }
  const blob = await encryptNoteData(textOf, notebookId);
  const kept =
    isObj(previous.recovery_key_backup) && previous.recovery_key_backup.notebook_id === notebookId
      ? previous.recovery_key_backup
      : undefined;
  const backup = recoveryBackup(info, notebookId) ?? kept;
  const out: Obj = { nonce: blob.nonce, ciphertext: blob.ciphertext };
  if (backup !== undefined) out.recovery_key_backup = backup;
  for (const [k, v] of Object.entries(previous)) if (!(k in out) && k !== 'recovery_key_backup') out[k] = v;
  return prettyJson(out);
}

/**
 * Writes a document unless the file already holds that text in the notebook's form (a plain
 * file left in an encrypted notebook is sealed even when its text is current); the old main
 * file becomes ".bak".
 */
async function writeMirror(
  nbPath: string,
  main: string,
  bak: string,
  textOf: string,
  setting: Setting,
  notebookId: string | null,
): Promise<boolean> {
  const path = joinPath(nbPath, main);
  const current = await readMirrorDoc(path, notebookId);
  if (current?.text === textOf && current.sealed === setting.encrypted) return false;
  // A plain file of an encrypted notebook is not kept: its names would stay readable in the ".bak".
  const keep = !(setting.encrypted && current?.sealed === false);
  if (keep && (await fs.exists(path).catch(() => false))) await fs.copyFile(path, joinPath(nbPath, bak)).catch(() => undefined);
  await atomicWriteText(path, setting.encrypted ? await sealedDocument(textOf, path, setting.info, notebookId!) : textOf);
  return true;
}

export interface MirrorSyncOptions {
  notebookId?: string | null;
  /** The rows the caller already holds (a pin change), instead of loading them. */
  preloadedRows?: readonly FolioRow[];
  /** Writes an empty list too (the last folio was purged). */
  allowEmpty?: boolean;
}

async function writeFolioMirrorNow(nbPath: string, options: MirrorSyncOptions): Promise<void> {
  if (isNotesDbReadOnlyPath(nbPath)) return;
  const id = options.notebookId ?? null;
  const setting = await settingOf(nbPath, id);
  if (!setting) return;
  const rows = options.preloadedRows ?? (await notesDbLoadFolios(nbPath, setting.key));
  if (rows.length === 0 && !options.allowEmpty) return;
  const entries: FolioMirrorEntry[] = [];
  for (const r of rows) {
    const plain = setting.encrypted ? await plainNameAndEmoji(r, id) : { name: r.name, emoji: r.emoji };
    entries.push(folioEntryOf({ ...r, ...plain }, id));
  }
  await writeMirror(nbPath, FOLIO_INDEX_FILE, FOLIO_INDEX_BAK_FILE, serialiseFolioMirror(entries), setting, id);
}

const folioWrites = new Map<string, Promise<void>>();

/** Rewrites the folio mirror from the database; one write at a time per notebook. */
export function syncFolioMirror(nbPath: string, options: MirrorSyncOptions = {}): Promise<void> {
  const before = folioWrites.get(nbPath) ?? Promise.resolve();
  const mine = before
    .then(() => writeFolioMirrorNow(nbPath, options))
    .catch((err: unknown) => console.warn('[syncFolioMirror] not written:', err));
  folioWrites.set(nbPath, mine);
  void mine.then(() => {
    if (folioWrites.get(nbPath) === mine) folioWrites.delete(nbPath);
  });
  return mine;
}

/** Rewrites the facet mirror from the database. */
export async function syncFacetMirror(nbPath: string, options: Omit<MirrorSyncOptions, 'preloadedRows'> = {}): Promise<void> {
  try {
    if (isNotesDbReadOnlyPath(nbPath)) return;
    const id = options.notebookId ?? null;
    const setting = await settingOf(nbPath, id);
    if (!setting) return;
    const rows = await notesDbLoadFacetDefinitions(nbPath, setting.key);
    if (rows.length === 0 && !options.allowEmpty) return;
    await writeMirror(nbPath, FACET_INDEX_FILE, FACET_INDEX_BAK_FILE, serialiseFacetMirror(rows.map(facetEntryOf)), setting, id);
  } catch (err) {
    console.warn('[syncFacetMirror] not written:', err);
  }
}

// ---- Restoring folios

/**
 * Writes mirror entries back as rows, each under a parent that exists (else at the root),
 * keeping their trash times, view settings and pins. Answers the ids written.
 */
async function restoreEntries(
  nbPath: string,
  notebookId: string,
  setting: Setting,
  dbRows: readonly FolioRow[],
  entries: readonly FolioMirrorEntry[],
): Promise<string[]> {
  // Only rows that exist or are being written can be parents: a folio is never left under
  // a parent that is not there.
  const parents = new Map<string, string | null>(dbRows.map((r) => [r.id, r.parent_id]));
  for (const e of entries) if (!parents.has(e.id)) parents.set(e.id, e.parent_id);
  const restored: string[] = [];
  for (const e of entries) {
    const parentId = safeParentOf(e.id, e.parent_id, parents);
    parents.set(e.id, parentId);
    const folio: Folio = {
      id: e.id,
      notebookId: e.notebook_id || notebookId,
      name: e.name,
      parentId,
      createdAt: e.created_at,
      updatedAt: e.updated_at,
    };
    if (e.emoji) folio.emoji = e.emoji;
    if (e.color) folio.color = e.color;
    const pins = pinnedIdsOf(e.pinned_note_ids);
    if (pins) folio.pinnedNoteIds = pins;
    if (e.view_mode) folio.viewMode = e.view_mode;
    if (e.sort_mode) folio.sortMode = e.sort_mode;
    if (e.trashed_at !== null) folio.trashedAt = e.trashed_at;
    const row = { ...(await folioToRow(folio, setting.encrypted)), sort_order: e.sort_order };
    await markNotesDbWritten();
    await notesDbUpsertFolioPreservingTrashState(nbPath, { row }, setting.key);
    restored.push(e.id);
  }
  return restored;
}

/** Brings back the mirror's folios that the database lacks (optionally only some ids). */
export async function reconcileFoliosFromMirror(
  nbPath: string,
  notebookId: string,
  options: { restrictToFolioIds?: readonly string[] } = {},
): Promise<string[]> {
  try {
    const setting = await settingOf(nbPath, notebookId);
    if (!setting) return [];
    const textOf = await readMirror(nbPath, FOLIO_INDEX_FILE, FOLIO_INDEX_BAK_FILE, notebookId);
    const entries = textOf === null ? null : parseFolioMirror(textOf);
    if (!entries || entries.length === 0) return [];
    const rows = await notesDbLoadFolios(nbPath, setting.key);
    const have = new Set(rows.map((r) => r.id));
    const only = options.restrictToFolioIds ? new Set(options.restrictToFolioIds) : null;
    const missing = entries.filter((e) => !have.has(e.id) && (!only || only.has(e.id)));
    if (missing.length === 0) return [];
    const restored = await restoreEntries(nbPath, notebookId, setting, rows, missing);
    if (restored.length > 0)
      console.warn(`[reconcileFoliosFromMirror] .folioindex から ${restored.length} 件のフォリオを復元しました: ${nbPath}`);
    return restored;
  } catch (err) {
    console.warn('[reconcileFoliosFromMirror] failed:', err);
    return [];
  }
}

// ---- Conflict copies

interface PassState {
  running: Set<string>;
  lastPass: Map<string, number>;
}
const folioPass: PassState = { running: new Set(), lastPass: new Map() };
const facetPass: PassState = { running: new Set(), lastPass: new Map() };

const passDue = (p: PassState, nbPath: string) => {
  const last = p.lastPass.get(nbPath);
  return last === undefined || sessionNow() - last >= CONFLICT_PASS_SPACING_MS;
};

interface CopyFile {
  name: string;
  path: string;
  size: number;
  mtime: number;
}

/** The conflict copies of `base`, the 16 newest when there are more. */
async function listCopies(nbPath: string, base: string): Promise<CopyFile[]> {
  const names = conflictCopyNames(await fs.readDir(nbPath), base);
  const copies: (CopyFile & { known: boolean })[] = [];
  for (const name of names) {
    const path = joinPath(nbPath, name);
    const st = await fs.stat(path).catch(() => null);
    if (st?.isDirectory) continue;
    copies.push({ name, path, size: st?.size ?? -1, mtime: st?.mtime ?? -Infinity, known: st !== null });
  }
  if (copies.length <= MAX_COPIES) return copies;
  const kept = new Set([...copies].sort((a, b) => b.mtime - a.mtime).slice(0, MAX_COPIES));
  return copies.filter((c) => kept.has(c));
}

/**
 * Restores folios found only in the mirror's ".bak" or its conflict copies, when some
 * note (in the trash too) names them, together with their missing ancestors. The copies stay.
 */
export async function addReferencedFoliosFromMirrorConflictCopies(nbPath: string, notebookId: string): Promise<string[]> {
  if (isNotesDbReadOnlyPath(nbPath) || folioPass.running.has(nbPath) || !passDue(folioPass, nbPath)) return [];
  folioPass.lastPass.set(nbPath, sessionNow());
  folioPass.running.add(nbPath);
  try {
    const setting = await settingOf(nbPath, notebookId);
    if (!setting) return [];
    const copies = await listCopies(nbPath, FOLIO_INDEX_FILE);
    if (copies.length === 0) return [];
    const rows = await notesDbLoadFolios(nbPath, setting.key);
    const have = new Set(rows.map((r) => r.id));
    const candidates = new Map<string, FolioMirrorEntry>();
    for (const path of [joinPath(nbPath, FOLIO_INDEX_FILE), joinPath(nbPath, FOLIO_INDEX_BAK_FILE), ...copies.map((c) => c.path)]) {
      const textOf = await readMirrorFile(path, notebookId);
      if (textOf === null || textOf.length > MAX_COPY_BYTES || isFutureVersion(textOf, FOLIO_MIRROR_VERSION_V2)) continue;
      for (const e of parseFolioMirror(textOf) ?? []) {
        if (have.has(e.id) || candidates.has(e.id) || (e.notebook_id !== '' && e.notebook_id !== notebookId)) continue;
        candidates.set(e.id, e);
      }
    }
    if (candidates.size === 0) return [];
    const referenced = new Set<string>();
    for (const note of await notesDbFindNotesWithAnyFolioId(nbPath, [...candidates.keys()], setting.key)) {
      for (const id of memberIds(note.member_folio_ids)) if (candidates.has(id)) referenced.add(id);
    }
    const added = new Set<string>();
    for (const id of referenced) {
      let at: string | null = id;
      for (let n = 0; at !== null && n < MAX_RESTORED_CHAIN && candidates.has(at) && !added.has(at); n++) {
        added.add(at);
        at = candidates.get(at)!.parent_id;
      }
    }
    const chosen = [...candidates.values()].filter((e) => added.has(e.id));
    if (chosen.length === 0) return [];
    const restored = await restoreEntries(nbPath, notebookId, setting, rows, chosen);
    if (restored.length > 0) {
      await syncFolioMirror(nbPath, { notebookId });
      console.warn(
        `[addReferencedFoliosFromMirrorConflictCopies] .folioindex の競合コピーから ${restored.length} 件のフォリオを加算しました: ${nbPath}`,
      );
    }
    return restored;
  } catch (err) {
    console.warn('[addReferencedFoliosFromMirrorConflictCopies] failed:', err);
    return [];
  } finally {
    folioPass.running.delete(nbPath);
  }
}

/** A JSON list of folio ids; anything else reads as none. */
export function memberIds(json: string | null | undefined): string[] {
  if (!json) return [];
  try {
    const v: unknown = JSON.parse(json);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

// ---- Last writer wins on folio values

/** Takes the mirror's values of folios it holds newer (or wins on a tie); answers the number changed. */
export async function applyFolioValueLwwFromMirror(nbPath: string, notebookId: string): Promise<number> {
  let changed = 0;
  try {
    const setting = await settingOf(nbPath, notebookId);
    if (!setting) return 0;
    const textOf = await readMirror(nbPath, FOLIO_INDEX_FILE, FOLIO_INDEX_BAK_FILE, notebookId);
    const entries = textOf === null ? null : parseFolioMirror(textOf);
    if (!entries || entries.length === 0) return 0;
    const rows = await notesDbLoadFolios(nbPath, setting.key);
    if (rows.length === 0) return 0;
    const byId = new Map(rows.map((r) => [r.id, r]));
    const parents = new Map<string, string | null>(rows.map((r) => [r.id, r.parent_id]));
    for (const e of entries) {
      const row = byId.get(e.id);
      if (!row) continue;
      const plain = await plainNameAndEmoji(row, setting.encrypted ? notebookId : null).catch(() => null);
      if (!plain) continue;
      const held = {
        name: plain.name,
        parent_id: row.parent_id,
        emoji: plain.emoji || null,
        color: row.color || null,
        sort_order: row.sort_order,
        updated_at: row.updated_at,
        trashed_at: row.trashed_at,
      };
      const chosen = chooseFolioValues(held, e);
      if (!chosen) continue;
      const parentId = safeParentOf(e.id, chosen.parent_id, parents);
      const same =
        chosen.name === held.name &&
        parentId === held.parent_id &&
        chosen.emoji === held.emoji &&
        chosen.color === held.color &&
        chosen.sort_order === held.sort_order &&
        chosen.trashed_at === held.trashed_at;
      if (same) continue;
      parents.set(e.id, parentId);
      const sealed = setting.encrypted
        ? [await encryptNoteData(chosen.name, notebookId), await encryptNoteData(chosen.emoji ?? '', notebookId)]
        : null;
      await markNotesDbWritten();
      const n = await notesDbUpdateFolioValues(
        nbPath,
        {
          folioId: e.id,
          name: sealed ? '' : chosen.name,
          parentId,
          emoji: sealed ? null : chosen.emoji,
          color: chosen.color,
          sortOrder: chosen.sort_order,
          encryptedNameNonce: sealed?.[0].nonce ?? null,
          encryptedNameCiphertext: sealed?.[0].ciphertext ?? null,
          encryptedEmojiNonce: sealed?.[1].nonce ?? null,
          encryptedEmojiCiphertext: sealed?.[1].ciphertext ?? null,
          updatedAt: chosen.updated_at,
          trashedAt: chosen.trashed_at,
        },
        setting.key,
      );
      if (n > 0) changed++;
    }
  } catch (err) {
    console.warn('[applyFolioValueLwwFromMirror] failed:', err);
  }
  if (changed > 0) console.warn(`[applyFolioValueLwwFromMirror] .folioindex から ${changed} 件のフォリオ値を収束しました: ${nbPath}`);
  return changed;
}

// ---- Facet definitions

const facetRow = (e: FacetMirrorEntry, notebookId: string, sortOrder = e.sortOrder): FacetDefinitionRow => ({
  id: e.id,
  notebook_id: notebookId,
  name: e.name,
  options: JSON.stringify(e.options),
  sort_order: sortOrder,
  created_at: e.createdAt,
  updated_at: e.updatedAt,
});

/** Restores the mirror's facet definitions into a notebook that has none; answers how many. */
export async function reconcileFacetsFromMirror(nbPath: string, notebookId: string): Promise<number> {
  let n = 0;
  try {
    const setting = await settingOf(nbPath, notebookId);
    if (!setting) return 0;
    if ((await notesDbLoadFacetDefinitions(nbPath, setting.key)).length > 0) return 0;
    const textOf = await readMirror(nbPath, FACET_INDEX_FILE, FACET_INDEX_BAK_FILE, notebookId);
    const entries = textOf === null ? null : parseFacetMirror(textOf);
    for (const e of entries ?? []) {
      await markNotesDbWritten();
      await notesDbUpsertFacetDefinition(nbPath, { row: facetRow(e, notebookId) }, setting.key);
      n++;
    }
  } catch (err) {
    console.warn('[reconcileFacetsFromMirror] failed:', err);
  }
  if (n > 0) console.warn(`[reconcileFacetsFromMirror] .facetindex から ${n} 件のファセット定義を復元しました: ${nbPath}`);
  return n;
}

async function keyHeld(notebookId: string): Promise<boolean> {
  const holders = await call('notebook_key_holders', {}).catch(() => []);
  return holders.some((h) => h.notebook_id === notebookId);
}

/** Moves the facet definitions that older versions kept in `.notebookinfo` into the database. */
export async function bootstrapFacetDefinitionsFromNotebookInfo(nbPath: string, notebookId: string, isEncrypted: boolean): Promise<number> {
  let n = 0;
  try {
    if (isEncrypted && !(await keyHeld(notebookId))) return 0;
    const setting = await settingOf(nbPath, notebookId);
    if (!setting) return 0;
    if ((await notesDbLoadFacetDefinitions(nbPath, setting.key)).length > 0) return 0;
    if (await fs.exists(joinPath(nbPath, FACET_INDEX_FILE))) return 0;
    let source: unknown[] | null = null;
    const sealed = isEncrypted && isObj(setting.info.encryption) ? setting.info.encryption.encrypted_facet_definitions : undefined;
    if (isEncryptedBlob(sealed)) {
      const opened = await decryptNoteData({ nonce: sealed.nonce, ciphertext: sealed.ciphertext }, notebookId).catch(() => null);
      try {
        const v: unknown = opened === null ? null : JSON.parse(opened);
        if (Array.isArray(v)) source = v;
      } catch {
        // Unreadable: the plain list is tried.
      }
    }
    if (!source || source.length === 0) source = Array.isArray(setting.info.facetDefinitions) ? setting.info.facetDefinitions : [];
    const now = nowIso();
    for (const [i, d] of source.entries()) {
      if (!isObj(d) || typeof d.id !== 'string' || d.id === '') continue;
      const row: FacetDefinitionRow = {
        id: d.id,
        notebook_id: notebookId,
        name: typeof d.name === 'string' ? d.name : '',
        options: Array.isArray(d.options) ? JSON.stringify(d.options) : '[]',
        sort_order: i,
        created_at: now,
        updated_at: now,
      };
      await markNotesDbWritten();
      await notesDbUpsertFacetDefinition(nbPath, { row }, setting.key);
      n++;
    }
    if (n > 0) {
      await syncFacetMirror(nbPath, { notebookId });
      console.warn(`[bootstrapFacetDefinitionsFromNotebookInfo] ${n} 件のファセット定義を SQLite へ移行しました: ${nbPath}`);
    }
  } catch (err) {
    console.warn('[bootstrapFacetDefinitionsFromNotebookInfo] failed:', err);
  }
  return n;
}

/** A facet mirror read strictly: present, not too large, sealed exactly when the notebook is. */
async function readFacetStrict(path: string, encrypted: boolean, notebookId: string): Promise<FacetMirrorEntry[] | null> {
  const raw = await readRaw(path);
  if (raw === null || raw.length > MAX_COPY_BYTES) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  let textOf = raw;
  if (isEncryptedBlob(parsed) !== encrypted) return null;
  if (encrypted) {
    const blob = parsed as { nonce: string; ciphertext: string };
    const r = await call('decrypt_mirror_data', { blob: { nonce: blob.nonce, ciphertext: blob.ciphertext }, notebookId }).catch(() => null);
    if (r?.status !== 'ok' || typeof r.plaintext !== 'string') return null;
    textOf = r.plaintext;
  }
  if (isFutureVersion(textOf, FACET_MIRROR_VERSION)) return null;
  return parseFacetMirror(textOf);
}

/** How the notes use facets: by parsed values, or by the quoted texts in an unparsable field. */
function facetUsage(notes: readonly NoteMeta[]) {
  const values: Obj[] = [];
  const broken: string[] = [];
  for (const n of notes) {
    if (!n.facet_values) continue;
    try {
      const v: unknown = JSON.parse(n.facet_values);
      if (isObj(v)) values.push(v);
    } catch {
      broken.push(n.facet_values);
    }
  }
  const q = JSON.stringify;
  return {
    usesFacet: (id: string) => values.some((v) => Object.hasOwn(v, id)) || broken.some((t) => t.includes(q(id))),
    usesOption: (id: string, option: string) =>
      values.some((v) => v[id] === option) || broken.some((t) => t.includes(q(id)) && t.includes(q(option))),
  };
}

/**
 * Adds the facet definitions and options that another device wrote: from the main mirror
 * only what some note uses, from conflict copies everything. A copy then fully held and
 * unchanged since it was read moves into the vault's `.trash`. Answers the rows written.
 */
export async function absorbFacetDefinitionsFromMirror(nbPath: string, notebookId: string): Promise<number> {
  if (isNotesDbReadOnlyPath(nbPath) || facetPass.running.has(nbPath)) return 0;
  facetPass.running.add(nbPath);
  try {
    const setting = await settingOf(nbPath, notebookId);
    if (!setting) return 0;
    let rows = await notesDbLoadFacetDefinitions(nbPath, setting.key);
    if (rows.length === 0) return 0;
    const main = await readFacetStrict(joinPath(nbPath, FACET_INDEX_FILE), setting.encrypted, notebookId);
    if (!main) return 0;
    const rowOptions = new Map(rows.map((r) => [r.id, optionsOf(r.options)]));
    let wanted = main.some((e) => !rowOptions.has(e.id) || e.options.some((o) => !rowOptions.get(e.id)!.includes(o)));
    if (!passDue(facetPass, nbPath)) return 0;
    const copies: (CopyFile & { entries: FacetMirrorEntry[] })[] = [];
    for (const c of await listCopies(nbPath, FACET_INDEX_FILE)) {
      if (c.size < 0) continue;
      const entries = await readFacetStrict(c.path, setting.encrypted, notebookId);
      if (!entries) continue;
      copies.push({ ...c, entries });
      if (entries.some((e) => !rowOptions.has(e.id))) wanted = true;
    }
    if (!wanted && copies.length === 0) return 0;
    facetPass.lastPass.set(nbPath, sessionNow());

    const live = wanted ? await notesDbLoadAllMeta(nbPath, { ...setting.key }) : [];
    const trashed = wanted ? await notesDbLoadTrashedMeta(nbPath, setting.key) : [];
    const usage = facetUsage([...live, ...trashed]);
    const additions = new Map<string, { options: string[]; fromCopy: boolean }>();
    const inserts = new Map<string, { entry: FacetMirrorEntry; options: string[]; fromCopy: boolean }>();
    const docs: { entries: FacetMirrorEntry[]; copy: boolean }[] = [
      { entries: main, copy: false },
      ...copies.map((c) => ({ entries: c.entries, copy: true })),
    ];
    for (const d of docs) {
      for (const e of d.entries) {
        const held = rowOptions.get(e.id);
        if (held) {
          const add = additions.get(e.id) ?? { options: [], fromCopy: false };
          for (const o of e.options) {
            if (held.includes(o) || add.options.includes(o) || (!d.copy && !usage.usesOption(e.id, o))) continue;
            add.options.push(o);
            if (d.copy) add.fromCopy = true;
          }
          if (add.options.length > 0) additions.set(e.id, add);
          continue;
        }
        const ins = inserts.get(e.id) ?? { entry: e, options: [], fromCopy: false };
        for (const o of e.options) if (!ins.options.includes(o)) ins.options.push(o);
        if (d.copy) ins.fromCopy = true;
        inserts.set(e.id, ins);
      }
    }
    let nextOrder = Math.max(...rows.map((r) => r.sort_order)) + 1;
    rows = await notesDbLoadFacetDefinitions(nbPath, setting.key);
    const current = new Map(rows.map((r) => [r.id, r]));
    let written = 0;
    let fromCopy = false;
    for (const [id, ins] of inserts) {
      if (!usage.usesFacet(id)) continue;
      const sortOrder = nextOrder++;
      if (current.has(id)) continue;
      await markNotesDbWritten();
      await notesDbUpsertFacetDefinition(
        nbPath,
        { row: facetRow({ ...ins.entry, options: ins.options }, notebookId, sortOrder) },
        setting.key,
      );
      written++;
      fromCopy ||= ins.fromCopy;
    }
    for (const [id, add] of additions) {
      const row = current.get(id);
      if (!row) continue;
      const have = optionsOf(row.options);
      const fresh = add.options.filter((o) => !have.includes(o));
      if (fresh.length === 0) continue;
      await markNotesDbWritten();
      await notesDbUpsertFacetDefinition(
        nbPath,
        { row: { ...row, options: JSON.stringify([...have, ...fresh]), updated_at: nowIso() } },
        setting.key,
      );
      written++;
      fromCopy ||= add.fromCopy;
    }
    if (written > 0)
      console.warn(
        `[absorbFacetDefinitionsFromMirror] .facetindex${copies.length > 0 ? '（競合コピーを含む）' : ''}から ${written} 件のファセット定義を足しました: ${nbPath}`,
      );
    if (fromCopy) await syncFacetMirror(nbPath, { notebookId });

    const after = new Map((await notesDbLoadFacetDefinitions(nbPath, setting.key)).map((r) => [r.id, optionsOf(r.options)]));
    for (const c of copies) {
      if (!c.entries.every((e) => after.has(e.id) && e.options.every((o) => after.get(e.id)!.includes(o)))) continue;
      const st = await fs.stat(c.path).catch(() => null);
      if (!st || st.size !== c.size || st.mtime !== c.mtime) continue;
      await moveToTrash(nbPath, c);
    }
    return written;
  } catch (err) {
    console.warn('[absorbFacetDefinitionsFromMirror] failed:', err);
    return 0;
  } finally {
    facetPass.running.delete(nbPath);
  }
}

/** Forgets the per-window pass state (a reload of the window does the same). */
export function resetFolioMirrorState(): void {
  for (const p of [folioPass, facetPass]) {
    p.running.clear();
    p.lastPass.clear();
  }
  folioWrites.clear();
}
