// The interface's side of the notebook mirror files: reading a file with its `.bak`,
// deciding what a write is based on, and the recorders that put pin, order and metadata
// changes into the files by compare-and-swap. Recorders never fail their caller: the
// database stays the authority for this device, the mirror only helps other devices.

import { notesDbLoadNoteMeta } from './commands';
import { notesDbLoadAllMeta } from './commandWrappers';
import { errorText } from './errors';
import { normalizePath, joinPath } from './helpers';
import { call } from './invoke';
import type { IndexFileReadResult } from './records';
import { isNotesDbReadOnlyPath, sessionNow, sessionSleep } from './sessions';
import { fs } from './shell';
import {
  MIRROR_FILE,
  WARN_TEXT,
  chooseApply,
  chooseBase,
  classifyText,
  emptyKeyedDoc,
  emptyMetaDoc,
  isMetaField,
  isMetaValue,
  isOrderScope,
  readMetaDoc,
  readOrderDoc,
  readPinDoc,
  serialiseMetaDoc,
  serialiseOrderDoc,
  serialisePinDoc,
  setMetaField,
  setOrder,
  setPin,
  type BakView,
  type MetaChange,
  type MetaDoc,
  type MetaFieldName,
  type MetaValue,
  type MirrorKind,
  type OrderDoc,
  type PinChange,
  type PinDoc,
  type SideState,
  type WarnCode,
} from './mirrorDocs';

export const MAX_CAS_ATTEMPTS = 3;
export const META_FLUSH_DELAY_MS = 800;

/** A mirror of an encrypted notebook that cannot be decoded now because its key is not held. */
export class MirrorDeferredError extends Error {
  readonly mirror: MirrorKind;
  readonly nbPath: string;
  constructor(mirror: MirrorKind, nbPath: string) {
    super(`[${mirror}] 鍵が一時的に使えないため適用を保留しました: ${nbPath}`);
    this.name = 'MirrorDeferredError';
    this.mirror = mirror;
    this.nbPath = nbPath;
  }
}

// ---- Warnings, once per kind, code and path in a window

const warned = new Set<string>();

export function warnMirrorOnce(kind: MirrorKind, code: string, nbPath: string, message: string): void {
  const key = `${kind}\0${code}\0${normalizePath(nbPath)}`;
  if (warned.has(key)) return;
  warned.add(key);
  console.warn(`[${kind}] ${message}: ${nbPath}`);
}

function warnChoice(kind: MirrorKind, code: WarnCode | null, nbPath: string, bakState: SideState): void {
  if (code) warnMirrorOnce(kind, code, nbPath, WARN_TEXT[code](bakState));
}

// ---- Reading a file

export interface Side {
  state: SideState;
  /** The parsed document when the state is "ok". */
  obj: Record<string, unknown> | null;
  /** The file holds an encrypted blob. */
  encrypted: boolean;
  readError: boolean;
}

const sideOf = (state: SideState, encrypted = false, obj: Record<string, unknown> | null = null, readError = false): Side => ({
  state,
  obj,
  encrypted,
  readError,
});

/** Decodes one text of a mirror file (a main file, a `.bak` or a conflict copy). */
export async function decodeMirrorText(text: string | null, kind: MirrorKind, notebookId: string | null): Promise<Side> {
  const c = classifyText(text, kind);
  if (c.kind === 'corrupt') return sideOf('corrupt');
  if (c.kind === 'doc') return sideOf(c.state, false, c.state === 'ok' ? c.obj : null);
  if (!notebookId) return sideOf('undecodable', true);
  let result;
  try {
    result = await call('decrypt_mirror_data', { blob: c.blob, notebookId });
  } catch {
    return sideOf('undecodable', true);
  }
  if (result.status === 'ok' && typeof result.plaintext === 'string') {
    const inner = classifyText(result.plaintext, kind, false);
    if (inner.kind === 'doc') return sideOf(inner.state, true, inner.state === 'ok' ? inner.obj : null);
    return sideOf('corrupt', true);
  }
  return sideOf(result.status === 'corrupt' ? 'corrupt' : 'undecodable', true);
}

/** One read of a mirror file: its tag, the main side, and the `.bak` side decoded once on demand. */
export interface Snapshot {
  tag: string;
  main: Side;
  bak(): Promise<Side>;
  /** What a write over a good main file needs to know of the `.bak`: whether it is future or unread. */
  bakView(): Promise<BakView>;
}

/** The opening of every document this interface writes; such a text is never of a future version. */
const OWN_HEADER = '{\n  "version": 1,\n';

const READ_COMMAND = { pinindex: 'pin_index_read', orderindex: 'order_index_read', metaindex: 'meta_index_read' } as const;
const WRITE_COMMAND = { pinindex: 'pin_index_write_cas', orderindex: 'order_index_write_cas', metaindex: 'meta_index_write_cas' } as const;
const CODE_PREFIX: Record<MirrorKind, string> = { pinindex: 'pin_index', orderindex: 'order_index', metaindex: 'meta_index' };

export async function decodeSnapshot(kind: MirrorKind, read: IndexFileReadResult, notebookId: string | null): Promise<Snapshot> {
  const main = read.tag === '' ? sideOf('missing') : await decodeMirrorText(read.content, kind, notebookId);
  let bak: Promise<Side> | null = null;
  const bakState = read.bakState as IndexFileReadResult['bakState'] | undefined;
  const decodeBak = async (): Promise<Side> => {
    if (bakState === 'error') return sideOf('undecodable', false, null, true);
    const present = bakState === undefined ? read.bakContent !== null : bakState === 'present';
    if (!present) return sideOf('missing');
    return decodeMirrorText(read.bakContent, kind, notebookId);
  };
  const snap: Snapshot = {
    tag: read.tag,
    main,
    bak: () => (bak ??= decodeBak()),
    // Parsing a large .bak only to learn that it is not newer would double the cost of every
    // write; the text of an own earlier write tells that from its first bytes.
    bakView: async () => {
      if (bakState === 'present' && read.bakContent?.startsWith(OWN_HEADER)) return { state: 'ok', readError: false };
      const b = await snap.bak();
      return { state: b.state, readError: b.readError };
    },
  };
  return snap;
}

export function readMirrorSnapshot(kind: MirrorKind, nbPath: string, notebookId: string | null): Promise<Snapshot> {
  return call(READ_COMMAND[kind], { notebookPath: nbPath }).then((r) => decodeSnapshot(kind, r, notebookId));
}

// ---- Stat signatures and own writes

/** Modification time in milliseconds, ":", size; empty when the file is not there. */
export async function statSignature(path: string): Promise<string> {
  try {
    const st = await fs.stat(path);
    return `${Math.trunc(st.mtime)}:${st.size}`;
  } catch {
    return '';
  }
}

export interface OwnWrite {
  pre: string;
  post: string;
}
const ownWrites = new Map<string, OwnWrite>();
const ownKey = (kind: MirrorKind, nbPath: string) => `${kind}\0${normalizePath(nbPath)}`;

/** The signatures around this window's last successful write of that file. */
export function getOwnWrite(kind: MirrorKind, nbPath: string): OwnWrite | undefined {
  return ownWrites.get(ownKey(kind, nbPath));
}

// ---- The read-merge-write cycle shared by every recorder

interface Codec<D> {
  kind: MirrorKind;
  read(obj: Record<string, unknown>): D;
  empty(): D;
  serialise(doc: D): string;
}

const PIN_CODEC: Codec<PinDoc> = { kind: 'pinindex', read: readPinDoc, empty: emptyKeyedDoc, serialise: serialisePinDoc };
const ORDER_CODEC: Codec<OrderDoc> = { kind: 'orderindex', read: readOrderDoc, empty: emptyKeyedDoc, serialise: serialiseOrderDoc };
const META_CODEC: Codec<MetaDoc> = { kind: 'metaindex', read: readMetaDoc, empty: emptyMetaDoc, serialise: serialiseMetaDoc };

export type CycleEnd = 'written' | 'unchanged' | 'no-base' | 'shape' | 'read-failed' | 'write-failed' | 'too-large' | 'conflicts';

interface CycleOptions {
  /** An encrypted notebook's plaintext main file is rewritten encrypted even without changes. */
  heal?: boolean;
  onReadError?(err: string): void;
  onWriteError?(err: string): void;
}

/** Chooses the base and, when there is one, the document to change (a fresh copy each time). */
export async function baseDocument<D>(codec: Codec<D>, snap: Snapshot, nbPath: string): Promise<{ doc: D; rotate: boolean } | null> {
  const bak = snap.main.state === 'ok' ? null : await snap.bak();
  const view: BakView = bak ? { state: bak.state, readError: bak.readError } : await snap.bakView();
  const choice = chooseBase(snap.main.state, () => view);
  warnChoice(codec.kind, choice.warn, nbPath, view.state);
  if (choice.base === null) return null;
  const obj = choice.base === 'main' ? snap.main.obj : choice.base === 'bak' ? bak!.obj : null;
  return { doc: obj ? codec.read(obj) : codec.empty(), rotate: choice.rotate };
}

async function writeCycle<D>(
  codec: Codec<D>,
  nbPath: string,
  encrypted: boolean,
  notebookId: string | null,
  change: (doc: D) => boolean,
  options: CycleOptions = {},
): Promise<CycleEnd> {
  const { kind } = codec;
  const file = joinPath(nbPath, MIRROR_FILE[kind]);
  for (let attempt = 0; attempt < MAX_CAS_ATTEMPTS; attempt++) {
    let snap: Snapshot;
    try {
      snap = await readMirrorSnapshot(kind, nbPath, encrypted ? notebookId : null);
    } catch (err) {
      options.onReadError?.(errorText(err));
      return 'read-failed';
    }
    // A plain notebook never puts plaintext where an encrypted file is, nor over an unusable
    // main file whose .bak is encrypted: that would expose what the other device protected.
    if (!encrypted) {
      const unusable = snap.main.state !== 'ok' && snap.main.state !== 'missing';
      if (snap.main.encrypted || (unusable && (await snap.bak()).encrypted)) {
        warnMirrorOnce(
          kind,
          'plain-over-encrypted',
          nbPath,
          `暗号化された ${MIRROR_FILE[kind]} へ平文で書こうとしたため書き込みを見送りました`,
        );
        return 'shape';
      }
    }
    const base = await baseDocument(codec, snap, nbPath);
    if (!base) return 'no-base';
    const healing = options.heal === true && encrypted && snap.main.state === 'ok' && !snap.main.encrypted;
    const changed = change(base.doc);
    if (!changed && !healing) return 'unchanged';
    // The signature before an own write; a cycle that writes nothing needs none.
    const pre = await statSignature(file);
    const text = codec.serialise(base.doc);
    let content = text;
    if (encrypted) {
      try {
        content = JSON.stringify(await call('encrypt_note_data', { plaintext: text, notebookId: notebookId! }));
      } catch {
        return 'write-failed';
      }
    }
    try {
      await call(WRITE_COMMAND[kind], { notebookPath: nbPath, content, expectedTag: snap.tag, rotateBak: base.rotate && !healing });
    } catch (err) {
      const msg = errorText(err);
      if (msg.includes(`${CODE_PREFIX[kind]}_cas_conflict`)) continue;
      options.onWriteError?.(msg);
      return msg.includes(`${CODE_PREFIX[kind]}_too_large`) ? 'too-large' : 'write-failed';
    }
    ownWrites.set(ownKey(kind, nbPath), { pre, post: await statSignature(file) });
    return 'written';
  }
  return 'conflicts';
}

/** Changes `.metaindex` by one read-merge-write cycle (the conflict-copy merge uses it). */
export function writeMetaDocument(
  nbPath: string,
  encrypted: boolean,
  notebookId: string | null,
  change: (doc: MetaDoc) => boolean,
): Promise<CycleEnd> {
  return writeCycle(META_CODEC, nbPath, encrypted, notebookId, change, {
    onWriteError: (err) => {
      if (err.includes('meta_index_too_large'))
        console.warn(`[absorbMetaConflictCopies] 吸収後の .metaindex が上限（8MB）を超えるため書き込みを見送りました: ${nbPath}`);
    },
  });
}

/**
 * The document a reconcile applies, parsed, or null for nothing to apply; throws
 * `MirrorDeferredError` while an encrypted main file waits for its key.
 */
export async function readDocumentToApply(
  kind: MirrorKind,
  nbPath: string,
  encrypted: boolean,
  notebookId: string | null,
): Promise<Record<string, unknown> | null> {
  let snap: Snapshot;
  try {
    snap = await readMirrorSnapshot(kind, nbPath, encrypted ? notebookId : null);
  } catch {
    return null;
  }
  const needsBak = snap.main.state === 'missing' || snap.main.state === 'corrupt';
  const bak = needsBak ? await snap.bak() : null;
  const choice = chooseApply(snap.main.state, () => ({ state: bak?.state ?? 'missing', readError: bak?.readError ?? false }));
  warnChoice(kind, choice.warn, nbPath, bak?.state ?? 'missing');
  if (choice.deferred) throw new MirrorDeferredError(kind, nbPath);
  return choice.use === 'main' ? snap.main.obj : choice.use === 'bak' ? bak!.obj : null;
}

// ---- Pins and orders

function mayRecord(nbPath: string, encrypted: boolean, notebookId: string | null | undefined): boolean {
  return !isNotesDbReadOnlyPath(nbPath) && !(encrypted && !notebookId);
}

/** Records pin changes in `.pinindex` before they are made in the database; resolves to how the write ended. */
export async function recordPinIndexChanges(
  nbPath: string,
  encrypted: boolean,
  changes: readonly PinChange[],
  notebookId?: string | null,
): Promise<CycleEnd | null> {
  try {
    if (!mayRecord(nbPath, encrypted, notebookId)) return null;
    const valid = changes.filter((c) => c.noteId && (c.scope === 'notebook' || (c.scope === 'folio' && c.folioId)));
    if (valid.length === 0) return null;
    return await writeCycle(PIN_CODEC, nbPath, encrypted, notebookId ?? null, (doc) => {
      for (const c of valid) setPin(doc, c, sessionNow());
      return true;
    });
  } catch {
    return null;
  }
}

export function recordPinIndexChange(
  nbPath: string,
  encrypted: boolean,
  change: PinChange,
  notebookId?: string | null,
): Promise<CycleEnd | null> {
  return recordPinIndexChanges(nbPath, encrypted, [change], notebookId);
}

/** Records a saved custom order in `.orderindex`; resolves to how the write ended. */
export async function recordOrderIndexScope(
  nbPath: string,
  encrypted: boolean,
  entry: { scope: string; noteIds: readonly string[] },
  notebookId?: string | null,
): Promise<CycleEnd | null> {
  try {
    if (!mayRecord(nbPath, encrypted, notebookId) || !isOrderScope(entry.scope)) return null;
    const noteIds = [...entry.noteIds];
    return await writeCycle(ORDER_CODEC, nbPath, encrypted, notebookId ?? null, (doc) => {
      setOrder(doc, { scope: entry.scope, noteIds }, sessionNow());
      return true;
    });
  } catch {
    return null;
  }
}

// ---- Metadata: pending changes flushed a moment after the last one

interface PendingMeta {
  nbPath: string;
  encrypted: boolean;
  notebookId: string | null;
  changes: Map<string, Map<MetaFieldName, MetaChange>>;
}

const pendingMeta = new Map<string, PendingMeta>();
const flushGen = new Map<string, number>();
const metaQueues = new Map<string, Promise<unknown>>();

/** Runs `fn` after everything queued before it for that notebook's `.metaindex`. */
export function onMetaQueue<T>(nbPath: string, fn: () => Promise<T>): Promise<T> {
  const key = normalizePath(nbPath);
  const prev = metaQueues.get(key) ?? Promise.resolve();
  const run = prev.then(fn, fn);
  const tail = run.catch(() => undefined);
  metaQueues.set(key, tail);
  void tail.then(() => {
    if (metaQueues.get(key) === tail) metaQueues.delete(key);
  });
  return run;
}

/** The change pending for a note's field, if any (applies skip those). */
export function pendingMetaChange(nbPath: string, noteId: string, field: MetaFieldName): MetaChange | undefined {
  return pendingMeta.get(normalizePath(nbPath))?.changes.get(noteId)?.get(field);
}

function pendingFor(nbPath: string, encrypted: boolean, notebookId: string | null): PendingMeta {
  const key = normalizePath(nbPath);
  let p = pendingMeta.get(key);
  if (!p) pendingMeta.set(key, (p = { nbPath, encrypted, notebookId, changes: new Map() }));
  p.encrypted = encrypted;
  if (notebookId) p.notebookId = notebookId;
  return p;
}

/** Puts a change in; a normal change replaces, a seed only fills an empty place. */
function putPending(p: PendingMeta, noteId: string, field: MetaFieldName, change: MetaChange, keepHeld: boolean): void {
  let fields = p.changes.get(noteId);
  if (!fields) p.changes.set(noteId, (fields = new Map()));
  const held = fields.get(field);
  if (held && (change.ifAbsent || (keepHeld && !held.ifAbsent))) return;
  fields.set(field, change);
}

function scheduleMetaFlush(nbPath: string): void {
  const key = normalizePath(nbPath);
  const gen = (flushGen.get(key) ?? 0) + 1;
  flushGen.set(key, gen);
  void sessionSleep(META_FLUSH_DELAY_MS).then(() => {
    if (flushGen.get(key) === gen) void flushMetaIndex(nbPath);
  });
}

export interface MetaFieldChange {
  noteId: string;
  field: string;
  value: unknown;
}

/** Records one metadata change (or, with `ifAbsent`, a seed) for the next flush. */
export function recordMetaIndexField(
  nbPath: string,
  encrypted: boolean,
  change: MetaFieldChange,
  notebookId?: string | null,
  options: { ifAbsent?: boolean } = {},
): void {
  if (isNotesDbReadOnlyPath(nbPath) || !change.noteId || !isMetaField(change.field)) return;
  if (!isMetaValue(change.field, change.value) || (encrypted && !notebookId)) return;
  const ifAbsent = options.ifAbsent === true;
  const p = pendingFor(nbPath, encrypted, notebookId ?? null);
  putPending(p, change.noteId, change.field, { value: change.value, changedAt: ifAbsent ? 0 : sessionNow(), ifAbsent }, false);
  scheduleMetaFlush(nbPath);
}

/** The ten mirrored columns of a note row, as the database holds them. */
export interface MetaRow {
  id: string;
  title?: string | null;
  folio_id?: string | null;
  member_folio_ids?: string | null;
  label_ids?: string | null;
  tags?: string | null;
  facet_values?: string | null;
  is_liked?: boolean | number | null;
  is_bookmarked?: boolean | number | null;
  scheduled_at?: string | null;
  diary_pinned_at?: string | null;
}

function rowValue(row: MetaRow, field: MetaFieldName): MetaValue {
  const v = row[field];
  if (field === 'is_liked' || field === 'is_bookmarked') return v === null || v === undefined ? null : v === true || v === 1 ? 1 : 0;
  return typeof v === 'string' ? v : null;
}

const NOT_SEEDED: readonly MetaFieldName[] = ['title', 'tags', 'label_ids', 'folio_id'];
const ALL_FIELDS: readonly MetaFieldName[] = [
  'title',
  'folio_id',
  'member_folio_ids',
  'label_ids',
  'tags',
  'facet_values',
  'is_liked',
  'is_bookmarked',
  'scheduled_at',
  'diary_pinned_at',
];

function recordRow(
  nbPath: string,
  encrypted: boolean,
  row: MetaRow,
  notebookId: string | null | undefined,
  fields: readonly MetaFieldName[],
  ifAbsent: boolean,
): void {
  for (const field of fields)
    recordMetaIndexField(nbPath, encrypted, { noteId: row.id, field, value: rowValue(row, field) }, notebookId, { ifAbsent });
}

export function recordMetaIndexRow(nbPath: string, encrypted: boolean, row: MetaRow, notebookId?: string | null): void {
  recordRow(nbPath, encrypted, row, notebookId, ALL_FIELDS, false);
}

export function seedMetaIndexRowIfAbsent(nbPath: string, encrypted: boolean, row: MetaRow, notebookId?: string | null): void {
  recordRow(
    nbPath,
    encrypted,
    row,
    notebookId,
    ALL_FIELDS.filter((f) => !NOT_SEEDED.includes(f)),
    true,
  );
}

const keyOf = (encrypted: boolean, notebookId: string | null | undefined) =>
  encrypted && notebookId ? { overrideNotebookId: notebookId } : {};

/** Records every note row of the database: as seeds only, or with `rebuildSeed` every field as a seed. */
export async function seedMetaIndexFromDb(
  nbPath: string,
  encrypted: boolean,
  notebookId: string | null | undefined,
  options: { rebuildSeed?: boolean } = {},
): Promise<void> {
  try {
    if (!mayRecord(nbPath, encrypted, notebookId)) return;
    const rows = await notesDbLoadAllMeta(nbPath, { deriveThumbnails: false, ...keyOf(encrypted, notebookId) });
    for (const row of rows)
      recordRow(
        nbPath,
        encrypted,
        row,
        notebookId,
        options.rebuildSeed ? ALL_FIELDS : ALL_FIELDS.filter((f) => !NOT_SEEDED.includes(f)),
        true,
      );
  } catch {
    // the mirror is seeded again on the next occasion
  }
}

export async function seedMetaIndexForNote(nbPath: string, encrypted: boolean, noteId: string, notebookId?: string | null): Promise<void> {
  try {
    if (!mayRecord(nbPath, encrypted, notebookId)) return;
    const row = await notesDbLoadNoteMeta(nbPath, { noteId }, keyOf(encrypted, notebookId));
    if (row) seedMetaIndexRowIfAbsent(nbPath, encrypted, row, notebookId);
  } catch {
    // as above
  }
}

function flushOnce(nbPath: string): Promise<CycleEnd | null> {
  return onMetaQueue(nbPath, async () => {
    const key = normalizePath(nbPath);
    const taken = pendingMeta.get(key);
    if (!taken || taken.changes.size === 0) return null;
    pendingMeta.delete(key);
    if (taken.encrypted && !taken.notebookId) return null;
    const putBack = () => {
      const p = pendingFor(taken.nbPath, taken.encrypted, taken.notebookId);
      for (const [noteId, fields] of taken.changes) for (const [field, change] of fields) putPending(p, noteId, field, change, true);
    };
    const end = await writeCycle(
      META_CODEC,
      taken.nbPath,
      taken.encrypted,
      taken.notebookId,
      (doc) => {
        let changed = false;
        for (const [noteId, fields] of taken.changes)
          for (const [field, change] of fields) changed = setMetaField(doc, noteId, field, change) || changed;
        return changed;
      },
      {
        heal: true,
        onReadError: (err) => {
          if (err.includes('meta_index_too_large'))
            console.warn(`[readMetaIndexSnapshot] .metaindex が上限（8MB）を超えたため副本ミラーの読込をスキップしました: ${taken.nbPath}`);
        },
        onWriteError: (err) => {
          if (err.includes('meta_index_too_large'))
            console.warn(`[flushPendingOnce] .metaindex が上限（8MB）を超えたため副本ミラーの更新をスキップしました: ${taken.nbPath}`);
        },
      },
    );
    if (end === 'no-base' || end === 'shape') putBack();
    return end;
  });
}

/** Writes that notebook's pending changes now; resolves to how the write ended (null: nothing to write). */
export async function flushMetaIndex(nbPath: string): Promise<CycleEnd | null> {
  try {
    return await flushOnce(nbPath);
  } catch {
    return null;
  }
}

/** Flushes every notebook with pending changes, one after the other. */
export async function flushAllMetaIndexes(): Promise<void> {
  for (const p of [...pendingMeta.values()]) await flushMetaIndex(p.nbPath);
}

/** Whether that notebook has changes waiting for a flush. */
export function hasPendingMeta(nbPath: string): boolean {
  return (pendingMeta.get(normalizePath(nbPath))?.changes.size ?? 0) > 0;
}
