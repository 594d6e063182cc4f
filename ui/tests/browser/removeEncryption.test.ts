// Removing a notebook's encryption as a person does it, in Debian's Chromium over the real
// `quillmar --serve`: the notebook is unlocked with its password, the sidebar's menu removes
// its encryption under the progress overlay, the plain copy holds the bodies and the picture,
// and the encrypted original goes to the trash relabelled. Beside it, a plain notebook with a
// note that cannot be read shows its banner until that very set of notes is dismissed, and a
// dragged note carries its label beside the pointer.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbUpsertNote } from '../../client/commands';
import { flushAllMetaIndexes } from '../../client/indexFiles';
import * as S from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { createNote } from '../../storage/noteBodies';
import { saveEncryptedNoteResources } from '../../storage/resourceList';
import { RED_PNG, keyEncryption } from '../encryptedFixture';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, answerPageDialog, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { madeNoteRow } from '../noteSeed';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const ENC = 'ENCR0001';
const PLAIN = 'PLAIN001';
const EXT = '.dat';
const PNG = Buffer.from(RED_PNG, 'base64');
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const en = (key: string, params?: Record<string, string | number>) => translate('en', key, params);
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('removing encryption in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-decrypt-'));
  let outDir = '';
  const vault = join(root, 'vault');
  let host: ServeHandle;
  let context: BrowserContext;
  const notes: { id: string; title: string; path: string }[] = [];
  let brokenId = '';

  /** An encrypted notebook (password "right-pw") with two notes, the first showing a picture. */
  async function seedEncrypted(): Promise<void> {
    const path = join(vault, ENC);
    mkdirSync(path, { recursive: true });
    const key = await call('create_and_register_notebook_key', { notebookId: ENC, password: 'right-pw' });
    await call('discard_pending_recovery_display', { token: key.recovery_display_token });
    const seal = (plaintext: string) => call('encrypt_note_data', { plaintext, notebookId: ENC });
    const encryption = { ...keyEncryption(key), encrypted_name: await seal('Diary Secrets'), encrypted_emoji: await seal('📔') };
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({ id: ENC, mask_name: 'Plain Cover', mask_emoji: '🔒', coverColor: '#4a9eff', encryption }, null, 2),
    );
    S.registerNotesDbKeyProvider((p) => (p === path ? { kind: 'unlocked-notebook', notebookId: ENC } : { kind: 'plain' }));
    await S.notesDbOpenForNotebook(path, ENC, undefined, { allowCreate: true });
    for (const [i, title] of ['Harbour walk', 'Shopping'].entries()) {
      const made = await createNote({ id: ENC, path, isEncrypted: true }, title, { now: () => 1_700_000_000_000 + i * 1000 });
      notes.push({ id: made.id, title, path: made.path });
      let body = `<p>${title} body</p>`;
      if (i === 0) {
        const shard = join(made.path, '._data', 'res_0001');
        mkdirSync(shard, { recursive: true });
        await call('encrypt_resource_to_v2', {
          destPath: join(shard, `resaaaa1${EXT}`),
          bytesBase64: RED_PNG,
          mimeType: 'image/png',
          originalName: 'red.png',
          notebookId: ENC,
        });
        const at = new Date().toISOString();
        await saveEncryptedNoteResources(
          made.path,
          [{ id: 'resaaaa1', name: 'red.png', mimeType: 'image/png', size: PNG.length, createdAt: at, updatedAt: at, resShardNum: 1 }],
          [],
          EXT,
          ENC,
        );
        body = `<p>${title} body</p><img src="resaaaa1${EXT}">`;
      }
      await notesDbUpsertNote(
        path,
        {
          row: madeNoteRow(made, { created_at: made.createdAt, updated_at: made.updatedAt }, title, body),
        },
        { overrideNotebookId: ENC },
      );
    }
    await flushAllMetaIndexes();
    await S.notesDbClose(path);
    await call('clear_master_key', { notebookId: ENC });
    await call('unregister_notebook_key', { notebookId: ENC });
  }

  /**
   * A plain notebook as an earlier build left it: one note in its database and one left out
   * because its body is not UTF-8.
   */
  async function seedPlain(): Promise<void> {
    const path = join(vault, PLAIN);
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({ id: PLAIN, name: 'Loose Papers', emoji: '📒', coverColor: '#4a9eff', theme: 'default' }),
    );
    const note = (id: string, body: Buffer) => {
      const folder = join(path, 'shard_0001', id, '._data');
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'note.note'), body);
      writeFileSync(
        join(folder, '.noteinfo'),
        JSON.stringify({ id, title: id, notebookId: PLAIN, createdAt: 1_700_000_000_000, updatedAt: 1_700_000_000_000 }),
      );
    };
    note('plnGood1', Buffer.from('<p>fine</p>'));
    brokenId = 'plnBad01';
    note(brokenId, Buffer.from([0x3c, 0x70, 0x3e, 0xff, 0xfe, 0x3c, 0x2f, 0x70, 0x3e]));
    await S.notesDbOpen(path, { allowCreate: true });
    const row = {
      id: 'plnGood1',
      title: 'Fine note',
      content: '<p>fine</p>',
      preview: 'fine',
      tags: '[]',
      theme: '',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: 1_700_000_000_000,
      updated_at: 1_700_000_000_000,
      shard_num: 1,
    };
    await call('notes_db_bulk_insert', { notebookPath: path, rows: [row] });
    await call('notes_db_upsert_excluded_notes', {
      notebookPath: path,
      records: [
        {
          note_id: brokenId,
          note_path: `shard_0001/${brokenId}/._data/note.note`,
          kind: 'utf8',
          message: null,
          detected_at: '2024-01-01T00:00:00.000Z',
        },
      ],
    });
    await call('notes_db_mark_migration_complete', { notebookPath: path });
    await S.notesDbClose(path);
  }

  beforeAll(async () => {
    await loadLanguage('en');
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, 'data')] });
    setBridge(await sideBridge(host));
    mkdirSync(join(vault, PLAIN), { recursive: true });
    await call('grant_fs_scope', { path: root });
    S.installNotesDbSessions();
    await seedEncrypted();
    S.registerNotesDbKeyProvider(null);
    await seedPlain();
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [ENC, PLAIN] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: PLAIN, appLanguage: 'en' }));
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(180_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const banner = '[data-testid=banner-excludedNotes]';

  async function openPage(): Promise<{ page: Page; errors: string[] }> {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    if (process.env.DECRYPT_DEBUG) page.on('console', (m) => console.log('[page]', m.text()));
    await page.goto(host.url);
    await page.waitForSelector(OPEN, WAIT);
    return { page, errors };
  }

  it(
    'shows the banner of a note that cannot be read until that set of notes is dismissed',
    async () => {
      const { page, errors } = await openPage();
      await shot(page, 'decrypt-start');
      await page.waitForSelector(banner, WAIT);
      expect(await page.textContent(banner)).toContain(en('excludedNotes.banner', { count: 1 }));
      expect(await page.getAttribute(`${banner} .qm-notice-text`, 'title')).toBe(`shard_0001/${brokenId}/._data/note.note`);
      await shot(page, 'decrypt-excluded-banner');
      // A stored value that names another set leaves it shown; the same set hides it, also after a reload.
      await page.evaluate((key) => localStorage.setItem(key, 'someOther'), `excludedNotesDismissed:${PLAIN}`);
      await page.reload();
      await page.waitForSelector(banner, WAIT);
      await page.click(`${banner} button`);
      expect(await page.$(banner)).toBeNull();
      expect(await page.evaluate((key) => localStorage.getItem(key), `excludedNotesDismissed:${PLAIN}`)).toBe(brokenId);
      await page.reload();
      await page.waitForSelector(`${OPEN} [data-testid=banner-excludedNotes-dismissed]`, { state: 'attached', ...WAIT });
      expect(await page.$(banner)).toBeNull();
      await shot(page, 'decrypt-excluded-dismissed');

      // A note dragged along the list carries its label beside the pointer.
      const row = (await page.locator('[data-testid=note-item]').first().boundingBox())!;
      await page.mouse.move(row.x + 30, row.y + 20);
      await page.mouse.down();
      await page.mouse.move(row.x + 60, row.y + 140, { steps: 6 });
      const label = page.locator('[data-testid=drag-label]');
      await label.waitFor(WAIT);
      expect(await label.textContent()).toBe(en('dragoverlay.note'));
      const box = (await label.boundingBox())!;
      expect([Math.round(box.x), Math.round(box.y)]).toEqual([Math.round(row.x + 60 + 12), Math.round(row.y + 140 - 14)]);
      expect(box.width).toBeLessThanOrEqual(200);
      await shot(page, 'decrypt-drag-label');
      await page.mouse.up();
      await label.waitFor({ state: 'detached', ...WAIT });
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'removes the encryption of the unlocked notebook from its menu, shows the progress, and trashes the original relabelled',
    async () => {
      const { page, errors } = await openPage();
      // A click on the locked notebook's row opens its unlock dialog.
      await page.click(`[data-testid=notebook-item][data-notebook-id=${ENC}]`, WAIT);
      await page.waitForSelector('[data-testid=unlock-dialog]', WAIT);
      await page.fill('[data-testid=unlock-password]', 'right-pw');
      await page.click('[data-testid=unlock-submit]');
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (els) => els.length), WAIT).toBe(2);

      // Its export as Markdown warns first that the files will be readable by anyone; refused here.
      await page.click(`[data-testid=notebook-item][data-notebook-id=${ENC}]`, { button: 'right' });
      await page.click('[data-testid=menu-export-notebook-md]', WAIT);
      expect(await answerPageDialog(page, false)).toEqual({
        title: en('export.encrypted_confirm_title'),
        message: en('export.encrypted_confirm_message'),
        okLabel: en('export.encrypted_confirm_ok'),
        warning: false,
      });

      // Every text the overlay shows, as it shows it.
      await page.evaluate(() => {
        const seen = ((window as unknown as { overlaySeen: string[] }).overlaySeen = [] as string[]);
        new MutationObserver(() => {
          const text = document.querySelector('[data-testid=remove-encryption-overlay]')?.textContent;
          if (text && seen.at(-1) !== text) seen.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await page.click(`[data-testid=notebook-item][data-notebook-id=${ENC}]`, { button: 'right' });
      await page.click('[data-testid=menu-remove-encryption]', WAIT);
      expect(await answerPageDialog(page, true)).toEqual({
        title: en('sidebar.remove_encryption_title'),
        message: en('sidebar.confirm_remove_encryption'),
        okLabel: en('sidebar.confirm_remove_enc_button'),
        warning: false,
      });
      await page.waitForSelector('[data-testid=remove-encryption-overlay]', { state: 'attached', ...WAIT });
      await shot(page, 'decrypt-overlay');
      await page.waitForSelector('[data-testid=encryption-last-step]', { timeout: scaled(120_000) });
      expect(await page.$('[data-testid=remove-encryption-overlay]')).toBeNull();
      const seen = await page.evaluate(() => (window as unknown as { overlaySeen: string[] }).overlaySeen);
      expect(seen[0]).toContain(en('app.removing_encryption'));
      expect(seen.some((text) => /\d+ \/ \d+ notes processed/.test(text))).toBe(true);
      expect(await page.textContent('[data-testid=encryption-last-step] h3')).toContain(en('enc.copy_plain_created_title'));
      await shot(page, 'decrypt-last-step');

      // The plain copy: selected, its bodies in the clear, the picture under resources/.
      const plainId = (readJson(join(vault, 'manifest.json')).order as string[]).find((id) => id !== ENC && id !== PLAIN)!;
      const copy = join(vault, plainId);
      expect(readJson(join(copy, '.notebookinfo'))).toMatchObject({ id: plainId, name: 'Diary Secrets', emoji: '📔' });
      expect(
        Object.keys(readJson(join(copy, '.notebookinfo'))).filter((k) => ['encryption', 'mask_name', 'mask_emoji'].includes(k)),
      ).toEqual([]);
      for (const n of notes) {
        const folder = relative(join(vault, ENC), n.path);
        expect(readFileSync(join(copy, folder, '._data', 'note.note'), 'utf8')).toContain(`<p>${n.title} body</p>`);
      }
      expect(readFileSync(join(copy, relative(join(vault, ENC), notes[0]!.path), 'resources', 'red.png')).equals(PNG)).toBe(true);
      await page.waitForSelector(`[data-testid=notebook-item][data-notebook-id="${plainId}"][aria-selected=true]`, WAIT);

      // Deleting the original: into the trash under its folder name and the time, relabelled.
      const before = Date.now();
      await page.click('[data-testid=encryption-delete-original]');
      await page.waitForSelector('[data-testid=encryption-dialog]', { state: 'detached', ...WAIT });
      expect(existsSync(join(vault, ENC))).toBe(false);
      const trashed = readdirSync(join(vault, '.trash')).filter((n) => n.startsWith(`nb_${ENC}_`));
      expect(trashed).toHaveLength(1);
      const ms = Number(trashed[0]!.slice(`nb_${ENC}_`.length));
      expect(ms).toBeGreaterThanOrEqual(before);
      const date = new Date();
      const day = `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
      expect(readJson(join(vault, '.trash', trashed[0]!, '.notebookinfo')).mask_name).toBe(
        en('trash.relabel_mask_before_decrypt', { date: day }),
      );
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (els) => els.length), WAIT).toBe(2);
      await shot(page, 'decrypt-plain-notebook');
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(240_000),
  );
});
