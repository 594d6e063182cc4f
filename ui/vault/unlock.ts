// Opening an encrypted notebook's key with a password or a recovery key. The stored wrap is
// tried first; when the secret does not open it, the copies of the settings file may hold a
// newer wrap (the password changed on another device), an older or a diverged one. Also the
// check that tells a superseded password apart, and the repair of a wrap a sync client set back.

import {
  checkPasswordKeyWrapCandidates,
  unlockWithPasswordAndRegister,
  unlockWithPasswordCandidatesAndRegister,
  unlockWithPasswordSupersededCheckAndRegister,
  unlockWithRecoveryKeyAndRegister,
  unlockWithRecoveryKeyCandidatesAndRegister,
  unlockWithRecoveryKeySupersededCheckAndRegister,
  verifyKeyWrapLineageMac,
} from '../client/commands';
import { errorText, isKdfParamsOutOfRangeError } from '../client/errors';
import { appendOpLog } from '../client/oplog';
import type { Argon2Params, CandidateUnlockResult, EncryptedBlob } from '../client/records';
import {
  KeyWrapCandidateRejectedError,
  WRAP_FIELDS,
  applyVerifiedKeyWrapReapply,
  buildKeyWrapLineageRecheck,
  buildKeyWrapTryList,
  detectKeyWrapRollback,
  prepareKeyWrapCandidates,
  readNotebookInfoObjectNoHeal,
  wrapOf,
  type PreparedCandidates,
  type ReapplyResult,
  type TryEntry,
  type WrapField,
} from './keyWrap';

export const WRONG_PASSWORD = 'パスワードが正しくありません';
export const WRONG_RECOVERY_KEY = 'リカバリーキーが正しくありません';
export const KDF_PARAMS_OUT_OF_RANGE = 'notebook_kdf_params_out_of_range';
export const NOTEBOOK_KEY_MISMATCH = 'notebook_key_mismatch';
export const NOTEBOOK_KEY_PIN_LIMIT = 'notebook_key_pin_limit';
const WRONG: Record<WrapField, string> = { password: WRONG_PASSWORD, recovery: WRONG_RECOVERY_KEY };

export class KeyWrapSupersededError extends Error {
  constructor(
    readonly field: WrapField,
    readonly escapeAvailable: boolean,
  ) {
    super('ノートブックの鍵の情報が別の端末で新しくなっているため、この操作は行いませんでした');
    this.name = 'KeyWrapSupersededError';
  }
}

export interface VerifiedCandidate {
  field: WrapField;
  wrap: EncryptedBlob;
  files: string[];
}

export interface UnlockOutcome {
  via: 'main' | 'rescued' | 'legacy-recovery' | 'superseded-escape';
  verifiedCandidate?: VerifiedCandidate;
}

// Notebooks last opened through the superseded escape, and rollback repairs already tried.
const escapeOpened = new Set<string>();
const rollbackTried = new Set<string>();
export const isEscapeOpened = (notebookId: string) => escapeOpened.has(notebookId);

type Encryption = Record<string, unknown>;
type Secret = { field: 'password'; password: string } | { field: 'recovery'; recoveryKeyDisplay: string; allowSuperseded: boolean };

const wrongSecret = (field: WrapField) => new Error(WRONG[field]);
const blob = (v: unknown) => v as EncryptedBlob;

// The three command forms of one field: the stored wrap, the candidate lists, the newest check.
function commandsFor(notebookId: string, enc: Encryption, secret: Secret) {
  const verifyBlob = blob(enc.verify_blob);
  if (secret.field === 'password') {
    const head = {
      notebookId,
      password: secret.password,
      saltHex: String(enc.salt ?? ''),
      argon2Params: enc.argon2_params as Argon2Params,
    };
    return {
      main: () => unlockWithPasswordAndRegister({ ...head, passwordWrappedKey: blob(enc.password_wrapped_key), verifyBlob }),
      candidates: (c: CandidateArgs) => unlockWithPasswordCandidatesAndRegister({ ...head, verifyBlob, ...c }),
      superseded: (c: CandidateArgs, newest: { index: number; info: unknown }) =>
        unlockWithPasswordSupersededCheckAndRegister({ ...head, verifyBlob, ...c, newest }),
    };
  }
  const head = { notebookId, recoveryKeyDisplay: secret.recoveryKeyDisplay };
  return {
    main: () => unlockWithRecoveryKeyAndRegister({ ...head, recoveryWrappedKey: blob(enc.recovery_wrapped_key), verifyBlob }),
    candidates: (c: CandidateArgs) => unlockWithRecoveryKeyCandidatesAndRegister({ ...head, verifyBlob, ...c }),
    superseded: (c: CandidateArgs, newest: { index: number; info: unknown }) =>
      unlockWithRecoveryKeySupersededCheckAndRegister({ ...head, verifyBlob, ...c, newest, allowSuperseded: secret.allowSuperseded }),
  };
}

type CandidateArgs = { accept: EncryptedBlob[]; checkOnly: EncryptedBlob[]; lineageRecheck: ReturnType<typeof buildKeyWrapLineageRecheck> };

const argsOf = (prepared: PreparedCandidates, field: WrapField, accept: TryEntry[], check: TryEntry[]): CandidateArgs => ({
  accept: accept.map((e) => e.wrap),
  checkOnly: check.map((e) => e.wrap),
  lineageRecheck: buildKeyWrapLineageRecheck(prepared, field, accept),
});

// What an accepted entry means, or the refusal a check entry explains.
function outcomeOf(r: CandidateUnlockResult, accept: TryEntry[], check: TryEntry[], field: WrapField): UnlockOutcome {
  if (!r.accepted) {
    const entry = check[r.index];
    if (!entry) throw wrongSecret(field);
    throw new KeyWrapCandidateRejectedError(entry.kind === 'older' ? 'older' : 'diverged', field);
  }
  const entry = accept[r.index];
  if (!entry) throw wrongSecret(field);
  if (entry.kind === 'newest' && entry.candidate)
    return { via: 'rescued', verifiedCandidate: { field, wrap: entry.wrap, files: [...entry.candidate.files] } };
  return { via: entry.kind === 'legacy' ? 'legacy-recovery' : 'main' };
}

async function decide(notebookId: string, path: string, enc: Encryption, secret: Secret): Promise<UnlockOutcome> {
  const field = secret.field;
  const run = commandsFor(notebookId, enc, secret);
  const prepared = await prepareKeyWrapCandidates(path, field).catch(() => null);
  const allowLegacy = field === 'recovery';
  if (prepared?.selection.kind === 'newest') {
    const list = buildKeyWrapTryList(prepared, field, { allowLegacy });
    const newest = list.accept.find((e) => e.kind === 'newest');
    if (!newest?.candidate) throw wrongSecret(field);
    const mainWrap = wrapOf(prepared.main, field);
    const accept: TryEntry[] = [
      newest,
      ...(mainWrap ? [{ kind: 'main' as const, wrap: mainWrap, candidate: null }] : []),
      ...list.accept.filter((e) => e.kind === 'legacy'),
    ];
    const r = await run.superseded(argsOf(prepared, field, accept, list.check), { index: 0, info: newest.candidate.info });
    if (r.superseded && !r.accepted) throw new KeyWrapSupersededError(field, field === 'recovery');
    if (r.superseded) {
      await appendOpLog('KEY_WRAP_SUPERSEDED_ESCAPE', `field=${field}`);
      return { via: 'superseded-escape' };
    }
    if (r.accepted && accept[r.index] && accept[r.index]!.kind !== 'newest')
      await appendOpLog('KEY_WRAP_NEWER_UNVERIFIED', `field=${field}`);
    return outcomeOf(r, accept, list.check, field);
  }
  try {
    await run.main();
    return { via: 'main' };
  } catch (err) {
    if (errorText(err) !== WRONG[field] || !prepared) throw err;
    const { accept, check } = buildKeyWrapTryList(prepared, field, {
      currentWrap: enc[field === 'password' ? 'password_wrapped_key' : 'recovery_wrapped_key'],
      allowLegacy,
    });
    if (accept.length + check.length === 0) throw err;
    return outcomeOf(await run.candidates(argsOf(prepared, field, accept, check)), accept, check, field);
  }
}

async function decideAndRemember(notebookId: string, path: string, enc: Encryption, secret: Secret): Promise<UnlockOutcome> {
  const outcome = await decide(notebookId, path, enc, secret);
  if (outcome.via === 'superseded-escape') escapeOpened.add(notebookId);
  else escapeOpened.delete(notebookId);
  return outcome;
}

/** Opens and registers the notebook's key with a password. */
export function unlockWithPassword(notebookId: string, path: string, encryption: Encryption, password: string): Promise<UnlockOutcome> {
  return decideAndRemember(notebookId, path, encryption, { field: 'password', password });
}

/** Opens and registers the notebook's key with a recovery key (already trimmed). */
export function unlockWithRecoveryKey(
  notebookId: string,
  path: string,
  encryption: Encryption,
  recoveryKeyDisplay: string,
  options: { allowSuperseded?: boolean } = {},
): Promise<UnlockOutcome> {
  return decideAndRemember(notebookId, path, encryption, {
    field: 'recovery',
    recoveryKeyDisplay,
    allowSuperseded: options.allowSuperseded === true,
  });
}

/** True when the password opens only the old stored wrap while a verified newer one exists. */
export async function isPasswordSuperseded(notebookId: string, path: string, password: string): Promise<boolean> {
  try {
    const prepared = await prepareKeyWrapCandidates(path, 'password');
    const mainWrap = prepared ? wrapOf(prepared.main, 'password') : null;
    if (!prepared || prepared.selection.kind !== 'newest' || !mainWrap) return false;
    const newest = prepared.selection.candidate;
    if ((await verifyKeyWrapLineageMac({ notebookId, info: newest.info, field: 'password' })) !== 'verified') return false;
    const enc = prepared.mainEncryption;
    const index = await checkPasswordKeyWrapCandidates({
      notebookId,
      password,
      saltHex: String(enc.salt ?? ''),
      argon2Params: enc.argon2_params as Argon2Params,
      candidates: [newest.wrap, mainWrap],
    });
    return index === 1;
  } catch (err) {
    if (isKdfParamsOutOfRangeError(err)) throw err;
    return false;
  }
}

export type RollbackStatus =
  | 'not-main-window'
  | 'not-unlocked'
  | 'escape-opened'
  | 'unreadable'
  | 'no-rollback'
  | 'no-candidate'
  | 'already-tried'
  | 'unverified'
  | ReapplyResult;
export type RollbackRepair = Record<WrapField, RollbackStatus> & { saved: boolean };

export interface RollbackContext {
  isMainWindow: boolean;
  isUnlocked(): boolean;
  isHeld?(): boolean | Promise<boolean>;
}

/** Puts back a wrap that a copy set back, when the newest copy's lineage is authenticated. */
export async function recoverRolledBackKeyWraps(notebookId: string, path: string, ctx: RollbackContext): Promise<RollbackRepair> {
  const both = (s: RollbackStatus): RollbackRepair => ({ password: s, recovery: s, saved: false });
  const gate = (): RollbackStatus | null =>
    !ctx.isMainWindow ? 'not-main-window' : !ctx.isUnlocked() ? 'not-unlocked' : escapeOpened.has(notebookId) ? 'escape-opened' : null;
  if (gate() === null) {
    const body = await readNotebookInfoObjectNoHeal(path).catch(() => undefined);
    if (!body) return both('unreadable');
    if (WRAP_FIELDS.every((f) => detectKeyWrapRollback(body, f) === null)) return both('no-rollback');
  }
  const out = both('no-rollback');
  for (const field of WRAP_FIELDS) {
    out[field] = await repairField(notebookId, path, field, ctx, gate);
    if (out[field] === 'written' || out[field] === 'written-bak-stale') out.saved = true;
  }
  return out;
}

async function repairField(
  notebookId: string,
  path: string,
  field: WrapField,
  ctx: RollbackContext,
  gate: () => RollbackStatus | null,
): Promise<RollbackStatus> {
  const refused = gate();
  if (refused) return refused;
  const prepared = await prepareKeyWrapCandidates(path, field).catch(() => null);
  if (!prepared) return 'unreadable';
  const expected = detectKeyWrapRollback(prepared.main, field);
  if (expected === null) return 'no-rollback';
  if (prepared.selection.kind !== 'newest' || prepared.selection.candidate.wrap.nonce !== expected) return 'no-candidate';
  const candidate = prepared.selection.candidate;
  const tried = `${notebookId}\0${candidate.wrap.nonce}`;
  if (rollbackTried.has(tried)) return 'already-tried';
  rollbackTried.add(tried);
  const verdict = await verifyKeyWrapLineageMac({ notebookId, info: candidate.info, field }).catch(() => null);
  if (verdict !== 'verified') {
    await appendOpLog('KEY_WRAP_ROLLBACK_UNVERIFIED', `field=${field}`);
    return 'unverified';
  }
  const again = gate();
  if (again) return again;
  const result = await applyVerifiedKeyWrapReapply(path, { field, verifiedWrap: candidate.wrap }, { isHeld: ctx.isHeld });
  await appendOpLog('KEY_WRAP_ROLLBACK_RECOVERY', `field=${field} result=${result}`);
  return result;
}
