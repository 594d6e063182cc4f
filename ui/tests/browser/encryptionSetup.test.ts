// Setting up the encryption of a plain notebook as a person does, in Debian's Chromium over the
// real `quillmar --serve`: the form's refusals, the copy into a new folder, the recovery key
// shown once and wiped from the clipboard, the original kept; the new notebook unlocked with
// its password after a reload, its image shown; then its password changed and its recovery
// key reissued, each checked by what opens it afterwards; at last its encryption rebuilt and
// the original moved to the trash under a label that says what it was.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { DISGUISE_EXTENSIONS, MASK_EMOJI } from '../../vault/encryptionRules';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, launchChromium } from './chromium';
import { createNotebookByClicks } from './sidebarForms';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const KEY_FORM = /^[0-9A-F]{8}(-[0-9A-F]{8}){7}$/;
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, any>;
// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const en = (key: string, params?: Record<string, unknown>) => translate('en', key, params);

type Exposed = { quillmarLockNotebook(id: string): Promise<string> };

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('setting up encryption in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-encsetup-'));
  let outDir = '';
  const vault = join(root, 'vault');
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    await loadLanguage('en');
    // The main window with a lock by hand reachable from the test.
    const ui = resolve(import.meta.dirname, '../..');
    outDir = await builtUiDir({
      pages: { main: resolve(ui, 'tests/browser/unlockPage/index.html') },
    });
    mkdirSync(vault);
    host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, 'data')] });
    // The picked picture lies outside the vault: the file dialog's answer may be read.
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    context = await launchChromium(join(root, 'profile'));
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.url).origin });
  }, scaled(180_000));
  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const nextDialog = () => host.nextOutput((l) => typeof l.dialog === 'number');
  const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());
  const menu = async (page: Page, notebookId: string, entry: string) => {
    await page.click(`[data-notebook-id="${notebookId}"]`, { button: 'right' });
    await page.click(`[data-testid=menu-${entry}]`, WAIT);
  };
  const lock = (page: Page, notebookId: string) =>
    page.evaluate((id) => (window as unknown as Exposed).quillmarLockNotebook(id), notebookId);
  /** Tries to open the selected locked notebook with a password or a recovery key; true when it opened. */
  async function unlockWith(
    page: Page,
    secret: { password: string } | { recoveryKey: string },
    options: { dialogOpen?: boolean } = {},
  ): Promise<boolean> {
    if (!options.dialogOpen) await page.click('[data-testid=notebook-locked]', WAIT);
    await page.waitForSelector('[data-testid=unlock-dialog]', WAIT);
    if ('password' in secret) await page.fill('[data-testid=unlock-password]', secret.password);
    else {
      await page.click('[data-testid=unlock-tab-recovery]');
      await page.fill('[data-testid=unlock-recovery]', secret.recoveryKey);
    }
    await page.click('[data-testid=unlock-submit]');
    const outcome = await Promise.race([
      page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT }).then(() => true),
      page.waitForSelector('[data-testid=unlock-error]', WAIT).then(() => false),
    ]);
    if (!outcome) {
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
    }
    // Opened: what comes next waits, as a person would, until the notebook shows its notes.
    else await page.waitForSelector('[data-testid=notebook-locked]', { state: 'detached', ...WAIT });
    return outcome;
  }
  /** Reveals, copies and confirms a one-time key display, then presses Done; answers the key. */
  async function keepShownKey(page: Page): Promise<string> {
    await page.click('[data-testid=recovery-reveal]', WAIT);
    const key = (await page.textContent('[data-testid=recovery-key]', WAIT))!;
    await page.click('[data-testid=recovery-copy]');
    await expect.poll(() => clipboard(page), WAIT).toBe(key);
    await page.click('[data-testid=recovery-confirm]');
    await page.click('[data-testid=recovery-done]');
    return key;
  }
  const imageShown = (page: Page) =>
    page.locator('[data-testid=note-body] img:not(.ProseMirror-separator)').evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth);

  it(
    'encrypts a plain notebook with notes and an image, opens the copy after a reload, changes its password, reissues its recovery key and rebuilds it',
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const logged: string[] = [];
      page.on('console', (m) => logged.push(m.text()));
      await page.goto(host.url);
      await page.click('[data-testid=vault-select-folder]', WAIT);
      host.send({ dialog: (await nextDialog()).dialog, answer: vault });
      await page.waitForSelector(OPEN, WAIT);

      // A plain notebook with two notes, the second with an image from the file dialog.
      await createNotebookByClicks(page, 'Diary');
      const plainId = (readJson(join(vault, 'manifest.json')).order as string[])[0]!;
      for (const [title, text] of [
        ['First', 'the first note'],
        ['Picture', 'a picture below'],
      ]) {
        await page.click('[data-testid=new-note]');
        await page.keyboard.type(title);
        await page.keyboard.press('Enter');
        await page.keyboard.type(text);
        await expect.poll(() => page.textContent('[data-testid=note-body]'), WAIT).toContain(text);
      }
      const picture = join(root, 'picked.png');
      writeFileSync(picture, PNG);
      await page.keyboard.press('Control+End');
      const pick = host.nextOutput((l) => l.kind === 'open');
      await page.locator('[data-action=insertImage]').click();
      host.send({ dialog: (await pick).dialog, answer: [picture] });
      await shot(page, 'encryption-setup-plain-image-en');
      await expect.poll(() => imageShown(page), WAIT).toBe(4);
      // Stored before the set-up starts: the note's folder holds the picture.
      await expect
        .poll(() => readdirSync(join(vault, plainId), { recursive: true }).some((f) => String(f).endsWith('.png')), WAIT)
        .toBe(true);

      // The form: its refusals in order, the twelve mask emoji, one drawn disguise extension.
      await menu(page, plainId, 'setup-encryption');
      await page.waitForSelector('[data-testid=encryption-form]', WAIT);
      expect(await page.textContent('[data-testid=encryption-dialog] h2')).toBe(en('enc.title_named', { name: 'Diary' }));
      expect(await page.$$eval('[data-testid=encryption-mask-emoji]', (b) => b.map((x) => x.getAttribute('data-emoji')))).toEqual([
        ...MASK_EMOJI,
      ]);
      const example = (await page.textContent('[data-testid=encryption-format] code'))!;
      const drawn = DISGUISE_EXTENSIONS.filter((e) => new RegExp(`^[0-9a-f]{8}\\${e}$`).test(example));
      expect(drawn).toHaveLength(1);
      // Seven characters are refused before the different confirmation is looked at.
      for (const [password, confirmation, mask, refused] of [
        ['pw12345', 'other', 'Recipes', 'enc.err_pw_short'],
        ['pw123456', 'other', 'Recipes', 'enc.err_pw_mismatch'],
        ['pw123456', 'pw123456', '   ', 'enc.err_mask_required'],
      ]) {
        await page.fill('[data-testid=encryption-password]', password!);
        await page.fill('[data-testid=encryption-password-confirm]', confirmation!);
        await page.fill('[data-testid=encryption-mask-name]', mask!);
        await page.click('[data-testid=encryption-submit]');
        expect(await page.textContent('[data-testid=encryption-error]')).toBe(en(refused!));
      }
      await page.fill('[data-testid=encryption-mask-name]', '  Recipes ');
      await page.click('[data-testid=encryption-mask-emoji][data-emoji="🍳"]');
      await shot(page, 'encryption-setup-form-en');
      await page.click('[data-testid=encryption-submit]');

      // The recovery step: the key shown once, copied, and wiped from the clipboard on Done.
      const failed = page
        .waitForSelector('[data-testid=encryption-error]', { timeout: scaled(120_000) })
        .then(async (e) => `failed: ${await e?.textContent()}`);
      expect(
        await Promise.race([
          page.waitForSelector('[data-testid=encryption-recovery-step]', { timeout: scaled(120_000) }).then(() => 'recovery step'),
          failed,
        ]),
      ).toBe('recovery step');
      expect(await page.isDisabled('[data-testid=recovery-done]')).toBe(true);
      await page.click('[data-testid=recovery-reveal]');
      const recoveryKey = (await page.textContent('[data-testid=recovery-key]', WAIT))!;
      expect(recoveryKey).toMatch(KEY_FORM);
      await shot(page, 'encryption-setup-recovery-en');
      // A stray press on the dimmed backdrop does not throw away the key shown only once.
      await page.mouse.click(5, 5);
      expect(await page.textContent('[data-testid=recovery-key]')).toBe(recoveryKey);
      await page.click('[data-testid=recovery-copy]');
      await expect.poll(() => clipboard(page), WAIT).toBe(recoveryKey);
      await page.click('[data-testid=recovery-confirm]');
      await page.click('[data-testid=recovery-done]');
      await page.waitForSelector('[data-testid=encryption-last-step]', WAIT);
      expect(await clipboard(page)).toBe('');
      await shot(page, 'encryption-setup-last-en');
      await page.click('[data-testid=encryption-keep-original]');
      await page.waitForSelector('[data-testid=encryption-dialog]', { state: 'detached', ...WAIT });

      // The copy: a new folder beside the kept original, listed and open.
      const order = readJson(join(vault, 'manifest.json')).order as string[];
      const encId = order.find((id) => id !== plainId)!;
      expect(order).toContain(plainId);
      expect(existsSync(join(vault, plainId, '.notebookinfo'))).toBe(true);
      await page.waitForSelector(`[data-notebook-id="${encId}"]`, WAIT);
      expect(await page.textContent(`[data-notebook-id="${encId}"] [data-testid=notebook-name]`)).toBe('Diary');
      const infoPath = join(vault, encId, '.notebookinfo');
      const info = readJson(infoPath);
      expect(info.encryption).toMatchObject({
        kdf: 'argon2id',
        argon2_params: { m_cost: 65536, t_cost: 3, p_cost: 4 },
        file_extension: drawn[0],
      });
      expect(info).toMatchObject({ mask_name: 'Recipes', mask_emoji: '🍳' });
      // The real name is only sealed.
      expect(JSON.stringify(info)).not.toContain('Diary');
      expect(info.encryption.encrypted_name).toBeDefined();
      expect(readJson(join(vault, plainId, '.notebookinfo')).encryption).toBeUndefined();

      // After a reload the copy is locked; its password opens it and the picture shows.
      await page.reload();
      await page.waitForSelector(OPEN, WAIT);
      // The click on the locked copy's row opens its unlock dialog.
      await page.click(`[data-notebook-id="${encId}"]`, WAIT);
      expect(await unlockWith(page, { password: 'pw123456' }, { dialogOpen: true })).toBe(true);
      await page.click('[data-testid=note-item]:has-text("Picture")', WAIT);
      await expect.poll(() => imageShown(page), WAIT).toBe(4);
      await shot(page, 'encryption-setup-unlocked-image-en');

      // A new password: the old one then fails and the new one opens; the wrap is authenticated.
      const before = readJson(infoPath).encryption.password_wrapped_key;
      await menu(page, encId, 'change-password');
      await page.fill('[data-testid=password-current]', 'pw123456');
      await page.fill('[data-testid=password-new]', 'new-pw-7890');
      await page.fill('[data-testid=password-new-confirm]', 'new-pw-7890');
      await page.click('[data-testid=password-change-submit]');
      await expect.poll(() => readJson(infoPath).encryption.password_wrapped_key, WAIT).not.toEqual(before);
      await page.waitForSelector('[data-testid=password-change-message]', WAIT);
      await shot(page, 'password-change-done-en');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=password-change-dialog]', { state: 'detached', ...WAIT });
      expect(readJson(infoPath).keyWrapLineage.password.mac).toMatch(/^[0-9a-f]{64}$/);
      await lock(page, encId);
      expect(await unlockWith(page, { password: 'pw123456' })).toBe(false);
      expect(await unlockWith(page, { password: 'new-pw-7890' })).toBe(true);

      // A new recovery key: shown once, it opens the notebook; the first one no longer does.
      await menu(page, encId, 'recovery-key');
      await page.fill('[data-testid=recovery-reauth-password]', 'new-pw-7890');
      await page.click('[data-testid=recovery-reissue-submit]');
      await page.waitForSelector('[data-testid=recovery-display]', WAIT);
      await shot(page, 'recovery-reissue-en');
      const newKey = await keepShownKey(page);
      expect(newKey).toMatch(KEY_FORM);
      expect(newKey).not.toBe(recoveryKey);
      await page.waitForSelector('[data-testid=recovery-reissue-dialog]', { state: 'detached', ...WAIT });
      expect(await clipboard(page)).toBe('');
      await lock(page, encId);
      expect(await unlockWith(page, { recoveryKey })).toBe(false);
      expect(await unlockWith(page, { recoveryKey: newKey })).toBe(true);

      // Rebuilt under a new key and id, the mask kept; the original goes to the trash relabelled.
      await menu(page, encId, 'rebuild-encryption');
      await page.waitForSelector('[data-testid=encryption-form]', WAIT);
      expect(await page.textContent('[data-testid=encryption-dialog] h2')).toBe(en('enc.rekey_title_named', { name: 'Diary' }));
      expect(await page.inputValue('[data-testid=encryption-mask-name]')).toBe('Recipes');
      await page.fill('[data-testid=encryption-password]', 'rebuilt-pw-1');
      await page.fill('[data-testid=encryption-password-confirm]', 'rebuilt-pw-1');
      await page.click('[data-testid=encryption-submit]');
      await page.waitForSelector('[data-testid=encryption-recovery-step]', { timeout: scaled(120_000) });
      const rebuiltKey = await keepShownKey(page);
      await page.waitForSelector('[data-testid=encryption-last-step]', WAIT);
      expect(await page.textContent('[data-testid=encryption-last-step] h3')).toContain(en('enc.rekey_created_title'));
      await shot(page, 'encryption-rebuild-last-en');
      await page.click('[data-testid=encryption-delete-original]');
      await page.waitForSelector('[data-testid=encryption-dialog]', { state: 'detached', ...WAIT });
      const rebuiltId = (readJson(join(vault, 'manifest.json')).order as string[]).find((id) => id !== plainId)!;
      expect(rebuiltId).not.toBe(encId);
      expect(existsSync(join(vault, encId))).toBe(false);
      const trashed = readdirSync(join(vault, '.trash'))
        .map((n) => join(vault, '.trash', n, '.notebookinfo'))
        .filter(existsSync)
        .map(readJson);
      const date = new Date();
      const day = `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
      expect(trashed.map((i) => [i.id, i.mask_name])).toEqual([[encId, en('trash.relabel_mask_before_rekey', { date: day })]]);
      expect(readJson(join(vault, rebuiltId, '.notebookinfo'))).toMatchObject({ mask_name: 'Recipes', mask_emoji: '🍳' });
      await page.waitForSelector(`[data-notebook-id="${rebuiltId}"]`, WAIT);
      await page.click(`[data-notebook-id="${rebuiltId}"]`);
      await lock(page, rebuiltId);
      expect(await unlockWith(page, { password: 'new-pw-7890' })).toBe(false);
      expect(await unlockWith(page, { password: 'rebuilt-pw-1' })).toBe(true);
      await page.click('[data-testid=note-item]:has-text("Picture")', WAIT);
      await expect.poll(() => imageShown(page), WAIT).toBe(4);

      // No secret reaches the page's log.
      const secrets = ['pw123456', 'new-pw-7890', 'rebuilt-pw-1', recoveryKey, newKey, rebuiltKey];
      expect(logged.filter((l) => secrets.some((s) => l.includes(s)))).toEqual([]);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(300_000),
  );
});
