// What a person meets around the encryption of a notebook, in Debian's Chromium over the real
// `quillmar --serve`: the first screen's "create your first note" without a notebook leads to
// the new-notebook form; the set-up button says which field it waits for; the recovery key's
// one-time screen stays through Escape and stray keys until it is confirmed, and the copied
// key stays on the clipboard until then; closing the recovery screen early still ends on the
// offer to trash the plain original; the original is marked as not encrypted beside its
// copy and its delete question says which one goes; after a reload a click on the locked
// copy's row opens its unlock dialog, and the list loads without ever saying it is empty.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, answerPageDialog, launchChromium } from './chromium';
import { submitEncryptionSetup } from './sidebarForms';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, any>;
const en = (key: string, params?: Record<string, unknown>) => translate('en', key, params);

type Store = { getState(): { setAppLanguage(l: string): Promise<void> } };

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('finishing an encryption in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-encfinish-'));
  let outDir = '';
  const vault = join(root, 'vault');
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    await Promise.all([loadLanguage('en'), loadLanguage('ja')]);
    const ui = resolve(import.meta.dirname, '../..');
    outDir = await builtUiDir({
      pages: { main: resolve(ui, 'tests/browser/unlockPage/index.html') },
    });
    mkdirSync(vault);
    host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, 'data')] });
    context = await launchChromium(join(root, 'profile'));
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.url).origin });
  }, scaled(180_000));
  afterAll(async () => {
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const nextDialog = () => host.nextOutput((l) => typeof l.dialog === 'number');
  const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());
  const order = () => readJson(join(vault, 'manifest.json')).order as string[];
  const language = (page: Page, lang: string) =>
    page.evaluate((l) => (window as unknown as { quillmarStore: Store }).quillmarStore.getState().setAppLanguage(l), lang);
  const openSetup = async (page: Page, notebookId: string) => {
    await page.click(`[data-notebook-id="${notebookId}"]`, { button: 'right' });
    await page.click('[data-testid=menu-setup-encryption]', WAIT);
    await page.waitForSelector('[data-testid=encryption-form]', WAIT);
  };
  const recoveryStep = async (page: Page) => {
    const failed = page
      .waitForSelector('[data-testid=encryption-error]', { timeout: scaled(120_000) })
      .then(async (e) => `failed: ${await e?.textContent()}`);
    expect(
      await Promise.race([
        page.waitForSelector('[data-testid=encryption-recovery-step]', { timeout: scaled(120_000) }).then(() => 'recovery step'),
        failed,
      ]),
    ).toBe('recovery step');
  };
  const stillShown = async (page: Page, key: string) => {
    expect(await page.textContent('[data-testid=recovery-key]')).toBe(key);
    expect(await page.$('[data-testid=encryption-last-step]')).toBeNull();
  };

  it(
    'leads from the first note to a notebook, holds the recovery key until it is confirmed, always ends on the offer to trash the original, and tells the two apart',
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      await page.click('[data-testid=vault-select-folder]', WAIT);
      host.send({ dialog: (await nextDialog()).dialog, answer: vault });
      await page.waitForSelector(OPEN, WAIT);
      await language(page, 'en');

      // The first screen: without a notebook the first note leads to the new-notebook form.
      await page.click('[data-testid=create-first-note]', WAIT);
      await page.waitForSelector('[data-testid=notebook-create-form]', WAIT);
      expect(await page.$('[data-testid=error-banner]')).toBeNull();
      await shot(page, 'first-note-without-notebook-en');
      await page.keyboard.type('Journal');
      await page.click('[data-testid=notebook-create-submit]');
      await page.waitForSelector('[data-testid=notebook-item][aria-selected=true]', WAIT);
      const plainId = order()[0]!;
      for (const title of ['Monday', 'Tuesday']) {
        await page.click('[data-testid=new-note]');
        await page.keyboard.type(title);
        await page.keyboard.press('Enter');
        await page.keyboard.type(`the ${title} note`);
        await expect.poll(() => page.textContent('[data-testid=note-body]'), WAIT).toContain(`the ${title} note`);
      }
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (r) => r.length), WAIT).toBe(2);

      // The button says which field it waits for, in the order of the fields.
      await openSetup(page, plainId);
      const missing = () => page.textContent('[data-testid=encryption-missing]');
      expect(await page.isDisabled('[data-testid=encryption-submit]')).toBe(true);
      expect(await missing()).toBe(en('enc.missing_password'));
      expect(await page.getAttribute('[data-testid=encryption-submit]', 'title')).toBe(en('enc.missing_password'));
      await page.fill('[data-testid=encryption-password]', 'pw123456');
      expect(await missing()).toBe(en('enc.missing_pw_confirm'));
      await page.fill('[data-testid=encryption-password-confirm]', 'pw123456');
      expect(await missing()).toBe(en('enc.missing_mask_name'));
      await language(page, 'ja');
      await expect.poll(missing, WAIT).toBe(translate('ja', 'enc.missing_mask_name'));
      await shot(page, 'encryption-missing-field-ja');
      await language(page, 'en');
      await page.fill('[data-testid=encryption-mask-name]', 'Recipes');
      await page.waitForSelector('[data-testid=encryption-missing]', { state: 'detached', ...WAIT });
      expect(await page.isDisabled('[data-testid=encryption-submit]')).toBe(false);

      // Closed before the key is revealed, the recovery screen still ends on the offer to trash
      // the original; the key waits in the pending list.
      await page.click('[data-testid=encryption-submit]');
      await recoveryStep(page);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=encryption-last-step]', WAIT);
      expect(await page.textContent('[data-testid=encryption-last-step] h3')).toContain(en('enc.copy_created_title'));
      await shot(page, 'encryption-escape-last-step-en');
      await page.click('[data-testid=encryption-keep-original]');
      await page.waitForSelector('[data-testid=encryption-dialog]', { state: 'detached', ...WAIT });
      await expect.poll(() => order().length, WAIT).toBe(2);

      // A second copy, its key revealed and copied: Escape, stray keys and the close button leave
      // the screen and the clipboard as they are until the box is ticked and Done pressed.
      await submitEncryptionSetup(page, plainId, { password: 'pw654321' });
      await recoveryStep(page);
      await page.click('[data-testid=recovery-reveal]');
      const key = (await page.textContent('[data-testid=recovery-key]', WAIT))!;
      await page.click('[data-testid=recovery-copy]');
      await expect.poll(() => clipboard(page), WAIT).toBe(key);
      for (const press of ['Escape', 'Enter', 'x', ' ', 'Escape']) await page.keyboard.press(press);
      await stillShown(page, key);
      expect(await page.isDisabled('[data-testid=encryption-dialog] header button')).toBe(true);
      await page.mouse.click(5, 5);
      await stillShown(page, key);
      expect(await clipboard(page)).toBe(key);
      await page.click('[data-testid=recovery-confirm]');
      await page.keyboard.press('Escape');
      await stillShown(page, key);
      await language(page, 'ja');
      await shot(page, 'encryption-recovery-held-ja');
      await language(page, 'en');
      await page.click('[data-testid=recovery-done]');
      await page.waitForSelector('[data-testid=encryption-last-step]', WAIT);
      expect(await clipboard(page)).toBe('');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=encryption-dialog]', { state: 'detached', ...WAIT });
      await expect.poll(() => order().length, WAIT).toBe(3);
      const [firstCopy, secondCopy] = order().filter((id) => id !== plainId);

      // Beside its encrypted copies the original says it is not encrypted; its delete question
      // says which one goes, with its note count, and so does a copy's.
      await page.waitForSelector(`[data-notebook-id="${secondCopy}"]`, WAIT);
      expect(await page.textContent(`[data-notebook-id="${plainId}"] [data-testid=notebook-plain-mark]`)).toBe(en('sidebar.not_encrypted'));
      expect(await page.$(`[data-notebook-id="${firstCopy}"] [data-testid=notebook-plain-mark]`)).toBeNull();
      await shot(page, 'encryption-plain-original-en');
      await language(page, 'ja');
      await expect
        .poll(() => page.textContent(`[data-notebook-id="${plainId}"] [data-testid=notebook-plain-mark]`), WAIT)
        .toBe(translate('ja', 'sidebar.not_encrypted'));
      await shot(page, 'encryption-plain-original-ja');
      await language(page, 'en');
      await page.click(`[data-notebook-id="${plainId}"]`, { button: 'right' });
      await page.click('[data-testid=menu-move-to-trash]', WAIT);
      const asked = await answerPageDialog(page, false);
      expect(asked.message).toBe(
        `${en('sidebar.confirm_delete_notebook', { name: 'Journal' })}\n${en('sidebar.delete_notebook_which_plain', { count: 2 })}`,
      );
      expect(asked.message).toContain('not encrypted, with 2 notes');
      expect(asked.title).toBe(en('sidebar.delete_notebook_title'));
      expect(asked.warning).toBe(true);

      // After a reload the copies are locked: a click on a row opens its unlock dialog, and the
      // unlocked list shows a loading state, then its notes, never "No notes".
      await page.reload();
      await page.waitForSelector(OPEN, WAIT);
      await page.click(`[data-notebook-id="${firstCopy}"]`, WAIT);
      await page.waitForSelector('[data-testid=unlock-dialog]', WAIT);
      await page.fill('[data-testid=unlock-password]', 'pw123456');
      await page.evaluate(() => {
        const seen = { empty: false, loading: false };
        (window as unknown as { listSeen: typeof seen }).listSeen = seen;
        const look = () => {
          const pane = document.querySelector('[data-testid=note-list-pane]');
          if (pane?.querySelector('.qm-empty')) seen.empty = true;
          if (pane?.querySelector('[data-testid=note-list-loading]')) seen.loading = true;
        };
        new MutationObserver(look).observe(document.body, { childList: true, subtree: true });
      });
      await page.click('[data-testid=unlock-submit]');
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (r) => r.length), WAIT).toBe(2);
      expect(await page.evaluate(() => (window as unknown as { listSeen: { empty: boolean; loading: boolean } }).listSeen)).toEqual({
        empty: false,
        loading: true,
      });
      expect(await page.textContent('[data-testid=note-count]')).toBe(en('notelist.note_count', { n: 2 }));
      await shot(page, 'encryption-unlocked-list-en');
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(300_000),
  );
});
