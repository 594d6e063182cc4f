// A notebook whose synchronised database came without its folios, opened in Debian's
// Chromium over the real `quillmar --serve`: the folios come back from `.folioindex` when
// the notebook is selected, and the folio tab shows the note in its folio again.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const T0 = '2026-01-01T00:00:00.000Z';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('folios restored from their mirror in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-foliomirror-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, 'NB000001');
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    await loadLanguage('en');
    await loadLanguage('ja');
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir });
    setBridge(await sideBridge(host));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(nb, 2, { title: (i) => `Note ${'AB'[i]}` });
    await call('notes_db_upsert_note', {
      notebookPath: nb,
      row: {
        id: id8(0),
        title: 'Note A',
        content: '<p>body 0</p>',
        tags: '[]',
        theme: '',
        is_pinned: false,
        folio_id: null,
        sort_order: null,
        thumbnail_src: null,
        created_at: 1_000_000,
        updated_at: 9_000_000,
        member_folio_ids: '["home"]',
      },
    });
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    const entry = (id: string, name: string, more: Record<string, unknown>) => ({
      id,
      notebook_id: 'NB000001',
      name,
      parent_id: null,
      emoji: null,
      color: null,
      pinned_note_ids: null,
      sort_order: 0,
      created_at: T0,
      updated_at: T0,
      view_mode: null,
      sort_mode: null,
      trashed_at: null,
      ...more,
    });
    writeFileSync(
      join(nb, '.folioindex'),
      JSON.stringify(
        {
          version: 1,
          folios: [entry('home', 'Home', { emoji: '🏠', color: '#336699' }), entry('old', 'Old', { sort_order: 1, trashed_at: 5_000 })],
        },
        null,
        2,
      ),
    );
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001' }));
    const settings = await host.connect('/');
    await settings.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await settings.invoke('plugin:store|save', { path: 'vault-settings.json' });
    settings.close();
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'the folio tab shows the note in its restored folio, in English and in Japanese',
    async () => {
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      await page.click(`[data-note-id=${id8(0)}]`, WAIT);
      await page.click('[data-testid=tab-folio]');
      const chip = page.locator('[data-testid=folio-view] .qm-folio-chip[data-folio-id=home] button').first();
      await expect.poll(() => chip.textContent().catch(() => null), WAIT).toBe('🏠 Home');
      expect(await page.textContent('[data-testid=folio-view] h3')).toBe(translate('en', 'folio.member_section_title'));
      await shot(page, 'folio-mirror-restored-en');

      // The rows are back in the database, the trashed one still trashed; the mirror was rewritten from them.
      const rows = await guardedCall(nb, () => call('notes_db_load_folios', { notebookPath: nb }), { overrideKey: 'plain' });
      expect(rows.map((r) => [r.id, r.name, r.emoji, r.color, r.trashed_at])).toEqual([
        ['home', 'Home', '🏠', '#336699', null],
        ['old', 'Old', null, null, 5_000],
      ]);
      const mirror = JSON.parse(readFileSync(join(nb, '.folioindex'), 'utf8')) as { folios: { id: string }[] };
      expect(mirror.folios.map((f) => f.id)).toEqual(['home', 'old']);

      // The next start, in Japanese, finds them in the database.
      writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage: 'ja' }));
      await page.reload();
      await page.click(`[data-note-id=${id8(0)}]`, WAIT);
      await page.click('[data-testid=tab-folio]');
      await expect.poll(() => chip.textContent().catch(() => null), WAIT).toBe('🏠 Home');
      await expect
        .poll(() => page.textContent('[data-testid=folio-view] h3').catch(() => null), WAIT)
        .toBe(translate('ja', 'folio.member_section_title'));
      await shot(page, 'folio-mirror-restored-ja');
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(90_000),
  );
});
