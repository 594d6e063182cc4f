// The key-wrap writers and readers on real settings files, with the lineage MAC of the real
// back end over `quillmar --serve`: an authenticated wrap patch, a backup whose newer wrap
// survives, the candidate copies and their skips, and the repair of a wrap set back.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { clearOpLog, getOpLogEntries, setOpLogEnabled } from '../../client/oplog';
import { updateNotebookInfoLocked } from '../../vault/notebookInfo';
import {
  collectKeyWrapCandidateSources,
  installKeyWrapRules,
  patchNotebookInfoPasswordWrappedKey,
  patchNotebookInfoRecoveryWrappedKey,
} from '../../vault/keyWrap';
import { recoverRolledBackKeyWraps } from '../../vault/unlock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { keyEncryption } from '../encryptedFixture';

type Obj = Record<string, any>;
// Wraps of lower-case hex texts, as the back end writes them (its MAC covers only such texts).
const wrap = (n: string) => ({ nonce: n.padEnd(24, '0'), ciphertext: `c${n}`.padEnd(96, 'e') });
const read = (folder: string, name = '.notebookinfo'): Obj => JSON.parse(readFileSync(join(folder, name), 'utf8'));
const write = (folder: string, info: unknown, name = '.notebookinfo') => writeFileSync(join(folder, name), JSON.stringify(info, null, 2));

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('key-wrap files over quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-keywrap-'));
  let count = 0;
  const ops = async (op: string) => (await getOpLogEntries()).filter((e) => e.op === op).map((e) => e.detail);

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await setOpLogEnabled(true);
    installKeyWrapRules();
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(async () => {
    await clearOpLog();
  });

  /** A notebook folder whose settings file holds a fresh key's `encryption`, registered in the back end. */
  async function keyedFolder(): Promise<{ id: string; folder: string; enc: Obj }> {
    const id = `kw${++count}`;
    const folder = join(dir, id);
    mkdirSync(folder);
    const key = await call('create_and_register_notebook_key', { notebookId: id, password: 'pw' });
    await call('discard_pending_recovery_display', { token: key.recovery_display_token });
    const enc = keyEncryption(key);
    write(folder, { id, mask_name: 'M', encryption: enc });
    return { id, folder, enc };
  }

  it('writes a new wrap with its lineage and a MAC the back end verifies; refusals leave the file alone', async () => {
    const { id, folder, enc } = await keyedFolder();
    const first = enc.password_wrapped_key.nonce as string;
    expect(await patchNotebookInfoPasswordWrappedKey(folder, { expect: enc, next: wrap('a2') }, { notebookId: id })).toBe('written');
    const info = read(folder);
    expect(info.encryption.password_wrapped_key).toEqual(wrap('a2'));
    expect(info.keyWrapLineage.v).toBe(1);
    expect(info.keyWrapLineage.password).toMatchObject({ cur: wrap('a2').nonce, prev: first, ancestors: [first] });
    expect(info.keyWrapLineage.password.mac).toMatch(/^[0-9a-f]{64}$/);
    expect(await call('verify_key_wrap_lineage_mac', { notebookId: id, info, field: 'password' })).toBe('verified');
    const forged = structuredClone(info);
    forged.keyWrapLineage.password.ancestors = [first, 'f'.repeat(24)];
    expect(await call('verify_key_wrap_lineage_mac', { notebookId: id, info: forged, field: 'password' })).toBe('mismatch');
    // The backup now holds the authenticated text too.
    expect(read(folder, '.notebookinfo.bak')).toEqual(info);

    const before = readFileSync(join(folder, '.notebookinfo'), 'utf8');
    const refusals: [string, Obj, string][] = [
      ['the stored wrap moved on', enc, 'conflict'],
      ['another generation', { ...info.encryption, salt: 'bb'.repeat(16) }, 'mismatch'],
    ];
    for (const [name, expectEnc, result] of refusals) {
      expect(await patchNotebookInfoPasswordWrappedKey(folder, { expect: expectEnc, next: wrap('a3') }, { notebookId: id }), name).toBe(
        result,
      );
    }
    expect(await patchNotebookInfoRecoveryWrappedKey(folder, wrap('b9'), { isHeld: () => true })).toBe('held');
    expect(readFileSync(join(folder, '.notebookinfo'), 'utf8')).toBe(before);
    expect(await ops('NOTEBOOKINFO_KEY_PATCH')).toEqual([
      'field=password result=conflict',
      'field=password result=mismatch',
      'field=recovery result=held',
    ]);
    // Without the notebook id the wrap is written but not authenticated.
    expect(await patchNotebookInfoRecoveryWrappedKey(folder, wrap('b2'))).toBe('written-unauthenticated');
    expect(read(folder).keyWrapLineage.recovery.mac).toBeUndefined();
  });

  it('keeps a backup whose recovery wrap is newer through a body write, and merges it after a password change', async () => {
    const { id, folder, enc } = await keyedFolder();
    const r0 = enc.recovery_wrapped_key.nonce as string;
    const body = { id, mask_name: 'M', encryption: { ...enc }, keyWrapLineage: { v: 1, recovery: { cur: r0, prev: 'd'.repeat(24) } } };
    write(folder, body);
    const newerRk = wrap('b5');
    const bak = {
      ...body,
      encryption: { ...enc, recovery_wrapped_key: newerRk },
      keyWrapLineage: { v: 1, recovery: { cur: newerRk.nonce, ancestors: [r0, 'd'.repeat(24)] } },
    };
    write(folder, bak, '.notebookinfo.bak');
    const bakText = readFileSync(join(folder, '.notebookinfo.bak'), 'utf8');

    await updateNotebookInfoLocked(folder, { mask_name: 'Renamed' });
    expect(read(folder).mask_name).toBe('Renamed');
    expect(readFileSync(join(folder, '.notebookinfo.bak'), 'utf8')).toBe(bakText);
    expect(await ops('NOTEBOOKINFO_BAK_ROTATION_SKIPPED')).toEqual(['reason=bak-lineage-newer']);

    expect(await patchNotebookInfoPasswordWrappedKey(folder, { expect: enc, next: wrap('a7') }, { notebookId: id })).toBe('written');
    const merged = read(folder, '.notebookinfo.bak');
    expect(merged.encryption.password_wrapped_key).toEqual(wrap('a7'));
    expect(merged.encryption.recovery_wrapped_key).toEqual(newerRk);
    expect(merged.keyWrapLineage.recovery).toEqual(bak.keyWrapLineage.recovery);
    expect(merged.keyWrapLineage.password.mac).toMatch(/^[0-9a-f]{64}$/);
    expect(await ops('NOTEBOOKINFO_BAK_KEYWRAP_KEPT')).toContain('field=recovery');
  });

  it('reads the first 16 conflict copies by name descending, then the backup, skipping what cannot serve', async () => {
    const folder = join(dir, 'copies');
    mkdirSync(folder);
    const enc = { kdf: 'argon2id', password_wrapped_key: wrap('a1'), recovery_wrapped_key: wrap('b1') };
    const copy = { encryption: enc };
    for (let i = 0; i < 18; i++) write(folder, copy, `.notebookinfo (${String(i).padStart(2, '0')})`);
    writeFileSync(join(folder, '.notebookinfo (17)'), '{not json');
    write(folder, { id: 'plain' }, '.notebookinfo (16)');
    writeFileSync(join(folder, '.notebookinfo (15)'), JSON.stringify({ encryption: enc, pad: 'x'.repeat(1_048_576) }));
    write(folder, copy, '.notebookinfo.bak');
    write(folder, copy, '.notebookinfo.tmp');
    const sources = await collectKeyWrapCandidateSources(folder);
    const names = sources.map((s) => s.file.slice(folder.length + 1));
    // (17) to (02) are the sixteen copies considered; three of them are skipped.
    expect(names).toEqual([
      ...Array.from({ length: 13 }, (_, i) => `.notebookinfo (${String(14 - i).padStart(2, '0')})`),
      '.notebookinfo.bak',
    ]);
    expect(await ops('NOTEBOOKINFO_CANDIDATE_SKIPPED')).toEqual([
      'reason=bad_json file=.notebookinfo (17)',
      'reason=bad_shape file=.notebookinfo (16)',
      'reason=too_large file=.notebookinfo (15)',
    ]);
  });

  it('puts back a wrap a copy set back, once per candidate, and only when its lineage is authenticated', async () => {
    const { id, folder, enc } = await keyedFolder();
    expect(await patchNotebookInfoPasswordWrappedKey(folder, { expect: enc, next: wrap('a2') }, { notebookId: id })).toBe('written');
    const current = read(folder);
    write(folder, current, '.notebookinfo (conflict)');
    // A sync client brought the old wrap back into the body; the lineage still names the new one.
    const setBack = structuredClone(current);
    setBack.encryption.password_wrapped_key = enc.password_wrapped_key;
    write(folder, setBack);
    const ctx = { isMainWindow: true, isUnlocked: () => true };
    expect(await recoverRolledBackKeyWraps(id, folder, { ...ctx, isMainWindow: false })).toEqual({
      password: 'not-main-window',
      recovery: 'not-main-window',
      saved: false,
    });
    const repaired = await recoverRolledBackKeyWraps(id, folder, ctx);
    expect(repaired).toEqual({ password: 'written', recovery: 'no-rollback', saved: true });
    expect(read(folder).encryption.password_wrapped_key).toEqual(wrap('a2'));
    expect(await ops('KEY_WRAP_ROLLBACK_RECOVERY')).toEqual(['field=password result=written']);
    // Set back again: the same candidate is not tried twice in one run.
    write(folder, setBack);
    expect((await recoverRolledBackKeyWraps(id, folder, ctx)).password).toBe('already-tried');

    // A copy whose lineage MAC does not verify is never applied.
    const other = { id, folder: join(dir, `${id}-forged`), enc };
    mkdirSync(other.folder);
    write(other.folder, { id, encryption: enc });
    expect(await patchNotebookInfoPasswordWrappedKey(other.folder, { expect: other.enc, next: wrap('d2') }, { notebookId: other.id })).toBe(
      'written',
    );
    const forged = read(other.folder);
    forged.keyWrapLineage.password.mac = '0'.repeat(64);
    write(other.folder, forged, '.notebookinfo (conflict)');
    write(other.folder, forged, '.notebookinfo.bak');
    const back = structuredClone(forged);
    back.encryption.password_wrapped_key = other.enc.password_wrapped_key;
    write(other.folder, back);
    expect((await recoverRolledBackKeyWraps(other.id, other.folder, ctx)).password).toBe('unverified');
    expect(read(other.folder).encryption.password_wrapped_key).toEqual(other.enc.password_wrapped_key);
  });
});
