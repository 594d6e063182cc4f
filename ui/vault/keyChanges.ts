// Changing a notebook's password and reissuing its recovery key. Both ask the back end for a
// new wrap of the unchanged notebook key and write it into the settings file through the
// key-field writers; a password the stored wrap refuses is first checked against the other
// copies of the file. The password and the new key never leave these calls and the command.

import type { StoreApi } from 'zustand/vanilla';
import {
  changeNotebookPassword,
  discardPendingRecoveryDisplay,
  listPendingRecoveryDisplays,
  regenerateRecoveryKeyByNotebook,
} from '../client/commands';
import { isKdfParamsOutOfRangeError, messageOf } from '../client/errors';
import type { Argon2Params, EncryptedBlob } from '../client/records';
import { isNotebookPreserveHeld } from '../client/sessions';
import type { Translate } from '../i18n/translator';
import type { AppState } from '../state/store';
import { WRONG_CURRENT_PASSWORD } from './encryptionRules';
import {
  KeyWrapCandidateRejectedError,
  classifyNotebookInfoKeyPatchResult,
  patchNotebookInfoPasswordWrappedKey,
  patchNotebookInfoRecoveryWrappedKey,
  readNotebookEncryptionNoHeal,
  rescueKeyWrapForPasswordConfirm,
  usableWrap,
} from './keyWrap';
import { NotebookInfoChangedError, NotebookInfoReadError } from './notebookInfo';
import type { Notebook } from './registry';
import { isPasswordSuperseded } from './unlock';

type Obj = Record<string, unknown>;

export const VAULT_NOT_INITIALISED = 'vault が初期化されていません';
export const ENCRYPTION_INFO_MISSING = '暗号化情報が見つかりません';
export const NOTEBOOK_BUSY = 'このノートブックは処理中です';
export const RECOVERY_TARGET_GONE = '対象のノートブックが見つからないため、リカバリーキーを保存しませんでした';
export const RECOVERY_NOT_SAVED = 'ノートブックの情報ファイルを更新できなかったため、リカバリーキーを保存しませんでした';

export const PENDING_RECOVERY_LIMIT = 'pending_recovery_limit';
export const RECOVERY_REISSUE_PASSWORD_WRONG = 'recovery_reissue_password_wrong';

/** Where a failed settings write may offer the backup in place of a damaged file. */
export interface KeyChangePorts {
  /** Offers the damaged settings file's restore; true when an offer was made. */
  offerCorruptNotebookInfoRestore(notebookId: string): Promise<boolean>;
}

const ports: KeyChangePorts = { offerCorruptNotebookInfoRestore: async () => false };

export function setKeyChangePorts(patch: Partial<KeyChangePorts>): void {
  Object.assign(ports, patch);
}

export const keyChangePorts = (): Readonly<KeyChangePorts> => ports;

const busy = new Set<string>();

function wrapArgs(enc: Obj) {
  return {
    saltHex: String(enc.salt ?? ''),
    argon2Params: enc.argon2_params as Argon2Params,
    passwordWrappedKey: enc.password_wrapped_key as EncryptedBlob,
  };
}

export interface PasswordChangeActions {
  /** Replaces the password wrap; "unconfirmed" when the write could not be confirmed. */
  changeNotebookPassword(notebookId: string, currentPassword: string, newPassword: string): Promise<'unconfirmed' | void>;
}

export function passwordChangeActions(api: StoreApi<AppState>): PasswordChangeActions {
  const get = api.getState;
  const adopt = (id: string, encryption: Obj) =>
    api.setState({ notebooks: get().notebooks.map((n) => (n.id === id ? { ...n, encryption } : n)) });

  return {
    async changeNotebookPassword(notebookId, currentPassword, newPassword) {
      if (!get().vaultPath) throw new Error(VAULT_NOT_INITIALISED);
      const nb = get().notebooks.find((n) => n.id === notebookId);
      if (!nb?.encryption) throw new Error(ENCRYPTION_INFO_MISSING);
      if (busy.has(notebookId)) throw new Error(NOTEBOOK_BUSY);
      busy.add(notebookId);
      try {
        const isHeld = () => isNotebookPreserveHeld(nb.path);
        // The file's wraps, not the store's: another device may have changed them since.
        let sent = await readNotebookEncryptionNoHeal(nb.path).catch(() => null);
        if (!sent) throw new NotebookInfoReadError();
        const change = (enc: Obj) =>
          changeNotebookPassword({
            oldPassword: currentPassword,
            newPassword,
            ...wrapArgs(enc),
            verifyBlob: enc.verify_blob as EncryptedBlob,
          });
        let changed;
        try {
          changed = await change(sent);
        } catch (err) {
          if (!messageOf(err).includes(WRONG_CURRENT_PASSWORD)) throw err;
          const rescued = await rescueKeyWrapForPasswordConfirm(notebookId, nb.path, currentPassword, {
            currentWrap: sent.password_wrapped_key,
            isHeld,
          });
          if (rescued === 'older' || rescued === 'diverged' || rescued === 'reopen')
            throw new KeyWrapCandidateRejectedError(rescued, 'password');
          if (rescued !== 'main' && rescued !== 'rescued') throw err;
          sent = await readNotebookEncryptionNoHeal(nb.path).catch(() => null);
          if (!sent) throw new NotebookInfoReadError();
          adopt(notebookId, sent);
          changed = await change(sent);
        }
        const next = changed.new_password_wrapped_key;
        const result = await patchNotebookInfoPasswordWrappedKey(nb.path, { expect: sent, next }, { isHeld, notebookId });
        const saved = classifyNotebookInfoKeyPatchResult(result);
        if (saved === 'failed') throw new NotebookInfoChangedError();
        const reread = await readNotebookEncryptionNoHeal(nb.path).catch(() => null);
        adopt(notebookId, reread ?? { ...sent, password_wrapped_key: next });
        return saved === 'unconfirmed' ? 'unconfirmed' : undefined;
      } finally {
        busy.delete(notebookId);
      }
    },
  };
}

// ---- Reissuing the recovery key ----

export type ReissueOutcome =
  | { ok: true; token: string; notice: 'recovery.save_unconfirmed' | 'recovery.sync_notice_after'; written: boolean }
  | { ok: false; message: string; openManager?: boolean };

/** The message of a refused reissue. */
function reissueFailure(err: unknown, t: Translate, name: string): ReissueOutcome {
  if (isKdfParamsOutOfRangeError(err)) return { ok: false, message: t('recovery.reauth_kdf_params_out_of_range', { name }) };
  const text = messageOf(err);
  if (text.includes(PENDING_RECOVERY_LIMIT)) return { ok: false, message: t('rkd.limit_error'), openManager: true };
  if (text.includes(RECOVERY_REISSUE_PASSWORD_WRONG)) return { ok: false, message: t('recovery.reauth_wrong') };
  return { ok: false, message: t('recovery.generate_failed', { error: text }) };
}

/**
 * Issues a new recovery key for an unlocked notebook after the current password is confirmed
 * and stores its wrap; the new key waits in the back end under the answered token.
 */
export async function reissueRecoveryKey(
  store: StoreApi<AppState>,
  notebookId: string,
  password: string,
  t: Translate,
): Promise<ReissueOutcome> {
  const get = store.getState;
  const find = () => get().notebooks.find((n) => n.id === notebookId);
  const nb = find();
  if (!nb) return { ok: false, message: t('recovery.reauth_unavailable') };
  const name = nb.name;
  const adopt = (encryption: Obj) =>
    store.setState({ notebooks: get().notebooks.map((n) => (n.id === notebookId ? { ...n, encryption } : n)) });
  try {
    if (nb.path && (await isPasswordSuperseded(notebookId, nb.path, password)))
      return { ok: false, message: t('recovery.reauth_superseded') };
  } catch (err) {
    return reissueFailure(err, t, name);
  }
  let enc = find()?.encryption;
  if (!enc) return { ok: false, message: t('recovery.reauth_unavailable') };
  const isHeld = () => isNotebookPreserveHeld(nb.path);
  const regenerate = (e: Obj) => regenerateRecoveryKeyByNotebook({ notebookId, password, ...wrapArgs(e) });
  let issued;
  try {
    try {
      issued = await regenerate(enc);
    } catch (err) {
      if (!messageOf(err).includes(RECOVERY_REISSUE_PASSWORD_WRONG) || !nb.path) throw err;
      const rescued = await rescueKeyWrapForPasswordConfirm(notebookId, nb.path, password, {
        currentWrap: enc.password_wrapped_key,
        isHeld,
      });
      if (rescued === 'older' || rescued === 'diverged' || rescued === 'reopen')
        return { ok: false, message: t(`recovery.reauth_${rescued}`) };
      if (rescued !== 'main' && rescued !== 'rescued') throw err;
      const reread = await readNotebookEncryptionNoHeal(nb.path).catch(() => null);
      if (!reread) throw err;
      adopt(reread);
      enc = reread;
      issued = await regenerate(enc);
    }
  } catch (err) {
    return reissueFailure(err, t, name);
  }
  const token = issued.recovery_display_token;
  try {
    const listed = find();
    if (!listed?.encryption) throw new Error(RECOVERY_TARGET_GONE);
    const next = usableWrap(issued.recovery_wrapped_key) ?? issued.recovery_wrapped_key;
    const result = await patchNotebookInfoRecoveryWrappedKey(listed.path, next, { isHeld, notebookId });
    const saved = classifyNotebookInfoKeyPatchResult(result);
    if (saved === 'failed') throw new Error(RECOVERY_NOT_SAVED);
    const reread = await readNotebookEncryptionNoHeal(listed.path).catch(() => null);
    adopt(reread ?? { ...listed.encryption, recovery_wrapped_key: next });
    return {
      ok: true,
      token,
      notice: saved === 'unconfirmed' ? 'recovery.save_unconfirmed' : 'recovery.sync_notice_after',
      written: result === 'written',
    };
  } catch (err) {
    // The key was never stored: it must not be shown as if it worked.
    await discardPendingRecoveryDisplay({ token }).catch(() => undefined);
    // A damaged settings file is offered to be replaced by its backup (the offer checks the file).
    const offered = await ports.offerCorruptNotebookInfoRestore(notebookId).catch(() => false);
    return { ok: false, message: offered ? t('notebookInfoCorrupt.modal_hint') : t('recovery.generate_failed', { error: messageOf(err) }) };
  }
}

/** Discards the displays of the same notebook that were created before `token`. */
export async function discardOlderPendingDisplays(notebookId: string, token: string): Promise<void> {
  const list = await listPendingRecoveryDisplays().catch(() => []);
  const at = list.findIndex((e) => e.token === token);
  if (at < 0) return;
  for (const e of list.slice(0, at))
    if (e.notebookId === notebookId) await discardPendingRecoveryDisplay({ token: e.token }).catch(() => undefined);
}

/** The name a list of pending displays shows for a notebook. */
export const pendingDisplayName = (nb: Pick<Notebook, 'name' | 'maskName'> | undefined) => nb?.name || nb?.maskName || '—';
