// The forced update in Debian's Chromium over the real `quillmar --serve` with a loopback
// update server: a release whose minimum is above the running version holds start-up on the
// forced-update screen (Japanese), whose quit button ends the program with 0 and whose update
// button installs (the test host prints the install instead of running it) and ends it with 0;
// a failed update may continue this time only; with automatic checks off, no request is made
// and the vault opens. A release that does not lock shows the banner and the settings' line;
// a notebook of a newer version locks when the release reads it, else opens view-only with
// the update's button in its notice, which a note window and a compact window of that
// notebook offer too once the main window told them of the update.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { CHROMIUM, launchChromium } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const DEB = '!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n';
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the forced update in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-force-update-'));
  let outDir = '';
  const vault = join(root, 'vault');
  let server: Server;
  let base = '';
  let requests = 0;
  // What the release server offers: a minimum (null: none) and whether the package it
  // sends is the signed one.
  let release: { minimum: string | null; intact: boolean; maxSchema?: number } = { minimum: '9.0.0', intact: true };
  let host: ServeHandle | undefined;
  let context: BrowserContext;

  beforeAll(async () => {
    await loadLanguage('ja');
    execFileSync('minisign', ['-G', '-W', '-p', 'a.pub', '-s', 'a.key'], { cwd: root, stdio: 'ignore' });
    writeFileSync(join(root, 'p.deb'), DEB);
    execFileSync('minisign', ['-S', '-s', 'a.key', '-m', 'p.deb', '-x', 'p.minisig', '-t', 'version:9.0.0'], {
      cwd: root,
      stdio: 'ignore',
    });
    const signature = readFileSync(join(root, 'p.minisig')).toString('base64');
    server = createServer((req, res) => {
      if (req.url?.startsWith('/latest.json')) {
        requests++;
        res.setHeader('content-type', 'application/json');
        const minimum = release.minimum === null ? {} : { min_required_version: release.minimum };
        const schema = release.maxSchema === undefined ? {} : { max_readable_notes_db_schema: release.maxSchema };
        res.end(
          JSON.stringify({
            version: '9.0.0',
            notes: 'Fixes',
            ...minimum,
            ...schema,
            platforms: { 'linux-x86_64': { url: `${base}/p.deb`, signature } },
          }),
        );
      } else if (req.url === '/p.deb') res.end(release.intact ? DEB : `${DEB}x`);
      else res.writeHead(404).end();
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const address = server.address();
    base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
    outDir = await builtUiDir();
    context = await launchChromium(join(root, 'profile'));
  }, scaled(180_000));
  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    await new Promise((r) => server.close(r));
    rmSync(root, { recursive: true, force: true });
  });

  // Each test starts its own program; one a test left running ends first.
  const start = async (vaultPath = vault) => {
    await host?.stop();
    host = await startServe({
      uiDir: outDir,
      args: ['--update-endpoint', `${base}/latest.json`, '--update-pubkey', readFileSync(join(root, 'a.pub')).toString('base64')],
    });
    const settings = await host.connect('/');
    await settings.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'appLanguage', value: 'ja' });
    settings.close();
    await rememberVault(host, vaultPath);
    return host;
  };

  /** Clicks `button`: the program prints the install it would start, and ends with 0. */
  const installsOnClick = async (h: ServeHandle, page: Page, button: string) => {
    const install = h.nextOutput((line) => 'install' in line);
    await page.click(button);
    const argv = (await install).install as string[];
    expect(argv[1]).toBe('--install-update');
    expect(await h.exited).toBe(0);
    host = undefined;
    await page.close();
    return argv;
  };

  const lockedPage = async (h: ServeHandle) => {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.goto(h.url);
    await page.waitForSelector('[data-testid=force-update]', WAIT);
    return page;
  };

  it(
    'holds start-up on the forced-update screen, and its quit ends the program with 0',
    async () => {
      const h = await start();
      const page = await lockedPage(h);
      expect(await page.textContent('[data-testid=force-update] h1')).toBe('アップデートが必要です');
      expect(await page.textContent('[data-testid=force-update-message]')).toBe(translate('ja', 'forceUpdate.message_min_version'));
      expect(await page.textContent('[data-testid=force-update-version]')).toBe(
        translate('ja', 'forceUpdate.available_version', { version: '9.0.0' }),
      );
      expect((await page.textContent('[data-testid=force-update-quit]'))?.trim()).toBe('終了');
      expect(await page.locator('[data-testid=vault-open]').count()).toBe(0);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, 'force-update-ja.png') });
      await page.click('[data-testid=force-update-quit]');
      expect(await h.exited).toBe(0);
      expect(h.stderr()).not.toContain('[updater] install:');
      host = undefined;
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'installs from the update button: the install is printed, never run, and the program ends with 0',
    async () => {
      const h = await start();
      const argv = await installsOnClick(h, await lockedPage(h), '[data-testid=force-update-update]');
      expect(argv[0]).toBe(QUILLMAR_BINARY);
      expect(readFileSync(argv[2]!, 'latin1')).toBe(DEB);
      rmSync(argv[2]!, { force: true });
      expect(argv.slice(3, 6)).toEqual(['--', QUILLMAR_BINARY, '--serve']);
    },
    scaled(120_000),
  );

  // A vault of one notebook with one note, made once.
  let seeded = false;
  const seedVault = async (h: ServeHandle) => {
    if (seeded) return;
    seeded = true;
    mkdirSync(vault, { recursive: true });
    const nb = join(vault, 'NB000001');
    setBridge(await h.connect('/'));
    await call('grant_fs_scope', { path: root });
    await seedNotebook(nb, 1);
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage: 'ja' }));
  };

  it(
    'with automatic checks off asks the server nothing and opens the vault',
    async () => {
      const h = await start();
      await seedVault(h);
      const before = requests;
      const page = await context.newPage();
      await page.addInitScript(() => localStorage.setItem('autoCheckUpdates', 'false'));
      await page.goto(h.url);
      await page.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      expect(requests).toBe(before);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'a failed forced update offers to continue this time only, which opens the vault',
    async () => {
      release = { minimum: '9.0.0', intact: false };
      const h = await start();
      await seedVault(h);
      const page = await lockedPage(h);
      await page.click('[data-testid=force-update-update]');
      await page.waitForSelector('[data-testid=force-update-failed]', WAIT);
      expect(await page.textContent('[data-testid=force-update-failed] p')).toBe(translate('ja', 'forceUpdate.failed'));
      expect(await page.textContent('[data-testid=force-update-failed] p:nth-child(2)')).toBe(
        translate('ja', 'forceUpdate.manual_download'),
      );
      // The question closes on Escape and leaves the offer in place.
      await page.click('[data-testid=force-update-continue]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=force-update-confirm]', { state: 'detached', ...WAIT });
      await page.click('[data-testid=force-update-continue]');
      expect(await page.textContent('[data-testid=force-update-confirm] p')).toBe(translate('ja', 'forceUpdate.continue_confirm'));
      if (SHOTS) await page.screenshot({ path: join(SHOTS, 'force-update-continue-ja.png') });
      await page.click('[data-testid=force-update-continue-confirm]');
      await page.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
      await page.close();
      await h.stop();
      host = undefined;
    },
    scaled(120_000),
  );

  it(
    'an update that does not lock shows the banner and the settings line, and installs from the settings',
    async () => {
      release = { minimum: null, intact: true };
      const h = await start();
      await seedVault(h);
      const page = await context.newPage();
      await page.setViewportSize({ width: 1100, height: 750 });
      await page.goto(h.url);
      await page.waitForSelector('[data-testid=update-banner]', WAIT);
      expect(await page.textContent('[data-testid=update-banner] .qm-notice-text')).toBe(
        translate('ja', 'update.banner_available', { version: '9.0.0' }),
      );
      expect(await page.getAttribute('[data-testid=update-banner] .qm-notice-text', 'title')).toBe('Fixes');
      if (SHOTS) await page.screenshot({ path: join(SHOTS, 'update-banner-ja.png') });
      await page.click('[data-testid=update-dismiss]');
      expect(await page.locator('[data-testid=update-banner]').count()).toBe(0);
      await page.click('[data-testid=sidebar-settings]');
      await page.click('[data-testid=settings-tab-dev]');
      expect(await page.textContent('[data-testid=settings-update-status]')).toBe(translate('ja', 'update.available_short'));
      expect(await page.textContent('[data-testid=settings-update-version]')).toBe(
        translate('ja', 'settings.update_current_version', { version: '0.1.13' }),
      );
      if (SHOTS) await page.screenshot({ path: join(SHOTS, 'update-settings-ja.png') });
      await installsOnClick(h, page, '[data-testid=settings-update-download]');
    },
    scaled(120_000),
  );

  // A second vault whose one notebook was written by a newer version: its database's user
  // version (the header's bytes 60 to 63) is 19.
  const newerVault = join(root, 'newer');
  let newerSeeded = false;
  const seedNewerVault = async (h: ServeHandle) => {
    if (newerSeeded) return;
    newerSeeded = true;
    const nb = join(newerVault, 'NB000002');
    setBridge(await h.connect('/'));
    await call('grant_fs_scope', { path: root });
    await seedNotebook(nb, 1);
    await call('notes_db_close', { notebookPath: nb });
    const db = readFileSync(join(nb, 'notes.db'));
    db.writeUInt32BE(19, 60);
    writeFileSync(join(nb, 'notes.db'), db);
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000002', name: 'Newer' }));
    writeFileSync(join(newerVault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000002'] }));
    writeFileSync(join(newerVault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000002', appLanguage: 'ja' }));
  };

  it(
    'locks for a notebook of a newer version that the release reads',
    async () => {
      release = { minimum: null, intact: true, maxSchema: 19 };
      const h = await start(newerVault);
      await seedNewerVault(h);
      const page = await lockedPage(h);
      expect(await page.textContent('[data-testid=force-update-message]')).toBe(
        translate('ja', 'forceUpdate.message_schema', { count: 1 }),
      );
      if (SHOTS) await page.screenshot({ path: join(SHOTS, 'force-update-schema-ja.png') });
      await page.close();
      await h.stop();
      host = undefined;
    },
    scaled(120_000),
  );

  it(
    'opens a notebook of a newer version view-only, whose notice installs the update',
    async () => {
      // The release reads no newer notebook than this one's: nothing locks.
      release = { minimum: null, intact: true, maxSchema: 18 };
      const h = await start(newerVault);
      await seedNewerVault(h);
      const page = await context.newPage();
      await page.setViewportSize({ width: 1100, height: 750 });
      await page.goto(h.url);
      await page.waitForSelector('[data-testid=read-only-banner] [data-testid=read-only-update]', WAIT);
      expect(await page.textContent('[data-testid=read-only-banner] .qm-notice-text')).toBe(translate('ja', 'error.notesDbReadOnlyFuture'));
      if (SHOTS) await page.screenshot({ path: join(SHOTS, 'read-only-update-ja.png') });
      await installsOnClick(h, page, '[data-testid=read-only-update]');
    },
    scaled(120_000),
  );

  it(
    "a note window and a compact window of that notebook learn of the update from the main window, and the note window's button has the main window install",
    async () => {
      release = { minimum: null, intact: true, maxSchema: 18 };
      const h = await start(newerVault);
      await seedNewerVault(h);
      const main = await context.newPage();
      await main.setViewportSize({ width: 1100, height: 750 });
      await main.goto(h.url);
      await main.waitForSelector('[data-testid=read-only-banner] [data-testid=read-only-update]', WAIT);
      const made = h.nextOutput((line) => typeof line.window === 'string' && line.window.startsWith('note-'));
      await main.dblclick(`[data-note-id=${id8(0)}]`);
      const note = await context.newPage();
      await note.goto(String((await made).url));
      await note.waitForSelector('[data-testid=read-only-banner] [data-testid=read-only-update]', WAIT);
      expect((await note.textContent('[data-testid=read-only-update]'))?.trim()).toBe(translate('ja', 'forceUpdate.update_btn'));
      const url = new URL(h.url);
      const compact = await context.newPage();
      await compact.goto(`${url.origin}/?compact=1&notebookId=NB000002&label=compact-NB000002&token=${url.searchParams.get('token')}`);
      await compact.waitForSelector('[data-testid=compact-read-only] [data-testid=read-only-update]', WAIT);
      if (SHOTS) await note.screenshot({ path: join(SHOTS, 'read-only-update-note-window-ja.png') });
      await compact.close();
      await installsOnClick(h, note, '[data-testid=read-only-update]');
      await main.close();
    },
    scaled(120_000),
  );
});
