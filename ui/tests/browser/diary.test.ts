// The diary as a person uses it, in Debian's Chromium over the real `quillmar --serve`, once
// with the pages in Asia/Tokyo and once in America/New_York: a diary notebook made from the
// sidebar takes a two-line post with a picked image, a reply and a post dated tomorrow that
// its day lists; its compact window (a double-click in the sidebar) posts into the main
// window, shows a post alone (closed by Escape, by its button, and once the post is gone),
// and refuses a post once the main window chose another notebook; a locked
// encrypted diary opens write-only, posts, and lets its key go when the window closes.
// Screenshots are kept in test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call, callCommand } from '../../client/invoke';
import { notesDbLoadNoteMeta, notesDbLoadTrashedMeta } from '../../client/commands';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { CHROMIUM, closePageNotice, launchChromium, pageDialogText } from './chromium';
import { sideBridge } from './testSessions';
import { createNotebookByClicks } from './sidebarForms';
import { guardedCall } from '../../client/sessions';
import { WAIT, scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const SHOTS = artifactsDir('screenshots');
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const SECRET = 'NBSECRT1';
const plain = { overrideKey: 'plain' } as const;
const ZONES = ['Asia/Tokyo', 'America/New_York'] as const;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the diary in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-diary-'));
  let outDir = '';
  let host: ServeHandle | null = null;
  let context: BrowserContext | null = null;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    outDir = await builtUiDir();
  }, scaled(120_000));
  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const nextDialog = () => host!.nextOutput((l) => typeof l.dialog === 'number');
  const answer = (dialog: Record<string, unknown>, value: unknown) => host!.send({ dialog: dialog.dialog, answer: value });
  const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

  // Each page's console, for the message of a check that fails.
  const logs = new WeakMap<Page, string[]>();
  async function watch(page: Page, errors: string[]): Promise<Page> {
    page.on('pageerror', (e) => errors.push(String(e)));
    const log: string[] = [];
    logs.set(page, log);
    page.on('console', (m) => log.push(m.text()));
    if (process.env.DIARY_DEBUG) page.on('console', (m) => console.log(`[page ${page.url().slice(-40)}]`, m.text()));
    await page.setViewportSize({ width: 1280, height: 860 });
    return page;
  }

  /** The program served with a vault holding a locked encrypted diary, and the main page open in `zone`. */
  async function openVault(zone: string) {
    const tag = zone.replace('/', '-');
    const vault = join(root, `vault-${tag}`);
    mkdirSync(vault);
    host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, `data-${tag}`)] });
    const bridge = await sideBridge(host);
    setBridge(bridge);
    await call('grant_fs_scope', { path: root });
    const { info } = await seedEncryptedNotebook(vault, SECRET, { maskName: 'Locked Diary', name: 'Secret Diary' }, []);
    writeFileSync(join(vault, SECRET, '.notebookinfo'), JSON.stringify({ ...info, theme: 'diary' }, null, 2));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [SECRET] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: 'en' }));
    await rememberVault(host, vault);
    writeFileSync(join(root, 'picked.png'), PNG);
    context = await launchChromium(join(root, `profile-${tag}`), { timezoneId: zone });
    const errors: string[] = [];
    const page = await watch(await context.newPage(), errors);
    await page.goto(host.url);
    await page.waitForSelector(OPEN, WAIT);
    return { page, errors, vault };
  }

  async function createDiary(page: Page, name: string): Promise<void> {
    await createNotebookByClicks(page, name, { theme: 'diary', ...WAIT });
    await page.waitForSelector('[data-testid=diary-view]', WAIT);
  }

  // The page opens and closes the notebook's database as it works: each direct read goes through
  // the session guard, which opens the database first and tries again after "DB not open".
  const content = async (nbPath: string, noteId: string) =>
    ((await guardedCall(nbPath, () => call('notes_db_load_note_content', { notebookPath: nbPath, noteId }))) as string | null) ?? '';
  const entryIds = (page: Page) =>
    page.$$eval('[data-testid=diary-timeline] [data-testid=diary-entry]', (els) => els.map((e) => e.getAttribute('data-entry-id') ?? ''));

  /** Opens the window the program made for `label` after `trigger`. */
  async function windowOpenedBy(label: string, trigger: () => Promise<void>, errors: string[]): Promise<Page> {
    const made = host!.nextOutput((l) => l.window === label);
    await trigger();
    const page = await watch(await context!.newPage(), errors);
    await page.goto(String((await made).url));
    return page;
  }

  for (const zone of ZONES) {
    it(
      `posts, replies, files by date and posts from the compact windows (${zone})`,
      async () => {
        await context?.close();
        await host?.stop();
        context = null;
        const { page, errors, vault } = await openVault(zone);
        await createDiary(page, 'Journal');
        const order = readJson(join(vault, 'manifest.json')).order as string[];
        const id = order.find((x) => x !== SECRET)!;
        const nbPath = join(vault, id);

        // "hello", a line break, "world" and one picked image.
        await page.fill('[data-testid=diary-post-text]', 'hello\nworld');
        const picker = nextDialog();
        await page.click('[data-testid=diary-add-image]');
        answer(await picker, [join(root, 'picked.png')]);
        await page.waitForSelector('[data-testid=diary-staged] [data-name^=diary_pick_]', WAIT);
        await page.click('[data-testid=diary-post]');
        await expect.poll(() => entryIds(page), WAIT).toHaveLength(1);
        const noteId = (await entryIds(page))[0]!;
        // The post shows in the timeline before its box is emptied: the drop below comes after.
        await page.waitForSelector('[data-testid=diary-staged]', { state: 'detached', ...WAIT });
        // An image dropped from the desktop on the post box is staged as a picked one is.
        const box = (await page.locator('[data-testid=diary-postbox]').boundingBox())!;
        host!.send({ drop: { window: 'main', paths: [join(root, 'picked.png')], x: box.x + box.width / 2, y: box.y + box.height / 2 } });
        await page.waitForSelector('[data-testid=diary-staged] [data-name^=diary_pick_]', WAIT);
        await page.click('[data-testid=diary-staged] button');
        await page.waitForSelector('[data-testid=diary-staged]', { state: 'detached', ...WAIT });
        const IMG = /^<p>hello<\/p><p>world<\/p><img src="resources\/images\/(diary_pick_[A-Za-z0-9]{12}\.png)" \/>$/;
        await expect.poll(() => content(nbPath, noteId), WAIT).toMatch(IMG);
        const imageName = IMG.exec(await content(nbPath, noteId))![1]!;
        expect(existsSync(join(nbPath, 'shard_0001', noteId, 'resources', 'images', imageName))).toBe(true);
        await expect.poll(() => page.inputValue('[data-testid=diary-post-text]'), WAIT).toBe('');
        await page.waitForSelector(`[data-entry-id="${noteId}"] [data-testid=entry-image]`, WAIT);

        // A reply "a<b": stored escaped at the end of the body, shown as typed.
        await page.fill(`[data-entry-id="${noteId}"] [data-testid=entry-reply]`, 'a<b');
        await page.click(`[data-entry-id="${noteId}"] [data-testid=entry-reply-send]`);
        await expect.poll(() => content(nbPath, noteId), WAIT).toMatch(/<p>::comment:: \d{4}-\d{2}-\d{2} \d{2}:\d{2} a&lt;b<\/p>$/);
        await expect
          .poll(() => page.textContent(`[data-entry-id="${noteId}"] [data-testid=entry-comment]`).catch(() => ''), WAIT)
          .toContain('a<b');
        await page.screenshot({ path: join(SHOTS, `diary-${zone.replace('/', '-')}.png`) });

        // A post dated tomorrow (in the page's zone) shows on that day and the day query finds it.
        const tomorrow = await page.evaluate(() => {
          const d = new Date();
          d.setDate(d.getDate() + 1);
          const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
          const start = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
          return { key, start, end: start + 86_400_000 - 1, nextMonth: d.getMonth() !== new Date().getMonth() };
        });
        await page.fill('[data-testid=diary-post-text]', 'for tomorrow');
        await page.fill('[data-testid=diary-post-date]', tomorrow.key);
        await page.click('[data-testid=diary-post]');
        await expect
          .poll(() => entryIds(page), WAIT)
          .toHaveLength(2)
          .catch(async (e: unknown) => {
            // Whether the post was taken (its box emptied, a row stored) and what the page said.
            const box = await page.inputValue('[data-testid=diary-post-text]').catch(() => '(unreadable)');
            const stored = await guardedCall(nbPath, () => call('notes_db_count_notes', { notebookPath: nbPath }), plain).catch(String);
            const view = await page.textContent('[data-testid=diary-view]').catch(() => '(unreadable)');
            const banner = await page.textContent('[data-testid=error-banner]', { timeout: 1000 }).catch(() => '(none)');
            await page.screenshot({ path: join(SHOTS, `diary-dated-missing-${zone.replace('/', '-')}.png`) });
            throw new Error(
              `${String(e)}; the post box holds ${JSON.stringify(box)}; notes stored: ${String(stored)}; the error strip: ${banner}; the view shows: ${view?.slice(0, 400)}; it logged: ${(logs.get(page) ?? []).slice(-25).join(' | ')}`,
              { cause: e },
            );
          });
        const datedId = (await entryIds(page)).find((x) => x !== noteId)!;
        const meta = async () =>
          (await guardedCall(nbPath, () => notesDbLoadNoteMeta(nbPath, { noteId: datedId }, plain), plain))?.scheduled_at ?? '';
        await expect.poll(meta, WAIT).toMatch(new RegExp(`^${tomorrow.key}T00:00:00\\.000[+-]\\d{2}:\\d{2}$`));
        if (tomorrow.nextMonth) await page.click('[data-testid=cal-next]');
        await page.click(`[data-testid=cal-day][data-date="${tomorrow.key}"]`);
        await expect.poll(() => entryIds(page), WAIT).toEqual([datedId]);
        expect(
          await guardedCall(nbPath, () =>
            call('notes_db_load_diary_day_ids', {
              notebookPath: nbPath,
              targetDate: tomorrow.key,
              dayStartMs: tomorrow.start,
              dayEndMs: tomorrow.end,
            }),
          ),
        ).toEqual([datedId]);
        await page.click('[data-testid=diary-day-clear]');

        // A label made in the side column, put on the first post: the note joins that folio.
        await page.fill('[data-testid=label-new-name]', 'Walks');
        await page.click('[data-testid=label-create]');
        await page.waitForSelector('[data-testid=diary-label]', WAIT);
        const labelId = (await page.getAttribute('[data-testid=diary-label]', 'data-label-id'))!;
        await page.click(`[data-entry-id="${noteId}"] [data-testid=entry-labels]`);
        await page.click(`[data-entry-id="${noteId}"] .qm-diary-pop input[type=checkbox]`);
        await page.keyboard.press('Escape');
        const members = async () =>
          (await guardedCall(nbPath, () => notesDbLoadNoteMeta(nbPath, { noteId }, plain), plain))?.member_folio_ids ?? null;
        await expect.poll(members, WAIT).toBe(JSON.stringify([labelId]));
        await page.waitForSelector(`[data-entry-id="${noteId}"] .qm-diary-chip`, WAIT).catch(async (e: unknown) => {
          // What the card, the side column, the row and the page said meanwhile.
          const card = await page.textContent(`[data-entry-id="${noteId}"]`, { timeout: 1000 }).catch(() => '(none)');
          const side = await page.$$eval('[data-testid=diary-label]', (els) => els.map((l) => l.textContent)).catch(() => '(unreadable)');
          const stored = await members().catch(String);
          const banner = await page.textContent('[data-testid=error-banner]', { timeout: 1000 }).catch(() => '(none)');
          await page.screenshot({ path: join(SHOTS, `diary-label-chip-missing-${zone.replace('/', '-')}.png`) });
          throw new Error(
            `${String(e)}; the card shows: ${card?.slice(0, 300)}; the side column lists: ${JSON.stringify(side)}; the row's folios now: ${String(stored)}; the error strip: ${banner}; it logged: ${(logs.get(page) ?? []).slice(-25).join(' | ')}`,
            { cause: e },
          );
        });

        // Deleting the one-block dated post moves its note to the trash and off the calendar.
        await page.click(`[data-entry-id="${datedId}"] [data-testid=entry-delete]`);
        await page.click(`[data-entry-id="${datedId}"] [data-testid=entry-delete-yes]`);
        await expect.poll(() => entryIds(page), WAIT).toEqual([noteId]);
        await expect
          .poll(async () => (await guardedCall(nbPath, () => notesDbLoadTrashedMeta(nbPath, plain), plain)).map((r) => r.id), WAIT)
          .toEqual([datedId]);
        await expect
          .poll(() => page.getAttribute(`[data-testid=cal-day][data-date="${tomorrow.key}"]`, 'data-count').catch(() => '0'), WAIT)
          .toBe('0');

        // The compact window, by a double-click in the sidebar: its post reaches the main window.
        const compact = await windowOpenedBy(`compact-${id}`, () => page.dblclick(`[data-notebook-id="${id}"]`), errors);
        await compact.waitForSelector('[data-testid=compact-post][data-ready=true]', WAIT);
        // The labelled post shows its label's name there too, not the label's id.
        await expect
          .poll(() => compact.$$eval(`[data-entry-id="${noteId}"] [data-testid=entry-label]`, (els) => els.map((e) => e.textContent)), WAIT)
          .toEqual(['Walks'])
          .catch(async (e: unknown) => {
            // What the window held when it showed no name: its posts, and what it logged.
            const shown = await compact.$$eval('[data-testid=diary-entry]', (els) => els.map((x) => x.getAttribute('data-entry-id')));
            const state = await compact.$eval('[data-testid=compact-post]', (el) => ({
              selected: el.getAttribute('data-selected-notebook'),
              postMode: el.getAttribute('data-post-mode'),
              banner: document.querySelector('[data-testid=error-banner]')?.textContent ?? null,
              body: (el.textContent ?? '').slice(0, 300),
            }));
            await compact.screenshot({ path: join(SHOTS, `diary-compact-unlabelled-${zone.replace('/', '-')}.png`) });
            throw new Error(
              `${String(e)}; posts shown: ${JSON.stringify(shown)}; the window: ${JSON.stringify(state)}; it logged: ${(logs.get(compact) ?? []).slice(-20).join(' | ')}`,
            );
          });
        // It takes part in a preservation's hold of its notebook: asked, it answers.
        type Hold = { sessionId: string; holdRequested: string[] };
        const hold = (await callCommand('preserve_session_begin', {
          source: { notebook_path: nbPath, notebook_id: id, encrypted: false },
          destNotebookId: 'NBCOPY01',
          destEncrypted: false,
        })) as Hold;
        expect(hold.holdRequested).toContain(`compact-${id}`);
        const pending = async () =>
          ((await callCommand('preserve_hold_status', { sessionId: hold.sessionId })) as { pending: string[] }[])[0]?.pending;
        await expect.poll(pending, WAIT).not.toContain(`compact-${id}`);
        await callCommand('preserve_session_end', { sessionId: hold.sessionId });
        const posts = Number(await page.textContent('[data-testid=stat-posts]'));
        await compact.fill('[data-testid=diary-post-text]', 'from the compact window');
        await compact.click('[data-testid=diary-post]');
        await expect.poll(() => page.textContent('[data-testid=diary-timeline]'), WAIT).toContain('from the compact window');
        // The main window's stats and calendar count the post too.
        await expect.poll(() => page.textContent('[data-testid=stat-posts]'), WAIT).toBe(String(posts + 1));
        await expect.poll(() => page.textContent('[data-testid=diary-calendar]'), WAIT).toContain('from the compact window');
        await compact.screenshot({ path: join(SHOTS, `diary-compact-${zone.replace('/', '-')}.png`) });

        // The post shown alone in the compact window: opened by its button or a double-click,
        // closed by Escape and by its close button; an edit made there shows in it, and once the
        // main window moved the post to the trash, the next refresh closes it.
        const compactPost = compact.locator('[data-testid=compact-body] [data-testid=diary-entry]', { hasText: 'from the compact window' });
        const detail = '[data-testid=compact-body] [data-testid=diary-detail]';
        const shownCards = () => compact.$$eval('[data-testid=compact-body] [data-testid=diary-entry]', (els) => els.length);
        await compactPost.locator('[data-testid=entry-open]').click();
        await compact.waitForSelector(detail, WAIT);
        const postId = (await compact.getAttribute(detail, 'data-entry-id'))!;
        expect(await shownCards()).toBe(1);
        await compact.keyboard.press('Escape');
        await compact.waitForSelector(detail, { state: 'detached', ...WAIT });
        await expect.poll(shownCards, WAIT).toBeGreaterThan(1);
        await compactPost.locator('[data-testid=entry-text]').dblclick();
        await compact.waitForSelector(detail, WAIT);
        await compact.click(`${detail} [data-testid=diary-detail-close]`);
        await compact.waitForSelector(detail, { state: 'detached', ...WAIT });
        await compactPost.locator('[data-testid=entry-open]').click();
        await compact.click(`${detail} [data-testid=entry-edit]`);
        await compact.fill(`${detail} [data-testid=entry-edit-text]`, 'edited alone');
        // Escape in a box holding typed text keeps the post open, and the text with it.
        await compact.press(`${detail} [data-testid=entry-edit-text]`, 'Escape');
        expect(await compact.inputValue(`${detail} [data-testid=entry-edit-text]`)).toBe('edited alone');
        // With the notebook's folder gone the edit is refused: rescued outside the vault, and still in the box.
        renameSync(join(nbPath, '.notebookinfo'), join(nbPath, '.notebookinfo.away'));
        try {
          await compact.click(`${detail} [data-testid=entry-edit-save]`);
          await expect
            .poll(() => compact.textContent('[data-testid=error-banner]').catch(() => ''), WAIT)
            .toContain('rescue folder outside the vault');
        } finally {
          renameSync(join(nbPath, '.notebookinfo.away'), join(nbPath, '.notebookinfo'));
        }
        expect(await compact.inputValue(`${detail} [data-testid=entry-edit-text]`)).toBe('edited alone');
        expect(await content(nbPath, postId)).toBe('<p>from the compact window</p>');
        await compact.click(`${detail} [data-testid=entry-edit-save]`);
        await expect.poll(() => compact.textContent(`${detail} [data-testid=entry-text]`).catch(() => ''), WAIT).toBe('edited alone');
        await expect.poll(() => content(nbPath, postId), WAIT).toBe('<p>edited alone</p>');
        await compact.screenshot({ path: join(SHOTS, `diary-compact-detail-${zone.replace('/', '-')}.png`) });
        try {
          await expect
            .poll(
              () => page.textContent(`[data-entry-id="${postId}"] [data-testid=entry-text]`, { timeout: scaled(2000) }).catch(() => ''),
              WAIT,
            )
            .toBe('edited alone');
        } catch (err) {
          // What the main window showed instead, for the failure's report.
          await page.screenshot({ path: join(SHOTS, `diary-main-missed-edit-${zone.replace('/', '-')}.png`) });
          throw err;
        }
        await page.click(`[data-entry-id="${postId}"] [data-testid=entry-delete]`);
        await page.click(`[data-entry-id="${postId}"] [data-testid=entry-delete-yes]`);
        await expect
          .poll(async () => (await guardedCall(nbPath, () => notesDbLoadTrashedMeta(nbPath, plain), plain)).map((r) => r.id), WAIT)
          .toContain(postId);
        // What the folder watch tells the windows when the database changed.
        await host!.emitFromHost('external-notes-db-changed', '*', { notebookId: id });
        await compact.waitForSelector(detail, { state: 'detached', ...WAIT });
        await expect
          .poll(() => compact.$$eval(`[data-testid=compact-body] [data-entry-id="${postId}"]`, (els) => els.length), WAIT)
          .toBe(0);

        // Once the main window chose another notebook, the next post fails and stays as a failed item.
        await page.click(`[data-notebook-id="${SECRET}"]`);
        await expect.poll(() => readJson(join(vault, '.vault-prefs.json')).lastActiveNotebookId, WAIT).toBe(SECRET);
        await compact.waitForSelector(`[data-testid=compact-post][data-selected-notebook="${SECRET}"]`, WAIT);
        await compact.fill('[data-testid=diary-post-text]', 'not this time');
        await compact.click('[data-testid=diary-post]');
        expect((await closePageNotice(compact)).message).toBe(translate('en', 'compact.post_notebook_mismatch'));
        await expect
          .poll(() => compact.$$eval('[data-testid=compact-item][data-status=failed]', (els) => els.map((e) => e.textContent ?? '')), WAIT)
          .toEqual([expect.stringContaining('not this time')]);
        // The typed text is still there, so closing asks first; "no" keeps the window.
        expect(await compact.inputValue('[data-testid=diary-post-text]')).toBe('not this time');
        await compact.click('[data-testid=compact-close]');
        await compact.waitForSelector('[data-testid=page-question]', WAIT);
        expect(await pageDialogText(compact, 'page-question')).toBe(translate('en', 'compact.close_confirm'));
        await compact.click('[data-testid=page-question-cancel]');
        await compact.waitForSelector('[data-testid=page-question]', { state: 'detached', ...WAIT });
        await compact.waitForSelector('[data-testid=compact-post]', WAIT);

        // The locked encrypted diary, write-only: unlock, post, "encrypted", no past entry.
        const locked = await windowOpenedBy(`compact-${SECRET}`, () => page.dblclick(`[data-notebook-id="${SECRET}"]`), errors);
        await locked.waitForSelector('[data-testid=compact-unlock-vault] [data-testid=unlock-password]', WAIT);
        await locked.fill('[data-testid=unlock-password]', 'right-pw');
        await locked.click('[data-testid=unlock-submit]');
        await locked.waitForSelector('[data-testid=compact-post][data-post-mode=true]', WAIT);
        await locked.fill('[data-testid=diary-post-text]', 'sealed words');
        await locked.click('[data-testid=diary-post]');
        // A failed item names its reason, so that a failure here says which check refused.
        const itemState = () =>
          locked
            .$eval('[data-testid=compact-item]', (e) =>
              e.getAttribute('data-status') === 'failed' ? `failed: ${e.getAttribute('data-reason')}` : e.getAttribute('data-status'),
            )
            .catch(() => null);
        await expect
          .poll(itemState, WAIT)
          .toBe('encrypted')
          .catch(async (e: unknown) => {
            // Which notebook the window followed when its check refused, and what it logged.
            const selected = await locked.getAttribute('[data-testid=compact-post]', 'data-selected-notebook');
            const chosen = readJson(join(vault, '.vault-prefs.json')).lastActiveNotebookId;
            throw new Error(
              `${String(e)}; the window follows ${selected}, the preferences name ${String(chosen)}; it logged: ${(logs.get(locked) ?? []).slice(-20).join(' | ')}`,
            );
          });
        expect(await locked.$$('[data-testid=diary-entry]')).toHaveLength(0);
        expect(await locked.textContent('[data-testid=compact-vault-banner]')).toBe(translate('en', 'compact.vault_mode_hint'));
        await locked.screenshot({ path: join(SHOTS, `diary-write-only-${zone.replace('/', '-')}.png`) });
        const closed = host!.nextOutput((l) => l.closed === `compact-${SECRET}`);
        await locked.click('[data-testid=compact-close]');
        await closed;
        const holders = (await call('notebook_key_holders', {})).flatMap((h) => h.labels);
        expect(holders.filter((l) => l.startsWith('compact-'))).toEqual([]);
        expect(errors).toEqual([]);
      },
      scaled(300_000),
    );
  }
});
