// The unlock decision tree against the real back end over `quillmar --serve`, with the wraps
// a password change and a recovery-key reissue really make: a newer wrap found in a conflict
// copy, an older one refused, a superseded password and recovery key, and the escape.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import type { EncryptedBlob } from '../../client/records';
import {
  KeyWrapCandidateRejectedError,
  installKeyWrapRules,
  isKeyWrapReapplySaved,
  applyVerifiedKeyWrapReapply,
} from '../../vault/keyWrap';
import {
  KeyWrapSupersededError,
  WRONG_PASSWORD,
  isPasswordSuperseded,
  recoverRolledBackKeyWraps,
  unlockWithPassword,
  unlockWithRecoveryKey,
} from '../../vault/unlock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

type Obj = Record<string, any>;
const NB = 'tree1';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the unlock decision tree over quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-unlocktree-'));
  let count = 0;
  let enc: Obj;
  let oldRecovery = '';
  let newRecovery = '';
  let newPasswordWrap: EncryptedBlob;
  let newRecoveryWrap: EncryptedBlob;

  const held = async () => (await call('notebook_key_holders', {})).some((h) => h.notebook_id === NB && h.labels.length > 0);
  const release = async () => {
    await call('clear_master_key', { notebookId: NB });
    await call('unregister_notebook_key', { notebookId: NB });
  };
  const register = () => unlockWithPassword(NB, join(dir, 'plain'), enc, 'old-pw');
  /** A copy of the settings with `wraps` in place of the stored ones and the lineage that replaced them, authenticated. */
  async function successor(wraps: { password?: EncryptedBlob; recovery?: EncryptedBlob }): Promise<Obj> {
    const info: Obj = { id: NB, encryption: { ...enc }, keyWrapLineage: { v: 1 } };
    for (const [field, wrap] of Object.entries(wraps)) {
      const key = `${field}_wrapped_key`;
      info.keyWrapLineage[field] = { cur: wrap.nonce, prev: enc[key].nonce, ancestors: [enc[key].nonce] };
      info.encryption[key] = wrap;
      info.keyWrapLineage[field].mac = await call('key_wrap_lineage_mac', {
        notebookId: NB,
        info,
        field: field as 'password' | 'recovery',
      });
    }
    return info;
  }
  function folder(body: Obj, copies: Record<string, Obj>): string {
    const f = join(dir, `nb${++count}`);
    mkdirSync(f);
    writeFileSync(join(f, '.notebookinfo'), JSON.stringify(body, null, 2));
    for (const [name, info] of Object.entries(copies)) writeFileSync(join(f, name), JSON.stringify(info, null, 2));
    return f;
  }

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    installKeyWrapRules();
    mkdirSync(join(dir, 'plain'));
    const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'old-pw' });
    oldRecovery = await call('take_pending_recovery_key', { token: key.recovery_display_token, notebookId: NB });
    enc = {
      kdf: 'argon2id',
      kdf_version: 1,
      salt: key.salt,
      argon2_params: key.argon2_params,
      password_wrapped_key: key.password_wrapped_key,
      recovery_wrapped_key: key.recovery_wrapped_key,
      verify_blob: key.verify_blob,
      file_extension: '.dat',
    };
    const changed = await call('change_notebook_password', {
      oldPassword: 'old-pw',
      newPassword: 'new-pw',
      saltHex: key.salt,
      argon2Params: key.argon2_params,
      passwordWrappedKey: key.password_wrapped_key,
      verifyBlob: key.verify_blob,
    });
    newPasswordWrap = changed.new_password_wrapped_key;
    const reissued = await call('regenerate_recovery_key_by_notebook', {
      notebookId: NB,
      password: 'old-pw',
      saltHex: key.salt,
      argon2Params: key.argon2_params,
      passwordWrappedKey: key.password_wrapped_key,
    });
    newRecovery = await call('take_pending_recovery_key', { token: reissued.recovery_display_token, notebookId: NB });
    newRecoveryWrap = reissued.recovery_wrapped_key;
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('opens the newer password wrap of a conflict copy, and puts it back into the settings file', async () => {
    const copy = await successor({ password: newPasswordWrap });
    const f = folder({ id: NB, encryption: enc }, { '.notebookinfo (1)': copy });
    expect(await isPasswordSuperseded(NB, f, 'old-pw')).toBe(true);
    expect(await isPasswordSuperseded(NB, f, 'new-pw')).toBe(false);
    await release();
    const outcome = await unlockWithPassword(NB, f, enc, 'new-pw');
    expect(outcome).toEqual({
      via: 'rescued',
      verifiedCandidate: { field: 'password', wrap: newPasswordWrap, files: [join(f, '.notebookinfo (1)')] },
    });
    expect(await held()).toBe(true);
    expect(isKeyWrapReapplySaved(await applyVerifiedKeyWrapReapply(f, { field: 'password', verifiedWrap: newPasswordWrap }))).toBe(true);
    const body = JSON.parse(readFileSync(join(f, '.notebookinfo'), 'utf8')) as Obj;
    expect(body.encryption.password_wrapped_key).toEqual(newPasswordWrap);
    expect(body.keyWrapLineage.password).toEqual(copy.keyWrapLineage.password);

    // The old password now opens only the superseded wrap: refused, nothing registered.
    await release();
    await expect(
      unlockWithPassword(NB, folder({ id: NB, encryption: enc }, { '.notebookinfo (1)': copy }), enc, 'old-pw'),
    ).rejects.toBeInstanceOf(KeyWrapSupersededError);
    expect(await held()).toBe(false);
    await expect(unlockWithPassword(NB, f, enc, 'nope')).rejects.toThrow(WRONG_PASSWORD);
  });

  it('refuses a password that opens only an older copy, and passes a wrong one on as it is', async () => {
    await register();
    const current = await successor({ password: newPasswordWrap });
    await release();
    const f = folder(current, { '.notebookinfo (old)': { id: NB, encryption: enc } });
    const err = await unlockWithPassword(NB, f, current.encryption, 'old-pw').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(KeyWrapCandidateRejectedError);
    expect(err).toMatchObject({ kind: 'older', field: 'password' });
    expect(await held()).toBe(false);
    expect(await unlockWithPassword(NB, f, current.encryption, 'new-pw')).toEqual({ via: 'main' });
    await release();
    // No copies: the back end's own words.
    await expect(unlockWithPassword(NB, join(dir, 'plain'), enc, 'nope')).rejects.toBe(WRONG_PASSWORD);
  });

  it('offers the escape to an old recovery key, and a repair of that notebook then stays away', async () => {
    await register();
    const copy = await successor({ recovery: newRecoveryWrap });
    await release();
    const f = folder({ id: NB, encryption: enc }, { '.notebookinfo (2)': copy });
    const err = await unlockWithRecoveryKey(NB, f, enc, oldRecovery).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(KeyWrapSupersededError);
    expect(err).toMatchObject({ field: 'recovery', escapeAvailable: true });
    expect(await held()).toBe(false);
    expect(await unlockWithRecoveryKey(NB, f, enc, oldRecovery, { allowSuperseded: true })).toEqual({ via: 'superseded-escape' });
    expect(await held()).toBe(true);
    expect(await recoverRolledBackKeyWraps(NB, f, { isMainWindow: true, isUnlocked: () => true })).toEqual({
      password: 'escape-opened',
      recovery: 'escape-opened',
      saved: false,
    });
    // The new key opens the newest wrap, and the notebook leaves the escape-opened set.
    await release();
    expect((await unlockWithRecoveryKey(NB, f, enc, newRecovery)).via).toBe('rescued');
    expect((await recoverRolledBackKeyWraps(NB, f, { isMainWindow: true, isUnlocked: () => true })).password).toBe('no-rollback');
  });
});
