// The window's modal dialogs and the keyboard, in Debian's Chromium over the real
// `quillmar --serve`: Settings, the unlock dialog and Change Password take the focus on their
// first field (or first control), Tab and Shift+Tab go round inside them, nothing behind can
// be focused or pressed (a Return never reaches the sidebar's notebook form), Escape closes and
// the focus goes back to the opener. The editor's link dialog asks for the address in the
// window's own dialog, never the web view's prompt, and puts the link on the selected text.

import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { CHROMIUM } from './chromium';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { WAIT, scaled } from '../timeouts';

const MAIN_BODY = '[data-testid=editor-body] [data-testid=note-body] [contenteditable=true]';
const SEALED = 'NBSEALED';

/** The data-testid (or the tag) of the focused element, and whether it lies inside `dialog`. */
const focused = (page: Page, dialog: string) =>
  page.evaluate((sel) => {
    const el = document.activeElement as HTMLElement | null;
    return { inside: !!el?.closest(sel), id: el?.getAttribute('data-testid') ?? el?.tagName ?? null };
  }, dialog);

/** How many controls of `dialog` Tab stops on. */
const stops = (page: Page, dialog: string) =>
  page.$eval(
    dialog,
    (box) =>
      [...box.querySelectorAll<HTMLElement>('a[href], button, input, select, textarea, [tabindex]')].filter(
        (e) =>
          e.tabIndex >= 0 &&
          !(e as HTMLButtonElement).disabled &&
          e.getClientRects().length > 0 &&
          !((e as HTMLInputElement).type === 'radio' && !(e as HTMLInputElement).checked),
      ).length,
  );

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('modal dialogs and the keyboard in chromium', () => {
  let ui: BuiltUi;
  const root = mkdtempSync(join(tmpdir(), 'quillmar-dialog-focus-'));
  const vault = join(root, 'vault');
  const nb = join(vault, 'NBPLAIN1');

  beforeAll(async () => {
    await loadLanguage('en');
    ui = await startBuiltUi({ input: true });
    setBridge(await ui.host.connect('/'));
    await call('grant_fs_scope', { path: vault });
    // The third note links to a note that is not there.
    await seedNotebook(nb, 3, {
      title: (i) => `Note ${'ABC'[i]}`,
      content: (i) => (i < 2 ? `<p>words ${i}</p>` : `<p>see <a href="quillmar://note/pid-none/GONE0001">gone link</a></p>`),
    });
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NBPLAIN1', name: 'Plain' }));
    await seedEncryptedNotebook(vault, SEALED, { maskName: 'Sealed', name: 'Secret' }, [{ id: 'sealed01', title: 'Hidden' }]);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NBPLAIN1', SEALED] }));
    await rememberVault(ui.host, vault);
  }, scaled(180_000));
  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function openPage(language = 'en') {
    const page = await ui.context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // No dialog of the web view (prompt, confirm, alert) may open in these walks.
    page.on('dialog', (d) => (errors.push(`web view dialog: ${d.message()}`), void d.dismiss().catch(() => undefined)));
    await page.setViewportSize({ width: 1200, height: 760 });
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NBPLAIN1', appLanguage: language }));
    await page.goto(ui.host.url);
    await page.waitForSelector(`[data-testid=note-list-pane] [data-note-id=${id8(1)}]`, WAIT);
    return { page, errors };
  }

  /** Tab and Shift+Tab each go once round the dialog's controls and never leave it. */
  async function cyclesInside(page: Page, dialog: string, least = 2) {
    const n = await stops(page, dialog);
    expect(n).toBeGreaterThanOrEqual(least);
    const start = await focused(page, dialog);
    const seen = new Set<string | null>();
    for (let i = 0; i < n; i++) {
      await page.keyboard.press('Tab');
      const now = await focused(page, dialog);
      expect(now.inside, `Tab ${i + 1} of ${n} reached ${now.id}`).toBe(true);
      seen.add(now.id);
    }
    expect(await focused(page, dialog)).toEqual(start);
    for (let i = 0; i < n; i++) {
      await page.keyboard.press('Shift+Tab');
      expect((await focused(page, dialog)).inside).toBe(true);
    }
    expect(await focused(page, dialog)).toEqual(start);
    expect(seen.size).toBeGreaterThan(n > 1 ? 1 : 0);
  }

  /** What lies outside `dialog` and its backdrop and is not inert, from the dialog up to the body. */
  const reachableBehind = (page: Page, dialog: string) =>
    page.$eval(dialog, (box) => {
      const open: string[] = [];
      for (let node: Element | null = box; node && node !== document.body; node = node.parentElement) {
        for (const sibling of Array.from(node.parentElement?.children ?? [])) {
          if (sibling === node || ['SCRIPT', 'STYLE', 'LINK'].includes(sibling.tagName) || sibling.closest('[inert]')) continue;
          open.push(sibling.getAttribute('data-testid') ?? sibling.className ?? sibling.tagName);
        }
      }
      return open;
    });

  /** The sidebar behind is inert: it takes no focus, and a Return aimed at it opens nothing. */
  async function nothingBehind(page: Page, dialog: string) {
    expect(await page.$eval('[data-testid=sidebar]', (e) => e.closest('[inert]') !== null)).toBe(true);
    await page.$eval('[data-testid=notebook-create]', (b: HTMLElement) => b.focus());
    expect((await focused(page, dialog)).inside).toBe(true);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    expect(await page.$('[data-testid=notebook-create-form]')).toBeNull();
  }

  // Each dialog: how it opens, and the control its focus starts on (null: any of its own).
  const dialogs: { name: string; dialog: string; open(page: Page): Promise<void>; first: string | null; least?: number }[] = [
    {
      name: 'Settings',
      dialog: '[data-testid=settings-dialog]',
      open: (page) => page.click('[data-testid=sidebar-settings]'),
      first: 'settings-line-spacing-standard',
    },
    {
      name: 'the link dialog',
      dialog: '[data-testid=link-dialog]',
      open: async (page) => {
        await page.click(`[data-testid=note-list-pane] [data-note-id=${id8(0)}]`);
        await page.click(`${MAIN_BODY} >> text=words 0`);
        await page.click('[data-testid=editor-body] [data-action=link]');
      },
      first: 'link-dialog-url',
    },
    {
      name: 'the notice of a link to a note that is not there',
      dialog: '[data-testid=page-notice]',
      open: async (page) => {
        await page.click(`[data-testid=note-list-pane] [data-note-id=${id8(2)}]`);
        await page.click(`${MAIN_BODY} a >> text=gone link`, { noWaitAfter: true });
      },
      first: 'page-notice-ok',
      least: 1,
    },
    // Last: the click that opens it selects the locked notebook.
    {
      name: 'the unlock dialog',
      dialog: '[data-testid=unlock-dialog]',
      open: (page) => page.click(`[data-testid=notebook-item][data-notebook-id=${SEALED}]`),
      first: 'unlock-password',
    },
  ];

  it(
    'takes the focus into each dialog, keeps Tab and Shift+Tab inside it, and leaves the window behind inert',
    async () => {
      const { page, errors } = await openPage();
      for (const c of dialogs) {
        await c.open(page);
        await page.waitForSelector(c.dialog, WAIT);
        expect(await page.getAttribute(c.dialog, 'aria-modal'), c.name).toBe('true');
        await expect.poll(async () => (await focused(page, c.dialog)).inside, { ...WAIT, message: `focus in ${c.name}` }).toBe(true);
        if (c.first) expect((await focused(page, c.dialog)).id, c.name).toBe(c.first);
        await cyclesInside(page, c.dialog, c.least);
        // Everything of the window but the dialog takes no pointer, focus or key.
        expect(await reachableBehind(page, c.dialog), c.name).toEqual([]);
        expect(await page.$eval('[data-testid=sidebar]', (e) => e.closest('[inert]') !== null), c.name).toBe(true);
        await page.keyboard.press('Escape');
        await page.waitForSelector(c.dialog, { state: 'detached', ...WAIT });
        await expect
          .poll(() => page.$eval('[data-testid=sidebar]', (e) => e.closest('[inert]') !== null), {
            ...WAIT,
            message: `${c.name} left the window inert`,
          })
          .toBe(false);
      }
      expect(errors).toEqual([]);
      // The last case selected the locked notebook, and the window writes that choice to the
      // vault's preferences: closed before the write lands, it could land after the next
      // page's preferences and open that page on the locked notebook.
      await expect
        .poll(
          () =>
            (JSON.parse(readFileSync(join(vault, '.vault-prefs.json'), 'utf8')) as { lastActiveNotebookId?: string }).lastActiveNotebookId,
          WAIT,
        )
        .toBe(SEALED);
      await page.close();
    },
    scaled(180_000),
  );

  it(
    'keeps the keyboard inside Settings, and gives the focus back to its button on Escape',
    async () => {
      const { page, errors } = await openPage();
      const dialog = '[data-testid=settings-dialog]';
      await page.focus('[data-testid=sidebar-settings]');
      await page.keyboard.press('Enter');
      await page.waitForSelector(dialog, WAIT);
      expect(await page.getAttribute(dialog, 'aria-modal')).toBe('true');
      expect(await page.getByRole('dialog', { name: translate('en', 'settings.title') }).count()).toBe(1);
      // Its first field: the chosen line spacing, at the top of the display tab.
      await expect.poll(() => focused(page, dialog), WAIT).toEqual({ inside: true, id: 'settings-line-spacing-standard' });
      await cyclesInside(page, dialog);
      await nothingBehind(page, dialog);
      await page.keyboard.press('Escape');
      await page.waitForSelector(dialog, { state: 'detached', ...WAIT });
      expect(await page.$('[data-testid=sidebar] [inert]')).toBeNull();
      await expect.poll(async () => (await focused(page, '[data-testid=sidebar]')).id, WAIT).toBe('sidebar-settings');
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'puts the focus on the first field of the unlock dialog and of Change Password, and keeps it there',
    async () => {
      const { page, errors } = await openPage();
      await page.click(`[data-testid=notebook-item][data-notebook-id=${SEALED}]`);
      const unlock = '[data-testid=unlock-dialog]';
      await page.waitForSelector(unlock, WAIT);
      await expect.poll(() => focused(page, unlock), WAIT).toEqual({ inside: true, id: 'unlock-password' });
      await cyclesInside(page, unlock);
      await page.fill('[data-testid=unlock-password]', 'right-pw');
      await page.keyboard.press('Enter');
      await page.waitForSelector(unlock, { state: 'detached', ...WAIT });

      const change = '[data-testid=password-change-dialog]';
      await page.click(`[data-notebook-id="${SEALED}"]`, { button: 'right' });
      await page.click('[data-testid=menu-change-password]', WAIT);
      await page.waitForSelector(change, WAIT);
      expect(await page.getByRole('dialog', { name: translate('en', 'password_change.title_named', { name: 'Secret' }) }).count()).toBe(1);
      await expect.poll(() => focused(page, change), WAIT).toEqual({ inside: true, id: 'password-current' });
      await cyclesInside(page, change);
      await nothingBehind(page, change);
      // A press on the dimmed backdrop leaves a form of typed secrets open.
      await page.mouse.click(5, 5);
      expect(await page.$(change)).not.toBeNull();
      await page.keyboard.press('Escape');
      await page.waitForSelector(change, { state: 'detached', ...WAIT });
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'moves through the sidebar menu with the arrow keys and closes it on Escape and on a press outside',
    async () => {
      const { page, errors } = await openPage();
      const menu = '[data-testid=sidebar-menu]';
      const item = () =>
        page.evaluate(() =>
          document.activeElement?.closest('[data-testid=sidebar-menu]') ? document.activeElement.getAttribute('data-testid') : null,
        );
      await page.click('[data-notebook-id="NBPLAIN1"]', { button: 'right' });
      await page.waitForSelector(menu, WAIT);
      const items = await page.$$eval(`${menu} [role=menuitem]`, (b) => b.map((x) => x.getAttribute('data-testid')));
      expect(items.length).toBeGreaterThan(2);
      await expect.poll(item, WAIT).toBe(items[0]);
      await page.keyboard.press('ArrowDown');
      expect(await item()).toBe(items[1]);
      await page.keyboard.press('End');
      expect(await item()).toBe(items[items.length - 1]);
      await page.keyboard.press('ArrowDown');
      expect(await item()).toBe(items[0]);
      await page.keyboard.press('Escape');
      await page.waitForSelector(menu, { state: 'detached', ...WAIT });
      await page.click('[data-notebook-id="NBPLAIN1"]', { button: 'right' });
      await page.waitForSelector(menu, WAIT);
      await page.mouse.click(600, 700);
      await page.waitForSelector(menu, { state: 'detached', ...WAIT });
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'asks for a link address in its own dialog and links the selected text',
    async () => {
      const { page, errors } = await openPage();
      await page.click(`[data-testid=note-list-pane] [data-note-id=${id8(0)}]`);
      await page.waitForSelector(`${MAIN_BODY} >> text=words 0`, WAIT);
      await page.click(`${MAIN_BODY} >> text=words 0`);
      await page.keyboard.press('Control+a');
      const dialog = '[data-testid=link-dialog]';
      // Cancelled: nothing changes, and the focus goes back to the text.
      await page.click('[data-testid=editor-body] [data-action=link]');
      await page.waitForSelector(dialog, WAIT);
      expect(await page.getByRole('dialog', { name: translate('en', 'editor.link_dialog_title') }).count()).toBe(1);
      await expect.poll(() => focused(page, dialog), WAIT).toEqual({ inside: true, id: 'link-dialog-url' });
      expect(await page.inputValue('[data-testid=link-dialog-url]')).toBe('https://');
      await page.keyboard.press('Escape');
      await page.waitForSelector(dialog, { state: 'detached', ...WAIT });
      expect(await page.$(`${MAIN_BODY} a`)).toBeNull();

      await page.click('[data-testid=editor-body] [data-action=link]');
      await page.waitForSelector(dialog, WAIT);
      await page.fill('[data-testid=link-dialog-url]', 'https://example.org/page');
      await page.keyboard.press('Enter');
      await page.waitForSelector(dialog, { state: 'detached', ...WAIT });
      await page.waitForSelector(`${MAIN_BODY} a[href="https://example.org/page"] >> text=words 0`, WAIT);
      // The editor has the focus again, so typing goes on in the note.
      await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('[contenteditable=true]')), WAIT).toBe(true);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'speaks Japanese in the link dialog of a Japanese window',
    async () => {
      await loadLanguage('ja');
      const { page, errors } = await openPage('ja');
      await page.click(`[data-testid=note-list-pane] [data-note-id=${id8(1)}]`);
      await page.waitForSelector(`${MAIN_BODY} >> text=words 1`, WAIT);
      await page.click(`${MAIN_BODY} >> text=words 1`);
      await page.click('[data-testid=editor-body] [data-action=link]');
      const dialog = '[data-testid=link-dialog]';
      await page.waitForSelector(dialog, WAIT);
      expect(await page.getByRole('dialog', { name: translate('ja', 'editor.link_dialog_title') }).count()).toBe(1);
      const text = (await page.textContent(dialog))!;
      for (const key of ['editor.link_dialog_url', 'editor.link_dialog_apply', 'common.cancel'])
        expect(text).toContain(translate('ja', key));
      expect(await page.getAttribute('[data-testid=link-dialog-url]', 'placeholder')).toBe(translate('ja', 'editor.ph.link_url'));
      await page.click('[data-testid=link-dialog-cancel]');
      await page.waitForSelector(dialog, { state: 'detached', ...WAIT });
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
