// The trash as a person uses it, in Debian's Chromium over the real `quillmar --serve`: six
// selected notes deleted with the Delete key after the bulk question, their folders in the
// vault trash with their bodies; one restored and one deleted for good from the trash view,
// a notebook sent to the trash and restored under a typed name, and a folio deleted for good.
// Every question is the window's own, answered in the page.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadNoteMeta, notesDbLoadTrashedMeta } from '../../client/commands';
import { parseNoteFile } from '../../client/noteBody';
import { guardedCall } from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, answerPageDialog, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { createNotebookByClicks } from './sidebarForms';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
const plain = { overrideKey: 'plain' } as const;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the trash in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-trashview-'));
  let outDir = '';
  let host: ServeHandle;
  let context: BrowserContext;

  const opened = (nbPath: string) => call('notes_db_open', { notebookPath: nbPath }).catch(() => undefined);

  /** A served host and a page on a new vault shown in `language`. */
  async function openVault(language: 'ja' | 'en'): Promise<{ page: Page; errors: string[]; vault: string }> {
    const vault = join(root, `vault-${language}`);
    mkdirSync(vault);
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: language }));
    host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, `data-${language}`)] });
    // The test's own connection, made before the page (see sideBridge).
    const bridge = await sideBridge(host);
    setBridge(bridge);
    for (const [key, value] of [
      ['vaultPath', vault],
      ['appLanguage', language],
    ] as const)
      await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key, value });
    await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
    await call('grant_fs_scope', { path: root });
    context = await launchChromium(join(root, `profile-${language}`));
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    consoleLines.length = 0;
    page.on('console', (m) => consoleLines.push(m.text()));
    await page.goto(host.url);
    await page.waitForSelector(OPEN, WAIT);
    return { page, errors, vault };
  }
  const createNotebook = (page: Page, name: string) => createNotebookByClicks(page, name, WAIT);
  // The page's console, for what a failed wait reports.
  const consoleLines: string[] = [];
  /** Waits for the trash view to list an entry; a failure says what the view, the page and the folder held. */
  async function trashListed(page: Page, vault: string): Promise<void> {
    await page.waitForSelector('[data-testid=trash-item]', WAIT).catch(async (e: unknown) => {
      const view = await page.textContent('main, body').catch(() => '(unreadable)');
      const folder = existsSync(join(vault, '.trash')) ? readdirSync(join(vault, '.trash')).join(', ') : '(no .trash)';
      await shot(page, 'trash-not-listed');
      throw new Error(
        `${String(e)}\nthe view showed: ${view?.slice(0, 600)}\n.trash holds: ${folder}\nthe page's console:\n${consoleLines.slice(-40).join('\n')}`,
        { cause: e },
      );
    });
  }

  beforeAll(async () => {
    for (const code of ['ja', 'en'] as const) await loadLanguage(code);
    outDir = await builtUiDir();
  }, scaled(120_000));
  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'deletes six selected notes into the trash, restores one, deletes one for good, and brings a trashed notebook back under a typed name',
    async () => {
      const { page, errors, vault } = await openVault('ja');

      await createNotebook(page, 'Work');
      const id = (readJson(join(vault, 'manifest.json')).order as string[])[0]!;
      const nbPath = join(vault, id);

      const titles = ['One', 'Two', 'Three', 'Four', 'Five', 'Six'];
      for (const title of titles) {
        await page.click('[data-testid=new-note]');
        await page.keyboard.type(title);
        await page.keyboard.press('Enter');
        await page.keyboard.type(`body of ${title}`);
        await expect.poll(() => page.textContent('[data-testid=note-body]'), WAIT).toContain(`body of ${title}`);
      }
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (r) => r.length), WAIT).toBe(6);
      const ids = await page.$$eval('[data-testid=note-item]', (rows) => rows.map((r) => r.getAttribute('data-note-id')!));
      for (const noteId of ids) {
        await expect
          .poll(async () => {
            await opened(nbPath);
            return ((await call('notes_db_load_note_content', { notebookPath: nbPath, noteId })) as string | null) ?? '';
          }, WAIT)
          .toContain('body of');
      }
      await call('notes_db_save_custom_order', { notebookPath: nbPath, scope: 'all', noteIds: ids });
      // Every row shows its title before the question reads them.
      await expect
        .poll(() => page.$$eval('[data-testid=note-item]', (rows) => rows.map((r) => r.textContent ?? '')), WAIT)
        .toSatisfy((texts: string[]) => titles.every((title) => texts.some((x) => x.includes(title))));

      // Every note selected from the list, then the Delete key: the bulk question names five and counts the rest.
      await page.click('[data-testid=note-item]');
      await page.click('[data-testid=note-list-pane]', { position: { x: 5, y: 5 } }).catch(() => undefined);
      await page.keyboard.press('Control+a');
      await page.keyboard.press('Delete');
      const question = await answerPageDialog(page, true);
      const shown = question.message;
      expect(shown.split('\n')[0]).toBe('選択した 6 件のノートをゴミ箱に移動しますか？');
      expect(shown).toContain('…他 1 件');
      expect(shown.split('\n').filter((l) => titles.includes(l))).toHaveLength(5);
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (r) => r.length), WAIT).toBe(0);

      const trash = join(vault, '.trash');
      await expect.poll(() => (existsSync(trash) ? readdirSync(trash).length : 0), WAIT).toBe(6);
      for (const [i, noteId] of ids.entries()) {
        const entry = readdirSync(trash).find((n) => n.startsWith(`${noteId}_`))!;
        expect(entry).toMatch(new RegExp(`^${noteId}_\\d{13}$`));
        const file = parseNoteFile(readFileSync(join(trash, entry, '._data', 'note.note'), 'utf8'));
        expect(file.fields.id).toBe(noteId);
        expect(file.body, String(i)).toContain('body of');
      }
      // The page opens and closes the database meanwhile: each read opens it first, and once
      // more after "DB not open".
      expect((await guardedCall(nbPath, () => notesDbLoadTrashedMeta(nbPath, plain), plain)).map((r) => r.id).sort()).toEqual(
        [...ids].sort(),
      );
      // Each note leaves the custom order after its move into the trash: the last of those
      // writes can still be under way when the trash already shows every note.
      await expect
        .poll(() => guardedCall(nbPath, () => call('notes_db_load_custom_order', { notebookPath: nbPath, scope: 'all' }), plain), WAIT)
        .toEqual([]);

      // The trash view from the sidebar: restore one note.
      const count = async () => Number(await page.textContent(`[data-notebook-id="${id}"] [data-testid=notebook-note-count]`));
      // All six went: the count falls to 0 once the last removal is counted.
      await expect.poll(count, WAIT).toBe(0);
      const before = 0;
      await page.click('[data-testid=sidebar-trash]');
      await expect.poll(() => page.$$eval('[data-testid=trash-item]', (r) => r.length), WAIT).toBe(6);
      expect(await page.textContent('[data-testid=trash-count]')).toBe(translate('ja', 'trash.count', { count: 6 }));
      await shot(page, 'trash-view-ja');
      const restoredId = ids[0]!;
      const row = (noteId: string) => `[data-testid=trash-item][data-trash-name^="${noteId}_"]`;
      await page.click(row(restoredId));
      await expect.poll(() => page.textContent('[data-testid=trash-detail-body]').catch(() => ''), WAIT).toContain('body of');
      await page.click(`${row(restoredId)} [data-testid=trash-restore]`);
      expect((await answerPageDialog(page, true)).message).toContain('に復元しますか？');
      await expect.poll(() => existsSync(join(nbPath, 'shard_0001', restoredId, '._data', 'note.note')), WAIT).toBe(true);
      await expect.poll(count, WAIT).toBe(before + 1);
      expect((await guardedCall(nbPath, () => notesDbLoadNoteMeta(nbPath, { noteId: restoredId }, plain), plain))?.trashed_at).toBeNull();

      // Delete another for good.
      const goneId = ids[1]!;
      const gonePath = join(trash, readdirSync(trash).find((n) => n.startsWith(`${goneId}_`))!);
      await page.click(`${row(goneId)} [data-testid=trash-delete]`);
      const really = await answerPageDialog(page, true);
      expect(really.message).toContain('を完全に削除しますか？');
      expect(really.warning).toBe(true);
      await expect.poll(() => existsSync(gonePath), WAIT).toBe(false);
      await expect.poll(async () => (await notesDbLoadTrashedMeta(nbPath, plain)).map((r) => r.id), WAIT).not.toContain(goneId);
      await expect.poll(() => page.$$eval('[data-testid=trash-item]', (r) => r.length), WAIT).toBe(4);

      // A second notebook into the trash from its menu, then restored under a typed name.
      await createNotebook(page, 'Other');
      await expect.poll(() => (readJson(join(vault, 'manifest.json')).order as string[]).length, WAIT).toBe(2);
      const otherId = (readJson(join(vault, 'manifest.json')).order as string[]).find((x) => x !== id)!;
      await page.waitForSelector(`[data-notebook-id="${otherId}"][aria-selected=true]`, WAIT);
      // "Work" is selected again before "Other" goes, so that the deletion meets no loading list.
      await page.click(`[data-notebook-id="${id}"]`);
      await page.waitForSelector(`[data-notebook-id="${id}"][aria-selected=true]`, WAIT);
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (r) => r.length), WAIT).toBe(1);
      await page.click(`[data-notebook-id="${otherId}"]`, { button: 'right' });
      await page.click('[data-testid=menu-move-to-trash]');
      await answerPageDialog(page, true);
      await expect.poll(() => readdirSync(trash).some((n) => new RegExp(`^nb_${otherId}_\\d{13}$`).test(n)), WAIT).toBe(true);
      await expect.poll(() => readJson(join(vault, 'manifest.json')).order, WAIT).not.toContain(otherId);
      await expect.poll(() => page.$(`[data-notebook-id="${otherId}"]`), WAIT).toBeNull();
      expect((await page.$('[data-testid=error-banner]')) && (await page.textContent('[data-testid=error-banner]'))).toBeNull();
      await page.click('[data-testid=sidebar-trash]');
      const nbRow = `[data-testid=trash-item][data-trash-name^="nb_${otherId}_"]`;
      await page.waitForSelector(nbRow, WAIT);
      await page.click(`${nbRow} [data-testid=trash-restore]`);
      await page.waitForSelector('[data-testid=trash-name-prompt]', WAIT);
      await page.fill('[data-testid=trash-name-input]', 'Returned');
      await shot(page, 'trash-notebook-prompt-ja');
      await page.click('[data-testid=trash-name-ok]');
      await expect.poll(() => existsSync(join(vault, otherId, '.notebookinfo')), WAIT).toBe(true);
      await expect
        .poll(() => page.textContent(`[data-notebook-id="${otherId}"] [data-testid=notebook-name]`).catch(() => null), WAIT)
        .toBe('Returned');
      expect(readJson(join(vault, 'manifest.json')).order).toContain(otherId);
      expect(errors).toEqual([]);
    },
    scaled(240_000),
  );

  it(
    "shows the trash in English, with the deleted note's body in the detail pane, deletes a trashed folio for good after its warning, and empties it",
    async () => {
      await context?.close();
      await host?.stop();
      const { page, errors, vault } = await openVault('en');
      await createNotebook(page, 'Desk');
      await page.click('[data-testid=new-note]');
      await page.keyboard.type('Letter');
      await page.keyboard.press('Enter');
      await page.keyboard.type('dear reader');
      await expect.poll(() => page.textContent('[data-testid=note-body]'), WAIT).toContain('dear reader');

      // From the row's menu: the one-note question, then the note is in the trash.
      await page.click('[data-testid=note-item]', { button: 'right' });
      await page.click('[data-menu-item=delete]');
      await answerPageDialog(page, true);
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (r) => r.length), WAIT).toBe(0);
      await page.click('[data-testid=sidebar-trash]');
      await trashListed(page, vault);
      expect(await page.textContent('[data-testid=trash-count]')).toBe('1 item');
      await page.click('[data-testid=trash-item]');
      await expect.poll(() => page.textContent('[data-testid=trash-detail-body]').catch(() => ''), WAIT).toContain('dear reader');
      await expect.poll(() => page.textContent('[data-testid=trash-item]'), WAIT).toContain('dear reader');
      expect(await page.textContent('[data-testid=trash-area]')).not.toMatch(/[\u3040-\u30ff\u4e00-\u9fff]/);
      await shot(page, 'trash-view-en');

      // A folio into the trash from its menu, then deleted for good from the trash after its
      // warning: refused, it stays; confirmed, it goes and the note stays in the trash.
      await page.click('[data-testid=notebook-item]');
      await page.click('[data-testid=notebook-item]', { button: 'right' });
      await page.click('[data-testid=menu-create-folio]');
      await page.fill('[data-testid=folio-dialog-name]', 'Drafts');
      await page.click('[data-testid=folio-dialog-save]');
      await page.waitForSelector('[data-testid=folio-item]', WAIT);
      await page.click('[data-testid=folio-item]', { button: 'right' });
      await page.click('[data-testid=menu-delete-folio]');
      await answerPageDialog(page, true);
      await page.waitForSelector('[data-testid=folio-item]', { state: 'detached', ...WAIT });
      await page.click('[data-testid=sidebar-trash]');
      const folioRow = '[data-testid=trash-folio-row]';
      await page.waitForSelector(folioRow, WAIT);
      expect(await page.textContent('[data-testid=trash-count]')).toBe(translate('en', 'trash.count', { count: 2 }));
      const purgeButton = `${folioRow} button[aria-label="${translate('en', 'resource.delete')}"]`;
      await page.click(purgeButton);
      expect(await answerPageDialog(page, false)).toEqual({
        title: translate('en', 'resource.delete_permanent'),
        message: [
          translate('en', 'trash.folio_confirm_purge', { name: 'Drafts' }),
          translate('en', 'trash.folio_purge_notes_kept'),
          translate('en', 'trash.cannot_undo'),
        ].join('\n'),
        warning: true,
        okLabel: translate('en', 'common.ok'),
      });
      expect(await page.$$(folioRow)).toHaveLength(1);
      await page.click(purgeButton);
      await answerPageDialog(page, true);
      await page.waitForSelector(folioRow, { state: 'detached', ...WAIT });
      expect(await page.textContent('[data-testid=trash-count]')).toBe('1 item');
      expect(await page.$$('[data-testid=trash-item]')).toHaveLength(1);

      await page.click('[data-testid=trash-empty-all]');
      const emptying = await answerPageDialog(page, true);
      expect(emptying.message).toContain(translate('en', 'trash.empty_all_confirm', { count: 1 }));
      expect(emptying.title).toBe(translate('en', 'trash.empty_all_button'));
      await page.waitForSelector('[data-testid=trash-empty]', WAIT);
      expect(await page.textContent('[data-testid=trash-empty]')).toBe('Trash is empty');
      expect(readdirSync(join(vault, '.trash'))).toEqual([]);
      expect(errors).toEqual([]);
    },
    scaled(180_000),
  );
});
