// A notebook's settings dialog as a person uses it, in Debian's Chromium over the real
// `quillmar --serve`: opened from the row's menu of a notebook made with "+", name, icon,
// spacing and theme changed and stored in the notebook's settings file, a second opening
// left with Escape or a press outside that changes nothing, Enter saving only what was
// touched, fields that follow the notebook until edited; in Japanese; and for an encrypted
// notebook, its mask name, the fields emptied while it is locked with the dialog open and
// filled again once it is unlocked.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { MASK_EMOJI } from '../../organise/NotebookSettingsDialog';
import { NOTEBOOK_EMOJI } from '../../organise/NotebookSection';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { id8 } from '../noteSeed';
import { CHROMIUM, openChromiumPage } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const DIALOG = '[data-testid=notebook-settings-dialog]';
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/;

type Exposed = {
  quillmarLockNotebook(id: string): Promise<string>;
  quillmarStore: {
    getState(): {
      unlockNotebook(id: string): Promise<void>;
      updateNotebookSpacing(id: string, patch: Record<string, unknown>): Promise<void>;
    };
  };
};

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the notebook settings dialog in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-nbsettings-'));
  let outDir = '';
  let host: ServeHandle | undefined;
  let context: BrowserContext | undefined;
  let profiles = 0;

  async function openPage(): Promise<{ page: Page; errors: string[] }> {
    const opened = await openChromiumPage(join(root, `profile-${profiles++}`), host!.url);
    context = opened.context;
    return opened;
  }
  async function stop(): Promise<void> {
    setBridge(null);
    await context?.close();
    await host?.stop();
    context = host = undefined;
  }
  /** Makes a notebook with "+" and returns its folder, once it is the selected row. */
  async function createNotebook(page: Page, vault: string, name: string): Promise<{ id: string; path: string }> {
    await page.click('[data-testid=notebook-create]');
    await page.keyboard.type(name);
    await page.click('[data-testid=notebook-create-submit]');
    await page.waitForSelector('[data-testid=notebook-item][aria-selected=true]', WAIT);
    const id = (readJson(join(vault, 'manifest.json')).order as string[])[0]!;
    return { id, path: join(vault, id) };
  }
  async function openSettings(page: Page, id: string): Promise<void> {
    await page.click(`[data-notebook-id="${id}"]`, { button: 'right' });
    await page.click('[data-testid=menu-notebook-settings]');
    await page.waitForSelector(DIALOG, WAIT);
  }
  const closed = (page: Page) => expect.poll(() => page.$(DIALOG), WAIT).toBeNull();
  const checked = (page: Page, group: string) =>
    page.$$eval(`${DIALOG} [data-testid^=${group}][aria-checked=true]`, (b) => b.map((x) => x.getAttribute('data-testid')!));
  const rowName = (page: Page, id: string) => page.textContent(`[data-notebook-id="${id}"] [data-testid=notebook-name]`);

  beforeAll(async () => {
    for (const code of ['en', 'ja'] as const) await loadLanguage(code);
    // The main window with its store and a lock by hand reachable from the test.
    const ui = resolve(import.meta.dirname, '../..');
    outDir = await builtUiDir({
      pages: { main: resolve(ui, 'tests/browser/unlockPage/index.html') },
    });
  }, scaled(120_000));
  afterAll(async () => {
    await stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'changes name, icon, spacing and theme of "Work", and a second opening left by Escape or a press outside changes nothing',
    async () => {
      const vault = join(root, 'vault');
      mkdirSync(vault);
      host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, 'data')] });
      const { page, errors } = await openPage();
      await page.click('[data-testid=vault-select-folder]');
      const ask = await host.nextOutput((l) => typeof l.dialog === 'number');
      host.send({ dialog: ask.dialog, answer: vault });
      await page.waitForSelector(OPEN, WAIT);
      const { id, path } = await createNotebook(page, vault, 'Work');
      const infoPath = join(path, '.notebookinfo');
      const before = readJson(infoPath);

      // The menu leads with the settings; the dialog starts from the notebook's values.
      await page.click(`[data-notebook-id="${id}"]`, { button: 'right' });
      const entries = await page.$$eval('[data-testid=sidebar-menu] [role=menuitem]', (b) =>
        b.map((x) => [x.getAttribute('data-testid'), x.textContent]),
      );
      expect(entries[0]).toEqual(['menu-notebook-settings', translate('en', 'sidebar.notebook_settings')]);
      await page.click('[data-testid=menu-notebook-settings]');
      await page.waitForSelector(DIALOG, WAIT);
      expect(await page.textContent(`${DIALOG} h2`)).toBe(translate('en', 'notebook.settings_title'));
      expect(await page.inputValue('[data-testid=notebook-settings-name]')).toBe('Work');
      expect(await page.$$eval('[data-testid=notebook-settings-emoji]', (b) => b.map((x) => x.getAttribute('data-emoji')))).toEqual([
        ...NOTEBOOK_EMOJI,
      ]);
      expect(await page.textContent('[data-testid=notebook-settings-emoji-button]')).toBe('📓');
      expect(await checked(page, 'notebook-settings-spacing')).toEqual(['notebook-settings-spacing-auto']);
      expect(await checked(page, 'notebook-settings-theme')).toEqual(['notebook-settings-theme-default']);
      expect(await page.$('[data-testid=notebook-settings-mask]')).toBeNull();
      expect(await page.$('[data-testid=notebook-settings-locked-notice]')).toBeNull();

      // A blank name cannot be saved; the new values are stored trimmed.
      await page.fill('[data-testid=notebook-settings-name]', '   ');
      expect(await page.isDisabled('[data-testid=notebook-settings-save]')).toBe(true);
      await page.fill('[data-testid=notebook-settings-name]', '  Journal  ');
      await page.click('[data-testid=notebook-settings-emoji][data-emoji="⭐"]');
      expect(await page.textContent('[data-testid=notebook-settings-emoji-button]')).toBe('⭐');
      await page.click('[data-testid=notebook-settings-spacing-relaxed]');
      await page.click('[data-testid=notebook-settings-theme-diary]');
      expect(await page.textContent(DIALOG)).not.toMatch(JAPANESE);
      await shot(page, 'notebook-settings-en');
      await page.click('[data-testid=notebook-settings-save]');
      await closed(page);
      await expect.poll(() => readJson(infoPath).name, WAIT).toBe('Journal');
      const saved = readJson(infoPath);
      expect(saved).toEqual({
        ...before,
        name: 'Journal',
        emoji: '⭐',
        lineSpacing: 'relaxed',
        theme: 'diary',
        ...(saved.updatedAt !== undefined ? { updatedAt: saved.updatedAt } : {}),
      });
      expect(await rowName(page, id)).toBe('Journal');
      expect(await page.textContent(`[data-notebook-id="${id}"]`)).toContain('⭐');
      const savedText = readFileSync(infoPath, 'utf8');

      // Edits left with Escape, or with a press outside the dialog, are not stored.
      for (const leave of [() => page.keyboard.press('Escape'), () => page.mouse.click(5, 790)]) {
        await openSettings(page, id);
        expect(await page.inputValue('[data-testid=notebook-settings-name]')).toBe('Journal');
        expect(await checked(page, 'notebook-settings-spacing')).toEqual(['notebook-settings-spacing-relaxed']);
        expect(await checked(page, 'notebook-settings-theme')).toEqual(['notebook-settings-theme-diary']);
        await page.fill('[data-testid=notebook-settings-name]', 'Discarded');
        await page.click('[data-testid=notebook-settings-spacing-tight]');
        await leave();
        await closed(page);
        expect(await rowName(page, id)).toBe('Journal');
      }
      // Saving with nothing changed closes without writing.
      await openSettings(page, id);
      await page.click('[data-testid=notebook-settings-save]');
      await closed(page);
      expect(readFileSync(infoPath, 'utf8')).toBe(savedText);

      // Untouched, the fields follow the notebook as the window changes it; once edited, they
      // keep what they hold.
      const change = (patch: Record<string, unknown>) =>
        page.evaluate(
          ([nb, p]) =>
            (window as unknown as Exposed).quillmarStore.getState().updateNotebookSpacing(nb as string, p as Record<string, unknown>),
          [id, patch] as const,
        );
      await openSettings(page, id);
      await change({ lineSpacing: 'standard' });
      await expect.poll(() => checked(page, 'notebook-settings-spacing'), WAIT).toEqual(['notebook-settings-spacing-standard']);
      await page.fill('[data-testid=notebook-settings-name]', 'Typed');
      await change({ emoji: '🎯' });
      await expect.poll(() => page.textContent(`[data-notebook-id="${id}"]`), WAIT).toContain('🎯');
      expect(await page.inputValue('[data-testid=notebook-settings-name]')).toBe('Typed');
      expect(await page.textContent('[data-testid=notebook-settings-emoji-button]')).toBe('⭐');
      await page.keyboard.press('Escape');
      await closed(page);

      // Only what was touched goes out: a spacing written meanwhile by another device stays
      // when the name alone is changed and saved with Enter.
      writeFileSync(infoPath, JSON.stringify({ ...readJson(infoPath), lineSpacing: 'compact' }, null, 2));
      await openSettings(page, id);
      await page.fill('[data-testid=notebook-settings-name]', 'Diary');
      await page.press('[data-testid=notebook-settings-name]', 'Enter');
      await closed(page);
      await expect.poll(() => readJson(infoPath).name, WAIT).toBe('Diary');
      expect(readJson(infoPath)).toMatchObject({
        emoji: '🎯',
        lineSpacing: 'compact',
        theme: 'diary',
        coverColor: before.coverColor,
        persistentId: before.persistentId,
      });
      expect(await rowName(page, id)).toBe('Diary');
      expect(await page.$('[data-testid=error-banner]')).toBeNull();
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(180_000),
  );

  it(
    'shows the dialog in Japanese',
    async () => {
      const vault = join(root, 'vault-ja');
      mkdirSync(vault);
      writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: 'ja' }));
      host = await startServe({ uiDir: outDir, args: ['--data-dir', join(root, 'data-ja')] });
      const bridge = await host.connect('/');
      for (const [key, value] of [
        ['vaultPath', vault],
        ['appLanguage', 'ja'],
      ] as const)
        await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key, value });
      await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
      bridge.close();
      const { page, errors } = await openPage();
      await page.waitForSelector(OPEN, WAIT);
      const { id, path } = await createNotebook(page, vault, '仕事');
      await page.click(`[data-notebook-id="${id}"]`, { button: 'right' });
      expect(await page.textContent('[data-testid=menu-notebook-settings]')).toBe(translate('ja', 'sidebar.notebook_settings'));
      await page.click('[data-testid=menu-notebook-settings]');
      await page.waitForSelector(DIALOG, WAIT);
      expect(await page.textContent(`${DIALOG} h2`)).toBe(translate('ja', 'notebook.settings_title'));
      expect(await page.getAttribute('[data-testid=notebook-settings-name]', 'placeholder')).toBe(
        translate('ja', 'notebook.name_placeholder'),
      );
      expect(await page.textContent('[data-testid=notebook-settings-spacing-tight]')).toBe(translate('ja', 'notebook.spacing_tight'));
      expect(await page.textContent(DIALOG)).toContain(translate('ja', 'notebook.spacing_auto_desc'));
      await page.click('[data-testid=notebook-settings-spacing-compact]');
      await shot(page, 'notebook-settings-ja');
      await page.click('[data-testid=notebook-settings-save]');
      await closed(page);
      await expect.poll(() => readJson(join(path, '.notebookinfo')).lineSpacing, WAIT).toBe('compact');
      expect(readJson(join(path, '.notebookinfo')).name).toBe('仕事');
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(120_000),
  );

  it(
    'sets the mask name of an encrypted notebook and empties the fields while it is locked with the dialog open',
    async () => {
      const NB = 'ENC00001';
      const vault = join(root, 'vault-enc');
      host = await startServe({ uiDir: outDir, args: ['--data-dir', join(root, 'data-enc')] });
      setBridge(await host.connect('/'));
      mkdirSync(vault, { recursive: true });
      await call('grant_fs_scope', { path: root });
      const { enc } = await seedEncryptedNotebook(vault, NB, { maskName: 'Locked Book', name: 'Secret Book' }, [
        { id: id8(0), title: 'Alpha' },
      ]);
      await call('unregister_notebook_key', { notebookId: NB });
      writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB] }));
      writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: NB, appLanguage: 'en' }));
      await rememberVault(host, vault);
      const { page, errors } = await openPage();
      const infoPath = join(vault, NB, '.notebookinfo');

      // A locked notebook's menu offers no settings.
      await page.waitForSelector(`[data-notebook-id="${NB}"] [data-testid=lock-indicator]`, WAIT);
      await page.click(`[data-notebook-id="${NB}"]`, { button: 'right' });
      await page.waitForSelector('[data-testid=sidebar-menu]', WAIT);
      expect(await page.$('[data-testid=menu-notebook-settings]')).toBeNull();
      await page.keyboard.press('Escape');
      await page.click('[data-testid=notebook-locked]', WAIT);
      await page.fill('[data-testid=unlock-password]', 'right-pw');
      await page.click('[data-testid=unlock-submit]');
      await page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
      await expect.poll(() => rowName(page, NB), WAIT).toBe('Secret Book');

      await openSettings(page, NB);
      expect(await page.inputValue('[data-testid=notebook-settings-name]')).toBe('Secret Book');
      expect(await page.$$eval('[data-testid=notebook-settings-mask-emoji]', (b) => b.map((x) => x.getAttribute('data-emoji')))).toEqual([
        ...MASK_EMOJI,
      ]);
      expect(await page.inputValue('[data-testid=notebook-settings-mask-name]')).toBe('Locked Book');
      await page.click('[data-testid=notebook-settings-mask-emoji][data-emoji="📚"]');
      await page.fill('[data-testid=notebook-settings-mask-name]', 'Cookbook');
      await shot(page, 'notebook-settings-encrypted-en');

      // Locked meanwhile: the fields empty and refuse input, and nothing can be saved.
      await page.evaluate((id) => void (window as unknown as Exposed).quillmarLockNotebook(id), NB);
      await page.waitForSelector('[data-testid=notebook-settings-locked-notice]', WAIT);
      expect(await page.textContent('[data-testid=notebook-settings-locked-notice]')).toBe(
        translate('en', 'notebook.locked_fields_notice'),
      );
      expect(await page.inputValue('[data-testid=notebook-settings-name]')).toBe('');
      expect(await page.isDisabled('[data-testid=notebook-settings-name]')).toBe(true);
      expect(await page.textContent('[data-testid=notebook-settings-emoji-button]')).toBe('🔒');
      expect(await checked(page, 'notebook-settings-spacing')).toEqual([]);
      expect(await checked(page, 'notebook-settings-theme')).toEqual([]);
      expect(await page.$('[data-testid=notebook-settings-mask]')).toBeNull();
      expect(await page.isDisabled('[data-testid=notebook-settings-save]')).toBe(true);
      await shot(page, 'notebook-settings-locked-en');

      // Unlocked again elsewhere: the fields take the notebook's values, the edits made before the lock gone.
      await call('unlock_with_password_and_register', {
        notebookId: NB,
        password: 'right-pw',
        saltHex: enc.salt,
        argon2Params: enc.argon2_params,
        passwordWrappedKey: enc.password_wrapped_key,
        verifyBlob: enc.verify_blob,
      });
      await page.evaluate((id) => (window as unknown as Exposed).quillmarStore.getState().unlockNotebook(id), NB);
      await expect.poll(() => page.inputValue('[data-testid=notebook-settings-name]'), WAIT).toBe('Secret Book');
      expect(await page.$('[data-testid=notebook-settings-locked-notice]')).toBeNull();
      expect(await page.inputValue('[data-testid=notebook-settings-mask-name]')).toBe('Locked Book');
      await page.fill('[data-testid=notebook-settings-mask-name]', '  Cookbook ');
      await page.click('[data-testid=notebook-settings-save]');
      await closed(page);
      await expect.poll(() => readJson(infoPath).mask_name, WAIT).toBe('Cookbook');
      const info = readJson(infoPath);
      expect(info.mask_emoji).toBe('🔒');
      expect(info.name).toBeUndefined();
      expect(await rowName(page, NB)).toBe('Secret Book');
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(180_000),
  );
});
