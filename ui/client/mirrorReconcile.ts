// Bringing a notebook's database up to date from its mirror files (the last writer wins),
// and folding the conflict copies that sync tools leave of `.metaindex` back into it.

import { markNotesDbWritten, notesDbLoadCustomOrder, notesDbLoadFolios, notesDbSaveCustomOrder } from './commands';
import { notesDbApplyMetaFields, notesDbLoadAllMeta, notesDbUpdateFolioPinned } from './commandWrappers';
import { errorText } from './errors';
import { joinPath, normalizePath } from './helpers';
import type { KeyContext } from './invoke';
import type { MetaFieldApply } from './records';
import { sessionNow } from './sessions';
import { fs } from './shell';
import {
  MirrorDeferredError,
  decodeMirrorText,
  flushMetaIndex,
  onMetaQueue,
  pendingMetaChange,
  readDocumentToApply,
  statSignature,
  writeMetaDocument,
  type MetaRow,
} from './indexFiles';
import { moveIntoTrash } from './trashMove';
import { PinsUnreadableError, encryptionOf, readNotebookPinList, withNotebookPinList } from './notebookPins';
import {
  MIRROR_FILE,
  effectiveEntries,
  emptyMetaDoc,
  isFieldShadowed,
  mergeMetaDoc,
  metaBeats,
  readMetaDoc,
  readOrderDoc,
  readPinDoc,
  serialiseMetaDoc,
  type MetaDoc,
  type MetaFieldName,
  type MetaValue,
  type PinEntry,
} from './mirrorDocs';

export type InfoEditEnd = 'written' | 'unchanged' | 'unreadable' | 'conflict';

/**
 * Edits the notebook's information file inside its lock: `edit` gets the parsed file and
 * returns the new content, or null to leave it. "unreadable": not a JSON object;
 * "conflict": the file changed between the read and the write. The notebook information
 * client plugs in.
 */
export type NotebookInfoEditor = (
  nbPath: string,
  edit: (info: Record<string, unknown>) => Promise<Record<string, unknown> | null>,
) => Promise<InfoEditEnd>;
let infoEditor: NotebookInfoEditor | null = null;
export function setNotebookInfoEditor(editor: NotebookInfoEditor | null): void {
  infoEditor = editor;
}

/** Edits through the plugged-in editor; null while none is plugged in. */
export function editNotebookInfo(
  nbPath: string,
  edit: (info: Record<string, unknown>) => Promise<Record<string, unknown> | null>,
): Promise<InfoEditEnd | null> {
  return infoEditor ? infoEditor(nbPath, edit) : Promise.resolve(null);
}

// A plain notebook names its key itself, so that its calls never depend on the listed notebooks.
const keyFor = (encrypted: boolean, notebookId: string | null): KeyContext | undefined =>
  !encrypted ? { overrideKey: 'plain' } : notebookId ? { overrideNotebookId: notebookId } : undefined;

/** Pins applied in ascending time: pinned appends when absent, unpinned removes. */
function applyPins(list: readonly string[], entries: readonly PinEntry[]): string[] {
  const out = [...list];
  for (const e of entries) {
    const at = out.indexOf(e.noteId);
    if (e.pinned && at < 0) out.push(e.noteId);
    if (!e.pinned && at >= 0) out.splice(at, 1);
  }
  return out;
}
const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

/** A folio's stored pins; null for a column that holds anything but a list of texts. */
export function folioPins(json: string | null): string[] | null {
  // A folio that never had a pin holds no list at all; it still takes pins from the mirror.
  if (json === null || json === '') return [];
  try {
    const v: unknown = JSON.parse(json);
    return Array.isArray(v) && v.every((x) => typeof x === 'string') ? v : null;
  } catch {
    return null;
  }
}

export interface PinReconcileResult {
  changedFolioPins: { folioId: string; pinnedNoteIds: string[] }[];
  /** The notebook's new pin list, when it changed. */
  notebookPins: string[] | null;
  notebookEncryption: Record<string, unknown> | null;
}

/** Applies `.pinindex` to the folios of the database and to the notebook's own pins. */
export async function reconcilePinsFromIndex(
  nbPath: string,
  encrypted: boolean,
  notebookId?: string | null,
): Promise<PinReconcileResult | null> {
  const id = notebookId ?? null;
  if (encrypted && !id) return null;
  const obj = await readDocumentToApply('pinindex', nbPath, encrypted, id);
  if (!obj) return null;
  const entries = effectiveEntries(readPinDoc(obj));
  if (entries.length === 0) return null;
  const key = keyFor(encrypted, id);
  const result: PinReconcileResult = { changedFolioPins: [], notebookPins: null, notebookEncryption: null };

  const byFolio = new Map<string, PinEntry[]>();
  for (const e of entries) if (e.scope === 'folio') byFolio.set(e.folioId!, [...(byFolio.get(e.folioId!) ?? []), e]);
  if (byFolio.size > 0) {
    try {
      for (const folio of await notesDbLoadFolios(nbPath, key)) {
        const list = byFolio.get(folio.id);
        const held = list ? folioPins(folio.pinned_note_ids) : null;
        if (!list || !held) continue;
        const next = applyPins(held, list);
        if (sameList(held, next)) continue;
        await markNotesDbWritten();
        await notesDbUpdateFolioPinned(nbPath, folio.id, next.length === 0 ? null : JSON.stringify(next), false, key);
        result.changedFolioPins.push({ folioId: folio.id, pinnedNoteIds: next });
      }
    } catch {
      // the folios are tried again on the next reconcile
    }
  }

  const own = entries.filter((e) => e.scope === 'notebook');
  if (own.length > 0) {
    try {
      await editNotebookInfo(nbPath, async (info) => {
        const held = await readNotebookPinList(info, encrypted, id);
        const next = applyPins(held, own);
        if (sameList(held, next)) return null;
        result.notebookPins = next;
        const written = await withNotebookPinList(info, next, encrypted, id);
        if (encrypted) result.notebookEncryption = encryptionOf(written);
        return written;
      });
    } catch (err) {
      if (!(err instanceof PinsUnreadableError)) throw err;
      result.notebookPins = null;
    }
  }
  if (result.changedFolioPins.length === 0 && result.notebookPins === null) return null;
  console.warn(
    `[reconcilePinsFromIndex] .pinindex から ピン状態を収束しました（フォリオ ${result.changedFolioPins.length} 件 / ノートブック ${result.notebookPins ? '有' : '無'}）: ${nbPath}`,
  );
  return result;
}

/** Applies `.orderindex` to the custom orders of the database. */
export async function reconcileOrderFromIndex(
  nbPath: string,
  encrypted: boolean,
  notebookId?: string | null,
): Promise<{ changedScopes: string[] } | null> {
  const id = notebookId ?? null;
  if (encrypted && !id) return null;
  const obj = await readDocumentToApply('orderindex', nbPath, encrypted, id);
  if (!obj) return null;
  const key = keyFor(encrypted, id);
  const changedScopes: string[] = [];
  for (const e of effectiveEntries(readOrderDoc(obj))) {
    try {
      const held = await notesDbLoadCustomOrder(nbPath, { scope: e.scope }, key);
      if (sameList(held, e.noteIds)) continue;
      await markNotesDbWritten();
      await notesDbSaveCustomOrder(nbPath, { scope: e.scope, noteIds: e.noteIds }, key);
      changedScopes.push(e.scope);
    } catch {
      // a failing scope is skipped
    }
  }
  if (changedScopes.length === 0) return null;
  console.warn(`[reconcileOrderFromIndex] .orderindex から並び順を収束しました（scope ${changedScopes.length} 件）: ${nbPath}`);
  return { changedScopes };
}

// ---- Conflict copies of .metaindex

export const COPY_SETTLE_MS = 600_000;
export const MAX_COPIES = 16;
export const MAX_COPY_BYTES = 8 * 1024 * 1024;

const COPY_SUFFIX = /^ (\(.*\)|\d+)$/s;

/** The names of a mirror file's conflict copies among a folder's entries, in code-point order. */
export function conflictCopyNames(entries: readonly { name: string; isDirectory: boolean }[], base = '.metaindex'): string[] {
  return entries
    .filter((e) => !e.isDirectory)
    .map((e) => e.name)
    .filter((n) => {
      const lower = n.toLowerCase();
      return (
        lower.startsWith(base) &&
        COPY_SUFFIX.test(lower.slice(base.length)) &&
        !lower.endsWith('.tmp') &&
        !['.conflict-local-', '.corrupt-', '.cloud.'].some((m) => lower.includes(m))
      );
    })
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

const firstSeen = new Map<string, { sig: string; at: number }>();

export interface CopyScan {
  /** Some copy was not settled or not decodable: the file must be looked at again. */
  held: boolean;
  /** Decoded copies that protect the database but are not merged (yet). */
  withheld: MetaDoc[];
  absorbed: { name: string; path: string; doc: MetaDoc; sig: string }[];
}

async function scanCopies(nbPath: string, encrypted: boolean, notebookId: string | null): Promise<CopyScan> {
  const scan: CopyScan = { held: false, withheld: [], absorbed: [] };
  let names: string[];
  try {
    names = conflictCopyNames(await fs.readDir(nbPath));
  } catch {
    return scan;
  }
  if (names.length > MAX_COPIES) scan.held = true;
  for (const name of names.slice(0, MAX_COPIES)) {
    const path = joinPath(nbPath, name);
    let st;
    try {
      st = await fs.stat(path);
    } catch {
      scan.held = true;
      continue;
    }
    const sig = `${Math.trunc(st.mtime)}:${st.size}`;
    const seen = firstSeen.get(path);
    if (!seen || seen.sig !== sig) firstSeen.set(path, { sig, at: sessionNow() });
    const settled = sessionNow() - firstSeen.get(path)!.at >= COPY_SETTLE_MS;
    if (st.size > MAX_COPY_BYTES) {
      console.warn(`競合コピー ${name} が上限（8MB）を超えるため吸収しません（その場に残します）`);
      continue;
    }
    const text = await fs.readTextFile(path).catch(() => null);
    const side = await decodeMirrorText(text, 'metaindex', encrypted ? notebookId : null);
    if (side.state === 'ok') {
      const doc = readMetaDoc(side.obj!);
      if (settled) scan.absorbed.push({ name, path, doc, sig });
      else {
        scan.withheld.push(doc);
        scan.held = true;
      }
    } else if (side.state === 'undecodable' || !settled) scan.held = true;
    else console.warn(`競合コピー ${name} を読めない（${side.state}）ため吸収しません（その場に残します）`);
  }
  return scan;
}

/** The vault folder of a notebook: the folder that holds it. */
const vaultOf = (nbPath: string) => normalizePath(nbPath).replace(/\/[^/]*$/, '') || '/';

/** Moves a copy into the vault's `.trash` as "conflict_" time "_" name, never replacing a file. */
export async function moveToTrash(nbPath: string, copy: { name: string; path: string }): Promise<boolean> {
  const t = sessionNow();
  const names = Array.from({ length: 10 }, (_, i) => `conflict_${t + i}_${copy.name}`);
  try {
    return (await moveIntoTrash(copy.path, joinPath(vaultOf(nbPath), '.trash'), names)) !== null;
  } catch {
    return false;
  }
}

/**
 * Merges the settled conflict copies into `.metaindex` and moves those it now fully holds
 * into the vault's `.trash`. Resolves to the copies' scan (withheld copies, held signature).
 */
export async function absorbMetaConflictCopies(nbPath: string, encrypted: boolean, notebookId: string | null): Promise<CopyScan> {
  const scan = await scanCopies(nbPath, encrypted, notebookId);
  if (scan.absorbed.length === 0) return scan;
  const end = await writeMetaDocument(nbPath, encrypted, notebookId, (doc) => {
    let changed = false;
    for (const c of scan.absorbed) changed = mergeMetaDoc(doc, c.doc) || changed;
    return changed;
  });
  if (end !== 'written' && end !== 'unchanged') {
    scan.held = true;
    scan.withheld.push(...scan.absorbed.map((c) => c.doc));
    scan.absorbed = [];
    return scan;
  }
  if (end === 'written')
    console.warn(`[absorbMetaConflictCopies] .metaindex の競合コピー ${scan.absorbed.length} 件を正名へ吸収しました: ${nbPath}`);
  let main: MetaDoc | null;
  try {
    const obj = await readDocumentToApply('metaindex', nbPath, encrypted, notebookId);
    main = obj ? readMetaDoc(obj) : null;
  } catch {
    main = null;
  }
  if (!main) return scan;
  const mainText = serialiseMetaDoc(main);
  for (const c of scan.absorbed) {
    const probe = readMetaDoc(JSON.parse(mainText) as Record<string, unknown>);
    if (mergeMetaDoc(probe, c.doc)) continue;
    if ((await statSignature(c.path)) !== c.sig) continue;
    if (await moveToTrash(nbPath, c)) firstSeen.delete(c.path);
  }
  return scan;
}

// ---- Applying metadata

const FLAG_FIELDS: readonly MetaFieldName[] = ['is_liked', 'is_bookmarked'];

/** A note row's value of a mirrored field, in the mirror's form. */
export function dbMetaValue(row: MetaRow, field: MetaFieldName): MetaValue {
  const v = row[field];
  if (FLAG_FIELDS.includes(field)) return v === null || v === undefined ? null : v === true || v === 1 ? 1 : 0;
  return typeof v === 'string' ? v : null;
}

function updateFor(noteId: string, field: MetaFieldName, value: MetaValue): MetaFieldApply {
  if (FLAG_FIELDS.includes(field)) return { note_id: noteId, field, value_text: null, value_bool: value === null ? null : value === 1 };
  if (field === 'tags') return { note_id: noteId, field, value_text: (value as string | null) ?? '[]', value_bool: null };
  return { note_id: noteId, field, value_text: value as string | null, value_bool: null };
}

/** Whether a copy's value of the note's field wins over `value` (so the database keeps it for now). */
function copyWins(
  copies: readonly MetaDoc[],
  noteId: string,
  field: MetaFieldName,
  mine: { value: MetaValue; changedAt: number },
): boolean {
  return copies.some((c) => {
    const theirs = c.notes.get(noteId)?.fields.get(field);
    return theirs !== undefined && metaBeats(theirs, mine);
  });
}

/** What an apply found, for the reconcile runner. */
export interface MetaApplyHolder {
  /** The conflict copies want another look later. */
  held?: boolean;
}

/** Applies `.metaindex` to the database's metadata columns; resolves to the number of fields applied. */
export async function applyMetaIndex(
  nbPath: string,
  encrypted: boolean,
  notebookId: string | null | undefined,
  holder: MetaApplyHolder = {},
  options: { noteIds?: readonly string[] } = {},
): Promise<number> {
  const id = notebookId ?? null;
  if (encrypted && !id) return 0;
  await flushMetaIndex(nbPath);
  return onMetaQueue(nbPath, async () => {
    try {
      const scan = await absorbMetaConflictCopies(nbPath, encrypted, id);
      holder.held = scan.held;
      const obj = await readDocumentToApply('metaindex', nbPath, encrypted, id);
      const doc = obj ? readMetaDoc(obj) : emptyMetaDoc();
      if (doc.notes.size === 0) return 0;
      const only = options.noteIds ? new Set(options.noteIds) : null;
      const rows = await notesDbLoadAllMeta(nbPath, {
        deriveThumbnails: false,
        ids: only ? [...only] : null,
        ...(keyFor(encrypted, id) ?? {}),
      });
      const updates: MetaFieldApply[] = [];
      for (const row of rows) {
        const note = doc.notes.get(row.id);
        if (!note || (only && !only.has(row.id))) continue;
        for (const field of note.fields.values()) {
          if (pendingMetaChange(nbPath, row.id, field.field)) continue;
          if (isFieldShadowed(note, field) || copyWins(scan.withheld, row.id, field.field, field)) continue;
          if (dbMetaValue(row, field.field) === field.value) continue;
          updates.push(updateFor(row.id, field.field, field.value));
        }
      }
      if (updates.length === 0) return 0;
      await markNotesDbWritten();
      await notesDbApplyMetaFields(nbPath, updates, keyFor(encrypted, id));
      console.warn(`[applyMetaIndex] .metaindex からメタ列を収束しました（フィールド ${updates.length} 件）: ${nbPath}`);
      return updates.length;
    } catch (err) {
      if (err instanceof MirrorDeferredError) throw err;
      return 0;
    }
  });
}

/** The reconcile signature of a mirror file; `.metaindex` adds its conflict copies. */
export async function reconcileSignature(kind: 'pinindex' | 'orderindex' | 'metaindex', nbPath: string): Promise<string> {
  const sig = await statSignature(joinPath(nbPath, MIRROR_FILE[kind]));
  if (kind !== 'metaindex') return sig;
  const listed: [string, number, number][] = [];
  try {
    for (const name of conflictCopyNames(await fs.readDir(nbPath))) {
      const st = await fs.stat(joinPath(nbPath, name)).catch(() => null);
      if (st) listed.push([name, st.size, Math.trunc(st.mtime)]);
    }
  } catch (err) {
    return `${sig}|copies:error:${errorText(err)}`;
  }
  return `${sig}|copies:${JSON.stringify(listed)}`;
}
