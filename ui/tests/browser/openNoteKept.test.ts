// The open note while its notebook's list is read again, in Debian's Chromium over the real
// `quillmar --serve`: a note is open with text typed into it, and another note is restored
// beside it from the trash view, or a Markdown file is imported into its notebook from the
// settings screen. The editor still shows the open note's text beside its info panel; the
// text goes on into its row and its content cache, and a page loaded again shows it.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { loadLanguage } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { CHROMIUM, answerPageDialog } from './chromium';
import { sideBridge } from './testSessions';
import { watchPage, type PageWatch } from './pageWatch';
import { createNotebookByClicks } from './sidebarForms';
import { WAIT, scaled } from '../timeouts';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const EDITOR_BODY = '[data-testid=note-editor] [data-testid=note-body]';
const plain = { overrideKey: 'plain' } as const;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the open note while its list is read again in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-opennote-'));
  const vault = join(root, 'vault');
  let ui: BuiltUi | null = null;
  let page: Page;
  const errors: string[] = [];
  // What the page met, for a failure to report.
  let watch: PageWatch;

  beforeAll(async () => {
    await loadLanguage('en');
    mkdirSync(vault);
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: 'en' }));
    ui = await startBuiltUi({ input: true });
    // The test's own connection, made before the page (see sideBridge).
    const bridge = await sideBridge(ui.host);
    setBridge(bridge);
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
    await call('grant_fs_scope', { path: root });
    page = await ui.context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    watch = watchPage(page);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(ui.host.url);
    await page.waitForSelector(OPEN, WAIT);
  }, scaled(180_000));
  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const stored = (nbPath: string, noteId: string) =>
    guardedCall(nbPath, () => call('notes_db_load_note_content', { notebookPath: nbPath, noteId }), plain).catch(() => null);
  const cached = (nbPath: string, noteId: string) => {
    const file = join(nbPath, 'shard_0001', noteId, '.content_cache');
    return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as { content: string }).content : null;
  };

  const notebookOrder = () =>
    existsSync(join(vault, 'manifest.json'))
      ? (JSON.parse(readFileSync(join(vault, 'manifest.json'), 'utf8')) as { order: string[] }).order
      : [];

  /** A notebook made from the sidebar, selected. */
  async function newNotebook(name: string): Promise<{ nbId: string; nbPath: string }> {
    const before = notebookOrder();
    await createNotebookByClicks(page, name, WAIT);
    await expect.poll(() => notebookOrder().length, WAIT).toBe(before.length + 1);
    const nbId = notebookOrder().find((id) => !before.includes(id))!;
    await page.waitForSelector(`[data-testid=notebook-item][data-notebook-id="${nbId}"][aria-selected=true]`, WAIT);
    return { nbId, nbPath: join(vault, nbId) };
  }

  /** A new note typed in from the list: its title, then its body. */
  async function typeNote(title: string, body: string): Promise<string> {
    await page.click('[data-testid=new-note]');
    await page.keyboard.type(title);
    await page.keyboard.press('Enter');
    await page.keyboard.type(body);
    await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain(body);
    return (await page.getAttribute('[data-testid=editor-body]', 'data-note-id'))!;
  }

  /** The note opened from the list, its info panel shown, and `more` typed at its end. */
  async function openAndType(noteId: string, shown: string, more: string) {
    await page.click(`[data-testid=note-item][data-note-id="${noteId}"]`);
    await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain(shown);
    if ((await page.getAttribute('[data-testid=toggle-info]', 'aria-pressed')) !== 'true') await page.click('[data-testid=toggle-info]');
    await page.waitForSelector('[data-testid=side-panel] [data-testid=info-panel]:not(.is-blank)', WAIT);
    await page.click(EDITOR_BODY);
    await page.keyboard.press('Control+End');
    await page.keyboard.type(more);
  }

  /** The note still open with `text` beside its info panel, in its row and its cache, and again after a reload. */
  async function stillOpen(nbId: string, noteId: string, text: string) {
    const nbPath = join(vault, nbId);
    await expect.poll(() => page.getAttribute('[data-testid=editor-body]', 'data-note-id'), WAIT).toBe(noteId);
    await page.waitForSelector('[data-testid=side-panel] [data-testid=info-panel]:not(.is-blank)', WAIT);
    await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain(text);
    expect(await page.$('[data-testid=editor-empty]')).toBeNull();
    await expect.poll(() => stored(nbPath, noteId), WAIT).toContain(text);
    await expect.poll(() => cached(nbPath, noteId), WAIT).toContain(text);
    // A page loaded again (the caches read before the rows) opens the note with its text,
    // though its first ask for its socket's address fails on the way.
    watch.clear();
    let asked = 0;
    await page.route('**/__serve/ws', (route) => (asked++ === 0 ? route.abort('connectionreset') : route.continue()));
    await page.reload();
    await page.waitForSelector(OPEN, WAIT).catch(async (e: unknown) => {
      // What the page loaded afresh showed, when its vault never came.
      const shown = await page
        .evaluate(() => ({
          loaded: document.querySelector('[data-testid=vault-open]')?.getAttribute('data-loaded') ?? null,
          text: document.body.innerText.slice(0, 600),
        }))
        .catch((err: unknown) => `unreadable: ${String(err)}`);
      const host = ui!.host.stderr().split('\n').slice(-20).join('\n');
      throw new Error(
        `${String(e)}\nthe page: ${JSON.stringify(shown)}\nwhat it met:\n${watch.report().join('\n')}\nthe host's last lines:\n${host}`,
        {
          cause: e,
        },
      );
    });
    await page.unroute('**/__serve/ws');
    expect(asked).toBe(2);
    await page.click(`[data-notebook-id="${nbId}"]`);
    await page.click(`[data-testid=note-item][data-note-id="${noteId}"]`);
    await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain(text);
    expect(errors).toEqual([]);
  }

  it(
    'still shows and keeps the open note after another is restored beside it',
    async () => {
      const { nbId, nbPath } = await newNotebook('Work');
      const gone = await typeNote('Gone', 'the text of the one restored');
      const kept = await typeNote('Kept', 'the text that must stay');
      await expect.poll(() => stored(nbPath, kept), WAIT).toContain('the text that must stay');
      await page.click(`[data-testid=note-item][data-note-id="${gone}"]`);
      await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain('the one restored');
      await page.keyboard.press('Delete');
      await answerPageDialog(page, true);
      await expect.poll(() => page.$(`[data-testid=note-item][data-note-id="${gone}"]`), WAIT).toBeNull();

      await openAndType(kept, 'the text that must stay', ' and grow');

      // The other one back from the trash view, then the notebook again.
      await page.click('[data-testid=sidebar-trash]');
      const row = `[data-testid=trash-item][data-trash-name^="${gone}_"]`;
      await page.waitForSelector(row, WAIT);
      await page.click(row);
      await page.click(`${row} [data-testid=trash-restore]`);
      await answerPageDialog(page, true);
      await expect.poll(() => page.$(row), WAIT).toBeNull();
      await page.click(`[data-notebook-id="${nbId}"]`);
      await page.waitForSelector(`[data-testid=note-item][data-note-id="${gone}"]`, WAIT);

      await stillOpen(nbId, kept, 'the text that must stay and grow');
    },
    scaled(180_000),
  );

  it(
    'still shows and keeps the open note after a Markdown file is imported into its notebook',
    async () => {
      const { nbId, nbPath } = await newNotebook('Reading');
      const open = await typeNote('Reading', 'what I was reading');
      await expect.poll(() => stored(nbPath, open), WAIT).toContain('what I was reading');
      await openAndType(open, 'what I was reading', ' when the import began');
      const file = join(root, 'brought.md');
      writeFileSync(file, '# Brought in\n\nfrom a file\n');
      await page.click('[data-testid=sidebar-settings]');
      await page.click('[data-testid=settings-tab-data]');
      await page.click('[data-testid=settings-import-notes]');
      await page.waitForSelector('[data-testid=note-import-dialog]', WAIT);
      const asked = ui!.host.nextOutput((l) => typeof l.dialog === 'number');
      await page.click('[data-testid=note-import-select-files]');
      ui!.host.send({ dialog: (await asked).dialog, answer: [file] });
      await page.waitForSelector('[data-testid=note-import-preview] [data-testid=note-import-row]', WAIT);
      await page.click('[data-testid=note-import-next]');
      await page.click('[data-testid=note-import-start]');
      await page.waitForSelector('[data-testid=note-import-done]', WAIT);
      await page.click('[data-testid=note-import-close]');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.textContent('[data-testid=note-list-pane]'), WAIT).toContain('Brought in');
      await stillOpen(nbId, open, 'what I was reading when the import began');
    },
    scaled(180_000),
  );
});
