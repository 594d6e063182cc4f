// The key fields of an encrypted notebook's settings file: the wrapped master key in
// `encryption`, the history of its wraps in `keyWrapLineage`, the copies a sync client or the
// backup may hold with other wraps, and the only writers allowed to change those fields.
// A wrap is newer than another when its lineage lists the other among its ancestors.

import { checkPasswordKeyWrapCandidates, keyWrapLineageMac } from '../client/commands';
import { isKdfParamsOutOfRangeError } from '../client/errors';
import { joinPath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import type { EncryptedBlob, KeyWrapLineageRecheck } from '../client/records';
import { fs } from '../client/shell';
import { atomicWriteText, prettyJson, readTextIfPresent } from './atomicText';
import {
  NOTEBOOKINFO,
  NOTEBOOKINFO_BAK,
  notebookInfoText,
  parseInfoObject,
  setBakLineageCheck,
  setKeyFieldGuard,
  withNotebookInfoLock,
  writeNotebookInfoTextUnlocked,
  type NotebookInfo,
} from './notebookInfo';

export type WrapField = 'password' | 'recovery';
export const WRAP_FIELDS: readonly WrapField[] = ['password', 'recovery'];

export const NOTEBOOKINFO_CONFLICT_COPY_MAX = 16;
export const NOTEBOOKINFO_CANDIDATE_MAX_BYTES = 1_048_576;
export const KEY_WRAP_LINEAGE_MAX_ANCESTORS = 16;
export const KEY_WRAP_LINEAGE_VERSION = 1;
export const KEY_WRAP_LINEAGE_KEY = 'keyWrapLineage';
export const KEY_WRAP_LINEAGE_MAC_KEY = 'mac';

const WRAP_KEY: Record<WrapField, string> = { password: 'password_wrapped_key', recovery: 'recovery_wrapped_key' };
export const KEY_FIELDS = [
  'kdf',
  'kdf_version',
  'salt',
  'argon2_params',
  'password_wrapped_key',
  'recovery_wrapped_key',
  'verify_blob',
  'file_extension',
] as const;
const GENERATION_FIELDS = KEY_FIELDS.filter((k) => k !== 'password_wrapped_key' && k !== 'recovery_wrapped_key');
const MAC_FORM = /^[0-9a-f]{64}$/;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';

export class KeyWrapCandidateRejectedError extends Error {
  constructor(
    // "reopen": a newer wrap opened, but writing it back did not save (password change).
    readonly kind: 'older' | 'diverged' | 'reopen',
    readonly field: WrapField,
  ) {
    super('ノートブックの鍵の情報の状態により、この操作は行いませんでした');
    this.name = 'KeyWrapCandidateRejectedError';
  }
}

/** The `encryption` object of a settings record, or null. */
export const encryptionOf = (info: unknown): Obj | null => (isObj(info) && isObj(info.encryption) ? info.encryption : null);

/** A wrap with both texts non-empty, or null. */
export function usableWrap(v: unknown): EncryptedBlob | null {
  return isObj(v) && isText(v.nonce) && isText(v.ciphertext) ? { nonce: v.nonce, ciphertext: v.ciphertext } : null;
}

/** The usable wrap a record holds for a field. */
export const wrapOf = (info: unknown, field: WrapField): EncryptedBlob | null => usableWrap(encryptionOf(info)?.[WRAP_KEY[field]]);

export function sameKeyWrap(a: unknown, b: unknown): boolean {
  return isObj(a) && isObj(b) && a.nonce === b.nonce && a.ciphertext === b.ciphertext;
}

function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b))
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => deepEqual(x, b[i]));
  if (!isObj(a) || !isObj(b)) return false;
  const ka = Object.keys(a);
  return ka.length === Object.keys(b).length && ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual(a[k], b[k]));
}

/** Two `encryption` objects with the same derivation settings, verify blob and extension. */
export const sameGeneration = (a: Obj, b: Obj) => GENERATION_FIELDS.every((k) => deepEqual(a[k], b[k]));

const lineageOf = (info: unknown): unknown => (isObj(info) ? info[KEY_WRAP_LINEAGE_KEY] : undefined);
const isCurrentLineage = (v: unknown): v is Obj => isObj(v) && v.v === KEY_WRAP_LINEAGE_VERSION;
const entryOf = (info: unknown, field: WrapField): Obj | null => {
  const lineage = lineageOf(info);
  return isObj(lineage) && isObj(lineage[field]) ? lineage[field] : null;
};

/** The nonces a record's wrap of `field` replaced, newest first; undefined when the lineage does not vouch for it. */
export function keyWrapLineageAncestorsOf(info: unknown, field: WrapField): string[] | undefined {
  const nonce = (encryptionOf(info)?.[WRAP_KEY[field]] as Obj | undefined)?.nonce;
  const lineage = lineageOf(info);
  if (!isText(nonce) || !isCurrentLineage(lineage) || !isObj(lineage[field])) return undefined;
  const entry = lineage[field];
  if (entry.cur !== nonce) return undefined;
  let list: string[];
  if (entry.ancestors === undefined || (Array.isArray(entry.ancestors) && entry.ancestors.length === 0)) {
    if (!isText(entry.prev)) return undefined;
    list = [entry.prev];
  } else {
    if (!Array.isArray(entry.ancestors) || !entry.ancestors.every(isText)) return undefined;
    list = entry.ancestors as string[];
    if (entry.prev !== undefined && entry.prev !== list[0]) return undefined;
  }
  return list.includes(nonce) ? undefined : [...list];
}

/** The lineage after the wrap of `field` is replaced by one with `newNonce`; null when none can be written. */
export function computeNextKeyWrapLineage(info: NotebookInfo, field: WrapField, newNonce: string): Obj | null {
  const current = (encryptionOf(info)?.[WRAP_KEY[field]] as Obj | undefined)?.nonce;
  const lineage = lineageOf(info);
  if (!isText(current) || !isText(newNonce) || newNonce === current) return null;
  if (lineage !== undefined && !isCurrentLineage(lineage)) return null;
  const ancestors = [current, ...(keyWrapLineageAncestorsOf(info, field) ?? [])].slice(0, KEY_WRAP_LINEAGE_MAX_ANCESTORS);
  if (ancestors.includes(newNonce)) return null;
  const entry: Obj = { ...(entryOf(info, field) ?? {}), cur: newNonce, prev: current, ancestors };
  delete entry[KEY_WRAP_LINEAGE_MAC_KEY];
  return { ...((lineage as Obj | undefined) ?? {}), v: KEY_WRAP_LINEAGE_VERSION, [field]: entry };
}

// The backup holds a newer wrap of `field` than the body.
function bakNewerFor(body: NotebookInfo, bak: NotebookInfo, field: WrapField): boolean {
  const bodyWrap = wrapOf(body, field);
  if (bodyWrap) return keyWrapLineageAncestorsOf(bak, field)?.includes(bodyWrap.nonce) === true;
  const bakWrap = wrapOf(bak, field);
  return bakWrap !== null && entryOf(body, field)?.cur === bakWrap.nonce;
}

/** Whether rotating the body over the backup would lose a newer wrap. */
export const isNotebookInfoBakLineageNewer = (body: NotebookInfo, bak: NotebookInfo) => WRAP_FIELDS.some((f) => bakNewerFor(body, bak, f));

// The rotation rule plugged into the settings writer: skipped when the backup is newer; a
// rotation that replaces the wrap the body's lineage names is noted.
async function rotationCheck(body: NotebookInfo, bak: NotebookInfo): Promise<boolean> {
  if (isNotebookInfoBakLineageNewer(body, bak)) return true;
  const bOnly = WRAP_FIELDS.filter((f) => {
    const bakWrap = wrapOf(bak, f);
    const bodyWrap = wrapOf(body, f);
    return bakWrap !== null && bodyWrap !== null && !sameKeyWrap(bakWrap, bodyWrap) && entryOf(body, f)?.cur === bakWrap.nonce;
  });
  if (bOnly.length > 0) await appendOpLog('NOTEBOOKINFO_BAK_ROTATED_B_ONLY', `field=${bOnly.join(',')}`);
  return false;
}

/** Ordinary settings writes put the on-disk key fields back; the names put back are returned. */
export function guardKeyFields(onDisk: NotebookInfo, next: NotebookInfo): string[] {
  const guarded: string[] = [];
  if (!deepEqual(onDisk[KEY_WRAP_LINEAGE_KEY], next[KEY_WRAP_LINEAGE_KEY])) {
    if (onDisk[KEY_WRAP_LINEAGE_KEY] === undefined) delete next[KEY_WRAP_LINEAGE_KEY];
    else next[KEY_WRAP_LINEAGE_KEY] = structuredClone(onDisk[KEY_WRAP_LINEAGE_KEY]);
    guarded.push(KEY_WRAP_LINEAGE_KEY);
  }
  if (isObj(next.encryption)) {
    const before = encryptionOf(onDisk) ?? {};
    const enc: Obj = { ...next.encryption };
    for (const k of KEY_FIELDS) {
      if (deepEqual(before[k], enc[k])) continue;
      if (Object.prototype.hasOwnProperty.call(before, k)) enc[k] = structuredClone(before[k]);
      else delete enc[k];
      guarded.push(k);
    }
    next.encryption = enc;
  }
  return guarded;
}

let installed = false;
/** Plugs the rotation rule and the key-field guard into the settings writer (once). */
export function installKeyWrapRules(): void {
  if (installed) return;
  installed = true;
  setBakLineageCheck(rotationCheck);
  setKeyFieldGuard(guardKeyFields);
}

/** The newer `encryption` with the key fields the older one holds. */
export function keepCurrentKeyFields(older: Obj, newer: Obj): Obj {
  const out: Obj = { ...newer };
  for (const k of KEY_FIELDS) if (Object.prototype.hasOwnProperty.call(older, k)) out[k] = older[k];
  return out;
}

// ---- Reading without healing

/** The body as it is on disk: the object, or null when it is missing or not an object. Read failures throw. */
export async function readNotebookInfoObjectNoHeal(folderPath: string): Promise<NotebookInfo | null> {
  return parseInfoObject(await readTextIfPresent(joinPath(folderPath, NOTEBOOKINFO)));
}

export async function readNotebookEncryptionNoHeal(folderPath: string): Promise<Obj | null> {
  return encryptionOf(await readNotebookInfoObjectNoHeal(folderPath));
}

// ---- Candidate copies

/** Whether a file name is a sync client's copy of the settings file. */
export function isNotebookInfoConflictCopyName(name: string): boolean {
  const n = name.toLowerCase();
  if (!n.startsWith(NOTEBOOKINFO) || n === NOTEBOOKINFO || n === NOTEBOOKINFO_BAK || n.endsWith('.tmp')) return false;
  return !['.conflict-local-', '.corrupt-', '.cloud.'].some((part) => n.includes(part));
}

const byNameDescending = (a: string, b: string) => (a < b ? 1 : a > b ? -1 : 0);

/** The conflict copies in a folder, by name descending. */
export async function listNotebookInfoConflictCopies(folderPath: string): Promise<string[]> {
  const entries = await fs.readDir(folderPath);
  return entries
    .filter((e) => !e.isDirectory && isNotebookInfoConflictCopyName(e.name))
    .map((e) => e.name)
    .sort(byNameDescending);
}

export interface CandidateSource {
  file: string;
  info: NotebookInfo;
}

const skipped = (reason: string, name: string) => appendOpLog('NOTEBOOKINFO_CANDIDATE_SKIPPED', `reason=${reason} file=${name}`);
const isMissing = async (path: string) => !(await fs.exists(path));

export type NotebookInfoCopyRead =
  | { kind: 'read'; text: string; info: NotebookInfo; mtime: number }
  | { kind: 'skipped'; reason: 'too_large' | 'bad_json' | 'bad_shape' }
  | { kind: 'missing' };

/** One copy of a settings file as a candidate: missing, skipped (over 1 MiB, not JSON, not an object) or read. Read failures throw. */
export async function readNotebookInfoCopy(file: string): Promise<NotebookInfoCopyRead> {
  if (await isMissing(file)) return { kind: 'missing' };
  const { size, mtime } = await fs.stat(file);
  if (size > NOTEBOOKINFO_CANDIDATE_MAX_BYTES) return { kind: 'skipped', reason: 'too_large' };
  const text = await readTextIfPresent(file);
  if (text === null) return { kind: 'missing' };
  if (text.length > NOTEBOOKINFO_CANDIDATE_MAX_BYTES) return { kind: 'skipped', reason: 'too_large' };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { kind: 'skipped', reason: 'bad_json' };
  }
  return isObj(value) ? { kind: 'read', text, info: value, mtime } : { kind: 'skipped', reason: 'bad_shape' };
}

/** The readable encrypted copies: the first 16 conflict copies, then the backup. */
export async function collectKeyWrapCandidateSources(folderPath: string): Promise<CandidateSource[]> {
  const names = [...(await listNotebookInfoConflictCopies(folderPath)).slice(0, NOTEBOOKINFO_CONFLICT_COPY_MAX), NOTEBOOKINFO_BAK];
  const out: CandidateSource[] = [];
  for (const name of names) {
    const file = joinPath(folderPath, name);
    const read = await readNotebookInfoCopy(file);
    if (read.kind === 'missing') continue;
    if (read.kind === 'skipped' || !isObj(read.info.encryption)) {
      await skipped(read.kind === 'skipped' ? read.reason : 'bad_shape', name);
      continue;
    }
    out.push({ file, info: read.info });
  }
  return out;
}

export interface CandidateGroup {
  wrap: EncryptedBlob;
  files: string[];
  info: NotebookInfo;
}

/** The copies' wraps of a field that differ from the body's, one group per wrap in first-seen order. */
export function groupKeyWrapCandidates(body: NotebookInfo, sources: readonly CandidateSource[], field: WrapField): CandidateGroup[] {
  const bodyWrap = wrapOf(body, field);
  const groups: CandidateGroup[] = [];
  for (const src of sources) {
    const wrap = wrapOf(src.info, field);
    if (!wrap || (bodyWrap && sameKeyWrap(wrap, bodyWrap))) continue;
    const group = groups.find((g) => sameKeyWrap(g.wrap, wrap));
    if (!group) {
      groups.push({ wrap, files: [src.file], info: src.info });
      continue;
    }
    group.files.push(src.file);
    if (keyWrapLineageAncestorsOf(group.info, field) === undefined && keyWrapLineageAncestorsOf(src.info, field) !== undefined)
      group.info = src.info;
  }
  return groups;
}

export type CandidateClass = 'newest' | 'older' | 'diverged' | 'other-generation';
export type KeyWrapSelection =
  | { kind: 'newest'; candidate: CandidateGroup; classes: CandidateClass[] }
  | { kind: 'none'; classes: CandidateClass[] };

/** Which copy holds the one wrap newer than the body's and every other copy's, and the class of each group. */
export function selectNewestKeyWrapCandidate(body: NotebookInfo, groups: readonly CandidateGroup[], field: WrapField): KeyWrapSelection {
  const bodyWrap = wrapOf(body, field);
  const m = bodyWrap?.nonce;
  const a = keyWrapLineageAncestorsOf(body, field) ?? [];
  const bodyEnc = encryptionOf(body);
  const sameGen = groups.map((g) => {
    const enc = encryptionOf(g.info);
    return bodyEnc !== null && enc !== null && sameGeneration(bodyEnc, enc) && !(bodyWrap && sameKeyWrap(g.wrap, bodyWrap));
  });
  const ancestors = groups.map((g, i) => (sameGen[i] ? keyWrapLineageAncestorsOf(g.info, field) : undefined));
  const qualifies = (i: number) => {
    const anc = ancestors[i];
    if (!anc || m === undefined || !anc.includes(m) || a.includes(groups[i]!.wrap.nonce)) return false;
    return groups.every(
      (h, j) =>
        j === i ||
        ancestors[j] === undefined ||
        sameKeyWrap(h.wrap, groups[i]!.wrap) ||
        anc.includes(h.wrap.nonce) ||
        a.includes(h.wrap.nonce),
    );
  };
  const qualifying = groups.map((_, i) => i).filter(qualifies);
  const newest = qualifying.length === 1 ? qualifying[0]! : -1;
  const newestAnc = newest >= 0 ? (ancestors[newest] ?? []) : [];
  const classes = groups.map((g, i): CandidateClass => {
    if (!sameGen[i]) return 'other-generation';
    if (i === newest) return 'newest';
    return a.includes(g.wrap.nonce) || newestAnc.includes(g.wrap.nonce) ? 'older' : 'diverged';
  });
  return newest >= 0 ? { kind: 'newest', candidate: groups[newest]!, classes } : { kind: 'none', classes };
}

export interface PreparedCandidates {
  main: NotebookInfo;
  mainEncryption: Obj;
  candidates: CandidateGroup[];
  selection: KeyWrapSelection;
  sources: CandidateSource[];
}

/** The body, its copies' groups for one field and the newest selection; null without an encrypted body. */
export async function prepareKeyWrapCandidates(folderPath: string, field: WrapField): Promise<PreparedCandidates | null> {
  const main = await readNotebookInfoObjectNoHeal(folderPath);
  const mainEncryption = encryptionOf(main);
  if (!main || !mainEncryption) return null;
  const sources = await collectKeyWrapCandidateSources(folderPath);
  const candidates = groupKeyWrapCandidates(main, sources, field);
  return { main, mainEncryption, candidates, selection: selectNewestKeyWrapCandidate(main, candidates, field), sources };
}

export interface TryEntry {
  kind: 'main' | 'newest' | 'older' | 'diverged' | 'legacy';
  wrap: EncryptedBlob;
  candidate: CandidateGroup | null;
}

/** The wraps a secret may open (`accept`) and those only checked to explain a refusal (`check`). */
export function buildKeyWrapTryList(
  prepared: PreparedCandidates,
  field: WrapField,
  options: { currentWrap?: unknown; allowLegacy?: boolean } = {},
): { accept: TryEntry[]; check: TryEntry[] } {
  const accept: TryEntry[] = [];
  const check: TryEntry[] = [];
  const bodyWrap = wrapOf(prepared.main, field);
  if (options.currentWrap !== undefined && options.currentWrap !== null && bodyWrap && !sameKeyWrap(bodyWrap, options.currentWrap))
    accept.push({ kind: 'main', wrap: bodyWrap, candidate: null });
  const sel = prepared.selection;
  if (sel.kind === 'newest') accept.push({ kind: 'newest', wrap: sel.candidate.wrap, candidate: sel.candidate });
  prepared.candidates.forEach((g, i) => {
    const cls = sel.classes[i];
    if (cls === 'older') check.push({ kind: 'older', wrap: g.wrap, candidate: g });
    else if (cls === 'diverged') {
      const legacy =
        options.allowLegacy === true &&
        field === 'recovery' &&
        keyWrapLineageAncestorsOf(prepared.main, 'recovery') === undefined &&
        keyWrapLineageAncestorsOf(g.info, 'recovery') === undefined;
      (legacy ? accept : check).push({ kind: legacy ? 'legacy' : 'diverged', wrap: g.wrap, candidate: g });
    }
  });
  return { accept, check };
}

const lineageCopy = (info: unknown) => {
  const l = lineageOf(info);
  return isObj(l) ? structuredClone(l) : null;
};

/** What the back end checks again before it accepts a wrap: the body's wrap and lineage, and each accepted copy's lineage. */
export function buildKeyWrapLineageRecheck(
  prepared: PreparedCandidates,
  field: WrapField,
  accept: readonly TryEntry[],
): KeyWrapLineageRecheck {
  return {
    mainWrap: wrapOf(prepared.main, field),
    mainLineage: lineageCopy(prepared.main),
    acceptLineages: accept.map((e) => (e.kind === 'main' || !e.candidate ? null : lineageCopy(e.candidate.info))),
  };
}

/** The nonce the body's lineage expects when the body's wrap of `field` was set back to an ancestor; else null. */
export function detectKeyWrapRollback(body: NotebookInfo, field: WrapField): string | null {
  const r = wrapOf(body, field)?.nonce;
  const lineage = lineageOf(body);
  const s = entryOf(body, field)?.cur;
  if (r === undefined || !isCurrentLineage(lineage) || !isText(s) || s === r) return null;
  const probe = { encryption: { [WRAP_KEY[field]]: { nonce: s } }, [KEY_WRAP_LINEAGE_KEY]: lineage };
  return keyWrapLineageAncestorsOf(probe, field)?.includes(r) ? s : null;
}

// ---- Writers

export type KeyPatchResult =
  | 'written'
  | 'written-unauthenticated'
  | 'written-bak-stale'
  | 'unconfirmed'
  | 'replaced'
  | 'write-failed'
  | 'held'
  | 'conflict'
  | 'unreadable'
  | 'mismatch';
export type ReapplyResult =
  | 'written'
  | 'written-bak-stale'
  | 'unconfirmed'
  | 'replaced'
  | 'write-failed'
  | 'stale'
  | 'conflict'
  | 'held'
  | 'unreadable';
type HeldCheck = () => boolean | Promise<boolean>;

export function classifyNotebookInfoKeyPatchResult(r: KeyPatchResult): 'saved' | 'unconfirmed' | 'failed' {
  if (r === 'written' || r === 'written-unauthenticated' || r === 'written-bak-stale') return 'saved';
  return r === 'unconfirmed' ? 'unconfirmed' : 'failed';
}

export const isKeyWrapReapplySaved = (r: ReapplyResult) => r === 'written' || r === 'written-bak-stale';

const bodyPath = (folder: string) => joinPath(folder, NOTEBOOKINFO);
const readBody = (folder: string) => readTextIfPresent(bodyPath(folder));

/** A copy of `text`'s object with the backup's newer wraps of the other fields; null when nothing is kept from the backup. */
export function mergeNewerKeyWrapsIntoBak(
  text: NotebookInfo,
  bak: NotebookInfo,
  written: WrapField,
): { merged: NotebookInfo; fields: WrapField[] } | 'lineage-unknown' | null {
  const textEnc = encryptionOf(text);
  const bakEnc = encryptionOf(bak);
  const fields = WRAP_FIELDS.filter(
    (f) => f !== written && textEnc !== null && bakEnc !== null && sameGeneration(bakEnc, textEnc) && bakNewerFor(text, bak, f),
  );
  if (fields.length === 0) return null;
  const lineage = lineageOf(text);
  if (lineage !== undefined && !isCurrentLineage(lineage)) return 'lineage-unknown';
  const merged = structuredClone(text);
  const enc = merged.encryption as Obj;
  const nextLineage: Obj = { ...((lineage as Obj | undefined) ?? {}), v: KEY_WRAP_LINEAGE_VERSION };
  for (const f of fields) {
    enc[WRAP_KEY[f]] = structuredClone(bakEnc![WRAP_KEY[f]]);
    if (keyWrapLineageAncestorsOf(bak, f) !== undefined) nextLineage[f] = structuredClone(entryOf(bak, f));
  }
  merged[KEY_WRAP_LINEAGE_KEY] = nextLineage;
  return { merged, fields };
}

/** Brings the backup up to the written text without losing a newer wrap it holds. */
export async function reconcileNotebookInfoBak(folder: string, text: string, written: WrapField): Promise<'written' | 'merged' | 'kept'> {
  const bakPath = joinPath(folder, NOTEBOOKINFO_BAK);
  let bakText: string | null;
  try {
    bakText = await readTextIfPresent(bakPath);
  } catch {
    const absent = await fs.exists(bakPath).then(
      (e) => !e,
      () => false,
    );
    if (!absent) {
      await appendOpLog('NOTEBOOKINFO_BAK_KEYWRAP_KEPT', `field=${written} reason=bak-unreadable`);
      return 'kept';
    }
    bakText = null;
  }
  const t = parseInfoObject(text);
  const bak = parseInfoObject(bakText);
  const plan = t && bak ? mergeNewerKeyWrapsIntoBak(t, bak, written) : null;
  if (plan === 'lineage-unknown') {
    await appendOpLog('NOTEBOOKINFO_BAK_KEYWRAP_KEPT', `field=${written} reason=lineage-unknown`);
    return 'kept';
  }
  if (!plan) {
    await atomicWriteText(bakPath, text);
    return 'written';
  }
  await atomicWriteText(bakPath, prettyJson(plan.merged));
  await appendOpLog('NOTEBOOKINFO_BAK_KEYWRAP_KEPT', `field=${plan.fields.join(',')}`);
  return 'merged';
}

// The body's text as it is now; null when it is gone or cannot be read.
const bodyNow = (folder: string) => readBody(folder).catch(() => null);

// What a read-back found after a write: null when it holds `text`.
async function readBackVerdict(
  folder: string,
  text: string,
  threw: boolean,
  before: string | null,
): Promise<'unconfirmed' | 'write-failed' | 'replaced' | null> {
  const now = await bodyNow(folder);
  if (now === null) return 'unconfirmed';
  if (now === text) return null;
  return threw && now === before ? 'write-failed' : 'replaced';
}

// The write of a new wrap, then its lineage MAC from the back end, each step read back.
async function authenticatedWrite(
  folder: string,
  before: string,
  text: string,
  field: WrapField,
  lineage: Obj | null,
  notebookId: string | undefined,
): Promise<KeyPatchResult> {
  let threw = false;
  try {
    await writeNotebookInfoTextUnlocked(folder, text);
  } catch {
    threw = true;
  }
  const first = await readBackVerdict(folder, text, threw, before);
  if (first) return first;
  const bakWrote = await reconcileNotebookInfoBak(folder, text, field).then(
    (r) => r !== 'kept',
    () => false,
  );
  if (!notebookId || !lineage) return 'written-unauthenticated';
  const info = JSON.parse(text) as NotebookInfo;
  const mac = await keyWrapLineageMac({ notebookId, info, field }).catch(() => null);
  if (typeof mac !== 'string' || !MAC_FORM.test(mac)) return 'written-unauthenticated';
  const changed = bakWrote ? 'unconfirmed' : 'replaced';
  const again = await readBackVerdict(folder, text, false, text);
  if (again) return again === 'unconfirmed' ? 'unconfirmed' : changed;
  ((info[KEY_WRAP_LINEAGE_KEY] as Obj)[field] as Obj)[KEY_WRAP_LINEAGE_MAC_KEY] = mac;
  const authText = prettyJson(info);
  await atomicWriteText(bodyPath(folder), authText).catch(() => undefined);
  const now = await bodyNow(folder);
  if (now === null) return 'unconfirmed';
  if (now === text) return 'written-unauthenticated';
  if (now !== authText) return changed;
  return (await reconcileNotebookInfoBak(folder, authText, field).catch(() => 'kept' as const)) === 'kept'
    ? 'written-bak-stale'
    : 'written';
}

async function logPatch(field: WrapField, result: KeyPatchResult): Promise<KeyPatchResult> {
  if (result !== 'written') await appendOpLog('NOTEBOOKINFO_KEY_PATCH', `field=${field} result=${result}`);
  return result;
}

// One wrap write under the folder's lock: `refuse` looks at the body first; the new wrap and
// the next lineage are put in, and the body must not change before the write.
function patchWrap(
  folder: string,
  field: WrapField,
  next: EncryptedBlob,
  options: { isHeld?: HeldCheck; notebookId?: string },
  refuse: (body: NotebookInfo, enc: Obj) => KeyPatchResult | null,
): Promise<KeyPatchResult> {
  return withNotebookInfoLock(folder, async () => {
    if (await options.isHeld?.()) return logPatch(field, 'held');
    let before: string | null;
    try {
      before = await readBody(folder);
    } catch {
      return logPatch(field, 'unreadable');
    }
    const body = parseInfoObject(before);
    const enc = encryptionOf(body);
    if (!body || !enc || before === null) return logPatch(field, 'unreadable');
    const refused = refuse(body, enc);
    if (refused) return logPatch(field, refused);
    const out = structuredClone(body);
    (out.encryption as Obj)[WRAP_KEY[field]] = { nonce: next.nonce, ciphertext: next.ciphertext };
    const lineage = computeNextKeyWrapLineage(body, field, next.nonce);
    if (lineage) out[KEY_WRAP_LINEAGE_KEY] = lineage;
    const text = notebookInfoText(out);
    const recheck = await readBody(folder).catch(() => null);
    if (recheck !== before) return logPatch(field, 'conflict');
    if (await options.isHeld?.()) return logPatch(field, 'held');
    return logPatch(field, await authenticatedWrite(folder, before, text, field, lineage, options.notebookId));
  });
}

/** Replaces the password wrap, when the file still holds the generation and wrap of `expect`. */
export function patchNotebookInfoPasswordWrappedKey(
  folder: string,
  change: { expect: Obj; next: EncryptedBlob },
  options: { isHeld?: HeldCheck; notebookId?: string } = {},
): Promise<KeyPatchResult> {
  return patchWrap(folder, 'password', change.next, options, (_body, enc) => {
    if (!sameGeneration(enc, change.expect)) return 'mismatch';
    return sameKeyWrap(enc.password_wrapped_key, change.expect.password_wrapped_key) ? null : 'conflict';
  });
}

export function patchNotebookInfoRecoveryWrappedKey(
  folder: string,
  next: EncryptedBlob,
  options: { isHeld?: HeldCheck; notebookId?: string } = {},
): Promise<KeyPatchResult> {
  return patchWrap(folder, 'recovery', next, options, () => null);
}

/** The body with the verified newest wrap put back, or "stale" when the copies no longer show it as newest. */
export function planVerifiedKeyWrapReapply(
  body: NotebookInfo,
  groups: readonly CandidateGroup[],
  field: WrapField,
  verifiedWrap: EncryptedBlob,
  sources: readonly CandidateSource[] = [],
): { body: NotebookInfo; files: string[] } | 'stale' {
  const sel = selectNewestKeyWrapCandidate(body, groups, field);
  if (sel.kind !== 'newest' || !sameKeyWrap(sel.candidate.wrap, verifiedWrap) || !isObj(lineageOf(sel.candidate.info))) return 'stale';
  const bodyLineage = lineageOf(body);
  if (bodyLineage !== undefined && !isCurrentLineage(bodyLineage)) return 'stale';
  const files = sel.candidate.files;
  const infos = files.map((f) => sources.find((s) => s.file === f)?.info ?? (f === files[0] ? sel.candidate.info : undefined));
  const holding = infos.filter((i): i is NotebookInfo => i !== undefined && sameKeyWrap(encryptionOf(i)?.[WRAP_KEY[field]], verifiedWrap));
  const from = holding.find((i) => keyWrapLineageAncestorsOf(i, field) !== undefined) ?? holding[0];
  const wrap = from
    ? structuredClone(encryptionOf(from)![WRAP_KEY[field]])
    : { nonce: verifiedWrap.nonce, ciphertext: verifiedWrap.ciphertext };
  const next = structuredClone(body);
  (next.encryption as Obj)[WRAP_KEY[field]] = wrap;
  next[KEY_WRAP_LINEAGE_KEY] = {
    ...((bodyLineage as Obj | undefined) ?? {}),
    v: KEY_WRAP_LINEAGE_VERSION,
    [field]: structuredClone(entryOf(sel.candidate.info, field)),
  };
  return { body: next, files };
}

const baseName = (p: string) => p.slice(p.lastIndexOf('/') + 1);

/** Writes the newest wrap a secret just opened back into the settings file. */
export function applyVerifiedKeyWrapReapply(
  folder: string,
  change: { field: WrapField; verifiedWrap: EncryptedBlob },
  options: { isHeld?: HeldCheck } = {},
): Promise<ReapplyResult> {
  const { field } = change;
  return withNotebookInfoLock(folder, async (): Promise<ReapplyResult> => {
    if (await options.isHeld?.()) return 'held';
    let before: string | null;
    let sources: CandidateSource[];
    try {
      before = await readBody(folder);
      sources = await collectKeyWrapCandidateSources(folder);
    } catch {
      return 'unreadable';
    }
    const body = parseInfoObject(before);
    if (!body || !encryptionOf(body) || before === null) return 'unreadable';
    const plan = planVerifiedKeyWrapReapply(body, groupKeyWrapCandidates(body, sources, field), field, change.verifiedWrap, sources);
    if (plan === 'stale') return 'stale';
    const names = plan.files.map(baseName).join(',');
    if ((await readBody(folder).catch(() => null)) !== before) return 'conflict';
    if (await options.isHeld?.()) return 'held';
    const text = notebookInfoText(plan.body);
    let threw = false;
    try {
      await writeNotebookInfoTextUnlocked(folder, text, { rotate: !plan.files.includes(joinPath(folder, NOTEBOOKINFO_BAK)) });
    } catch {
      threw = true;
    }
    const verdict = await readBackVerdict(folder, text, threw, before);
    if (verdict) {
      await appendOpLog('NOTEBOOKINFO_KEYWRAP_REAPPLY', `field=${field} result=${verdict} files=${names}`);
      return verdict;
    }
    await appendOpLog('NOTEBOOKINFO_KEYWRAP_REAPPLIED', `field=${field} files=${names}`);
    return (await reconcileNotebookInfoBak(folder, text, field).catch(() => 'kept' as const)) === 'kept' ? 'written-bak-stale' : 'written';
  });
}

/**
 * When the stored password wrap refused a password: which copy's wrap it opens instead.
 * A newest wrap it opens is written back ("rescued" once saved, else "reopen").
 */
export async function rescueKeyWrapForPasswordConfirm(
  notebookId: string,
  folder: string,
  password: string,
  options: { currentWrap?: unknown; isHeld?: HeldCheck } = {},
): Promise<'none' | 'main' | 'rescued' | 'reopen' | 'older' | 'diverged'> {
  const prepared = await prepareKeyWrapCandidates(folder, 'password').catch(() => null);
  if (!prepared) return 'none';
  const { accept, check } = buildKeyWrapTryList(prepared, 'password', { currentWrap: options.currentWrap, allowLegacy: false });
  const all = [...accept, ...check];
  if (all.length === 0) return 'none';
  const enc = prepared.mainEncryption;
  let index: unknown;
  try {
    index = await checkPasswordKeyWrapCandidates({
      notebookId,
      password,
      saltHex: String(enc.salt ?? ''),
      argon2Params: enc.argon2_params as never,
      candidates: all.map((e) => e.wrap),
    });
  } catch (err) {
    if (isKdfParamsOutOfRangeError(err)) throw err;
    return 'none';
  }
  const entry = typeof index === 'number' ? all[index] : undefined;
  if (!entry) return 'none';
  if (entry.kind === 'main') return 'main';
  if (entry.kind === 'newest')
    return isKeyWrapReapplySaved(
      await applyVerifiedKeyWrapReapply(folder, { field: 'password', verifiedWrap: entry.wrap }, { isHeld: options.isHeld }),
    )
      ? 'rescued'
      : 'reopen';
  return entry.kind === 'older' ? 'older' : 'diverged';
}
