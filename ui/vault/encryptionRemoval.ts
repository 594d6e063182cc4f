// Removing the encryption of an unlocked notebook: the notebook is copied by the conversion run
// into a new plain folder beside it, which then becomes the selected notebook; the encrypted
// original stays as it was until the user deletes it.

import type { StoreApi } from 'zustand/vanilla';
import { registerNotebookRoot } from '../client/commands';
import { decryptNoteData } from '../client/commandWrappers';
import { messageOf } from '../client/errors';
import { joinPath } from '../client/helpers';
import { markNoteCountDirty } from '../client/noteCount';
import { applyMetaIndex } from '../client/mirrorReconcile';
import { appendOpLog } from '../client/oplog';
import { checkNotebookWritable } from '../client/sessions';
import { framePorts } from '../window/framePorts';
import { getTranslator } from '../i18n/translator';
import type { AppState } from '../state/store';
import { loadNotebookFolios, notebookKey, partitionLoadedFolios, type Folio } from '../storage/folioRows';
import { loadNotesFromDb } from '../state/noteEntry';
import { pagingServices } from '../storage/paging';
import { destinationNotebookInfo } from '../storage/conversionNotebookInfo';
import { duringDriveBlockingWork } from '../storage/drive';
import {
  conversionFailureText,
  isConsentRequest,
  runConversion,
  type ConversionIssueCounts,
  type ConversionOutcome,
} from './conversionCall';
import { checkConversionSpace } from './encryptionRules';
import { conversionChecks, NOT_UNLOCKED, SOURCE_INFO_CHANGED } from './encryptionSetup';
import { readNotebookInfoObjectNoHeal } from './keyWrap';
import { driveMountInFlight, vaultLoadPorts } from './loadPorts';
import type { NotebookInfo } from './notebookInfo';
import { DEFAULT_COVER_COLOR, generateUniqueNotebookFolderId, type Notebook } from './registry';

export interface RemovalResult extends ConversionIssueCounts {
  originalNotebookId: string;
}

export interface RemovalOptions {
  force?: boolean;
  acceptedFingerprint?: string;
}

export interface EncryptionRemovalActions {
  removeEncryption(
    notebookId: string,
    onProgress?: (current: number, total: number) => void,
    options?: RemovalOptions,
  ): Promise<RemovalResult | null>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends EncryptionRemovalActions {}
}

const isFilled = (v: unknown): v is string => typeof v === 'string' && v !== '';
const pinsOf = (nb: Notebook): string[] =>
  Array.isArray(nb.pinnedNoteIds) ? nb.pinnedNoteIds.filter((x): x is string => typeof x === 'string') : [];

/** The notebook's persistent id: the sealed one of its settings when it opens, else the record's. */
async function persistentIdOf(nb: Notebook, info: NotebookInfo): Promise<string | undefined> {
  const sealed = (info.encryption as { encrypted_persistent_id?: { nonce?: unknown; ciphertext?: unknown } } | undefined)
    ?.encrypted_persistent_id;
  if (sealed && isFilled(sealed.nonce) && isFilled(sealed.ciphertext)) {
    const opened = await decryptNoteData({ nonce: sealed.nonce, ciphertext: sealed.ciphertext }, nb.id).catch(() => '');
    if (opened !== '') return opened;
  }
  return isFilled(nb.persistentId) ? nb.persistentId : undefined;
}

/** What the plain copy's settings file carries: the opened settings of the unlocked notebook. */
export function removalSettingsPatch(nb: Notebook, persistentId: string | undefined): Record<string, unknown> {
  const pins = pinsOf(nb);
  return {
    name: nb.name,
    emoji: nb.emoji,
    coverColor: nb.coverColor || DEFAULT_COVER_COLOR,
    theme: nb.theme || 'default',
    ...(isFilled(nb.lineSpacing) ? { lineSpacing: nb.lineSpacing } : {}),
    ...(pins.length > 0 ? { pinnedNoteIds: pins } : {}),
    ...(persistentId !== undefined ? { persistentId } : {}),
  };
}

export function encryptionRemovalActions(api: StoreApi<AppState>): EncryptionRemovalActions {
  const get = api.getState;
  const set = (patch: Partial<AppState>) => api.setState(patch);
  const t = () => getTranslator(get().appLanguage);
  const { gatePorts, selectedNoteStored } = conversionChecks(api);
  const refuse = (error: string) => (set({ error }), null);

  /** The plain copy becomes the selected notebook, with its notes and folios. */
  async function adopt(
    original: Notebook,
    newId: string,
    vaultPath: string,
    outcome: ConversionOutcome,
    patch: Record<string, unknown>,
  ): Promise<void> {
    const path = outcome.finalPath;
    const notes = await loadNotesFromDb(path, newId, { ...notebookKey(false, newId), isEncrypted: false });
    const folios = partitionLoadedFolios(await loadNotebookFolios(path, newId, false).catch((): Folio[] => []));
    if (get().vaultPath !== vaultPath) return;
    const facets = Array.isArray(original.facetDefinitions) && original.facetDefinitions.length > 0 ? original.facetDefinitions : undefined;
    const pins = pinsOf(original);
    const record: Notebook = {
      id: newId,
      name: original.name,
      emoji: original.emoji,
      theme: patch.theme as string,
      coverColor: patch.coverColor as string,
      noteCount: notes.length,
      path,
      isLocked: false,
      ...(facets ? { facetDefinitions: facets } : {}),
      ...(pins.length > 0 ? { pinnedNoteIds: pins } : {}),
      ...(isFilled(original.lineSpacing) ? { lineSpacing: original.lineSpacing } : {}),
      ...(isFilled(patch.persistentId) ? { persistentId: patch.persistentId } : {}),
    };
    const others = (list: Folio[]) => list.filter((f) => f.notebookId !== newId);
    set({
      notebooks: [...get().notebooks.filter((n) => n.id !== newId), record],
      folios: [...others(get().folios), ...folios.active],
      trashedFolios: [...others(get().trashedFolios), ...folios.trashed],
      notes,
      selectedNotebookId: newId,
      selectedNoteId: null,
    });
    const paging = pagingServices(api);
    paging.invalidateFullLoad(original.id);
    paging.invalidateFullLoad(newId);
    set({ selectedFolioId: folios.active[0]?.id ?? null });
    void framePorts.reconcileIndexes(newId, 'removeEncryption').catch(() => undefined);
    markNoteCountDirty(path);
  }

  return {
    async removeEncryption(notebookId, onProgress, options = {}) {
      const vaultPath = get().vaultPath;
      const nb = get().notebooks.find((n) => n.id === notebookId);
      const encryption = nb?.encryption;
      if (!vaultPath || !nb || !encryption) return null;
      if (!get().isNotebookUnlocked(nb.id)) return refuse(NOT_UNLOCKED);
      if (await driveMountInFlight()) return refuse(t()('app.encryption_blocked_mount_in_flight'));
      if (!(await checkNotebookWritable(nb.path, nb.id, { mode: 'strict' }, gatePorts))) return null;
      if (!options.force) {
        const held = vaultLoadPorts().driveHoldError(nb.id);
        if (held) throw held;
      }
      return duringDriveBlockingWork(async () => {
        if (get().winfspMount)
          await get()
            .stopWinfspAndApply({ force: true, reason: 'encryption-remove', mode: 'interactive' })
            .catch(() => undefined);
        if (await driveMountInFlight()) return refuse(t()('app.encryption_blocked_mount_in_flight'));
        if (!(await selectedNoteStored(nb.id))) return refuse(t()('app.encryption_remove_save_failed'));
        // The back end answers the free space only inside a registered notebook folder.
        await registerNotebookRoot({ notebookId: nb.id, rootPath: nb.path }).catch(() => undefined);
        try {
          await checkConversionSpace(nb.path);
        } catch (err) {
          return refuse(messageOf(err));
        }
        await applyMetaIndex(nb.path, true, nb.id).catch(() => undefined);

        const newId = await generateUniqueNotebookFolderId(vaultPath);
        let outcome: ConversionOutcome;
        let patch: Record<string, unknown>;
        try {
          const info = await readNotebookInfoObjectNoHeal(nb.path);
          if (!info) throw new Error(SOURCE_INFO_CHANGED);
          patch = removalSettingsPatch(nb, await persistentIdOf(nb, info));
          const dest = destinationNotebookInfo({ direction: 'remove', source: { info, fromBackup: false }, destinationId: newId });
          outcome = await runConversion({
            vaultPath,
            direction: 'remove',
            source: {
              notebookPath: nb.path,
              notebookId: nb.id,
              encoding: { kind: 'encrypted', fileExt: String(encryption.file_extension ?? '') },
            },
            destination: { notebookPath: joinPath(vaultPath, newId), notebookId: newId, encoding: { kind: 'plain' } },
            destFolderName: newId,
            ...(options.acceptedFingerprint !== undefined ? { acceptedFingerprint: options.acceptedFingerprint } : {}),
            onProgress: (done, total, phase) => {
              if (phase === 'write') onProgress?.(done, total);
            },
            notebookInfo: { set: { ...dest.set, ...patch }, removeKeys: dest.removeKeys.filter((k) => !(k in patch)) },
            notebookPins: pinsOf(nb),
          });
        } catch (err) {
          if (isConsentRequest(err)) throw err;
          return refuse(conversionFailureText('remove', err, get().appLanguage));
        }
        try {
          await adopt(nb, newId, vaultPath, outcome, patch);
        } catch (err) {
          console.warn('[removeEncryption] the plain notebook is not shown yet:', err);
          await get()
            .refreshNotebooks()
            .catch(() => undefined);
        }
        if (outcome.silentIssueCount > 0) void appendOpLog('PRESERVE_SILENT', `direction=remove count=${outcome.silentIssueCount}`);
        return {
          originalNotebookId: nb.id,
          unresolvedResourceCount: outcome.unresolvedResourceCount,
          pendingMirrorChanges: outcome.pendingMirrorChanges,
          leftoverFileCount: outcome.leftoverFileCount,
        };
      });
    },
  };
}
