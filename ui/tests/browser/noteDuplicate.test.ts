// Duplicating a note from the list's row menu in Debian's Chromium over the real
// `quillmar --serve`: the question is asked as a plain one, the copy is listed under its
// catalogue title and joins the folios of its source (the sidebar's folio lists it), and a
// folio the source names that the notebook no longer has is told in the window's language.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, answerPageDialog, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const NB = 'NB000001';
const [HOME, TRIPS, GONE] = ['home0001', 'trip0001', 'gone0001'];
const [A, B] = [id8(0), id8(1)];

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('duplicating a note in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-duplicate-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, NB);
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    await loadLanguage('en');
    outDir = await builtUiDir();
    // Dialogs are answered on the program's input.
    host = await startServe({ uiDir: outDir, input: true });
    setBridge(await sideBridge(host));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(nb, 2, { title: (i) => ['Trip plan', 'Old plan'][i]!, content: (i) => `<p>plan ${i}</p>` });
    const at = new Date(1_000_000).toISOString();
    for (const [id, name, order] of [
      [HOME, 'Home', 0],
      [TRIPS, 'Trips', 1],
    ] as const) {
      await call('notes_db_upsert_folio', {
        notebookPath: nb,
        row: {
          id,
          notebook_id: NB,
          name,
          parent_id: null,
          emoji: null,
          color: null,
          pinned_note_ids: null,
          encrypted_name_nonce: null,
          encrypted_name_ciphertext: null,
          encrypted_emoji_nonce: null,
          encrypted_emoji_ciphertext: null,
          sort_order: order,
          created_at: at,
          updated_at: at,
        },
      });
    }
    // A lies in Trips and Home; B also names a folio that was removed.
    await call('notes_db_update_noteinfo_field', {
      notebookPath: nb,
      noteId: A,
      field: 'member_folio_ids',
      valueText: JSON.stringify([TRIPS, HOME]),
      valueBool: null,
    });
    await call('notes_db_update_noteinfo_field', {
      notebookPath: nb,
      noteId: B,
      field: 'member_folio_ids',
      valueText: JSON.stringify([GONE, HOME]),
      valueBool: null,
    });
    await call('notes_db_close', { notebookPath: nb });
    for (const id of [A, B]) mkdirSync(join(nb, 'shard_0001', id, '._data'), { recursive: true });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: NB, name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: NB, appLanguage: 'en' }));
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const row = '[data-testid=note-list-pane] [data-note-id]';
  const listed = (page: Page) => page.$$eval(row, (els) => els.map((e) => e.textContent ?? ''));
  const ids = (page: Page) => page.$$eval(row, (els) => els.map((e) => e.getAttribute('data-note-id')));
  const members = async (noteId: string) => {
    return JSON.parse(
      (await guardedCall(nb, () => call('notes_db_load_note_meta', { notebookPath: nb, noteId }), { overrideKey: 'plain' }))
        ?.member_folio_ids ?? 'null',
    ) as unknown;
  };

  /** Duplicates a note by the row menu, answering its question yes; the copy's id. */
  async function duplicate(page: Page, noteId: string, title: string): Promise<string> {
    const before = new Set(await ids(page));
    await page.click(`[data-testid=note-list-pane] [data-note-id="${noteId}"]`, { button: 'right' });
    await page.click('[data-testid=note-context-menu] [data-menu-item=duplicate]');
    expect(await answerPageDialog(page, true)).toMatchObject({
      title: 'Quillmar',
      message: translate('en', 'notelist.duplicate_confirm', { title }),
      warning: false,
    });
    await expect.poll(async () => (await ids(page)).filter((id) => !before.has(id)).length, WAIT).toBe(1);
    return (await ids(page)).find((id) => !before.has(id))!;
  }

  it(
    "lists the copy, which joins its source's folios, and tells of a folio that is gone",
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1200, height: 760 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      await page.waitForSelector(`[data-note-id=${A}]`, WAIT);

      const copy = await duplicate(page, A, 'Trip plan');
      expect(await page.textContent(`[data-testid=note-list-pane] [data-note-id="${copy}"]`)).toContain(
        translate('en', 'notelist.copy_title', { title: 'Trip plan' }),
      );
      // The copy is listed first and joins its folios one by one after.
      await expect.poll(() => members(copy), WAIT).toEqual([TRIPS, HOME]);
      expect(await page.$('[data-testid=error-banner]')).toBeNull();

      // The sidebar's folio lists the source and its copy.
      await page.click(`[data-testid=folio-item][data-folio-id=${TRIPS}]`);
      await expect.poll(async () => (await ids(page)).sort(), WAIT).toEqual([A, copy].sort());

      // A folio the source still names but the notebook lost: the others take the copy, and the window says so.
      await page.click(`[data-testid=folio-item][data-folio-id=${HOME}]`);
      await expect.poll(async () => (await ids(page)).sort(), WAIT).toEqual([A, B, copy].sort());
      const second = await duplicate(page, B, 'Old plan');
      await page.waitForSelector('[data-testid=error-banner]', WAIT);
      expect(await page.textContent('[data-testid=error-banner]')).toContain(
        'Some folio memberships could not be carried over to the copy',
      );
      expect(await members(second)).toEqual([HOME]);
      expect((await listed(page)).length).toBe(4);
      // The meta index has the copies' folios.
      await expect
        .poll(() => {
          const file = join(nb, '.metaindex');
          if (!existsSync(file)) return null;
          const doc = JSON.parse(readFileSync(file, 'utf8')) as {
            metas: { noteId: string; fields: { field: string; value: unknown }[] }[];
          };
          return doc.metas.find((m) => m.noteId === second)?.fields.find((f) => f.field === 'member_folio_ids')?.value ?? null;
        }, WAIT)
        .toBe(JSON.stringify([HOME]));
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
