// Reading and writing a notebook folder's settings file. Every write of one folder runs in
// one queue, backs the current body up first and replaces the file atomically; plain fields
// whose sealed twins exist are never written.

import { createKeyedChain } from '../window/chain';
import { call } from '../client/invoke';
import { appendOpLog } from '../client/oplog';
import { joinPath, normalizePath } from '../client/helpers';
import { atomicWriteText, prettyJson, readTextIfPresent } from './atomicText';

export const NOTEBOOKINFO = '.notebookinfo';
export const NOTEBOOKINFO_BAK = '.notebookinfo.bak';

export type NotebookInfo = Record<string, unknown>;

export class NotebookInfoReadError extends Error {
  constructor() {
    super('ノートブック設定ファイルを読み込めなかったため、変更を保存しませんでした');
    this.name = 'NotebookInfoReadError';
  }
}

export class NotebookInfoChangedError extends Error {
  constructor() {
    super('ノートブックの情報ファイルが他の操作で変わったため、変更しませんでした');
    this.name = 'NotebookInfoChangedError';
  }
}

const queue = createKeyedChain();
/** The queue of one notebook folder's settings writes. */
export function withNotebookInfoLock<T>(folderPath: string, step: () => Promise<T>): Promise<T> {
  const key = normalizePath(folderPath);
  const bump = () => writeStamps.set(key, (writeStamps.get(key) ?? 0) + 1);
  return queue(key, async () => {
    bump();
    try {
      return await step();
    } finally {
      bump();
    }
  });
}

// Moves each time a step of a folder's queue begins or ends in this window.
const writeStamps = new Map<string, number>();
/** Changes whenever this window began or ended a write of the folder's settings: a read of
 *  the file that spans a change may be older than what the window already shows. */
export function notebookInfoWriteStamp(folderPath: string): number {
  return writeStamps.get(normalizePath(folderPath)) ?? 0;
}
export const withNotebookInfoLockForManualRestore = withNotebookInfoLock;

export const parseInfoObject = (text: string | null): NotebookInfo | null => {
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as NotebookInfo) : null;
  } catch {
    return null;
  }
};

const SEALED_TWINS: [sealed: string, plain: string][] = [
  ['encrypted_name', 'name'],
  ['encrypted_emoji', 'emoji'],
  ['encrypted_theme', 'theme'],
  ['encrypted_line_spacing', 'lineSpacing'],
  ['encrypted_pinned_note_ids', 'pinnedNoteIds'],
];

/** A copy without the plain fields that the encryption record holds sealed. */
export function dropShadowedPlainFields(info: NotebookInfo, options: { keepPersistentId?: boolean } = {}): NotebookInfo {
  const out = { ...info };
  const enc = out.encryption;
  if (enc === null || typeof enc !== 'object') return out;
  const sealed = enc as Record<string, unknown>;
  for (const [twin, plain] of SEALED_TWINS) if (sealed[twin] !== undefined && sealed[twin] !== null) delete out[plain];
  if (!options.keepPersistentId && sealed.encrypted_persistent_id !== undefined && sealed.encrypted_persistent_id !== null)
    delete out.persistentId;
  return out;
}

/** Reads a folder's settings: the body, else its backup; null when neither is an object. */
export async function readNotebookInfoFile(folderPath: string): Promise<NotebookInfo | null> {
  for (const name of [NOTEBOOKINFO, NOTEBOOKINFO_BAK]) {
    const info = parseInfoObject(await readTextIfPresent(joinPath(folderPath, name)).catch(() => null));
    if (info) return info;
  }
  return null;
}

/**
 * Whether the backup's key-wrap lineage is newer than the body's, so that rotating would
 * lose a wrap; the key lifecycle plugs its rule in here.
 */
export type BakLineageCheck = (body: NotebookInfo, bak: NotebookInfo) => boolean | Promise<boolean>;
/** Puts the on-disk key fields back into a mutated settings object; returns the guarded names. */
export type KeyFieldGuard = (onDisk: NotebookInfo, next: NotebookInfo) => string[];

let bakLineageNewer: BakLineageCheck = () => false;
// Until the key lifecycle plugs in its own guard, the lineage record is never changed here.
let keyFieldGuard: KeyFieldGuard = (onDisk, next) => {
  if (JSON.stringify(onDisk.keyWrapLineage) === JSON.stringify(next.keyWrapLineage)) return [];
  if (onDisk.keyWrapLineage === undefined) delete next.keyWrapLineage;
  else next.keyWrapLineage = onDisk.keyWrapLineage;
  return ['keyWrapLineage'];
};
export function setBakLineageCheck(check: BakLineageCheck | null): void {
  bakLineageNewer = check ?? (() => false);
}
export function setKeyFieldGuard(guard: KeyFieldGuard): void {
  keyFieldGuard = guard;
}

/**
 * One body write of `text`, inside the folder's queue: the current object is backed up first
 * (unless told not to, or the backup's lineage is newer), then the file is replaced.
 */
export async function writeNotebookInfoTextUnlocked(folderPath: string, text: string, options: { rotate?: boolean } = {}): Promise<void> {
  const bodyPath = joinPath(folderPath, NOTEBOOKINFO);
  const bakPath = joinPath(folderPath, NOTEBOOKINFO_BAK);
  if (options.rotate !== false) {
    const bodyText = await readTextIfPresent(bodyPath).catch(() => null);
    const body = parseInfoObject(bodyText);
    if (body && bodyText !== null) {
      let bakText: string | null | undefined;
      try {
        bakText = await readTextIfPresent(bakPath);
      } catch {
        bakText = undefined; // present but unreadable: left alone
      }
      const bak = bakText === undefined ? undefined : parseInfoObject(bakText);
      if (bak && (await bakLineageNewer(body, bak))) await appendOpLog('NOTEBOOKINFO_BAK_ROTATION_SKIPPED', 'reason=bak-lineage-newer');
      else if (bakText !== undefined) await atomicWriteText(bakPath, bodyText);
    }
  }
  await atomicWriteText(bodyPath, text);
}

/** The text a settings object is written as: pretty-printed, without the shadowed plain fields. */
export const notebookInfoText = (info: NotebookInfo, options: { keepPersistentId?: boolean } = {}) =>
  prettyJson(dropShadowedPlainFields(info, options));

const writeBody = (folderPath: string, info: NotebookInfo, options: { rotate?: boolean; keepPersistentId?: boolean } = {}) =>
  writeNotebookInfoTextUnlocked(folderPath, notebookInfoText(info, options), options);

/** Creates a new folder's settings file; an existing file (or an unknown state) refuses. */
export async function writeNotebookInfoFile(vaultPath: string, folderName: string, info: NotebookInfo): Promise<void> {
  const folderPath = joinPath(vaultPath, folderName);
  await withNotebookInfoLock(folderPath, async () => {
    const text = prettyJson(dropShadowedPlainFields(info, { keepPersistentId: true }));
    const outcome = await call('notebookinfo_create_new', { vaultPath, folderName, text });
    if (outcome !== 'created') throw new Error(`notebookinfo_create_failed: ${outcome}`);
  });
}

export interface NotebookInfoPatch {
  name?: string;
  emoji?: string;
  theme?: string;
  lineSpacing?: string | null;
  mask_name?: string;
  mask_emoji?: string;
  encryption?: Record<string, unknown> | null;
  /** Sealed blobs to set (a value) or remove (null) inside `encryption`. */
  encryptionBlobs?: Record<string, unknown>;
  /** null removes the plain facet definitions (once they are sealed). */
  facetDefinitions?: null;
}

/** Applies a settings patch to the file under the folder's queue; returns the written object. */
export function updateNotebookInfoLocked(folderPath: string, patch: NotebookInfoPatch): Promise<NotebookInfo> {
  return withNotebookInfoLock(folderPath, async () => {
    const current = parseInfoObject(await readTextIfPresent(joinPath(folderPath, NOTEBOOKINFO)).catch(() => null));
    if (!current) throw new NotebookInfoReadError();
    const next: NotebookInfo = { ...current };
    for (const key of ['name', 'emoji', 'theme', 'mask_name', 'mask_emoji'] as const) if (patch[key] !== undefined) next[key] = patch[key];
    if (patch.facetDefinitions === null) delete next.facetDefinitions;
    if (patch.lineSpacing === null) delete next.lineSpacing;
    else if (patch.lineSpacing !== undefined) next.lineSpacing = patch.lineSpacing;
    if (patch.encryption === null) {
      delete next.encryption;
      delete next.mask_name;
      delete next.mask_emoji;
    } else if (patch.encryption !== undefined) next.encryption = patch.encryption;
    if (patch.encryptionBlobs && next.encryption && typeof next.encryption === 'object') {
      const enc = { ...(next.encryption as Record<string, unknown>) };
      for (const [blob, value] of Object.entries(patch.encryptionBlobs)) {
        if (value === null) delete enc[blob];
        else enc[blob] = value;
      }
      next.encryption = enc;
    }
    await writeBody(folderPath, next);
    return dropShadowedPlainFields(next);
  });
}

export const MUTATE_ATTEMPTS = 3;

/** Lets `mutate` change a copy of the file's object and writes it, unless the file moved on meanwhile. */
export function mutateNotebookInfoLocked(
  folderPath: string,
  mutate: (info: NotebookInfo) => NotebookInfo | null | Promise<NotebookInfo | null>,
): Promise<NotebookInfo | null> {
  return withNotebookInfoLock(folderPath, async () => {
    const bodyPath = joinPath(folderPath, NOTEBOOKINFO);
    for (let attempt = 0; attempt < MUTATE_ATTEMPTS; attempt++) {
      const text = await readTextIfPresent(bodyPath).catch(() => null);
      const onDisk = parseInfoObject(text);
      if (!onDisk) throw new NotebookInfoReadError();
      const next = await mutate(structuredClone(onDisk));
      if (next === null) return null;
      if ((await readTextIfPresent(bodyPath).catch(() => null)) !== text) continue;
      const guarded = keyFieldGuard(onDisk, next);
      if (guarded.length > 0) await appendOpLog('NOTEBOOKINFO_KEY_FIELD_GUARD', `fields=${guarded.join(',')}`);
      await writeBody(folderPath, next, { keepPersistentId: true });
      return next;
    }
    throw new NotebookInfoChangedError();
  });
}

/** The settings-file editor of the mirror reconciles: one guarded read-change-write. */
export async function editNotebookInfoFile(
  folderPath: string,
  edit: (info: NotebookInfo) => Promise<NotebookInfo | null>,
): Promise<'written' | 'unchanged' | 'unreadable' | 'conflict'> {
  try {
    return (await mutateNotebookInfoLocked(folderPath, edit)) === null ? 'unchanged' : 'written';
  } catch (err) {
    if (err instanceof NotebookInfoReadError) return 'unreadable';
    if (err instanceof NotebookInfoChangedError) return 'conflict';
    throw err;
  }
}
