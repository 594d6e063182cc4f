// The note information panel of the main window in Debian's Chromium over the real
// `quillmar --serve`, reached by clicks from the window: the outline, the backlinks of a note
// and their order dragged by hand (read back from the database and from `.orderindex`), the
// folio, tag and facet sections, edited times, the toolbar's line spacing, every section
// switched off across a reload, and the Japanese texts. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import type { CustomOrderRank, NoteMeta } from '../../client/records';
import { savedOrderFromRanks } from '../../features/noteInfo';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { builtUiDir } from './uiBuild';

const SHOTS = artifactsDir('screenshots');
const [A, B, C, D] = [0, 1, 2, 3].map(id8);
const FACET = 'fct00001';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the note information panel in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-info-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, 'NB000001');
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await Promise.all([loadLanguage('en'), loadLanguage('ja')]);
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir });
    setBridge(await sideBridge(host));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(nb, 4, {
      title: (i) => `Note ${'ABCD'[i]}`,
      content: (i) => (i === 0 ? '<h2>Part one</h2><p>x</p><h3>Detail</h3><p>y</p><h2>Part two</h2>' : `<p>links to A ${i}</p>`),
    });
    // B, C and D link to A.
    for (const source of [B, C, D]) await call('notes_db_upsert_note_links', { notebookPath: nb, sourceId: source, targetIds: [A] });
    const at = new Date(1_000_000).toISOString();
    // A lies in the folio "Home" and carries the tag "plan".
    await call('notes_db_upsert_folio', {
      notebookPath: nb,
      row: {
        id: 'home0001',
        notebook_id: 'NB000001',
        name: 'Home',
        parent_id: null,
        emoji: '🏠',
        color: '#336699',
        pinned_note_ids: null,
        encrypted_name_nonce: null,
        encrypted_name_ciphertext: null,
        encrypted_emoji_nonce: null,
        encrypted_emoji_ciphertext: null,
        sort_order: 0,
        created_at: at,
        updated_at: at,
      },
    });
    await call('notes_db_update_noteinfo_field', {
      notebookPath: nb,
      noteId: A,
      field: 'member_folio_ids',
      valueText: '["home0001"]',
      valueBool: null,
    });
    await call('notes_db_update_noteinfo_field', { notebookPath: nb, noteId: A, field: 'tags', valueText: '["plan"]', valueBool: null });
    await call('notes_db_upsert_facet_definition', {
      notebookPath: nb,
      row: { id: FACET, notebook_id: 'NB000001', name: 'Status', options: '["open"]', sort_order: 0, created_at: at, updated_at: at },
    });
    await call('notes_db_close', { notebookPath: nb });
    // A's folder as a made note has it, with a field of its own that a rewrite keeps.
    mkdirSync(join(nb, 'shard_0001', A, '._data'), { recursive: true });
    writeFileSync(
      join(nb, 'shard_0001', A, '._data', '.noteinfo'),
      JSON.stringify({ id: A, title: 'Note A', notebookId: 'NB000001', createdAt: 1_000_000, updatedAt: 9_000_000, kept: 1 }),
    );
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage: 'en' }));
    const settings = await host.connect('/');
    await settings.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await settings.invoke('plugin:store|save', { path: 'vault-settings.json' });
    settings.close();
    context = await launchChromium(join(root, 'profile'));
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.url).origin });
  }, scaled(120_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const shot = (page: Page, name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
  const panel = '[data-testid=side-panel] [data-testid=info-panel]';
  const backlinkIds = (page: Page) =>
    page.$$eval(`${panel} [data-backlink-id]`, (els) => els.map((e) => e.getAttribute('data-backlink-id')));
  const shownNote = (page: Page) => page.getAttribute('[data-testid=editor-body]', 'data-note-id');
  // The page closes its database when idle: the test opens it for its own reads.
  const db = async <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
    return (await guardedCall(nb, () => call(cmd as 'notes_db_get_backlinks', { notebookPath: nb, ...args } as never), {
      overrideKey: 'plain',
    })) as T;
  };
  const mirrored = () => {
    const file = join(nb, '.orderindex');
    if (!existsSync(file)) return null;
    const doc = JSON.parse(readFileSync(file, 'utf8')) as { orders: { scope: string; noteIds: string[] }[] };
    return doc.orders.find((o) => o.scope === `bl:${A}`)?.noteIds ?? null;
  };

  async function openOnA(): Promise<{ page: Page; errors: string[] }> {
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(host.url);
    await page.click(`[data-testid=note-list-pane] [data-note-id=${A}]`, WAIT);
    await expect.poll(() => shownNote(page), WAIT).toBe(A);
    await page.waitForSelector(`${panel}[data-info-note=${A}]`, WAIT);
    return { page, errors };
  }

  it(
    'lists the backlinks, keeps a dragged order in the database and the mirror, edits times, facets and line spacing, and remembers every section off',
    async () => {
      const { page, errors } = await openOnA();
      // Outline and information are open at first; the headings are indented against h2.
      expect(await page.$$eval(`${panel} [data-testid^=info-section-]`, (els) => els.map((e) => e.getAttribute('data-testid')))).toEqual([
        'info-section-toc',
        'info-section-info',
      ]);
      // The outline follows the body once it is loaded.
      const outline = () =>
        page.$$eval(`${panel} .qm-info-toc-item`, (els) =>
          els.map((e) => [e.textContent, (e as HTMLElement).style.paddingLeft, e.getAttribute('title')]),
        );
      await expect.poll(outline, WAIT).toEqual([
        ['Note A', '', null],
        ['Part one', '10px', 'H2: Part one'],
        ['Detail', '20px', 'H3: Detail'],
        ['Part two', '10px', 'H2: Part two'],
      ]);
      expect(await page.getAttribute(`${panel} [data-testid=info-rail-backlinks]`, 'title')).toBe(
        `${translate('en', 'info.tab_backlinks')}: ${translate('en', 'info.show')}`,
      );
      expect(await page.textContent(`${panel} [data-testid=info-badge]`)).toBe(translate('en', 'info.plaintext'));

      // B links to A: A's backlinks, in creation order.
      await page.click(`${panel} [data-testid=info-rail-backlinks]`);
      await expect.poll(() => backlinkIds(page), WAIT).toEqual([B, C, D]);
      await expect.poll(() => page.getAttribute(`${panel} [data-testid=info-backlinks]`, 'data-reorderable'), WAIT).toBe('true');
      await shot(page, 'info-panel-backlinks-en');

      // D dragged above B.
      const from = (await page.locator(`${panel} [data-backlink-id=${D}]`).boundingBox())!;
      const to = (await page.locator(`${panel} [data-backlink-id=${B}]`).boundingBox())!;
      await page.mouse.move(from.x + 30, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 30, from.y + from.height / 2 - 8, { steps: 3 });
      await page.mouse.move(to.x + 30, to.y + 2, { steps: 5 });
      await expect.poll(() => page.$$eval(`${panel} [data-testid=info-drop-mark]`, (els) => els.length)).toBe(1);
      await page.mouse.up();
      await expect.poll(() => backlinkIds(page)).toEqual([D, B, C]);
      await expect
        .poll(async () => savedOrderFromRanks(await db<CustomOrderRank[]>('notes_db_load_custom_order_ranks', { scope: `bl:${A}` })), WAIT)
        .toEqual([D, B, C]);
      await expect.poll(mirrored, WAIT).toEqual([D, B, C]);
      // With an order of its own the header offers the reset.
      await page.waitForSelector(`${panel} [data-testid=info-backlink-reset]`, WAIT);
      await shot(page, 'info-panel-reordered-en');

      // A click on a backlink opens that note; back on A the order holds.
      await page.click(`${panel} [data-backlink-id=${B}]`);
      await expect.poll(() => shownNote(page), WAIT).toBe(B);
      await page.click(`[data-testid=note-list-pane] [data-note-id=${A}]`);
      await expect.poll(() => shownNote(page), WAIT).toBe(A);
      await expect.poll(() => backlinkIds(page), WAIT).toEqual([D, B, C]);

      // The creation time, edited in its field and left with Enter, is the row's.
      const localMs = await page.evaluate(() => new Date('2024-05-06T07:08').getTime());
      await page.click(`${panel} [data-testid=info-created] button`);
      await page.fill(`${panel} [data-testid=info-created] input`, '2024-05-06T07:08');
      await page.press(`${panel} [data-testid=info-created] input`, 'Enter');
      await expect.poll(() => page.textContent(`${panel} [data-testid=info-created]`), WAIT).toBe('2024/05/06 07:08');
      await expect.poll(async () => (await db<NoteMeta | null>('notes_db_load_note_meta', { noteId: A }))?.created_at, WAIT).toBe(localMs);
      // Escape leaves the field without storing what it holds.
      await page.click(`${panel} [data-testid=info-created] button`);
      await page.fill(`${panel} [data-testid=info-created] input`, '2020-01-01T00:00');
      await page.press(`${panel} [data-testid=info-created] input`, 'Escape');
      await expect.poll(() => page.textContent(`${panel} [data-testid=info-created]`)).toBe('2024/05/06 07:08');
      // An edited update time is the row's, and the next save of the body is no conflict.
      await page.click(`${panel} [data-testid=info-updated] button`);
      await page.fill(`${panel} [data-testid=info-updated] input`, '2023-01-02T10:00');
      await page.press(`${panel} [data-testid=info-updated] input`, 'Enter');
      await expect.poll(() => page.textContent(`${panel} [data-testid=info-updated]`), WAIT).toBe('2023/01/02 10:00');
      const editedMs = await page.evaluate(() => new Date('2023-01-02T10:00').getTime());
      await expect.poll(async () => (await db<NoteMeta | null>('notes_db_load_note_meta', { noteId: A }))?.updated_at, WAIT).toBe(editedMs);
      const body = page.locator('[data-testid=editor-body] .ProseMirror');
      await body.click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' more');
      await expect.poll(() => db<string | null>('notes_db_load_note_content', { noteId: A }), WAIT).toContain('more');
      const history = join(nb, 'shard_0001', A, '._history');
      expect((existsSync(history) ? readdirSync(history) : []).filter((f) => f.includes('conflict'))).toEqual([]);
      expect(await page.$('[data-testid=error-banner]')).toBeNull();

      // The id is copied, and the button says so.
      await page.click(`${panel} [data-testid=info-note-id] button`);
      await expect.poll(() => page.textContent(`${panel} [data-testid=info-note-id] button`)).toBe(translate('en', 'enc.copied'));
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(A);

      // The toolbar's line spacing: the note's own value in its row and its information file.
      const spacingOf = () => page.getAttribute('[data-testid=editor-body] [data-testid=note-body]', 'class');
      const noteinfo = () => {
        const file = join(nb, 'shard_0001', A, '._data', '.noteinfo');
        return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as { id?: string; lineSpacing?: string; kept?: number }) : null;
      };
      const storedSpacing = async () => (await db<NoteMeta | null>('notes_db_load_note_meta', { noteId: A }))?.line_spacing ?? null;
      const chooseSpacing = async (key: string) => {
        await page.click('[data-testid=editor-body] [data-action=lineSpacing]');
        await page.click(`[data-testid=line-spacing-menu] [data-spacing=${key}]`);
      };
      await chooseSpacing('relaxed');
      await expect.poll(spacingOf, WAIT).toContain('spacing-relaxed');
      await expect.poll(storedSpacing, WAIT).toBe('relaxed');
      await expect.poll(noteinfo, WAIT).toMatchObject({ id: A, lineSpacing: 'relaxed', kept: 1 });
      await chooseSpacing('tight');
      await expect.poll(storedSpacing, WAIT).toBe('tight');
      await shot(page, 'line-spacing-tight-en');

      // A facet added here for A, a new value typed for it: the value joins the options, then is set.
      await page.click(`${panel} [data-testid=info-rail-facets]`);
      await page.click(`${panel} [data-testid=info-facet-add]`);
      await page.click(`${panel} [data-testid=info-facet-add-list] button:has-text("Status")`);
      await expect
        .poll(() => page.textContent(`${panel} [data-testid=info-facet-${FACET}]`))
        .toContain(translate('en', 'noteinfo.not_set'));
      await page.click(`${panel} [data-testid=info-facet-${FACET}] button[aria-haspopup=menu]`);
      await page.fill(`${panel} [data-testid=info-facet-menu-${FACET}] input`, 'done');
      await page.press(`${panel} [data-testid=info-facet-menu-${FACET}] input`, 'Enter');
      const facetValues = async () => (await db<NoteMeta | null>('notes_db_load_note_meta', { noteId: A }))?.facet_values ?? null;
      await expect.poll(facetValues, WAIT).toBe(JSON.stringify({ [FACET]: 'done' }));
      expect(
        (await db<{ id: string; options: string }[]>('notes_db_load_facet_definitions', {})).find((d) => d.id === FACET)?.options,
      ).toBe('["open","done"]');
      await expect.poll(() => page.textContent(`${panel} [data-testid=info-facet-${FACET}] .qm-info-chip`)).toBe('done');
      // The sidebar's value filters the list, whose heading names the facet, not its id.
      const sidebarDone = '[data-testid=facets-section] [data-testid=facet-option]:has-text("done")';
      await page.click('[data-testid=facets-section] .qm-sb-chevron');
      await page.click(sidebarDone);
      await expect.poll(() => page.textContent('[data-testid=note-list-pane] .qm-note-list-title'), WAIT).toContain('Status: done');
      expect(await page.textContent('[data-testid=note-list-pane] .qm-note-list-title')).not.toContain(FACET);
      await page.click(sidebarDone);
      await expect.poll(() => page.textContent('[data-testid=note-list-pane] .qm-note-list-title'), WAIT).not.toContain('Status: done');
      await page.click('[data-testid=facets-section] .qm-sb-chevron');
      // Every facet shown: the add list says so.
      await page.click(`${panel} [data-testid=info-facet-add]`);
      await expect
        .poll(() => page.textContent(`${panel} [data-testid=info-facet-add-list]`))
        .toContain(translate('en', 'noteinfo.all_added'));
      await page.keyboard.press('Escape');
      await shot(page, 'info-panel-facets-en');
      await page.click(`${panel} [data-testid=info-facet-${FACET}] button[aria-label="Status: ${translate('en', 'noteinfo.not_set')}"]`);
      await expect.poll(facetValues, WAIT).toBeNull();
      // The section's header opens the facet manager; Escape closes it.
      await page.click(`${panel} [data-testid=info-facets-manage]`);
      await page.waitForSelector('[data-testid=facet-manager]', WAIT);
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=facet-manager]')).toBeNull();
      await page.click(`${panel} [data-testid=info-rail-facets]`);

      // The folio and tag chips select them in the list.
      await page.click(`${panel} [data-testid=info-rail-folio]`);
      await page.click(`${panel} [data-testid=info-rail-tags]`);
      await page.click(`${panel} [data-testid=info-section-folio] button:has-text("Home")`);
      await expect.poll(() => page.textContent('[data-testid=note-list-pane] .qm-note-list-folio'), WAIT).toContain('Home');
      await page.click(`${panel} [data-testid=info-section-tags] button:has-text("#plan")`);
      await expect.poll(() => page.textContent('[data-testid=note-list-pane] .qm-note-list-title'), WAIT).toContain('# plan');
      await shot(page, 'info-panel-tag-en');
      await page.click(`${panel} [data-testid=info-rail-folio]`);
      await page.click(`${panel} [data-testid=info-rail-tags]`);

      // Every section off: the hint, and the choice survives a reload.
      for (const s of ['toc', 'info', 'backlinks']) await page.click(`${panel} [data-testid=info-rail-${s}]`);
      await expect.poll(() => page.textContent(`${panel} [data-testid=info-empty]`)).toBe(translate('en', 'info.empty'));
      await shot(page, 'info-panel-empty-en');
      await page.reload();
      await page.click(`[data-testid=note-list-pane] [data-note-id=${A}]`, WAIT);
      await page.waitForSelector(`${panel} [data-testid=info-empty]`, WAIT);
      expect(await page.evaluate(() => localStorage.getItem('quillmar_info_open_tabs'))).toBe('[]');
      // The note's own spacing comes back with its row; automatic clears it.
      await expect.poll(spacingOf, WAIT).toContain('spacing-tight');
      await chooseSpacing('auto');
      await expect.poll(storedSpacing, WAIT).toBeNull();
      await expect.poll(spacingOf, WAIT).toContain('spacing-standard');
      expect(noteinfo()?.lineSpacing).toBeUndefined();
      expect(await page.$('[data-testid=error-banner]')).toBeNull();

      // B has no note folder: its row takes the spacing, the note shows it, and the banner says
      // that only the information file could not follow.
      await page.click(`[data-testid=note-list-pane] [data-note-id=${B}]`);
      await expect.poll(() => shownNote(page), WAIT).toBe(B);
      await chooseSpacing('compact');
      await expect
        .poll(async () => (await db<NoteMeta | null>('notes_db_load_note_meta', { noteId: B }))?.line_spacing, WAIT)
        .toBe('compact');
      await expect.poll(spacingOf, WAIT).toContain('spacing-compact');
      await expect
        .poll(() => page.textContent('[data-testid=error-banner] .qm-error-text'), WAIT)
        .toBe(`${translate('en', 'message.line_spacing_save_failed')}: ${translate('en', 'message.noteinfo_rebuild_failed')}`);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'speaks Japanese in a Japanese window',
    async () => {
      const prefs = JSON.parse(readFileSync(join(vault, '.vault-prefs.json'), 'utf8')) as Record<string, unknown>;
      writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ ...prefs, appLanguage: 'ja' }));
      const { page, errors } = await openOnA();
      await expect.poll(() => page.textContent(`${panel} [data-testid=info-empty]`), WAIT).toBe(translate('ja', 'info.empty'));
      for (const s of ['toc', 'tags', 'info', 'backlinks']) await page.click(`${panel} [data-testid=info-rail-${s}]`);
      expect(await page.getAttribute(`${panel} [data-testid=info-rail-toc]`, 'title')).toBe(
        `${translate('ja', 'info.tab_toc')}: ${translate('ja', 'info.hide')}`,
      );
      await expect.poll(() => backlinkIds(page), WAIT).toEqual([D, B, C]);
      const heads = await page.$$eval(`${panel} .qm-info-section-head > span`, (els) => els.map((e) => e.textContent));
      expect(heads).toEqual(['info.tab_toc', 'info.tab_tags', 'info.tab_info', 'info.tab_backlinks'].map((k) => translate('ja', k)));
      expect(await page.textContent(`${panel} [data-testid=info-section-tags]`)).toContain('#plan');
      expect(await page.textContent(`${panel} [data-testid=info-badge]`)).toBe(translate('ja', 'info.plaintext'));
      // The rail's names and the panel's texts carry no English words.
      const texts = await page.$eval(panel, (el) =>
        [el.textContent ?? '', ...[...el.querySelectorAll('[title]')].map((e) => e.getAttribute('title') ?? '')].join(' '),
      );
      expect(texts.replace(/Note [A-D]|Part one|Part two|Detail|#plan|NB000001|n0000000|H[1-6]/g, '')).not.toMatch(/[A-Za-z]{3,}/);
      await shot(page, 'info-panel-ja');
      // The reset asks first, in Japanese, and brings back the creation order.
      await page.click(`${panel} [data-testid=info-backlink-reset]`);
      const dialog = await page.textContent('[data-testid=info-backlink-reset-dialog]');
      for (const k of [
        'notelist.sort_reset_confirm_title',
        'info.backlink_reset_confirm_body',
        'common.cancel',
        'notelist.sort_reset_button',
      ])
        expect(dialog).toContain(translate('ja', k));
      await page.click('[data-testid=info-backlink-reset-confirm]');
      await expect.poll(() => backlinkIds(page), WAIT).toEqual([B, C, D]);
      await expect.poll(() => db<CustomOrderRank[]>('notes_db_load_custom_order_ranks', { scope: `bl:${A}` }), WAIT).toEqual([]);
      await expect.poll(mirrored, WAIT).toEqual([]);
      expect(await page.$(`${panel} [data-testid=info-backlink-reset]`)).toBeNull();
      // Alt+Down moves the focused row one place, and the move is stored.
      await page.focus(`${panel} [data-backlink-id=${B}]`);
      await page.keyboard.press('Alt+ArrowDown');
      await expect.poll(() => backlinkIds(page)).toEqual([C, B, D]);
      await expect
        .poll(async () => savedOrderFromRanks(await db<CustomOrderRank[]>('notes_db_load_custom_order_ranks', { scope: `bl:${A}` })), WAIT)
        .toEqual([C, B, D]);

      // The line-spacing menu, in Japanese too.
      await page.click('[data-testid=editor-body] [data-action=lineSpacing]');
      expect(await page.getAttribute('[data-testid=editor-body] [data-action=lineSpacing]', 'title')).toBe(
        translate('ja', 'editor.spacing.title'),
      );
      const menu = await page.textContent('[data-testid=line-spacing-menu]');
      for (const k of ['note_title', 'auto', 'tight', 'compact', 'standard', 'relaxed', 'current'])
        expect(menu).toContain(translate('ja', `editor.spacing.${k}`));
      expect(menu).not.toMatch(/[A-Za-z]{3,}/);
      await shot(page, 'line-spacing-ja');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=line-spacing-menu]')).toBeNull();
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
