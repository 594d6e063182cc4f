// The settings dialog as a person uses it, in Debian's Chromium over the real
// `quillmar --serve`: opened from the sidebar on its display tab; language and theme stored in
// the vault preferences and the store file and followed by an open note window; the history
// generations read as 100 without the field; a storage scan that shards a note folder left at
// the notebook's root, whose restoring asks in the window's own question first; shortcut capture, its refusals, conflicts and saving; a PIN stored as
// Argon2; the operation log switched on and cleared; in English and in Japanese.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium, pageDialogText } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { builtUiDir } from './uiBuild';

const SHOTS = artifactsDir('screenshots');
const DIALOG = '[data-testid=settings-dialog]';
const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/;
const PLAIN = 'NB000001';

function findFile(dir: string, name: string): string | null {
  for (const entry of readdirSync(dir, { recursive: true, encoding: 'utf8' })) if (entry.split('/').pop() === name) return join(dir, entry);
  return null;
}

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the settings dialog in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-settings-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const plain = join(vault, PLAIN);
  let host: ServeHandle;
  let bridge: Awaited<ReturnType<ServeHandle['connect']>>;
  let context: BrowserContext;
  const failures: string[] = [];

  const prefs = () => JSON.parse(readFileSync(join(vault, '.vault-prefs.json'), 'utf8')) as Record<string, unknown>;
  const storeFile = (name: string) => {
    const file = findFile(host.dataDir, name);
    return file ? (JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>) : {};
  };

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    await loadLanguage('ja');
    await loadLanguage('de');
    const ui = resolve(import.meta.dirname, '../..');
    const input = { main: resolve(ui, 'tests/browser/unlockPage/index.html'), noteWindow: resolve(ui, 'note-window.html') };
    outDir = await builtUiDir({ pages: input });
    host = await startServe({ uiDir: outDir, input: true });
    bridge = await host.connect('/');
    setBridge(bridge);
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(plain, 2, { title: (i) => `Note ${'AB'[i]}` });
    await call('notes_db_close', { notebookPath: plain });
    writeFileSync(join(plain, '.notebookinfo'), JSON.stringify({ id: PLAIN, name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [PLAIN] }));
    // No history generations in the file: the dialog shows the default.
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: PLAIN, appLanguage: 'en', appTheme: 'dark' }));
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'appLanguage', value: 'en' });
    await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function pageAt(url: string): Promise<Page> {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    page.on('pageerror', (e) => failures.push(String(e)));
    await page.goto(url);
    return page;
  }

  async function openSettings(main: Page): Promise<void> {
    await main.click('[data-testid=sidebar-settings]');
    await main.waitForSelector(DIALOG, WAIT);
  }
  const tab = (main: Page, id: string) => main.click(`[data-testid=settings-tab-${id}]`);
  const chosen = (main: Page, group: string) => main.getAttribute(`[data-testid=${group}] [aria-checked=true]`, 'data-value');
  const shortcut = (main: Page, action: string) => main.getAttribute(`[data-testid=shortcut-${action}]`, 'data-combo');

  it(
    'opens on the display tab and stores language and theme where the note window follows them',
    async () => {
      const main = await pageAt(host.url);
      await main.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      const made = host.nextOutput((l) => l.window === `note-${id8(0)}`);
      await main.dblclick(`[data-note-id=${id8(0)}]`);
      const note = await pageAt(String((await made).url));
      await note.waitForSelector('[data-testid=note-window]', WAIT);
      expect(await note.getAttribute('[data-testid=nw-close]', 'aria-label')).toBe(translate('en', 'common.close'));

      await openSettings(main);
      expect(
        await main.$$eval('[data-testid^=settings-tab-]', (b) =>
          b.map((x) => [x.getAttribute('data-testid'), x.getAttribute('aria-selected')]),
        ),
      ).toEqual([
        ['settings-tab-display', 'true'],
        ['settings-tab-data', 'false'],
        ['settings-tab-security', 'false'],
        ['settings-tab-shortcuts', 'false'],
        ['settings-tab-dev', 'false'],
      ]);
      expect(await chosen(main, 'settings-language')).toBe('en');
      expect(await chosen(main, 'settings-theme')).toBe('dark');
      expect(await chosen(main, 'settings-line-spacing')).toBe('standard');
      expect(await chosen(main, 'settings-font-size')).toBe('14');
      expect(await chosen(main, 'settings-view-mode')).toBe('list');
      expect(JAPANESE.test((await main.textContent(DIALOG))!.replace('日本語', ''))).toBe(false);
      await main.screenshot({ path: join(SHOTS, 'settings-display-en.png') });

      await main.click('[data-testid=settings-theme-light]');
      await expect.poll(() => prefs().appTheme, WAIT).toBe('light');
      await expect.poll(() => storeFile('vault-settings.json').appTheme, WAIT).toBe('light');
      await main.click('[data-testid=settings-language-de]');
      await expect.poll(() => prefs().appLanguage, WAIT).toBe('de');
      await expect.poll(() => storeFile('vault-settings.json').appLanguage, WAIT).toBe('de');
      await expect.poll(() => chosen(main, 'settings-language'), WAIT).toBe('de');
      await expect.poll(() => main.textContent('[data-testid=settings-tab-display]'), WAIT).toBe(translate('de', 'settings.tab_display'));
      // The open note window takes both from the preference file.
      await expect.poll(() => note.getAttribute('[data-testid=nw-close]', 'aria-label'), WAIT).toBe(translate('de', 'common.close'));
      await expect.poll(() => note.evaluate(() => document.documentElement.classList.contains('theme-light')), WAIT).toBe(true);
      await note.screenshot({ path: join(SHOTS, 'settings-note-window-de-light.png') });
      await main.screenshot({ path: join(SHOTS, 'settings-display-de-light.png') });

      // Back to English and dark for the rest; Escape closes the dialog.
      await main.click('[data-testid=settings-language-en]');
      await main.click('[data-testid=settings-theme-dark]');
      await expect.poll(() => prefs().appLanguage, WAIT).toBe('en');
      await expect.poll(() => prefs().appTheme, WAIT).toBe('dark');
      await expect.poll(() => chosen(main, 'settings-language'), WAIT).toBe('en');
      await main.keyboard.press('Escape');
      await expect.poll(() => main.$(DIALOG), WAIT).toBeNull();
      await note.close();
      await main.close();
    },
    scaled(90_000),
  );

  it(
    'opens each tab at its top, whatever the last tab was scrolled to',
    async () => {
      const main = await pageAt(host.url);
      // A short window, where every tab is taller than the dialog.
      await main.setViewportSize({ width: 1280, height: 480 });
      await main.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      await openSettings(main);
      const body = '[data-testid=settings-dialog] .qm-settings-body';
      const scrolled = () => main.$eval(body, (b) => b.scrollTop);
      for (const [from, to] of [
        ['display', 'security'],
        ['security', 'data'],
        ['data', 'display'],
      ]) {
        await tab(main, from);
        await main.waitForSelector(`[data-testid=settings-panel-${from}]`, WAIT);
        await main.$eval(body, (b) => (b.scrollTop = b.scrollHeight));
        await expect.poll(scrolled, WAIT).toBeGreaterThan(0);
        await tab(main, to);
        await main.waitForSelector(`[data-testid=settings-panel-${to}]`, WAIT);
        expect(await scrolled(), `${from} to ${to}`).toBe(0);
      }
      await main.close();
    },
    scaled(60_000),
  );

  it(
    'shows 100 history generations without the field, and a scan shards a note folder left at the notebook root, restored after a question',
    async () => {
      expect('snapshotGenerations' in prefs()).toBe(false);
      const main = await pageAt(host.url);
      await main.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      await openSettings(main);
      await tab(main, 'data');
      expect(await chosen(main, 'settings-snapshot-generations')).toBe('100');
      expect(await main.textContent('[data-testid=settings-vault-path]')).toBe(vault);

      // The folder of an older layout, placed once the notebook is open.
      const loose = join(plain, 'loose001');
      mkdirSync(join(loose, '._data'), { recursive: true });
      writeFileSync(join(loose, '._data', 'note.note'), 'x');
      rmSync(join(plain, '.shard_v2'), { force: true });
      expect(await main.isDisabled('[data-testid=storage-scan]')).toBe(true);
      await main.selectOption('[data-testid=storage-notebook]', PLAIN);
      await main.click('[data-testid=storage-scan]');
      await main.waitForSelector('[data-testid=storage-scan-result]', WAIT);
      expect(existsSync(loose)).toBe(false);
      expect(existsSync(join(plain, 'shard_0001', 'loose001', '._data', 'note.note'))).toBe(true);
      expect(statSync(join(plain, '.shard_v2')).size).toBe(0);
      // The moved folder has no row: it is offered for restoring.
      expect(await main.getAttribute('[data-testid=storage-scan-result]', 'data-orphan-folders')).toBe('1');
      await main.waitForSelector('[data-testid=storage-restore]', WAIT);
      await main.screenshot({ path: join(SHOTS, 'settings-data-en.png') });
      // Restoring asks first, in the window's own question over the settings: Escape answers
      // no and leaves the settings open; the action restores.
      for (const answer of ['Escape', 'ok'] as const) {
        await main.click('[data-testid=storage-restore]');
        await main.waitForSelector('[data-testid=page-question]', WAIT);
        expect(await main.textContent('[data-testid=page-question] h2')).toBe(translate('en', 'settings.storageOptimization'));
        expect(await pageDialogText(main, 'page-question')).toBe(translate('en', 'settings.confirmRestoreFolders', { count: 1 }));
        if (answer === 'Escape') await main.keyboard.press('Escape');
        else await main.click('[data-testid=page-question-ok]');
        await main.waitForSelector('[data-testid=page-question]', { ...WAIT, state: 'detached' });
        expect(await main.$(DIALOG)).not.toBeNull();
        if (answer === 'Escape') expect(await main.$('[data-testid=storage-restore-result]')).toBeNull();
      }
      await main.waitForSelector('[data-testid=storage-restore-result]', WAIT);

      await main.click('[data-testid=storage-notebook]');
      await main.selectOption('[data-testid=storage-notebook]', '');
      expect(await main.$('[data-testid=storage-scan-result]')).toBeNull();
      await main.close();
    },
    scaled(90_000),
  );

  it(
    'refuses Ctrl+C, saves Ctrl+Shift+C as "ctrl+shift+c", and blocks saving a combination two actions share',
    async () => {
      const main = await pageAt(host.url);
      await main.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      await openSettings(main);
      await tab(main, 'shortcuts');
      expect(await shortcut(main, 'bold')).toBe('ctrl+b');
      expect(await main.textContent('[data-testid=shortcut-bold-capture] kbd')).toBe('Ctrl+B');

      await main.click('[data-testid=shortcut-bold-capture]');
      expect(await main.textContent('[data-testid=shortcut-bold-capture] kbd')).toBe(translate('en', 'settings.shortcuts.pressKey'));
      await main.keyboard.press('Control+c');
      expect(await main.getAttribute('[data-testid=shortcut-bold-capture]', 'aria-pressed')).toBe('true');
      expect(await shortcut(main, 'bold')).toBe('ctrl+b');
      await main.keyboard.press('Control+Shift+C');
      expect(await main.getAttribute('[data-testid=shortcut-bold-capture]', 'aria-pressed')).toBe('false');
      expect(await shortcut(main, 'bold')).toBe('ctrl+shift+c');
      expect(await main.textContent('[data-testid=shortcut-bold-capture] kbd')).toBe('Ctrl+Shift+C');
      // Escape ends a capture without closing the dialog or changing the combination.
      await main.click('[data-testid=shortcut-italic-capture]');
      await main.keyboard.press('Escape');
      expect(await main.$(DIALOG)).not.toBeNull();
      expect(await shortcut(main, 'italic')).toBe('ctrl+i');
      await main.click('[data-testid=shortcuts-save]');
      await expect.poll(() => (prefs().shortcutKeys as Record<string, string> | undefined)?.bold, WAIT).toBe('ctrl+shift+c');

      await main.click('[data-testid=shortcut-bold-capture]');
      await main.keyboard.press('Control+b');
      await main.click('[data-testid=shortcut-link-capture]');
      await main.keyboard.press('Control+b');
      expect(await shortcut(main, 'link')).toBe('ctrl+b');
      expect(await main.getAttribute('[data-testid=shortcut-bold]', 'data-conflict')).toBe('true');
      expect(await main.getAttribute('[data-testid=shortcut-link]', 'data-conflict')).toBe('true');
      expect(await main.getAttribute('[data-testid=shortcut-italic]', 'data-conflict')).toBe('false');
      expect(await main.textContent('[data-testid=shortcut-link-conflict]')).toContain(translate('en', 'settings.shortcuts.conflict'));
      expect(await main.isDisabled('[data-testid=shortcuts-save]')).toBe(true);
      await main.screenshot({ path: join(SHOTS, 'settings-shortcuts-conflict-en.png') });
      await main.click('[data-testid=shortcuts-reset]');
      expect(await shortcut(main, 'link')).toBe('ctrl+k');
      expect(await main.isDisabled('[data-testid=shortcuts-save]')).toBe(false);
      await main.close();
    },
    scaled(90_000),
  );

  it(
    'stores a PIN set in the security tab as Argon2, and clears the operation log it switched on',
    async () => {
      const main = await pageAt(host.url);
      await main.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      await openSettings(main);
      await tab(main, 'security');
      await main.waitForSelector('[data-testid=settings-security][data-loaded=true]', WAIT);
      await main.click('[data-testid=settings-pin-setup]');
      await main.fill('[data-testid=settings-pin-new]', '12ab34');
      expect(await main.inputValue('[data-testid=settings-pin-new]')).toBe('1234');
      await main.fill('[data-testid=settings-pin-repeat]', '1235');
      await main.click('[data-testid=settings-pin-save]');
      expect(await main.textContent('[data-testid=settings-pin-error]')).toBe(translate('en', 'settings.sec_pin_err_mismatch'));
      await main.fill('[data-testid=settings-pin-repeat]', '1234');
      await main.click('[data-testid=settings-pin-save]');
      await main.waitForSelector('[data-testid=settings-pin-state][data-pin=set]', WAIT);
      const gate = storeFile('gate.json').data as { pin: { isArgon2?: boolean; hash: string; digits: number; enabled: boolean } };
      expect(gate.pin).toMatchObject({ isArgon2: true, digits: 4, enabled: true });
      // The PIN is kept only as its hash: 64 hex digits (which may hold '1234' by chance), and
      // no value in the file is the PIN itself.
      expect(gate.pin.hash).toMatch(/^[0-9a-f]{64}$/);
      expect(JSON.stringify(storeFile('gate.json'))).not.toContain('"1234"');
      // With a PIN, the start-up and idle locks are offered; the start-up choice is in milliseconds.
      await main.click('[data-testid=settings-startup-lock-600000]');
      await expect.poll(() => (storeFile('gate.json').data as { ttl: { windowMs: number } }).ttl.windowMs, WAIT).toBe(600_000);
      await main.screenshot({ path: join(SHOTS, 'settings-security-en.png') });

      await tab(main, 'dev');
      expect(await main.isDisabled('[data-testid=settings-log-copy]')).toBe(true);
      await main.click('[data-testid=settings-oplog-record]');
      await expect.poll(() => call('oplog_get_enabled', {}), WAIT).toBe(true);
      // The tab shows the switch once its write has answered, which may come after the store has it.
      await expect.poll(() => main.isDisabled('[data-testid=settings-log-copy]'), WAIT).toBe(false);
      await call('oplog_append', { entry: { ts: new Date().toISOString(), op: 'TEST', detail: 'one' } });
      expect((await call('oplog_get_entries', {})).length).toBeGreaterThan(0);
      await main.click('[data-testid=settings-log-clear]');
      await expect.poll(() => main.textContent('[data-testid=settings-log-notice]'), WAIT).toBe(translate('en', 'settings.log_cleared'));
      expect(await call('oplog_get_entries', {})).toEqual([]);
      await main.screenshot({ path: join(SHOTS, 'settings-dev-en.png') });

      // Removing the PIN asks first, then takes the gate away.
      await tab(main, 'security');
      await main.waitForSelector('[data-testid=settings-pin-state][data-pin=set]', WAIT);
      await main.click('[data-testid=settings-pin-remove]');
      await main.waitForSelector('[data-testid=page-question]', WAIT);
      expect(await pageDialogText(main, 'page-question')).toBe(translate('en', 'settings.sec_pin_remove_confirm'));
      await main.click('[data-testid=page-question-ok]');
      await main.waitForSelector('[data-testid=settings-pin-state][data-pin=none]', WAIT);
      expect((storeFile('gate.json').data as { pin: { hash: string | null } }).pin.hash).toBeNull();
      await main.close();
    },
    scaled(90_000),
  );

  it(
    'shows every tab in Japanese',
    async () => {
      const main = await pageAt(host.url);
      await main.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      await openSettings(main);
      await main.click('[data-testid=settings-language-ja]');
      await expect.poll(() => main.textContent('[data-testid=settings-tab-display]'), WAIT).toBe(translate('ja', 'settings.tab_display'));
      await main.screenshot({ path: join(SHOTS, 'settings-display-ja.png') });
      for (const id of ['data', 'security', 'shortcuts', 'dev']) {
        await tab(main, id);
        expect(await main.textContent(`[data-testid=settings-tab-${id}]`)).toBe(
          translate('ja', id === 'shortcuts' ? 'settings.shortcuts' : `settings.tab_${id}`),
        );
        await main.screenshot({ path: join(SHOTS, `settings-${id}-ja.png`) });
      }
      await main.click('[data-testid=settings-close]');
      await expect.poll(() => main.$(DIALOG), WAIT).toBeNull();
      expect(failures).toEqual([]);
      await main.close();
    },
    scaled(90_000),
  );

  it(
    'shows the banner over a preference file that does not parse, with its settings disabled, and a reset that sets the file aside',
    async () => {
      // With the file unreadable the language comes from the app store, which the Japanese test left in Japanese.
      await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'appLanguage', value: 'en' });
      await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
      writeFileSync(join(vault, '.vault-prefs.json'), '{ "appLanguage": ');
      const main = await pageAt(host.url);
      // The last notebook is kept in that file, so none opens; the window still does.
      await main.waitForSelector('[data-testid=sidebar-settings]', WAIT);
      await openSettings(main);
      await main.waitForSelector('[data-testid=settings-prefs-banner][data-reason=unavailable-corrupt]', WAIT);
      expect(await main.textContent('[data-testid=settings-prefs-banner]')).toContain(translate('en', 'settings.prefsUnavailable.corrupt'));
      expect(await main.isDisabled('[data-testid=settings-language-de]')).toBe(true);
      expect(await main.getAttribute('[data-testid=settings-language]', 'title')).toBe(translate('en', 'settings.prefsUnavailable.locked'));
      // The layout of the note list is not kept in that file.
      expect(await main.isDisabled('[data-testid=settings-view-mode-compact]')).toBe(false);
      await tab(main, 'data');
      expect(await main.$('[data-testid=settings-prefs-banner]')).not.toBeNull();
      expect(await main.isDisabled('[data-testid=settings-snapshot-generations-200]')).toBe(true);
      await main.screenshot({ path: join(SHOTS, 'settings-prefs-banner-en.png') });

      await main.click('[data-testid=settings-prefs-reset]');
      await main.waitForSelector('[data-testid=page-question]', WAIT);
      expect(await main.textContent('[data-testid=page-question] h2')).toBe(translate('en', 'settings.prefsUnavailable.resetConfirmTitle'));
      expect(await pageDialogText(main, 'page-question')).toBe(translate('en', 'settings.prefsUnavailable.resetConfirm'));
      await main.click('[data-testid=page-question-ok]');
      await expect.poll(() => main.$('[data-testid=settings-prefs-banner]'), WAIT).toBeNull();
      expect(typeof prefs()).toBe('object');
      const kept = findFile(host.dataDir, 'vault-prefs-quarantine') ?? '';
      expect(readdirSync(join(host.dataDir, 'vault-prefs-quarantine')).length, kept).toBe(1);
      expect(await main.isDisabled('[data-testid=settings-snapshot-generations-200]')).toBe(false);
      await main.close();
    },
    scaled(90_000),
  );
});
