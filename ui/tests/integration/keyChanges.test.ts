// @vitest-environment jsdom
// Changing a notebook's password, reissuing its recovery key and showing a new key once, on
// the real back end over `quillmar --serve`: what the settings file holds afterwards, which
// secrets open the notebook, and how the display behaves when its key is gone or the
// clipboard cannot be cleared.

import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { messageOf } from '../../client/errors';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { setWindowStore, type AppStore } from '../../state/store';
import { checkConversionSpace, passwordChangeFailureText } from '../../vault/encryptionRules';
import { reissueRecoveryKey } from '../../vault/keyChanges';
import { mapNotebookInfoToNotebook } from '../../vault/registry';
import { RecoveryKeyDisplay, type ClipboardPort } from '../../vault/RecoveryKeyDisplay';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { settleUntil as settleUntilDone } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { scaled } from '../timeouts';

// React's act() is used on purpose here.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const NB = 'keyChg01';
const KEY_FORM = /^[0-9A-F]{8}(-[0-9A-F]{8}){7}$/;
type Enc = Record<string, any>;

// Settles until `done` holds: the back end answers within milliseconds when the machine is
// idle, and far later under load.
async function settleUntil(done: () => boolean): Promise<void> {
  await settleUntilDone(done, { wrap: (step) => act(step) });
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'password change, recovery reissue and the one-time display over quillmar --serve',
  () => {
    let host: ServeHandle;
    const vault = mkdtempSync(join(tmpdir(), 'quillmar-keychg-'));
    const folder = join(vault, NB);
    let store: AppStore;
    let firstRecoveryKey = '';
    const info = () => JSON.parse(readFileSync(join(folder, '.notebookinfo'), 'utf8')) as { encryption: Enc; keyWrapLineage?: Enc };
    const t = getTranslator('en');

    // Whether `password` opens the notebook as its settings file now stands (the key is let go again).
    const opensWithPassword = async (password: string) => {
      const enc = info().encryption;
      try {
        await call('unlock_with_password_and_register', {
          notebookId: NB,
          password,
          saltHex: enc.salt,
          argon2Params: enc.argon2_params,
          passwordWrappedKey: enc.password_wrapped_key,
          verifyBlob: enc.verify_blob,
        });
        return true;
      } catch {
        return false;
      }
    };
    const opensWithRecoveryKey = async (key: string) => {
      const enc = info().encryption;
      try {
        await call('unlock_with_recovery_key_and_register', {
          notebookId: NB,
          recoveryKeyDisplay: key,
          recoveryWrappedKey: enc.recovery_wrapped_key,
          verifyBlob: enc.verify_blob,
        });
        return true;
      } catch {
        return false;
      }
    };

    beforeAll(async () => {
      await loadLanguage('en');
      host = await startServe({ barePages: ['index.html'] });
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: vault });
      const seeded = await seedEncryptedNotebook(vault, NB, { maskName: 'Masked', name: 'Secret' }, []);
      firstRecoveryKey = seeded.recoveryKey;
      expect(await opensWithPassword('right-pw')).toBe(true);
      store = createAppStore(quietStorePorts, null);
      setWindowStore(store);
      store.setState({
        vaultPath: vault,
        appLanguage: 'en',
        notebooks: [{ ...mapNotebookInfoToNotebook(vault, NB, seeded.info), name: 'Secret' }],
        unlockedKeys: { [NB]: true },
      });
    }, scaled(60_000));
    afterAll(async () => {
      setBridge(null);
      await host?.stop();
      rmSync(vault, { recursive: true, force: true });
    });

    it('changes the password: the old one then fails, the new one opens, and the new wrap is authenticated in the lineage', async () => {
      const wrong = await store
        .getState()
        .changeNotebookPassword(NB, 'not-the-pw', 'brand-new-pw')
        .then(
          () => null,
          (err: unknown) => err,
        );
      expect(passwordChangeFailureText(wrong, t, 'Secret')).toBe(t('password_change.wrong_password'));
      const before = info().encryption.password_wrapped_key;

      expect(await store.getState().changeNotebookPassword(NB, 'right-pw', 'brand-new-pw')).toBeUndefined();
      const after = info();
      expect(after.encryption.password_wrapped_key).not.toEqual(before);
      expect(after.keyWrapLineage?.password).toMatchObject({ cur: after.encryption.password_wrapped_key.nonce, prev: before.nonce });
      expect(after.keyWrapLineage?.password.mac).toMatch(/^[0-9a-f]{64}$/);
      expect(store.getState().notebooks[0]!.encryption).toEqual(after.encryption);
      expect(await opensWithPassword('right-pw')).toBe(false);
      expect(await opensWithPassword('brand-new-pw')).toBe(true);
    });

    it('reissues the recovery key: the new key opens, the old one fails; a wrong password creates nothing; a copied key is cleared when the display goes without Done', async () => {
      const pendingBefore = await call('list_pending_recovery_displays', {});
      expect(await reissueRecoveryKey(store, NB, 'right-pw', t)).toEqual({ ok: false, message: t('recovery.reauth_wrong') });
      expect(await call('list_pending_recovery_displays', {})).toEqual(pendingBefore);

      const out = await reissueRecoveryKey(store, NB, 'brand-new-pw', t);
      expect(out).toMatchObject({ ok: true, notice: 'recovery.sync_notice_after', written: true });
      const token = (out as { token: string }).token;
      // Shown once and copied, then the display goes without Done: the clipboard is cleared all the same.
      let clip = '';
      const clipboard: ClipboardPort = { writeText: async (text) => void (clip = text) };
      const el = document.createElement('div');
      document.body.append(el);
      const root = createRoot(el);
      await act(async () =>
        root.render(
          createElement(RecoveryKeyDisplay, { token, notebookId: NB, confirmLabel: 'kept', clipboard, onFinished: () => undefined }),
        ),
      );
      await act(async () => el.querySelector<HTMLElement>('[data-testid=recovery-reveal]')!.click());
      await settleUntil(() => el.querySelector('[data-testid=recovery-key]') !== null);
      const key = el.querySelector('[data-testid=recovery-key]')!.textContent!;
      expect(key).toMatch(KEY_FORM);
      await act(async () => el.querySelector<HTMLElement>('[data-testid=recovery-copy]')!.click());
      expect(clip).toBe(key);
      await act(async () => root.unmount());
      await settleUntil(() => clip === '');
      expect(clip).toBe('');
      expect(info().keyWrapLineage?.recovery.mac).toMatch(/^[0-9a-f]{64}$/);
      expect(await opensWithRecoveryKey(firstRecoveryKey)).toBe(false);
      expect(await opensWithRecoveryKey(key)).toBe(true);
      // Taken once, the key is gone.
      const again = await call('take_pending_recovery_key', { token, notebookId: NB }).catch((err: unknown) => messageOf(err));
      expect(again).toBe('pending_recovery_not_found');
    });

    it('shows a pending key once; a second display finds nothing; a copied key is cleared on Done, a failed clearing keeps the display once', async () => {
      const out = await reissueRecoveryKey(store, NB, 'brand-new-pw', t);
      const token = (out as { token: string }).token;
      let clip = 'something else';
      let failClear = true;
      const clipboard: ClipboardPort = {
        writeText: async (text) => {
          if (text === '' && failClear) {
            failClear = false;
            throw new Error('denied');
          }
          clip = text;
        },
      };
      const el = document.createElement('div');
      document.body.append(el);
      const root = createRoot(el);
      let finished = 0;
      const show = (id: string, r = root) =>
        act(async () =>
          r.render(
            createElement(RecoveryKeyDisplay, {
              key: id,
              token,
              notebookId: NB,
              confirmLabel: 'kept',
              clipboard,
              onFinished: () => void finished++,
            }),
          ),
        );
      const q = (id: string, into: HTMLElement = el) => into.querySelector<HTMLElement>(`[data-testid=${id}]`)!;
      const click = (id: string, into: HTMLElement = el) => act(async () => q(id, into).click());
      await show('first');
      expect((q('recovery-done') as HTMLButtonElement).disabled).toBe(true);
      expect((q('recovery-confirm') as HTMLInputElement).disabled).toBe(true);
      await click('recovery-reveal');
      await settleUntil(() => el.querySelector('[data-testid=recovery-key]') !== null);
      const key = q('recovery-key').textContent!;
      expect(key).toMatch(KEY_FORM);
      await click('recovery-copy');
      expect(clip).toBe(key);

      // The same token in a second display: already taken, and its Done still closes.
      const other = document.createElement('div');
      document.body.append(other);
      const otherRoot = createRoot(other);
      await show('second', otherRoot);
      await click('recovery-reveal', other);
      await settleUntil(() => other.querySelector('[data-testid=recovery-not-found]') !== null);
      expect(q('recovery-not-found', other).textContent).toBe(t('enc.rk_take_not_found'));
      await click('recovery-done', other);
      expect(finished).toBe(1);
      await act(async () => otherRoot.unmount());

      await act(async () => q('recovery-confirm').click());
      await click('recovery-done');
      expect(q('recovery-clear-failed').textContent).toBe(t('enc.rk_clipboard_clear_failed'));
      expect(finished).toBe(1);
      await click('recovery-done');
      expect(finished).toBe(2);
      await act(async () => root.unmount());
    });

    it('refuses a fourth key within the minute with the limit message and the way to the waiting keys', async () => {
      // The seeded key and the two reissues above are this window's three within 60 seconds.
      expect(await reissueRecoveryKey(store, NB, 'brand-new-pw', t)).toEqual({
        ok: false,
        message: t('rkd.limit_error'),
        openManager: true,
      });
    });

    it("asks the free space for the notebook's own registered folder, where the back end answers even when it refuses the vault", async () => {
      const elsewhere = mkdtempSync(join(tmpdir(), 'quillmar-keychg-other-'));
      mkdirSync(join(elsewhere, 'book'));
      try {
        // Only a folder of another place is registered: the vault is outside every root.
        await call('register_notebook_root', { notebookId: 'other-root', rootPath: join(elsewhere, 'book') });
        await expect(call('get_free_disk_space', { path: vault })).rejects.toBe('Vault フォルダ外のパスの空き容量は取得できません');
        await call('register_notebook_root', { notebookId: NB, rootPath: folder });
        await expect(checkConversionSpace(folder)).resolves.toBeUndefined();
      } finally {
        await call('unregister_notebook_root', { notebookId: 'other-root' });
        await call('unregister_notebook_root', { notebookId: NB });
        rmSync(elsewhere, { recursive: true, force: true });
      }
    });
  },
);
