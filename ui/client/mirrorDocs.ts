// The three mirror documents of a notebook folder (`.pinindex`, `.orderindex`, `.metaindex`)
// as values: reading a parsed document into known and opaque items, the last-writer rules
// with their fixed tie-breaks, and the byte-stable serialisation. Nothing here does I/O.

export type MirrorKind = 'pinindex' | 'orderindex' | 'metaindex';
export const MIRROR_FILE: Record<MirrorKind, string> = { pinindex: '.pinindex', orderindex: '.orderindex', metaindex: '.metaindex' };
export const ITEMS_KEY: Record<MirrorKind, string> = { pinindex: 'pins', orderindex: 'orders', metaindex: 'metas' };
export const MIRROR_VERSION = 1;

export type SideState = 'missing' | 'corrupt' | 'future' | 'undecodable' | 'ok';

/** Compares two texts by Unicode code points (not by UTF-16 units). */
export function compareCodePoints(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a.charCodeAt(i) !== b.charCodeAt(i)) return a.codePointAt(i)! - b.codePointAt(i)!;
  }
  return a.length - b.length;
}
const compareUtf16 = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

type Json = unknown;
type Obj = Record<string, Json>;
const isObj = (v: Json): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: Json): v is string => typeof v === 'string' && v !== '';
const isTime = (v: Json): v is number => typeof v === 'number' && Number.isFinite(v);

const NO_KEYS: Obj = Object.freeze({}) as Obj;

/** The keys of an item beyond the known ones; items almost never have any, so none share one empty object. */
function restOf(item: Obj, known: readonly string[]): Obj {
  let rest: Obj | null = null;
  for (const k in item) {
    if (known.includes(k)) continue;
    rest ??= {};
    rest[k] = item[k];
  }
  return rest ?? NO_KEYS;
}

/** An item that fails the rules: written back as found; it may still name a key. */
export interface OpaqueItem {
  raw: Json;
  key: string | null;
  changedAt: number | null;
}

/** A document's top-level keys other than `version` and the items, in the order found. */
export type TopKeys = [string, Json][];

/** What a text holds: an encrypted blob, a document of some state, or nothing usable. */
export type Classified =
  | { kind: 'blob'; blob: { nonce: string; ciphertext: string } }
  | { kind: 'doc'; state: 'ok' | 'future'; obj: Obj }
  | { kind: 'corrupt' };

export function isEncryptedBlob(v: Json): v is { nonce: string; ciphertext: string } {
  return isObj(v) && typeof v.nonce === 'string' && typeof v.ciphertext === 'string' && !('version' in v);
}

/** Judges a file's text; `allowBlob` false when the text is already a decrypted plaintext. */
export function classifyText(text: string | null, kind: MirrorKind, allowBlob = true): Classified {
  if (text === null || text === '') return { kind: 'corrupt' };
  let parsed: Json;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { kind: 'corrupt' };
  }
  if (allowBlob && isEncryptedBlob(parsed)) return { kind: 'blob', blob: { nonce: parsed.nonce, ciphertext: parsed.ciphertext } };
  if (!isObj(parsed) || !Number.isInteger(parsed.version)) return { kind: 'corrupt' };
  if ((parsed.version as number) > MIRROR_VERSION) return { kind: 'doc', state: 'future', obj: parsed };
  if (!Array.isArray(parsed[ITEMS_KEY[kind]])) return { kind: 'corrupt' };
  keepTextOrder(parsed, text);
  return { kind: 'doc', state: 'ok', obj: parsed };
}

// A JavaScript object lists keys such as "5" before all others, whatever the text said;
// for those documents the order of the text is kept beside the parsed object.
const TEXT_ORDER = Symbol('text order');
const isIndexKey = (k: string) => /^(0|[1-9]\d{0,9})$/.test(k) && Number(k) < 2 ** 32 - 1;

/** The top-level keys of a valid JSON object text, in the order written (first occurrence). */
function topLevelKeyOrder(text: string): string[] {
  const keys: string[] = [];
  let depth = 0;
  let expectKey = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      if (depth === 1 && expectKey) {
        const key = JSON.parse(text.slice(i, j + 1)) as string;
        if (!keys.includes(key)) keys.push(key);
      }
      expectKey = false;
      i = j;
    } else if (c === '{' || c === '[') {
      depth++;
      expectKey = c === '{' && depth === 1;
    } else if (c === '}' || c === ']') depth--;
    else if (c === ',' && depth === 1) expectKey = true;
  }
  return keys;
}

function keepTextOrder(obj: Obj, text: string): void {
  if (Object.keys(obj).some(isIndexKey)) Object.defineProperty(obj, TEXT_ORDER, { value: topLevelKeyOrder(text) });
}

function topKeysOf(obj: Obj, kind: MirrorKind): TopKeys {
  const top = Object.entries(obj).filter(([k]) => k !== 'version' && k !== ITEMS_KEY[kind]);
  const order = (obj as { [TEXT_ORDER]?: string[] })[TEXT_ORDER];
  return order ? top.sort(([a], [b]) => order.indexOf(a) - order.indexOf(b)) : top;
}

const indent = (json: string) => json.replace(/\n/g, '\n  ');

function serialiseDoc(kind: MirrorKind, items: Json[], top: TopKeys): string {
  if (top.some(([k]) => isIndexKey(k))) {
    const parts = [['version', MIRROR_VERSION], [ITEMS_KEY[kind], items], ...top].filter(([, v]) => v !== undefined);
    return `{\n${parts.map(([k, v]) => `  ${JSON.stringify(k)}: ${indent(JSON.stringify(v, null, 2))}`).join(',\n')}\n}`;
  }
  const out: Obj = { version: MIRROR_VERSION, [ITEMS_KEY[kind]]: items };
  for (const [k, v] of top) out[k] = v;
  return JSON.stringify(out, null, 2);
}

// ---- Keyed items (pins and orders)

export interface PinEntry {
  scope: 'notebook' | 'folio';
  folioId: string | null;
  noteId: string;
  pinned: boolean;
  changedAt: number;
  rest: Obj;
}

export interface OrderEntry {
  scope: string;
  noteIds: string[];
  changedAt: number;
  rest: Obj;
}

/** A pin or order document: the winning known item per key, then the opaque items. */
export interface KeyedDoc<E> {
  top: TopKeys;
  known: Map<string, E>;
  opaque: OpaqueItem[];
}
export type PinDoc = KeyedDoc<PinEntry>;
export type OrderDoc = KeyedDoc<OrderEntry>;

export const pinKey = (scope: string, folioId: string | null | undefined, noteId: string) => `${scope}::${folioId ?? ''}::${noteId}`;

const PIN_KEYS = ['scope', 'folioId', 'noteId', 'pinned', 'changedAt'] as const;
const ORDER_KEYS = ['scope', 'noteIds', 'changedAt'] as const;
const ORDER_PREFIXES = ['folio:', 'nb:', 'bl:'];

export const isOrderScope = (s: Json): s is string => typeof s === 'string' && ORDER_PREFIXES.some((p) => s.startsWith(p));

function pinItemKey(v: Obj): string | null {
  if (!isText(v.noteId)) return null;
  if (v.scope === 'notebook' && (v.folioId === null || v.folioId === undefined)) return pinKey('notebook', null, v.noteId);
  if (v.scope === 'folio' && isText(v.folioId)) return pinKey('folio', v.folioId, v.noteId);
  return null;
}

/** The later of two pins; on equal times the unpinned one, so every device agrees. */
export function pinBeats(a: PinEntry, b: PinEntry): boolean {
  return a.changedAt > b.changedAt || (a.changedAt === b.changedAt && !a.pinned && b.pinned);
}

/** The later of two orders; on equal times the greater joined ids by code points. */
export function orderBeats(a: OrderEntry, b: OrderEntry): boolean {
  return a.changedAt > b.changedAt || (a.changedAt === b.changedAt && compareCodePoints(a.noteIds.join(','), b.noteIds.join(',')) > 0);
}

function readKeyed<E extends { changedAt: number }>(
  items: Json[],
  top: TopKeys,
  keyOf: (v: Obj) => string | null,
  known: (v: Obj) => E | null,
  beats: (a: E, b: E) => boolean,
): KeyedDoc<E> {
  const doc: KeyedDoc<E> = { top, known: new Map(), opaque: [] };
  for (const raw of items) {
    const key = isObj(raw) ? keyOf(raw) : null;
    const entry = key !== null && isObj(raw) ? known(raw) : null;
    if (key === null || entry === null) {
      const changedAt = key !== null && isObj(raw) && isTime(raw.changedAt) ? raw.changedAt : null;
      doc.opaque.push({ raw, key, changedAt });
      continue;
    }
    const held = doc.known.get(key);
    if (!held || beats(entry, held)) doc.known.set(key, entry);
  }
  return doc;
}

export function readPinDoc(obj: Obj): PinDoc {
  return readKeyed<PinEntry>(
    obj.pins as Json[],
    topKeysOf(obj, 'pinindex'),
    pinItemKey,
    (v) =>
      typeof v.pinned === 'boolean' && isTime(v.changedAt)
        ? {
            scope: v.scope as PinEntry['scope'],
            folioId: v.scope === 'folio' ? (v.folioId as string) : null,
            noteId: v.noteId as string,
            pinned: v.pinned,
            changedAt: v.changedAt,
            rest: restOf(v, PIN_KEYS),
          }
        : null,
    pinBeats,
  );
}

export function readOrderDoc(obj: Obj): OrderDoc {
  return readKeyed<OrderEntry>(
    obj.orders as Json[],
    topKeysOf(obj, 'orderindex'),
    (v) => (isOrderScope(v.scope) ? v.scope : null),
    (v) =>
      Array.isArray(v.noteIds) && v.noteIds.every(isText) && isTime(v.changedAt)
        ? { scope: v.scope as string, noteIds: [...(v.noteIds as string[])], changedAt: v.changedAt, rest: restOf(v, ORDER_KEYS) }
        : null,
    orderBeats,
  );
}

export const emptyKeyedDoc = <E>(): KeyedDoc<E> => ({ top: [], known: new Map(), opaque: [] });

function serialiseKeyed<E>(kind: MirrorKind, doc: KeyedDoc<E>, write: (e: E) => Obj): string {
  const keys = [...doc.known.keys()].sort(compareUtf16);
  return serialiseDoc(kind, [...keys.map((k) => write(doc.known.get(k)!)), ...doc.opaque.map((o) => o.raw)], doc.top);
}

export const serialisePinDoc = (doc: PinDoc) =>
  serialiseKeyed('pinindex', doc, (e) => ({
    scope: e.scope,
    folioId: e.folioId,
    noteId: e.noteId,
    pinned: e.pinned,
    changedAt: e.changedAt,
    ...e.rest,
  }));
export const serialiseOrderDoc = (doc: OrderDoc) =>
  serialiseKeyed('orderindex', doc, (e) => ({ scope: e.scope, noteIds: e.noteIds, changedAt: e.changedAt, ...e.rest }));

/** True when an opaque item with the same key is newer than the known one. */
export function isShadowed(changedAt: number, key: string, opaque: readonly OpaqueItem[]): boolean {
  return opaque.some((o) => o.key === key && o.changedAt !== null && o.changedAt > changedAt);
}

/** The known entries that no newer opaque item hides, in ascending time. */
export function effectiveEntries<E extends { changedAt: number }>(doc: KeyedDoc<E>): E[] {
  return [...doc.known.entries()]
    .filter(([k, e]) => !isShadowed(e.changedAt, k, doc.opaque))
    .map(([, e]) => e)
    .sort((a, b) => a.changedAt - b.changedAt);
}

/**
 * The time of a new change for `key`: later than the clock, than the held entry and than
 * every same-key opaque item, so that the change wins on every device.
 */
export function nextChangedAt(now: number, held: { changedAt: number } | undefined, sameKeyOpaque: readonly OpaqueItem[]): number {
  let t = now;
  if (held) t = Math.max(t, held.changedAt + 1);
  for (const o of sameKeyOpaque) if (o.changedAt !== null) t = Math.max(t, Math.floor(o.changedAt) + 1);
  return t;
}

/** The unknown keys a replacing item carries on: the known item's, else the last opaque one's. */
function carriedRest(held: { rest: Obj } | undefined, sameKeyOpaque: readonly OpaqueItem[], knownKeys: readonly string[]): Obj {
  if (held) return { ...held.rest };
  const last = sameKeyOpaque.at(-1);
  return last && isObj(last.raw) ? restOf(last.raw, knownKeys) : {};
}

export interface PinChange {
  scope: 'notebook' | 'folio';
  folioId?: string | null;
  noteId: string;
  pinned: boolean;
}

/** Puts one pin change into the document (a new winning item, same-key opaque items gone). */
export function setPin(doc: PinDoc, change: PinChange, now: number): void {
  const folioId = change.scope === 'folio' ? (change.folioId ?? null) : null;
  const key = pinKey(change.scope, folioId, change.noteId);
  const same = doc.opaque.filter((o) => o.key === key);
  const held = doc.known.get(key);
  doc.known.set(key, {
    scope: change.scope,
    folioId,
    noteId: change.noteId,
    pinned: change.pinned,
    changedAt: nextChangedAt(now, held, same),
    rest: carriedRest(held, same, PIN_KEYS),
  });
  doc.opaque = doc.opaque.filter((o) => o.key !== key);
}

export function setOrder(doc: OrderDoc, change: { scope: string; noteIds: readonly string[] }, now: number): void {
  const same = doc.opaque.filter((o) => o.key === change.scope);
  const held = doc.known.get(change.scope);
  doc.known.set(change.scope, {
    scope: change.scope,
    noteIds: [...change.noteIds],
    changedAt: nextChangedAt(now, held, same),
    rest: carriedRest(held, same, ORDER_KEYS),
  });
  doc.opaque = doc.opaque.filter((o) => o.key !== change.scope);
}

// ---- Metadata

export const META_FIELDS = [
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
] as const;
export type MetaFieldName = (typeof META_FIELDS)[number];
export type MetaValue = string | 0 | 1 | null;
export const isMetaField = (f: Json): f is MetaFieldName => typeof f === 'string' && (META_FIELDS as readonly string[]).includes(f);
const isFlagField = (f: MetaFieldName) => f === 'is_liked' || f === 'is_bookmarked';

export function isMetaValue(field: MetaFieldName, v: Json): v is MetaValue {
  if (v === null) return true;
  return isFlagField(field) ? v === 0 || v === 1 : typeof v === 'string';
}

export interface MetaField {
  field: MetaFieldName;
  value: MetaValue;
  changedAt: number;
  rest: Obj;
}

export interface MetaNote {
  noteId: string;
  fields: Map<MetaFieldName, MetaField>;
  /** Field items that fail the rules; `key` is the field name when it is a known one. */
  opaqueFields: OpaqueItem[];
  rest: Obj;
}

export interface MetaDoc {
  top: TopKeys;
  notes: Map<string, MetaNote>;
  opaqueNotes: Json[];
}

const FIELD_KEYS = ['field', 'value', 'changedAt'] as const;
const NOTE_KEYS = ['noteId', 'fields'] as const;
const metaText = (v: MetaValue) => (v === null ? '' : String(v));

/** The later of two field values; on equal times the greater value text (null as ""). */
export function metaBeats(a: { value: MetaValue; changedAt: number }, b: { value: MetaValue; changedAt: number }): boolean {
  return a.changedAt > b.changedAt || (a.changedAt === b.changedAt && compareCodePoints(metaText(a.value), metaText(b.value)) > 0);
}

function mergeNote(into: MetaNote, fields: Json[], rest: Obj): void {
  for (const raw of fields) {
    const ok = isObj(raw) && isMetaField(raw.field) && isMetaValue(raw.field, raw.value) && Number.isInteger(raw.changedAt);
    if (!ok) {
      const key = isObj(raw) && isMetaField(raw.field) ? raw.field : null;
      into.opaqueFields.push({ raw, key, changedAt: key !== null && isObj(raw) && isTime(raw.changedAt) ? raw.changedAt : null });
      continue;
    }
    const item: MetaField = {
      field: raw.field as MetaFieldName,
      value: raw.value as MetaValue,
      changedAt: raw.changedAt as number,
      rest: restOf(raw as Obj, FIELD_KEYS),
    };
    const held = into.fields.get(item.field);
    if (!held || metaBeats(item, held)) into.fields.set(item.field, item);
  }
  for (const [k, v] of Object.entries(rest)) if (!(k in into.rest)) into.rest[k] = v;
}

export const newMetaNote = (noteId: string): MetaNote => ({ noteId, fields: new Map(), opaqueFields: [], rest: {} });

export function readMetaDoc(obj: Obj): MetaDoc {
  const doc: MetaDoc = { top: topKeysOf(obj, 'metaindex'), notes: new Map(), opaqueNotes: [] };
  for (const raw of obj.metas as Json[]) {
    if (!isObj(raw) || !isText(raw.noteId) || !Array.isArray(raw.fields)) {
      doc.opaqueNotes.push(raw);
      continue;
    }
    let note = doc.notes.get(raw.noteId);
    if (!note) doc.notes.set(raw.noteId, (note = newMetaNote(raw.noteId)));
    mergeNote(note, raw.fields, restOf(raw, NOTE_KEYS));
  }
  return doc;
}

export const emptyMetaDoc = (): MetaDoc => ({ top: [], notes: new Map(), opaqueNotes: [] });

const FIELDS_IN_ORDER = [...META_FIELDS].sort(compareCodePoints);

/** Sorts by code points; a file written by this interface is in order already, which one pass tells. */
function sortedByCodePoints(keys: string[]): string[] {
  for (let i = 1; i < keys.length; i++) if (compareCodePoints(keys[i - 1], keys[i]) > 0) return keys.sort(compareCodePoints);
  return keys;
}

export function serialiseMetaDoc(doc: MetaDoc): string {
  const notes: Json[] = [];
  for (const id of sortedByCodePoints([...doc.notes.keys()])) {
    const n = doc.notes.get(id)!;
    const noKeys = n.rest === NO_KEYS || Object.keys(n.rest).length === 0;
    if (n.fields.size === 0 && n.opaqueFields.length === 0 && noKeys) continue;
    const fields: Json[] = [];
    for (const f of FIELDS_IN_ORDER) {
      const it = n.fields.get(f);
      if (!it) continue;
      const item = { field: it.field, value: it.value, changedAt: it.changedAt };
      fields.push(it.rest === NO_KEYS ? item : { ...item, ...it.rest });
    }
    for (const o of n.opaqueFields) fields.push(o.raw);
    notes.push(noKeys ? { noteId: n.noteId, fields } : { noteId: n.noteId, fields, ...n.rest });
  }
  for (const o of doc.opaqueNotes) notes.push(o);
  return serialiseDoc('metaindex', notes, doc.top);
}

/** True when a same-field opaque item is newer than the known field. */
export function isFieldShadowed(note: MetaNote, field: MetaField): boolean {
  return isShadowed(field.changedAt, field.field, note.opaqueFields);
}

export interface MetaChange {
  value: MetaValue;
  changedAt: number;
  ifAbsent: boolean;
}

/**
 * Puts one pending change into the document; false when it changes nothing (a seed for a
 * field that exists, or the value already held).
 */
export function setMetaField(doc: MetaDoc, noteId: string, field: MetaFieldName, change: MetaChange): boolean {
  let note = doc.notes.get(noteId);
  const held = note?.fields.get(field);
  const same = note?.opaqueFields.filter((o) => o.key === field) ?? [];
  if (change.ifAbsent && (held || same.length > 0)) return false;
  if (held && held.value === change.value) return false;
  if (!note) doc.notes.set(noteId, (note = newMetaNote(noteId)));
  note.fields.set(field, {
    field,
    value: change.value,
    changedAt: nextChangedAt(change.changedAt, held, same),
    rest: carriedRest(held, same, FIELD_KEYS),
  });
  note.opaqueFields = note.opaqueFields.filter((o) => o.key !== field);
  return true;
}

// ---- Choosing what to write on and what to apply

export type WarnCode = 'bak-future' | 'missing-bak' | 'corrupt-use-bak' | 'corrupt-no-bak' | 'future';

export const WARN_TEXT: Record<WarnCode, (bakState: SideState) => string> = {
  'bak-future': () => '.bak が新しいバージョンの形式のため .bak のローテーションを停止しました（新しい版のデータを保全）',
  'missing-bak': (s) => `本体が無く .bak が ${s} のため書き込みを停止しました（ミラー同期は停止中）`,
  'corrupt-use-bak': () => '本体が壊れているため .bak を基準に書き込みます（.bak のローテーションは停止）',
  'corrupt-no-bak': () => '本体が壊れており .bak も使えないため書き込みを停止しました（ミラー同期は停止中）',
  future: () => '新しいバージョンの形式のため読み取り専用として扱い、書き込み・適用を停止しました',
};

export interface BakView {
  state: SideState;
  /** The `.bak` could not be read at all (as opposed to read and found damaged). */
  readError: boolean;
}

export type BaseChoice = { base: 'main' | 'bak' | 'empty'; rotate: boolean; warn: WarnCode | null } | { base: null; warn: WarnCode | null };

/**
 * What a write is based on. `bak` is asked only when the main side's state needs it, so a
 * lazy decode of the `.bak` costs nothing in the common case.
 */
export function chooseBase(main: SideState, bak: () => BakView): BaseChoice {
  switch (main) {
    case 'ok': {
      const b = bak();
      if (b.state === 'future') return { base: 'main', rotate: false, warn: 'bak-future' };
      if (b.readError) return { base: 'main', rotate: false, warn: null };
      return { base: 'main', rotate: true, warn: null };
    }
    case 'missing': {
      const b = bak();
      if (b.state === 'ok') return { base: 'bak', rotate: false, warn: null };
      if (b.state === 'missing') return { base: 'empty', rotate: true, warn: null };
      return { base: null, warn: b.state === 'undecodable' ? null : 'missing-bak' };
    }
    case 'corrupt':
      return bak().state === 'ok' ? { base: 'bak', rotate: false, warn: 'corrupt-use-bak' } : { base: null, warn: 'corrupt-no-bak' };
    case 'future':
      return { base: null, warn: 'future' };
    case 'undecodable':
      return { base: null, warn: null };
  }
}

export type ApplyChoice = { use: 'main' | 'bak' | null; warn: WarnCode | null; deferred: boolean };

/** Which side a reconcile applies; `deferred` when the main side waits for a key. */
export function chooseApply(main: SideState, bak: () => BakView): ApplyChoice {
  switch (main) {
    case 'ok':
      return { use: 'main', warn: null, deferred: false };
    case 'undecodable':
      return { use: null, warn: null, deferred: true };
    case 'future':
      return { use: null, warn: 'future', deferred: false };
    case 'missing':
      return { use: bak().state === 'ok' ? 'bak' : null, warn: null, deferred: false };
    case 'corrupt':
      return bak().state === 'ok' ? { use: 'bak', warn: null, deferred: false } : { use: null, warn: 'corrupt-no-bak', deferred: false };
  }
}

/**
 * Folds a sync tool's conflict copy into `into`: keys missing here are taken over, opaque
 * items whose text is not present yet are appended, and known fields go to the later
 * writer. True when `into` changed.
 */
export function mergeMetaDoc(into: MetaDoc, copy: MetaDoc): boolean {
  let changed = false;
  for (const [k, v] of copy.top) {
    if (into.top.some(([have]) => have === k)) continue;
    into.top.push([k, v]);
    changed = true;
  }
  const addOpaque = (list: Json[], raw: Json) => {
    const text = JSON.stringify(raw);
    if (list.some((o) => JSON.stringify(o) === text)) return false;
    list.push(raw);
    return true;
  };
  for (const raw of copy.opaqueNotes) changed = addOpaque(into.opaqueNotes, raw) || changed;
  for (const [id, theirs] of copy.notes) {
    let mine = into.notes.get(id);
    if (!mine) into.notes.set(id, (mine = newMetaNote(id)));
    for (const [k, v] of Object.entries(theirs.rest)) {
      if (k in mine.rest) continue;
      mine.rest[k] = v;
      changed = true;
    }
    const rawFields = mine.opaqueFields.map((o) => o.raw);
    for (const o of theirs.opaqueFields) {
      if (!addOpaque(rawFields, o.raw)) continue;
      mine.opaqueFields.push(o);
      changed = true;
    }
    for (const [name, field] of theirs.fields) {
      const held = mine.fields.get(name);
      if (held && !metaBeats(field, held)) continue;
      mine.fields.set(name, { ...field, rest: { ...field.rest } });
      changed = true;
    }
  }
  return changed;
}
