// The consent dialog of a notebook conversion in Debian's Chromium over the real
// `quillmar --serve`: a plain notebook holds a document the conversion would not carry; the
// dialog names it with its folder and size, shows both in the file manager, keeps the keys and
// the focus to itself, and answers no on Escape and yes on Continue, in English and Japanese;
// then the same question reached as a person does, by setting up the notebook's encryption.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import type { PreservationIssue } from '../../storage/conversionIssues';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium, pageQuestion } from './chromium';
import { submitEncryptionSetup } from './sidebarForms';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const NB = 'PLAIN001';
const NOTE = id8(0);
const FOLDER = `shard_0001/${NOTE}/._data`;
const DOC = `${FOLDER}/report.docx`;
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));

interface Exposed {
  quillmarStore: { getState(): { setAppLanguage(code: string): Promise<void> }; setState(patch: Record<string, unknown>): void };
  quillmarRequestConsent(request: unknown): Promise<boolean>;
  consentAnswer?: boolean;
  keysBehind: string[];
}

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the conversion consent dialog in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-consent-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, NB);
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    await loadLanguage('ja');
    const ui = resolve(import.meta.dirname, '../..');
    outDir = await builtUiDir({
      pages: { main: resolve(ui, 'tests/browser/consentPage/index.html') },
    });
    host = await startServe({ uiDir: outDir });
    setBridge(await host.connect('/'));
    mkdirSync(vault, { recursive: true });
    await call('grant_fs_scope', { path: root });
    await seedNotebook(nb, 1, { title: () => 'Trip notes' });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ name: 'Travel' }));
    mkdirSync(join(nb, FOLDER), { recursive: true });
    writeFileSync(join(nb, DOC), Buffer.alloc(2048, 1));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: NB, appLanguage: 'en' }));
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(180_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const issues: PreservationIssue[] = [
    { kind: 'unknown-file', severity: 'gate', target: DOC, noteId: NOTE, files: [{ relPath: DOC }] },
    {
      kind: 'mirror-drift',
      severity: 'gate',
      target: '.orderindex',
      drift: { dbReadFailed: false, state: 'ok', unknown: false, pending: 2 },
    },
  ];
  const ask = (page: Page, asked: PreservationIssue[] = issues) =>
    page.evaluate(
      ([request]) => {
        const w = window as unknown as Exposed;
        delete w.consentAnswer;
        void w.quillmarRequestConsent(request).then((a) => (w.consentAnswer = a));
      },
      [{ direction: 'setup', issues: asked, notebook: { id: NB, path: nb } }] as const,
    );
  const answer = (page: Page) => page.evaluate(() => (window as unknown as Exposed).consentAnswer);
  const focused = (page: Page) =>
    page.evaluate(
      () =>
        (document.activeElement as HTMLElement | null)?.closest('[data-testid=consent-dialog]') !== null &&
        (document.activeElement as HTMLElement).dataset.testid,
    );

  /** The main window with the notebook's note listed, and the page errors it raises. */
  async function openMain() {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(host.url);
    await page.waitForSelector('[data-testid=note-item]', WAIT);
    return { page, errors };
  }

  it(
    'lists the document with its folder, shows both, and answers no on Escape and yes on Continue',
    async () => {
      const { page, errors } = await openMain();
      await page.evaluate(() => {
        const w = window as unknown as Exposed;
        w.keysBehind = [];
        window.addEventListener('keydown', (e) => w.keysBehind.push(e.key));
      });

      await ask(page);
      const dialog = page.locator('[data-testid=consent-dialog]');
      await dialog.waitFor(WAIT);
      expect(await dialog.getAttribute('aria-label')).toBe('Check Before Converting');
      const doc = dialog.locator('[data-testid=consent-group][data-kind=unknown-file]');
      expect(await doc.locator('[data-testid=consent-location]').textContent()).toBe('Location: Note "Trip notes"');
      expect(await doc.locator('[data-testid=consent-folder]').textContent()).toBe(FOLDER);
      expect(await doc.locator('[data-testid=consent-file] .qm-consent-file-name').textContent()).toBe('report.docx');
      await expect.poll(() => doc.locator('[data-testid=consent-file] .qm-consent-file-size').textContent(), WAIT).toBe('2.0 KB');
      expect(await doc.locator('[data-testid=consent-file-reveal]').getAttribute('aria-label')).toBe('Show "report.docx" in its folder');
      expect(await dialog.locator('[data-testid=consent-group][data-kind=mirror-drift]').textContent()).toContain(
        'Note order: 2 changes have not been applied yet.',
      );
      expect(await focused(page)).toBe('consent-abort');
      await shot(page, 'consent-en');

      // Each reveal registers the notebook and asks the file manager for the place.
      await doc.locator('[data-testid=consent-folder-reveal]').click();
      await expect.poll(() => host.stderr(), WAIT).toContain(`[serve] reveal ${join(nb, FOLDER)}\n`);
      await doc.locator('[data-testid=consent-file-reveal]').click();
      await expect.poll(() => host.stderr(), WAIT).toContain(`[serve] reveal ${join(nb, DOC)}\n`);

      // The function keys, reload and print stay with the dialog; Tab goes round inside it.
      for (const key of ['F5', 'F12', 'Control+r', 'Control+p']) await page.keyboard.press(key);
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press('Tab');
        expect(await focused(page)).toBeTruthy();
      }
      await page.keyboard.press('Shift+Tab');
      expect(await focused(page)).toBeTruthy();
      expect(await page.evaluate(() => (window as unknown as Exposed).keysBehind)).toEqual([]);
      expect(await answer(page)).toBeUndefined();

      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached', ...WAIT });
      await expect.poll(() => answer(page), WAIT).toBe(false);

      // While the window's content is covered only a notice shows, and Escape does not answer.
      await ask(page);
      await dialog.waitFor(WAIT);
      await page.evaluate(() => (window as unknown as Exposed).quillmarStore.setState({ contentConcealed: true }));
      await page.waitForSelector('[data-testid=consent-concealed]', WAIT);
      expect(await page.textContent('[data-testid=consent-concealed]')).toBe('The window contents are hidden');
      expect(await page.$('[data-testid=consent-dialog]')).toBeNull();
      await page.keyboard.press('Escape');
      await page.evaluate(() => (window as unknown as Exposed).quillmarStore.setState({ contentConcealed: false }));
      await dialog.waitFor(WAIT);
      expect(await answer(page)).toBeUndefined();
      await dialog.locator('[data-testid=consent-continue]').click();
      await expect.poll(() => answer(page), WAIT).toBe(true);

      // The Japanese window, with nothing English left in the dialog.
      await page.evaluate(() => (window as unknown as Exposed).quillmarStore.getState().setAppLanguage('ja'));
      await ask(page);
      await dialog.waitFor(WAIT);
      await expect.poll(() => dialog.getAttribute('aria-label'), WAIT).toBe('変換前の確認');
      expect(await doc.locator('[data-testid=consent-location]').textContent()).toBe('場所: ノート「Trip notes」');
      expect(await dialog.locator('[data-testid=consent-continue]').textContent()).toBe('続行');
      await shot(page, 'consent-ja');
      await page.keyboard.press('Enter');
      await expect.poll(() => answer(page), WAIT).toBe(false);
      expect(errors).toEqual([]);
    },
    scaled(120_000),
  );

  it(
    'asks before setting up encryption of a notebook holding the document: no converts nothing, continue converts without it',
    async () => {
      const { page, errors } = await openMain();
      await page.evaluate(() => (window as unknown as Exposed).quillmarStore.getState().setAppLanguage('en'));
      const order = () => (JSON.parse(readFileSync(join(vault, 'manifest.json'), 'utf8')) as { order: string[] }).order;
      const setUp = () => submitEncryptionSetup(page, NB, { timeout: WAIT.timeout });
      const dialog = page.locator('[data-testid=consent-dialog]');

      await setUp();
      await dialog.waitFor({ timeout: scaled(120_000) });
      const doc = dialog.locator('[data-testid=consent-group][data-kind=unknown-file]');
      expect(await doc.locator('[data-testid=consent-folder]').textContent()).toBe(FOLDER);
      expect(await doc.locator('[data-testid=consent-folder-reveal]').isVisible()).toBe(true);
      await shot(page, 'consent-setup-en');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached', ...WAIT });
      // Nothing converted: no new notebook, no staging copy, the document where it was.
      await page.waitForSelector('[data-testid=encryption-submit]:not([disabled])', WAIT);
      expect(order()).toEqual([NB]);
      expect(readdirSync(vault).filter((n) => n.startsWith('.pvstage_'))).toEqual([]);
      expect(existsSync(join(nb, DOC))).toBe(true);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=encryption-dialog]', { state: 'detached', ...WAIT });

      // Again, and continue: the run goes on with the consent given and leaves the document out.
      await setUp();
      await dialog.waitFor({ timeout: scaled(120_000) });
      await dialog.locator('[data-testid=consent-continue]').click();
      await page.waitForSelector('[data-testid=encryption-recovery-step]', { timeout: scaled(120_000) });
      const added = order().filter((id) => id !== NB);
      expect(added).toHaveLength(1);
      const copied = readdirSync(join(vault, added[0]!), { recursive: true }).map(String);
      expect(copied.some((f) => f.endsWith('report.docx'))).toBe(false);
      expect(copied).toContain('notes.db');
      expect(existsSync(join(nb, DOC))).toBe(true);
      expect(errors).toEqual([]);
    },
    scaled(300_000),
  );

  it(
    "asks about a missing image alone in the window's own question, in its language: Escape answers no, the action yes",
    async () => {
      const { page, errors } = await openMain();
      await page.evaluate(() => (window as unknown as Exposed).quillmarStore.getState().setAppLanguage('ja'));
      const missing: PreservationIssue[] = [
        { kind: 'missing-body', severity: 'gate', target: 'images/gone.png', subject: 'gone.png', detail: 'gone.png', noteId: NOTE },
      ];
      const item = translate('ja', 'app.resource_gate_item_missing', { note: 'Trip notes', name: 'gone.png' });
      const question = {
        title: translate('ja', 'app.resource_gate_title'),
        message: translate('ja', 'app.resource_gate_message', { count: 1, list: `• ${item}` }),
        ok: translate('ja', 'app.resource_gate_continue'),
        cancel: translate('ja', 'app.resource_gate_abort'),
      };
      for (const [how, answered] of [
        ['Escape', false],
        ['ok', true],
      ] as const) {
        await ask(page, missing);
        await page.waitForSelector('[data-testid=page-question]', WAIT);
        expect(await pageQuestion(page)).toEqual(question);
        expect(await page.$('[data-testid=consent-dialog]')).toBeNull();
        expect(await page.evaluate(() => document.activeElement?.closest('[data-testid=page-question]') != null)).toBe(true);
        expect(await answer(page)).toBeUndefined();
        if (how === 'Escape') await page.keyboard.press('Escape');
        else await page.click('[data-testid=page-question-ok]');
        await page.waitForSelector('[data-testid=page-question]', { ...WAIT, state: 'detached' });
        await expect.poll(() => answer(page), WAIT).toBe(answered);
      }
      expect(errors).toEqual([]);
    },
    scaled(120_000),
  );
});
