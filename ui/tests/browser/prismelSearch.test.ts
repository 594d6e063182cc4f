// The layered image search of the main window, in Debian's Chromium over the real `quillmar
// --serve`: two notes of a plain notebook, a folder layer that merges "a" and "A", the run,
// the save into the notebook's saved-search file and the overflow of a long one; in English
// and in Japanese; and the saved searches kept when the notebook is copied into an encrypted one.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { submitEncryptionSetup } from './sidebarForms';
import { RED_PNG } from '../encryptedFixture';
import { newLayer, queryForSaving, type PrismelQuery } from '../../storage/prismelEngine';
import { appendPrismelResult } from '../../storage/prismelStorage';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const PNG = Buffer.from(RED_PNG, 'base64');
const RESULTS = '.kq_prismel_results.json';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the layered image search in the main window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-prismel-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, 'NB000001');
  let host: ServeHandle;
  let context: BrowserContext;
  const shot = (page: Page, name: string) =>
    process.env.QUILLMAR_SHOTS_DIR ? page.screenshot({ path: join(process.env.QUILLMAR_SHOTS_DIR, name) }) : Promise.resolve();
  const prefs = (appLanguage: string) =>
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage }));
  const saved = () =>
    JSON.parse(readFileSync(join(nb, RESULTS), 'utf8')) as {
      version: number;
      entries: { name: string; resultCount: number; results: { relPath?: string }[] }[];
    };

  beforeAll(async () => {
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir, input: true });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(nb, 2, { title: (i) => `Note ${'AB'[i]}` });
    await call('notes_db_close', { notebookPath: nb });
    for (const [i, rel] of [
      [0, 'x/a/1.png'],
      [1, 'y/A/2.png'],
    ] as const) {
      const file = join(nb, 'shard_0001', id8(i), 'resources', rel);
      mkdirSync(join(file, '..'), { recursive: true });
      writeFileSync(file, PNG);
    }
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    prefs('en');
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  /** Opens the main window on the notebook. */
  async function openWindow(page: Page): Promise<void> {
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.goto(host.url);
    await page.waitForSelector(`[data-testid=note-list-pane] [data-note-id=${id8(1)}]`, WAIT);
  }

  /** Opens the search from the note list's search field on every note of the shown notebook. */
  async function openSearch(page: Page, openLabel: string, lang: string): Promise<void> {
    await page.click('[data-testid=note-search-toggle]');
    await page.getByRole('button', { name: openLabel }).click();
    await page.waitForSelector('[data-testid=prismel-start]', WAIT);
    await page.waitForSelector('[data-testid=prismel-select-all]:not([disabled])', WAIT);
    await page.click('[data-testid=prismel-select-all]');
    await shot(page, `prismel-notes-${lang}.png`);
    await page.click('[data-testid=prismel-start]');
    await page.waitForSelector('[data-testid=prismel-layer-1]', WAIT);
  }

  /** Opens the search and runs both notes through three layers. */
  async function searchBothNotes(page: Page, openLabel: string, lang: string, run: 'click' | 'enter'): Promise<void> {
    await openWindow(page);
    await openSearch(page, openLabel, lang);
    await page.click('[data-testid=prismel-add-layer]');
    expect(
      await page.$$eval('[data-testid=prismel-layer-2] [data-testid=prismel-candidate]', (els) =>
        els.map((e) => e.getAttribute('data-name')),
      ),
    ).toEqual(['x', 'y']);
    await page.click('[data-testid=prismel-add-layer]');
    const third = '[data-testid=prismel-layer-3] [data-testid=prismel-candidate]';
    expect(await page.$$eval(third, (els) => els.map((e) => e.textContent))).toEqual(['a×2']);
    await shot(page, `prismel-layers-${lang}.png`);
    // Enter runs the search from anywhere in the conditions but a name field.
    if (run === 'enter') await page.keyboard.press('Enter');
    else await page.click('[data-testid=prismel-run]');
    await page.waitForSelector('[data-testid=prismel-results]', WAIT);
  }

  async function saveResults(page: Page): Promise<void> {
    await page.click('[data-testid=prismel-save-results] button');
    await page.click('[data-testid=prismel-save-results-confirm]');
    await page.waitForSelector('[data-testid=prismel-save-results-status]', WAIT);
  }

  it(
    'two notes, a folder layer with one "×2" candidate, both images found and saved; one more than 30 entries overflows',
    async () => {
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await searchBothNotes(page, 'Prismel Search', 'en', 'click');
      const paths = await page.$$eval('[data-testid=prismel-result]', (els) => els.map((e) => e.getAttribute('data-path')));
      expect(paths.map((p) => p!.split('/resources/')[1])).toEqual(['x/a/1.png', 'y/A/2.png']);
      expect(await page.textContent('[data-testid=prismel-result-count]')).toBe('2 items');
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll('[data-testid=prismel-result] img')].every(
            (i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0,
          ) && document.querySelectorAll('[data-testid=prismel-result] img').length === 2,
        undefined,
        WAIT,
      );
      await page.click('[data-testid=prismel-save-results] button');
      expect(await page.inputValue('[data-testid=prismel-save-results-name]')).toBe('All × All');
      await page.click('[data-testid=prismel-save-results-confirm]');
      await page.waitForSelector('[data-testid=prismel-save-results-status]', WAIT);
      expect(await page.textContent('[data-testid=prismel-save-results-status]')).toBe('Saved');
      await shot(page, 'prismel-results-en.png');
      const doc = saved();
      expect(doc.version).toBe(1);
      expect(doc.entries).toHaveLength(1);
      expect(doc.entries[0]!.resultCount).toBe(2);
      expect(doc.entries[0]!.results.map((r) => r.relPath)).toEqual([
        `NB000001/shard_0001/${id8(0)}/resources/x/a/1.png`,
        `NB000001/shard_0001/${id8(1)}/resources/y/A/2.png`,
      ]);

      // Thirty entries already there: the next save sets the file aside and keeps twenty.
      const entries = Array.from({ length: 30 }, (_, i) => ({
        ...doc.entries[0],
        id: `seed${String(i).padStart(4, '0')}`,
        name: `seed ${i}`,
      }));
      writeFileSync(join(nb, RESULTS), JSON.stringify({ version: 1, entries }, null, 2));
      await page.waitForFunction(() => !document.querySelector('[data-testid=prismel-save-results-status]'), undefined, WAIT);
      await saveResults(page);
      expect(saved().entries).toHaveLength(20);
      expect(saved().entries[0]!.name).toBe('All × All');
      expect(readdirSync(nb).filter((n) => n.startsWith(`${RESULTS}.overflow-`))).toHaveLength(1);

      // The viewer opens on a result; Escape closes it, then the results, then the dialog.
      await page.click('[data-testid=prismel-result] >> nth=1');
      await page.waitForSelector('[data-testid=file-viewer]', WAIT);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=file-viewer]', { state: 'detached' });
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=prismel-results]', { state: 'detached' });
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=prismel-dialog]', { state: 'detached' });
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(180_000),
  );

  it(
    'shows the search in Japanese',
    async () => {
      prefs('ja');
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await searchBothNotes(page, 'プリズメルサーチ', 'ja', 'enter');
      expect(await page.textContent('[data-testid=prismel-result-count]')).toBe('2 件');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=prismel-result] img').length === 2, undefined, WAIT);
      await shot(page, 'prismel-results-ja.png');
      await page.click('[data-testid=prismel-back-to-conditions]');
      await page.click('[data-testid=prismel-history-tab]');
      await page.waitForSelector('[data-testid=prismel-history] li', WAIT);
      await shot(page, 'prismel-history-ja.png');
      expect(await page.textContent('[data-testid=prismel-dialog]')).not.toMatch(/Start search|Add sublayer|Run\b/);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(180_000),
  );

  // Last: the notebook is copied into an encrypted one.
  it(
    'keeps a saved search through an encryption set-up: listed in the new notebook, it chooses the same note there',
    async () => {
      prefs('en');
      // Conditions only, the first note chosen, as the dialog saves them.
      const query: PrismelQuery = {
        id: 'q1',
        target: 'resources',
        layers: [{ ...newLayer(), selectAll: false, selected: [join(nb, 'shard_0001', id8(0))] }],
        pivotLayer: null,
        requireLeadLayer: null,
        finalLayerOnly: false,
        poseLayer: 3,
        createdAt: 't',
        updatedAt: 't',
      };
      await appendPrismelResult(nb, false, 'Only A', queryForSaving(query, vault), [], null);
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await openWindow(page);

      await submitEncryptionSetup(page, 'NB000001');
      const failed = page
        .waitForSelector('[data-testid=encryption-error]', { timeout: scaled(120_000) })
        .then(async (e) => `failed: ${await e?.textContent()}`);
      expect(
        await Promise.race([
          page.waitForSelector('[data-testid=encryption-recovery-step]', { timeout: scaled(120_000) }).then(() => 'recovery step'),
          failed,
        ]),
      ).toBe('recovery step');
      await page.click('[data-testid=recovery-reveal]');
      await page.click('[data-testid=recovery-confirm]');
      await page.click('[data-testid=recovery-done]');
      await page.waitForSelector('[data-testid=encryption-last-step]', WAIT);
      await page.click('[data-testid=encryption-keep-original]');
      await page.waitForSelector('[data-testid=encryption-dialog]', { state: 'detached', ...WAIT });

      const encId = (JSON.parse(readFileSync(join(vault, 'manifest.json'), 'utf8')).order as string[]).find((id) => id !== 'NB000001')!;
      // The searches went over sealed: no plain file of them in the new folder.
      expect(readdirSync(join(vault, encId)).filter((f) => f.startsWith('.kq_prismel_results'))).toEqual(['.kq_prismel_results']);
      await page.click(`[data-notebook-id="${encId}"]`);
      await page.waitForSelector(`[data-notebook-id="${encId}"][aria-selected=true]`, WAIT);
      await page.waitForSelector(`[data-testid=note-list-pane] [data-note-id=${id8(1)}]`, WAIT);
      await openSearch(page, 'Prismel Search', 'en-encrypted');
      await page.click('[data-testid=prismel-history-tab]');
      const entries = page.locator('[data-testid=prismel-history] .qm-prismel-history-open');
      await expect
        .poll(() => entries.allTextContents(), WAIT)
        .toEqual(saved().entries.map((e) => `${e.name}${e.resultCount > 0 ? `${e.resultCount} items` : 'Conditions only'}`));
      expect(await entries.first().textContent()).toBe('Only AConditions only');
      await entries.first().click();
      // The first layer holds the first note alone, in the new notebook's folder.
      await expect
        .poll(
          () =>
            page.$$eval('[data-testid=prismel-layer-1] [data-testid=prismel-candidate]', (els) =>
              els.filter((e) => e.querySelector('input')?.checked).map((e) => e.getAttribute('data-name')),
            ),
          WAIT,
        )
        .toEqual(['Note A']);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(240_000),
  );
});
