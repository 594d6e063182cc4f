// The vault-wide preference file `.vault-prefs.json` of one window: one cached read per
// vault, compare-and-swap writes queued one after another, and the window events by which
// the windows tell each other that the file changed. While the file cannot be read, every
// write is refused, so that nothing ever recreates a file another device still holds.

import { errorText } from './errors';
import { joinPath, normalizePath } from './helpers';
import { call, emit, listen } from './invoke';
import type { Release } from './bridge';
import { sessionNow } from './sessions';
import { fs, store } from './shell';

export const VAULT_PREFS_UNAVAILABLE_TTL_MS = 30_000;
export const VAULT_PREFS_CHANGED_EVENT = 'kq-vault-prefs-changed';
export const DEFAULT_SNAPSHOT_GENERATIONS = 100;
export const SETTINGS_STORE = 'vault-settings.json';
const MAX_ATTEMPTS = 3;
const QUARANTINE_DIR = 'vault-prefs-quarantine';
const QUARANTINE_KEEP = 3;

export type AppLanguage = 'ja' | 'en' | 'de' | 'fr' | 'es' | 'pt';
const LANGUAGES: readonly string[] = ['ja', 'en', 'de', 'fr', 'es', 'pt'];
const isLanguage = (v: unknown): v is AppLanguage => typeof v === 'string' && LANGUAGES.includes(v);
const isTheme = (v: unknown): v is 'dark' | 'light' => v === 'dark' || v === 'light';

export interface LastSessionEntry {
  noteId?: string;
  folioId?: string;
  [key: string]: unknown;
}

export interface VaultPrefs {
  appLanguage?: AppLanguage;
  appTheme?: 'dark' | 'light';
  globalLineSpacing?: string;
  globalFontSize?: number;
  lastSession?: Record<string, LastSessionEntry>;
  lastActiveNotebookId?: string | null;
  shortcutKeys?: Record<string, string>;
  snapshotGenerations?: number;
  [key: string]: unknown;
}

export type UnavailableReason = 'unavailable-io' | 'unavailable-corrupt';

export class VaultPrefsUnavailableError extends Error {
  readonly reason: UnavailableReason;
  readonly vaultPath: string;
  constructor(reason: UnavailableReason, vaultPath: string) {
    super(`.vault-prefs.json is unavailable (${reason})`);
    this.name = 'VaultPrefsUnavailableError';
    this.reason = reason;
    this.vaultPath = vaultPath;
  }
}

export class VaultPrefsStaleError extends Error {
  readonly vaultPath: string;
  constructor(vaultPath: string) {
    super('.vault-prefs.json load result is stale');
    this.name = 'VaultPrefsStaleError';
    this.vaultPath = vaultPath;
  }
}

// ---- Reading

type PrefsRead =
  | { kind: 'ok'; prefs: VaultPrefs; tag: string; bytes: Uint8Array }
  | { kind: 'absent' }
  | { kind: 'unavailable'; reason: UnavailableReason; tag: string; bytes: Uint8Array | null };

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Judges the bytes of the file: absent, not UTF-8 or not a JSON object, or preferences. */
export function parseVaultPrefs(exists: boolean, bytes: readonly number[] | null, tag: string): PrefsRead {
  if (!exists || !bytes || bytes.length === 0) return { kind: 'absent' };
  const raw = Uint8Array.from(bytes);
  let parsed: unknown;
  try {
    parsed = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(raw));
  } catch {
    return { kind: 'unavailable', reason: 'unavailable-corrupt', tag, bytes: raw };
  }
  return isObj(parsed)
    ? { kind: 'ok', prefs: parsed as VaultPrefs, tag, bytes: raw }
    : { kind: 'unavailable', reason: 'unavailable-corrupt', tag, bytes: raw };
}

async function readPrefs(vaultPath: string): Promise<PrefsRead> {
  try {
    const r = await call('vault_prefs_read', { vaultPath });
    if (!isObj(r) || typeof r.exists !== 'boolean' || typeof r.tag !== 'string' || !(r.bytes === null || Array.isArray(r.bytes)))
      return { kind: 'unavailable', reason: 'unavailable-io', tag: '', bytes: null };
    return parseVaultPrefs(r.exists, r.bytes, r.tag);
  } catch {
    return { kind: 'unavailable', reason: 'unavailable-io', tag: '', bytes: null };
  }
}

export const serialiseVaultPrefs = (prefs: VaultPrefs) => JSON.stringify(prefs, null, 2);

// ---- The store file (`vault-settings.json`)

const settings = () => store(SETTINGS_STORE);

/** Writes keys of the store file and saves it (the store's own settings writer). */
export async function writeVaultSettings(patch: Record<string, unknown>): Promise<void> {
  const s = settings();
  for (const [k, v] of Object.entries(patch)) await s.set(k, v);
  await s.save();
}

/** The preferences a new file starts with: the store file's values first, else the defaults. */
export async function vaultPrefsDefaults(): Promise<VaultPrefs> {
  const get = (key: string) =>
    settings()
      .get(key)
      .catch(() => null);
  const [lang, theme, spacing, size, session, active] = await Promise.all(
    ['appLanguage', 'appTheme', 'globalLineSpacing', 'globalFontSize', 'lastSession', 'lastActiveNotebookId'].map(get),
  );
  return {
    appLanguage: isLanguage(lang) ? lang : 'en',
    appTheme: theme === 'light' ? 'light' : 'dark',
    globalLineSpacing: typeof spacing === 'string' ? spacing : 'standard',
    globalFontSize: typeof size === 'number' && Number.isFinite(size) ? size : 14,
    lastSession: isObj(session) ? (session as VaultPrefs['lastSession']) : {},
    lastActiveNotebookId: typeof active === 'string' ? active : null,
  };
}

/** Mirrors language and theme into the store file, which the first paint of a window reads. */
async function copyToSettings(prefs: VaultPrefs): Promise<void> {
  try {
    const s = settings();
    const patch: Record<string, unknown> = {};
    if (isLanguage(prefs.appLanguage) && (await s.get('appLanguage')) !== prefs.appLanguage) patch.appLanguage = prefs.appLanguage;
    if (isTheme(prefs.appTheme) && (await s.get('appTheme')) !== prefs.appTheme) patch.appTheme = prefs.appTheme;
    if (Object.keys(patch).length > 0) await writeVaultSettings(patch);
  } catch {
    // the store file is a convenience copy; the preference file holds the truth
  }
}

// ---- The window's cache

interface Cached {
  path: string;
  rawPath: string;
  prefs: VaultPrefs;
  tag: string;
  gen: number;
}

let cache: Cached | null = null;
let unavailable: { path: string; rawPath: string; reason: UnavailableReason; time: number } | null = null;
let generation = 0;
let loading: { path: string; promise: Promise<VaultPrefs> } | null = null;
let currentVault: string | null = null;

export type Availability = { available: true; prefs: VaultPrefs } | { available: false; reason: UnavailableReason };
const availabilityListeners = new Set<(a: Availability) => void>();
const prefsListeners = new Set<(prefs: VaultPrefs) => void>();
let toldAvailability: string | null = null;

function tellAvailability(a: Availability): void {
  const key = a.available ? 'available' : a.reason;
  if (key === toldAvailability) return;
  toldAvailability = key;
  for (const l of [...availabilityListeners]) l(a);
}

function tellPrefs(prefs: VaultPrefs): void {
  for (const l of [...prefsListeners]) l(prefs);
}

export function subscribeVaultPrefsAvailability(listener: (a: Availability) => void): () => void {
  availabilityListeners.add(listener);
  return () => availabilityListeners.delete(listener);
}

/** Hears every new content of the preferences (this window's writes and other windows'). */
export function subscribeVaultPrefs(listener: (prefs: VaultPrefs) => void): () => void {
  prefsListeners.add(listener);
  return () => prefsListeners.delete(listener);
}

export function isVaultPrefsUnavailable(vaultPath?: string): boolean {
  return unavailable !== null && (vaultPath === undefined || unavailable.path === normalizePath(vaultPath));
}

export function getVaultPrefsUnavailableReason(): UnavailableReason | null {
  return unavailable?.reason ?? null;
}

/** The cached preferences of the loaded vault, if any. */
export function getCachedVaultPrefs(): VaultPrefs | null {
  return cache?.prefs ?? null;
}

function markUnavailable(rawPath: string, reason: UnavailableReason): VaultPrefsUnavailableError {
  unavailable = { path: normalizePath(rawPath), rawPath, reason, time: sessionNow() };
  if (cache?.path === normalizePath(rawPath)) cache = null;
  tellAvailability({ available: false, reason });
  return new VaultPrefsUnavailableError(reason, rawPath);
}

function fill(rawPath: string, prefs: VaultPrefs, tag: string, gen: number): void {
  cache = { path: normalizePath(rawPath), rawPath, prefs, tag, gen };
  if (unavailable?.path === cache.path) unavailable = null;
  tellAvailability({ available: true, prefs });
}

/** Forgets the cache (the vault changed); loads in flight become stale. */
export function resetVaultPrefsCache(): void {
  generation++;
  cache = null;
  unavailable = null;
  loading = null;
  currentVault = null;
  toldAvailability = null;
}

async function load(rawPath: string, gen: number): Promise<VaultPrefs> {
  let read = await readPrefs(rawPath);
  let created = false;
  if (read.kind === 'absent') {
    const defaults = await vaultPrefsDefaults();
    try {
      const tag = await call('vault_prefs_create_new', { vaultPath: rawPath, content: serialiseVaultPrefs(defaults) });
      read = { kind: 'ok', prefs: defaults, tag, bytes: new Uint8Array() };
      created = true;
    } catch (err) {
      // Another window made it first: its file is the one to use.
      read = errorText(err).includes('vault_prefs_exists')
        ? await readPrefs(rawPath)
        : { kind: 'unavailable', reason: 'unavailable-io', tag: '', bytes: null };
    }
  }
  if (gen !== generation) throw new VaultPrefsStaleError(rawPath);
  if (read.kind !== 'ok') throw markUnavailable(rawPath, read.kind === 'absent' ? 'unavailable-io' : read.reason);
  fill(rawPath, read.prefs, read.tag, gen);
  if (!created) await copyToSettings(read.prefs);
  return read.prefs;
}

/** The preferences of the vault, read once per window and vault (created when absent). */
export function loadVaultPrefs(vaultPath: string): Promise<VaultPrefs> {
  const path = normalizePath(vaultPath);
  currentVault = vaultPath;
  if (cache?.path === path) return Promise.resolve(cache.prefs);
  if (unavailable?.path === path && sessionNow() - unavailable.time < VAULT_PREFS_UNAVAILABLE_TTL_MS)
    return Promise.reject(new VaultPrefsUnavailableError(unavailable.reason, vaultPath));
  if (loading?.path === path) return loading.promise;
  const gen = ++generation;
  const promise = load(vaultPath, gen);
  const entry = { path, promise };
  loading = entry;
  const clear = () => {
    if (loading === entry) loading = null;
  };
  promise.then(clear, clear);
  return promise;
}

/** Forgets the unavailability and loads again; true when the preferences are readable now. */
export async function retryVaultPrefs(vaultPath?: string): Promise<boolean> {
  const path = vaultPath ?? unavailable?.rawPath ?? currentVault;
  if (!path) return false;
  unavailable = null;
  loading = null;
  if (cache?.path === normalizePath(path)) cache = null;
  try {
    await loadVaultPrefs(path);
    return true;
  } catch {
    return false;
  }
}

// ---- Writing

let writeQueue: Promise<unknown> = Promise.resolve();

/** A change returns the new preferences, or null for "nothing to change". */
export type PrefsChange = (prefs: VaultPrefs) => VaultPrefs | null;

async function writeOnce(vaultPath: string, change: PrefsChange): Promise<void> {
  if (isVaultPrefsUnavailable(vaultPath)) throw new VaultPrefsUnavailableError(unavailable!.reason, vaultPath);
  await loadVaultPrefs(vaultPath);
  let lastError = 'vault_prefs_cas_conflict';
  for (let attempt = 0; attempt < MAX_ATTEMPTS; attempt++) {
    const read = await readPrefs(vaultPath);
    if (read.kind !== 'ok') throw markUnavailable(vaultPath, read.kind === 'absent' ? 'unavailable-io' : read.reason);
    const next = change(structuredClone(read.prefs));
    if (next === null) return;
    let tag: string;
    try {
      tag = await call('vault_prefs_write_cas', { vaultPath, content: serialiseVaultPrefs(next), expectedTag: read.tag });
    } catch (err) {
      lastError = errorText(err);
      if (lastError.includes('vault_prefs_cas_conflict')) continue;
      if (lastError.includes('vault_prefs_absent')) throw markUnavailable(vaultPath, 'unavailable-io');
      throw new Error(lastError, { cause: err });
    }
    const cachedTag = cache?.path === normalizePath(vaultPath) ? cache.tag : null;
    if (cache && cache.path === normalizePath(vaultPath) && cache.gen === generation) fill(vaultPath, next, tag, cache.gen);
    await emit(VAULT_PREFS_CHANGED_EVENT, { path: vaultPath, tag }).catch(() => undefined);
    await copyToSettings(next);
    if (read.tag !== cachedTag) tellPrefs(next);
    return;
  }
  throw new Error(lastError);
}

/** Queues one change of the preference file of `vaultPath` behind this window's other writes. */
export function writeVaultPrefs(vaultPath: string, change: PrefsChange): Promise<void> {
  const run = writeQueue.then(
    () => writeOnce(vaultPath, change),
    () => writeOnce(vaultPath, change),
  );
  writeQueue = run.catch(() => undefined);
  return run;
}

/** The vault the window loaded last; the typed writers write there. */
export function currentVaultPath(): string | null {
  return currentVault;
}

function writeCurrent(change: PrefsChange): Promise<void> {
  if (currentVault === null) return Promise.resolve();
  return writeVaultPrefs(currentVault, change);
}

const setKey =
  <K extends keyof VaultPrefs>(key: K, value: VaultPrefs[K]): PrefsChange =>
  (prefs) => ({ ...prefs, [key]: value });

/** The store's writer: the given keys replace theirs in one write (skipped before a vault is open). */
export function saveVaultPrefsPatch(patch: Record<string, unknown>): Promise<void> {
  return writeCurrent((prefs) => ({ ...prefs, ...patch }));
}

export const saveAppLanguage = (value: AppLanguage) =>
  isLanguage(value) ? writeCurrent(setKey('appLanguage', value)) : Promise.reject(new Error(`unknown language: ${String(value)}`));
export const saveAppTheme = (value: 'dark' | 'light') => writeCurrent(setKey('appTheme', value === 'light' ? 'light' : 'dark'));
export const saveGlobalLineSpacing = (value: string) => writeCurrent(setKey('globalLineSpacing', value));
export const saveGlobalFontSize = (value: number) => writeCurrent(setKey('globalFontSize', value));
export const saveLastActiveNotebookId = (value: string | null) =>
  writeCurrent((prefs) => (prefs.lastActiveNotebookId === value ? null : { ...prefs, lastActiveNotebookId: value }));
export const saveShortcuts = (value: Record<string, string>) => writeCurrent(setKey('shortcutKeys', { ...value }));

export function saveSnapshotGenerations(value: number): Promise<void> {
  if (!Number.isInteger(value) || value < 1)
    return Promise.reject(new Error(`snapshotGenerations must be an integer of at least 1: ${value}`));
  return writeCurrent(setKey('snapshotGenerations', value));
}

/** Remembers the open note of a notebook; a null note removes the notebook's entry. */
export function saveLastSessionNote(notebookId: string, noteId: string | null, folioId?: string | null): Promise<void> {
  return writeCurrent((prefs) => {
    const sessions = isObj(prefs.lastSession) ? { ...prefs.lastSession } : {};
    const old = isObj(sessions[notebookId]) ? sessions[notebookId] : undefined;
    if (noteId === null) {
      if (!old) return null;
      delete sessions[notebookId];
      return { ...prefs, lastSession: sessions };
    }
    if (old?.noteId === noteId && (folioId === undefined || old.folioId === folioId)) return null;
    const entry: LastSessionEntry = { ...old, noteId };
    if (folioId !== undefined) {
      if (folioId === null) delete entry.folioId;
      else entry.folioId = folioId;
    }
    sessions[notebookId] = entry;
    return { ...prefs, lastSession: sessions };
  });
}

/** Remembers the open folio of a notebook; null removes it. */
export function saveLastSessionFolio(notebookId: string, folioId: string | null): Promise<void> {
  return writeCurrent((prefs) => {
    const sessions = isObj(prefs.lastSession) ? { ...prefs.lastSession } : {};
    const old = isObj(sessions[notebookId]) ? sessions[notebookId] : undefined;
    if (folioId === null ? !old || !('folioId' in old) : old?.folioId === folioId) return null;
    const entry: LastSessionEntry = { ...old };
    if (folioId === null) delete entry.folioId;
    else entry.folioId = folioId;
    sessions[notebookId] = entry;
    return { ...prefs, lastSession: sessions };
  });
}

// ---- Readers

export const DEFAULT_SHORTCUTS: Readonly<Record<string, string>> = {
  save: 'ctrl+s',
  search: 'ctrl+f',
  replaceAll: 'ctrl+h',
  newNote: 'ctrl+n',
  gateLock: 'ctrl+l',
  refreshNotes: 'f5',
  bold: 'ctrl+b',
  italic: 'ctrl+i',
  underline: 'ctrl+u',
  link: 'ctrl+k',
  blockquote: 'ctrl+shift+u',
  insertImage: 'ctrl+shift+o',
  horizontalRule: 'ctrl+shift+h',
  indent: 'tab',
  outdent: 'shift+tab',
  strikethrough: '',
  inlineCode: '',
  highlight: '',
  heading1: '',
  heading2: '',
  heading3: '',
  heading4: '',
  heading5: '',
  heading6: '',
  bulletList: '',
  orderedList: '',
  taskList: '',
  codeBlock: '',
  accordion: '',
};

/** The shortcut keys: the file's over the built-in ones. */
export function getShortcuts(prefs: VaultPrefs | null = cache?.prefs ?? null): Record<string, string> {
  const out = { ...DEFAULT_SHORTCUTS };
  const own = prefs?.shortcutKeys;
  if (isObj(own)) for (const [k, v] of Object.entries(own)) if (typeof v === 'string') out[k] = v;
  return out;
}

const isGenerations = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1;

export function getSnapshotGenerations(prefs: VaultPrefs | null = cache?.prefs ?? null): number {
  const v = prefs?.snapshotGenerations;
  return isGenerations(v) ? v : DEFAULT_SNAPSHOT_GENERATIONS;
}

/**
 * The generation count used when pruning history. Without the setting it is 100. A value
 * that is no whole number of 1 or more, or preferences that cannot be read, give null:
 * prune nothing, because a broken setting must never cost history.
 */
export async function loadSnapshotGenerationsForPruning(vaultPath: string): Promise<number | null> {
  let prefs: VaultPrefs;
  try {
    prefs = await loadVaultPrefs(vaultPath);
  } catch {
    return null;
  }
  if (!('snapshotGenerations' in prefs) || prefs.snapshotGenerations === undefined) return DEFAULT_SNAPSHOT_GENERATIONS;
  return isGenerations(prefs.snapshotGenerations) ? prefs.snapshotGenerations : null;
}

// ---- Other windows' writes

/** Re-reads when another window wrote the file; resolves to the release function. */
export function listenVaultPrefsChanges(): Promise<Release> {
  return listen(VAULT_PREFS_CHANGED_EVENT, (payload) => {
    if (!isObj(payload) || typeof payload.path !== 'string' || typeof payload.tag !== 'string') return;
    const path = normalizePath(payload.path);
    if (loading) return;
    if (cache?.path !== path && unavailable?.path !== path) return;
    if (cache?.path === path && cache.tag === payload.tag) return;
    void refreshFromEvent(payload.path);
  });
}

async function refreshFromEvent(rawPath: string): Promise<void> {
  const gen = generation;
  const read = await readPrefs(rawPath);
  if (gen !== generation || read.kind !== 'ok') return;
  const before = cache?.path === normalizePath(rawPath) ? cache : null;
  if (before && before.tag === read.tag) return;
  fill(rawPath, read.prefs, read.tag, gen);
  tellPrefs(read.prefs);
}

// ---- Setting a corrupt file aside

function stampOf(d: Date): string {
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}T${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}${p(d.getMilliseconds(), 3)}`;
}

const QUARANTINE_NAME = /^vault-prefs\.corrupt\.(\d{8}T\d{9})(?:-([1-9]))?\.bak$/;

/**
 * Copies a file that does not parse into the data folder's quarantine (the 3 newest kept),
 * then replaces it with fresh defaults; true when the preferences are readable afterwards.
 */
export async function resetCorruptVaultPrefs(vaultPath: string): Promise<boolean> {
  const read = await readPrefs(vaultPath);
  if (read.kind !== 'unavailable' || read.reason !== 'unavailable-corrupt' || !read.bytes) return false;
  try {
    const dir = joinPath(await fs.resolveDirectory('appLocalData'), QUARANTINE_DIR);
    await fs.mkdir(dir, { recursive: true });
    const stamp = stampOf(new Date(sessionNow()));
    let saved = false;
    for (let i = 0; i <= 9 && !saved; i++) {
      const name = `vault-prefs.corrupt.${stamp}${i === 0 ? '' : `-${i}`}.bak`;
      // Created only under a free name, so an earlier copy is never replaced.
      saved = await fs.writeFile(joinPath(dir, name), read.bytes, { createNew: true }).then(
        () => true,
        () => false,
      );
    }
    if (!saved) return false;
    const kept = (await fs.readDir(dir))
      .filter((e) => e.isFile && QUARANTINE_NAME.test(e.name))
      .map((e) => {
        const m = QUARANTINE_NAME.exec(e.name)!;
        return { name: e.name, order: `${m[1]}-${m[2] ?? '0'}` };
      })
      .sort((a, b) => (a.order < b.order ? 1 : a.order > b.order ? -1 : 0));
    for (const old of kept.slice(QUARANTINE_KEEP)) await fs.remove(joinPath(dir, old.name)).catch(() => undefined);
  } catch {
    return false;
  }
  const defaults = await vaultPrefsDefaults();
  let tag: string;
  try {
    tag = await call('vault_prefs_write_cas', { vaultPath, content: serialiseVaultPrefs(defaults), expectedTag: read.tag });
  } catch {
    return retryVaultPrefs(vaultPath);
  }
  unavailable = null;
  currentVault = vaultPath;
  fill(vaultPath, defaults, tag, generation);
  await emit(VAULT_PREFS_CHANGED_EVENT, { path: vaultPath, tag }).catch(() => undefined);
  return true;
}
