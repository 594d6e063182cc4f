// Turning a plain notebook into an encrypted one, and re-keying an encrypted one. Both leave
// the source untouched: a fresh key goes with a fresh folder id, the conversion writes the copy
// there, and the old folder remains until the user throws it away. The password is handed
// straight to the key command and kept nowhere.

import type { StoreApi } from 'zustand/vanilla';
import {
  createAndRegisterNotebookKey,
  discardPendingRecoveryDisplay,
  registerNotebookRoot,
  unregisterNotebookKey,
} from '../client/commands';
import { decryptNoteData, encryptNoteData, notesDbCountNotesForNotebook } from '../client/commandWrappers';
import { messageOf } from '../client/errors';
import { joinPath, normalizePath } from '../client/helpers';
import type { CreatedNotebookKey } from '../client/records';
import {
  checkNotebookWritable,
  markNotebookUnlocked,
  notesDbClose,
  notesDbOpen,
  takeLockStamp,
  type WriteGatePorts,
} from '../client/sessions';
import { fs } from '../client/shell';
import { makeEncryptedThumbnails, type EncryptedImage } from '../client/thumbnails';
import { framePorts } from '../window/framePorts';
import { getTranslator, translate } from '../i18n/translator';
import type { AppState } from '../state/store';
import { reloadNotebookFolios } from '../storage/folioMirrorWiring';
import { notebookKey } from '../storage/folioRows';
import { loadNotesFromDb, type NoteEntry } from '../state/noteEntry';
import { destinationNotebookInfo } from '../storage/conversionNotebookInfo';
import { readSourceNotebookInfo } from '../storage/conversionPlan';
import { duringDriveBlockingWork } from '../storage/drive';
import { encryptedResourcePath, thumbnailPathFor } from '../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { noteKey } from '../storage/saveBase';
import {
  conversionFailureText,
  isConsentRequest,
  isConversionCancelled,
  isFinalizeAmbiguous,
  runConversion,
  type ConversionOutcome,
} from './conversionCall';
import { checkConversionSpace, keyEncryptionFields } from './encryptionRules';
import { notebookKeyCreation } from './keyActions';
import { PENDING_RECOVERY_LIMIT, passwordChangeActions, type PasswordChangeActions } from './keyChanges';
import { readNotebookInfoObjectNoHeal } from './keyWrap';
import { driveMountInFlight, vaultLoadPorts } from './loadPorts';
import { NOTEBOOKINFO, NOTEBOOKINFO_BAK, type NotebookInfo } from './notebookInfo';
import { DEFAULT_COVER_COLOR, DEFAULT_NOTEBOOK_EMOJI, generateUniqueNotebookFolderId, type Notebook } from './registry';

export type ConversionDirection = 'setup' | 'rebuild';

export interface SetupResult {
  recovery_display_token: string;
  newNotebookId: string;
  originalNotebookId: string;
  unresolvedResourceCount: number;
  pendingMirrorChanges: number;
  leftoverFileCount: number;
}

export interface SetupProgress {
  /** How many notes are copied, out of the total. */
  onProgress?(done: number, total: number): void;
  /** How many thumbnails of the copy exist yet. */
  onThumbnailProgress?(done: number, total: number): void;
  /** Set when the user asked to skip making thumbnails. */
  skipThumbnails?(): boolean;
}

export interface SetupOptions {
  force?: boolean;
  acceptedFingerprint?: string;
  signal?: AbortSignal;
}

export interface SetupRequest {
  password: string;
  extension: string;
  maskName: string;
  maskEmoji: string;
}

export interface EncryptionActions extends PasswordChangeActions {
  setupEncryption(notebookId: string, request: SetupRequest, progress?: SetupProgress, options?: SetupOptions): Promise<SetupResult | null>;
  rebuildNotebookEncryption(
    notebookId: string,
    request: SetupRequest,
    progress?: SetupProgress,
    options?: SetupOptions,
  ): Promise<SetupResult | null>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends EncryptionActions {}
}

/** Each sealed picture among `notes`' attachments, paired with the path of its thumbnail. */
function encryptedImages(notes: readonly NoteEntry[], ext: string): EncryptedImage[] {
  const out: EncryptedImage[] = [];
  for (const note of notes) {
    const folders = (note.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[];
    for (const r of (note.encryptedResources ?? []) as EncryptedResourceEntry[]) {
      if (typeof r?.mimeType !== 'string' || !r.mimeType.startsWith('image/') || r.trashedFrom) continue;
      try {
        const encSourcePath = encryptedResourcePath(note.path, r, folders, ext);
        out.push({ encSourcePath, destPath: thumbnailPathFor(encSourcePath, ext) });
      } catch {
        // No thumbnail for an entry whose stored path is refused as unsafe.
      }
    }
  }
  return out;
}

export const NOT_UNLOCKED = 'ノートブックがアンロックされていません';
export const SOURCE_INFO_CHANGED = 'source_changed_since_plan: notebookinfo';
const LINE_SPACINGS = ['tight', 'compact', 'standard', 'relaxed'];

type Obj = Record<string, unknown>;

/** Settings the copy takes over from its source. */
export interface CarriedSettings {
  name: string;
  emoji: string;
  theme: string;
  coverColor: string;
  lineSpacing?: string;
  pinnedNoteIds: string[];
  persistentId: string;
}

const isText = (v: unknown): v is string => typeof v === 'string';
const isFilled = (v: unknown): v is string => typeof v === 'string' && v !== '';
const textList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

/**
 * Settings taken from a plain notebook's file: a well-formed value there is used; a missing
 * one is taken from the store record; a malformed one becomes the default.
 */
export function carriedPlainSettings(info: NotebookInfo, stored: Partial<Notebook>): CarriedSettings {
  const pick = (key: 'name' | 'emoji' | 'theme' | 'coverColor', fallback: string) => {
    if (!(key in info)) return isText(stored[key]) ? stored[key] : fallback;
    return isText(info[key]) ? info[key] : fallback;
  };
  const spacing = isFilled(info.lineSpacing) ? info.lineSpacing : isFilled(stored.lineSpacing) ? stored.lineSpacing : undefined;
  const storedPins = textList(stored.pinnedNoteIds) && stored.pinnedNoteIds.length > 0 ? stored.pinnedNoteIds : [];
  const pins = !('pinnedNoteIds' in info) ? storedPins : textList(info.pinnedNoteIds) ? info.pinnedNoteIds : [];
  const persistentId = isFilled(info.persistentId)
    ? info.persistentId
    : isFilled(stored.persistentId)
      ? stored.persistentId
      : globalThis.crypto.randomUUID();
  return {
    name: pick('name', ''),
    emoji: pick('emoji', DEFAULT_NOTEBOOK_EMOJI),
    theme: pick('theme', 'default'),
    coverColor: pick('coverColor', DEFAULT_COVER_COLOR),
    ...(spacing !== undefined ? { lineSpacing: spacing } : {}),
    pinnedNoteIds: [...pins],
    persistentId,
  };
}

/** For an open encrypted notebook the decrypted values in its store record are used. */
function carriedUnlockedSettings(nb: Notebook, info: NotebookInfo): CarriedSettings {
  return {
    name: nb.name,
    emoji: nb.emoji || DEFAULT_NOTEBOOK_EMOJI,
    theme: nb.theme || 'default',
    coverColor: isText(info.coverColor) ? info.coverColor : nb.coverColor || DEFAULT_COVER_COLOR,
    ...(isFilled(nb.lineSpacing) && LINE_SPACINGS.includes(nb.lineSpacing) ? { lineSpacing: nb.lineSpacing } : {}),
    pinnedNoteIds: textList(nb.pinnedNoteIds) ? [...nb.pinnedNoteIds] : [],
    persistentId: isFilled(nb.persistentId) ? nb.persistentId : globalThis.crypto.randomUUID(),
  };
}

/** `encryption` of the copy: the new key's fields plus the settings sealed with that key. */
async function newEncryption(newId: string, key: CreatedNotebookKey, extension: string, carried: CarriedSettings): Promise<Obj> {
  const seal = (text: string) => encryptNoteData(text, newId);
  const enc: Obj = {
    ...keyEncryptionFields(key, extension),
    encrypted_name: await seal(carried.name),
    encrypted_emoji: await seal(carried.emoji),
    encrypted_theme: await seal(carried.theme),
  };
  if (carried.lineSpacing !== undefined) enc.encrypted_line_spacing = await seal(carried.lineSpacing);
  if (carried.pinnedNoteIds.length > 0) enc.encrypted_pinned_note_ids = await seal(JSON.stringify(carried.pinnedNoteIds));
  enc.encrypted_persistent_id = await seal(carried.persistentId);
  return enc;
}

/** Unknown sealed entries of the old `encryption`, opened with the old key and sealed with the new. */
async function resealUnknown(oldId: string, newId: string, info: NotebookInfo, unknownKeys: readonly string[]): Promise<Obj> {
  const enc = (info.encryption ?? {}) as Obj;
  const out: Obj = {};
  for (const k of unknownKeys) {
    const blob = enc[k] as { nonce?: unknown; ciphertext?: unknown } | undefined;
    if (!blob || !isText(blob.nonce) || !isText(blob.ciphertext)) continue;
    try {
      out[k] = await encryptNoteData(await decryptNoteData({ nonce: blob.nonce, ciphertext: blob.ciphertext }, oldId), newId);
    } catch {
      // dropped: the old key cannot open it
    }
  }
  return out;
}

/** Checks run before any re-encoding: writes allowed, and the note on screen saved. */
export function conversionChecks(api: StoreApi<AppState>) {
  const get = api.getState;
  const gatePorts: WriteGatePorts = {
    readOnlyVersion: (id) => (id === null ? null : get().readOnlyFutureVersionByNotebook[id]),
    notebook: (id, path) => {
      const nb = get().notebooks.find((x) => (id !== null ? x.id === id : normalizePath(x.path) === path));
      return nb ? { encrypted: nb.encryption !== undefined, unlocked: get().isNotebookUnlocked(nb.id) } : null;
    },
    showError: (key) => api.setState({ error: translate(get().appLanguage, key) }),
  };

  /** Saves the notebook's note on screen, title included; false if that failed. */
  async function selectedNoteStored(notebookId: string): Promise<boolean> {
    const noteId = get().selectedNoteId;
    const current = () => get().notes.find((n) => n.id === noteId && n.notebookId === notebookId);
    if (!noteId || !current()) return true;
    if (
      !(await get()
        ._ensureNotePersistedForDelete(noteId, 'current')
        .catch(() => false))
    )
      return false;
    const titleSaved = () =>
      get()._savedTitleMap[noteKey(notebookId, noteId)] === undefined ||
      get()._savedTitleMap[noteKey(notebookId, noteId)] === current()?.title;
    if (titleSaved()) return true;
    await get()
      .saveCurrentNote()
      .catch(() => undefined);
    return titleSaved();
  }
  return { gatePorts, selectedNoteStored };
}

export function encryptionActions(api: StoreApi<AppState>): EncryptionActions {
  const get = api.getState;
  const set = (patch: Partial<AppState>) => api.setState(patch);
  const t = () => getTranslator(get().appLanguage);
  const find = (id: string) => get().notebooks.find((n) => n.id === id);
  const { gatePorts, selectedNoteStored } = conversionChecks(api);

  /**
   * A folder holding only its settings file (and its backup) has no database yet; an empty
   * one is made so the conversion finds something to copy.
   */
  async function ensureDatabase(nb: Notebook, action: string): Promise<void> {
    const refuse = () => new Error(t()('app.preserve_block_source_db_missing', { action }));
    let names: string[];
    try {
      if ((await fs.exists(joinPath(nb.path, 'notes.db'))) === true) return;
      names = (await fs.readDir(nb.path)).map((e) => e.name);
    } catch {
      throw refuse();
    }
    if (!names.includes(NOTEBOOKINFO) || !names.every((n) => n === NOTEBOOKINFO || n === NOTEBOOKINFO_BAK)) return;
    const source = await readSourceNotebookInfo(nb.path).catch(() => ({ info: null, fromBackup: false }));
    if (!source.info || source.fromBackup) throw new Error(t()('app.preserve_block_notebookinfo_unreadable', { action }));
    if (source.info.encryption !== undefined) throw new Error(t()('app.encryption_setup_already_encrypted'));
    try {
      await notesDbOpen(nb.path, { allowCreate: true });
      await notesDbClose(nb.path);
    } catch {
      throw refuse();
    }
  }

  async function afterConversion(
    direction: ConversionDirection,
    nb: Notebook,
    newId: string,
    vaultPath: string,
    outcome: ConversionOutcome,
    carried: CarriedSettings,
    written: { encryption: Obj; maskName: string; maskEmoji: string },
    progress: SetupProgress,
    signal: AbortSignal | undefined,
  ): Promise<void> {
    if (get().vaultPath !== vaultPath) return;
    const record: Notebook = {
      id: newId,
      name: carried.name,
      emoji: carried.emoji,
      theme: carried.theme,
      coverColor: carried.coverColor,
      ...(carried.lineSpacing !== undefined ? { lineSpacing: carried.lineSpacing } : {}),
      pinnedNoteIds: carried.pinnedNoteIds,
      persistentId: carried.persistentId,
      encryption: written.encryption,
      isLocked: true,
      maskName: written.maskName,
      maskEmoji: written.maskEmoji,
      noteCount: 0,
      path: outcome.finalPath,
      ...(Array.isArray(nb.facetDefinitions) && nb.facetDefinitions.length > 0 ? { facetDefinitions: nb.facetDefinitions } : {}),
    };
    markNotebookUnlocked(record.path);
    takeLockStamp(record.path);
    set({ notebooks: [...get().notebooks.filter((n) => n.id !== newId), record], unlockedKeys: { ...get().unlockedKeys, [newId]: true } });
    await registerNotebookRoot({ notebookId: newId, rootPath: record.path }).catch(() => undefined);
    // Left to run on: note count, folios, index mirrors.
    void notesDbCountNotesForNotebook(record.path, newId)
      .then((noteCount) => set({ notebooks: get().notebooks.map((n) => (n.id === newId ? { ...n, noteCount } : n)) }))
      .catch(() => undefined);
    void reloadNotebookFolios(api, record).catch(() => undefined);
    const stillUnlocked = () => get().vaultPath === vaultPath && get().isNotebookUnlocked(newId);
    void (async () => {
      const notes = await loadNotesFromDb(record.path, newId, {
        ...notebookKey(true, newId),
        isEncrypted: true,
        skipNoteinfo: true,
        deriveThumbnails: false,
      });
      const cancelled = () => progress.skipThumbnails?.() === true || signal?.aborted === true;
      await makeEncryptedThumbnails(newId, encryptedImages(notes, String(written.encryption.file_extension ?? '')), {
        cancelled,
        stillUnlocked,
      });
    })()
      .catch(() => undefined)
      .then(() => {
        if (stillUnlocked())
          return framePorts.reconcileIndexes(newId, direction === 'setup' ? 'setupEncryption' : 'rebuildNotebookEncryption');
      })
      .catch(() => undefined);
  }

  async function convert(
    direction: ConversionDirection,
    notebookId: string,
    request: SetupRequest,
    progress: SetupProgress,
    options: SetupOptions,
  ): Promise<SetupResult | null> {
    const vaultPath = get().vaultPath;
    const nb = find(notebookId);
    if (!vaultPath || !nb) return null;
    const action = t()(`app.preserve_action_${direction}`);
    if (direction === 'setup' && nb.encryption) throw new Error(t()('app.encryption_setup_already_encrypted'));
    if (direction === 'rebuild' && (!nb.encryption || !get().isNotebookUnlocked(nb.id))) throw new Error(NOT_UNLOCKED);
    if (await driveMountInFlight()) throw new Error(t()('app.encryption_blocked_mount_in_flight'));
    if (!(await checkNotebookWritable(nb.path, nb.id, { mode: 'futureOnly', noOpenProbe: true }, gatePorts))) return null;
    if (!options.force) {
      const held = vaultLoadPorts().driveHoldError(nb.id);
      if (held) throw held;
    }
    return duringDriveBlockingWork(async () => {
      if (get().winfspMount?.notebookId === nb.id)
        await get()
          .stopWinfspAndApply({ force: true, reason: `encryption-${direction}`, mode: 'interactive' })
          .catch(() => undefined);
      if (await driveMountInFlight()) throw new Error(t()('app.encryption_blocked_mount_in_flight'));
      if (!(await selectedNoteStored(nb.id)))
        throw new Error(t()(direction === 'setup' ? 'app.encryption_setup_save_failed' : 'app.encryption_rebuild_save_failed'));
      if (direction === 'setup') await ensureDatabase(nb, action);
      await registerNotebookRoot({ notebookId: nb.id, rootPath: nb.path }).catch(() => undefined);
      await checkConversionSpace(nb.path);
      if (options.signal?.aborted) return null;

      const info = await readNotebookInfoObjectNoHeal(nb.path).catch(() => null);
      if (!info) throw new Error(SOURCE_INFO_CHANGED);
      const carried = direction === 'setup' ? carriedPlainSettings(info, nb) : carriedUnlockedSettings(nb, info);
      const newId = await generateUniqueNotebookFolderId(vaultPath);
      notebookKeyCreation.add(newId);
      let token: string | null = null;
      try {
        const key = await createAndRegisterNotebookKey({ notebookId: newId, password: request.password });
        token = key.recovery_display_token;
        const encryption = await newEncryption(newId, key, request.extension, carried);
        const source = { info, fromBackup: false };
        const probe = destinationNotebookInfo({
          direction,
          source,
          destinationId: newId,
          encryption,
          maskName: request.maskName,
          maskEmoji: request.maskEmoji,
        });
        const unknownSealed = probe.issues.filter((i) => i.kind === 'unknown-encrypted-notebookinfo-key').map((i) => i.detail ?? '');
        const carriedEncryption = direction === 'rebuild' ? await resealUnknown(nb.id, newId, info, unknownSealed) : undefined;
        const dest = carriedEncryption
          ? destinationNotebookInfo({
              direction,
              source,
              destinationId: newId,
              encryption,
              carriedEncryption,
              maskName: request.maskName,
              maskEmoji: request.maskEmoji,
            })
          : probe;
        dest.set.coverColor = carried.coverColor;
        const outcome = await runConversion({
          vaultPath,
          direction,
          source: {
            notebookPath: nb.path,
            notebookId: nb.id,
            encoding: nb.encryption ? { kind: 'encrypted', fileExt: String(nb.encryption.file_extension ?? '') } : { kind: 'plain' },
          },
          destination: {
            notebookPath: joinPath(vaultPath, newId),
            notebookId: newId,
            encoding: { kind: 'encrypted', fileExt: request.extension },
          },
          destFolderName: newId,
          ...(options.acceptedFingerprint !== undefined ? { acceptedFingerprint: options.acceptedFingerprint } : {}),
          ...(options.signal ? { signal: options.signal } : {}),
          onProgress: (done, total, phase) => {
            if (phase === 'write') progress.onProgress?.(done, total);
          },
          notebookInfo: { set: dest.set, removeKeys: dest.removeKeys },
          notebookPins: carried.pinnedNoteIds,
        });
        await afterConversion(
          direction,
          nb,
          newId,
          vaultPath,
          outcome,
          carried,
          { encryption: dest.set.encryption as Obj, maskName: request.maskName, maskEmoji: request.maskEmoji },
          progress,
          options.signal,
        );
        if (!get().isNotebookUnlocked(newId)) {
          await unregisterNotebookKey({ notebookId: newId }).catch(() => undefined);
          await get()
            .refreshNotebooks()
            .catch(() => undefined);
        }
        return {
          recovery_display_token: token,
          newNotebookId: newId,
          originalNotebookId: nb.id,
          unresolvedResourceCount: outcome.unresolvedResourceCount,
          pendingMirrorChanges: outcome.pendingMirrorChanges,
          leftoverFileCount: outcome.leftoverFileCount,
        };
      } catch (err) {
        await unregisterNotebookKey({ notebookId: newId }).catch(() => undefined);
        const ambiguous = isFinalizeAmbiguous(err);
        // The rename may have gone through after all, so the recovery key can still be shown.
        if (token && !ambiguous) await discardPendingRecoveryDisplay({ token }).catch(() => undefined);
        if (messageOf(err).includes(PENDING_RECOVERY_LIMIT)) {
          const error = t()('rkd.limit_error');
          set({ error, errorAction: { kind: 'managePendingRecoveryDisplays', forError: error } });
          return null;
        }
        if (isConsentRequest(err)) throw err;
        if (ambiguous) {
          await get()
            .refreshNotebooks()
            .catch(() => undefined);
          set({ error: conversionFailureText(direction, err, get().appLanguage) });
          if (token && find(newId)) set({ recoveryRevealRequest: { token, notebookId: newId } });
          return null;
        }
        if (isConversionCancelled(err) || options.signal?.aborted) return null;
        throw new Error(conversionFailureText(direction, err, get().appLanguage), { cause: err });
      } finally {
        notebookKeyCreation.delete(newId);
      }
    });
  }

  return {
    setupEncryption: (notebookId, request, progress = {}, options = {}) => convert('setup', notebookId, request, progress, options),
    rebuildNotebookEncryption: (notebookId, request, progress = {}, options = {}) =>
      convert('rebuild', notebookId, request, progress, options),
    ...passwordChangeActions(api),
  };
}
