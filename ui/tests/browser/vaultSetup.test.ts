// Vault set-up in Debian's Chromium against the real `quillmar --serve`: the folder choice
// with its warning (dialogs answered on the program's input), the files a new vault gets,
// reopening, the missing folder, the order-file banner and its rebuild, and what opening a
// vault does to old note folders and notebooks without a database.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { README_TEXT } from '../../vault/vaultFolder';
import { QUILLMAR_BINARY, haveBinary, rememberVault as rememberSavedVault, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { CHROMIUM, pageDialogText, pageQuestion } from './chromium';
import { scaled } from '../timeouts';

const WAIT = { timeout: scaled(20_000) };
const OPEN = '[data-testid=vault-open][data-loaded=true]';
const ATTACHED = { ...WAIT, state: 'attached' } as const;
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('vault set-up in chromium', () => {
  let ui: BuiltUi;
  let host: ServeHandle;
  let context: BrowserContext;
  const work = mkdtempSync(join(tmpdir(), 'quillmar-vaultsetup-'));

  beforeAll(async () => {
    await loadLanguage('en');
    ui = await startBuiltUi({ input: true });
    ({ host, context } = ui);
  }, scaled(120_000));
  afterAll(async () => {
    await ui?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  const nextDialog = () => host.nextOutput((l) => typeof l.dialog === 'number');
  const answer = (dialog: Record<string, unknown>, value: unknown) => host.send({ dialog: dialog.dialog, answer: value });

  const rememberVault = (path: string) => rememberSavedVault(host, path);

  async function openPage(): Promise<{ page: Page; errors: string[] }> {
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(host.url);
    return { page, errors };
  }

  it('chooses a folder behind the warning, writes its files, reopens it, and shows a missing one', async () => {
    const crowded = join(work, 'crowded');
    mkdirSync(crowded);
    writeFileSync(join(crowded, 'mine.txt'), 'x');
    const vault = join(work, 'vault');
    mkdirSync(vault);

    const { page, errors } = await openPage();
    await page.waitForSelector('[data-testid=vault-first-run]');
    await page.click('[data-testid=vault-select-folder]');
    const picker = await nextDialog();
    expect(picker).toMatchObject({ kind: 'open', directory: true, multiple: false, title: translate('en', 'vault.picker_title') });
    answer(picker, crowded);
    // The warning is the window's own question; "choose another folder" opens the folder dialog again.
    await page.waitForSelector('[data-testid=page-question]', WAIT);
    expect(await pageQuestion(page)).toEqual({
      message: translate('en', 'vault.folder_choice_warning'),
      title: translate('en', 'vault.folder_choice_warning_title'),
      ok: translate('en', 'vault.folder_choice_warning_continue'),
      cancel: translate('en', 'vault.folder_choice_warning_pick_another'),
    });
    const again = nextDialog();
    await page.click('[data-testid=page-question-cancel]');
    answer(await again, vault);
    await page.waitForSelector(OPEN, ATTACHED);

    expect(readFileSync(join(vault, 'README.txt'), 'utf8')).toBe(README_TEXT);
    expect(README_TEXT.split('\n')).toHaveLength(6);
    const manifest = readJson(join(vault, 'manifest.json'));
    expect(manifest).toEqual({ version: '2', order: [], updatedAt: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/) });
    expect(readdirSync(crowded)).toEqual(['mine.txt']);

    await page.reload();
    await page.waitForSelector(OPEN, ATTACHED);

    rmSync(vault, { recursive: true });
    await page.reload();
    await page.waitForSelector('[data-testid=vault-missing]', WAIT);
    mkdirSync(vault);
    await page.click('[data-testid=vault-missing-retry]');
    await page.waitForSelector(OPEN, ATTACHED);
    expect(existsSync(join(vault, 'manifest.json'))).toBe(true);

    // From the missing-vault screen, a folder that already holds an order file is taken without a question.
    const existing = join(work, 'existing');
    mkdirSync(existing);
    writeFileSync(join(existing, 'manifest.json'), JSON.stringify({ version: '2', order: [] }));
    writeFileSync(join(existing, 'other.txt'), 'x');
    rmSync(vault, { recursive: true });
    await page.reload();
    await page.waitForSelector('[data-testid=vault-missing]', WAIT);
    await page.click('[data-testid=vault-missing-select]');
    answer(await nextDialog(), existing);
    await page.waitForSelector(OPEN, ATTACHED);
    expect(existsSync(join(existing, 'README.txt'))).toBe(true);
    await page.reload();
    await page.waitForSelector(OPEN, ATTACHED);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('shows the banner for an order file holding [] and rebuilds it behind a byte-identical copy', async () => {
    const vault = join(work, 'damaged');
    mkdirSync(join(vault, 'NB000001'), { recursive: true });
    writeFileSync(join(vault, 'NB000001', '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Kept' }));
    writeFileSync(join(vault, 'manifest.json'), '[]');
    await rememberVault(vault);

    const { page } = await openPage();
    await page.waitForSelector('[data-testid=manifest-banner]', WAIT);
    expect(await page.textContent('[data-testid=manifest-banner-text]')).toBe(translate('en', 'manifest.banner.unreadable'));
    await page.click('[data-testid=manifest-rebuild]');
    await page.waitForSelector('[data-testid=page-question]', WAIT);
    expect(await pageDialogText(page, 'page-question')).toBe(translate('en', 'manifest.rebuild.confirm'));
    await page.click('[data-testid=page-question-ok]');
    await expect.poll(() => page.textContent('[data-testid=manifest-banner-text]'), WAIT).toBe(translate('en', 'manifest.rebuild.done'));

    const copies = readdirSync(vault).filter((f) => f.startsWith('manifest.json.corrupt-'));
    expect(copies).toHaveLength(1);
    expect(readFileSync(join(vault, copies[0]!))).toEqual(Buffer.from('[]'));
    expect(readJson(join(vault, 'manifest.json'))).toMatchObject({ version: '2', order: ['NB000001'], storageBackend: { type: 'local' } });
    expect(await page.textContent('[data-notebook-id=NB000001]')).toContain('Kept');
    await page.close();
  });

  it('brings old note folders into the current layout, builds an empty database, and keeps a notebook whose database is missing', async () => {
    const vault = join(work, 'old');
    const nb = (id: string) => {
      mkdirSync(join(vault, id), { recursive: true });
      writeFileSync(join(vault, id, '.notebookinfo'), JSON.stringify({ id, name: id }));
      return join(vault, id);
    };
    const plain = nb('PLAIN001');
    const empty = nb('EMPTY001');
    const lost = nb('LOSTDB01');
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['PLAIN001', 'EMPTY001', 'LOSTDB01'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'PLAIN001' }));

    // Two notes in the old layout (files beside each other), and their rows in a database.
    const body = { imgnote1: '<p><img src="resources/pic.png"></p>', txtnote1: '<p>text</p>' };
    for (const [id, html] of Object.entries(body)) {
      mkdirSync(join(plain, 'shard_0001', id), { recursive: true });
      writeFileSync(join(plain, 'shard_0001', id, 'note.note'), `---\ntitle: "${id}"\n---\n${html}`);
      writeFileSync(join(plain, 'shard_0001', id, '.noteinfo'), '{}');
    }
    writeFileSync(join(plain, 'shard_0001', 'imgnote1', 'pic.png'), 'png');
    const bridge = await host.connect('/');
    await bridge.invoke('grant_fs_scope', { path: vault });
    await bridge.invoke('notes_db_open', { notebookPath: plain, allowCreate: true });
    const row = (id: string, content: string) => ({
      id,
      title: id,
      content,
      tags: '[]',
      theme: '',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: 1,
      updated_at: 2,
    });
    await bridge.invoke('notes_db_bulk_insert', { notebookPath: plain, rows: Object.entries(body).map(([id, html]) => row(id, html)) });
    await bridge.invoke('notes_db_close', { notebookPath: plain });
    // The page's sessions close idle databases, so each look of the test opens first.
    const dbCall = async (cmd: string, args: { notebookPath: string } & Record<string, unknown>) => {
      await bridge.invoke('notes_db_open', { notebookPath: args.notebookPath });
      return bridge.invoke(cmd, args);
    };

    // A notebook holding a note in the current layout but no database.
    mkdirSync(join(lost, 'shard_0001', 'lostnote', '._data'), { recursive: true });
    writeFileSync(join(lost, 'shard_0001', 'lostnote', '._data', 'note.note'), '<p>x</p>');
    const lostBefore = readdirSync(lost, { recursive: true }).sort();
    await rememberVault(vault);

    const { page, errors } = await openPage();
    await page.waitForSelector('[data-notebook-id=PLAIN001][aria-selected=true]', WAIT);
    for (const id of Object.keys(body)) {
      await expect.poll(() => readdirSync(join(plain, 'shard_0001', id)).sort(), WAIT).toEqual(['._data', 'resources']);
      expect(readdirSync(join(plain, 'shard_0001', id, '._data')).sort()).toEqual(['.noteinfo', 'note.note']);
    }
    expect(existsSync(join(plain, 'shard_0001', 'imgnote1', 'resources', 'pic.png'))).toBe(true);
    await expect
      .poll(
        async () =>
          ((await dbCall('notes_db_load_note_meta', { notebookPath: plain, noteId: 'imgnote1' })) as { thumbnail_src: string | null })
            .thumbnail_src,
        WAIT,
      )
      .toBe('resources/pic.png');

    await page.click('[data-notebook-id=EMPTY001]');
    await expect.poll(() => existsSync(join(empty, 'notes.db')), WAIT).toBe(true);
    expect(await dbCall('notes_db_validate', { notebookPath: empty, expectedCount: 0 })).toBe(true);

    await page.click('[data-notebook-id=LOSTDB01]');
    await expect
      .poll(() => page.textContent('[data-testid=error-banner]').catch(() => null), WAIT)
      .toContain(translate('en', 'error.notesDbNotFound'));
    expect(readdirSync(lost, { recursive: true }).sort()).toEqual(lostBefore);
    expect(errors).toEqual([]);
    bridge.close();
    await page.close();
  });
});
