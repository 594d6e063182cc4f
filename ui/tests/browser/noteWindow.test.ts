// The note window in Debian's Chromium over the real `quillmar --serve`: opened from the
// main window's list by a double-click, its edits reload the note in the main window, its
// close saves (or, when the save cannot go in, asks whether to discard), and a note of an
// encrypted notebook waits until the main window unlocked it through its dialog, and goes
// when the main window locks it. Screenshots are kept in test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { notesDbLoadNoteContentRev } from '../../client/commands';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { getOpLogEntries } from '../../client/oplog';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { CHROMIUM, launchChromium, pageQuestion } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { builtUiDir } from './uiBuild';

const SHOTS = artifactsDir('screenshots');
const PLAIN = 'NB000001';
const SECRET = 'NB000002';
const BODY = '[data-testid=note-window-editor] [data-testid=note-body] [contenteditable=true]';
const BODY_ANY = '[data-testid=note-window-editor] [data-testid=note-body] [contenteditable]';
const MAIN_BODY = '[data-testid=editor-body] [data-testid=note-body] [contenteditable=true]';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the note window in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-notewin-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const plain = join(vault, PLAIN);
  const secret = join(vault, SECRET);
  let host: ServeHandle;
  let bridge: Awaited<ReturnType<ServeHandle['connect']>>;
  let context: BrowserContext;
  const failures: string[] = [];

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    await loadLanguage('ja');
    // The main window's page is the program's own with its store and its lock by hand reachable.
    const ui = resolve(import.meta.dirname, '../..');
    const input = { main: resolve(ui, 'tests/browser/unlockPage/index.html'), noteWindow: resolve(ui, 'note-window.html') };
    outDir = await builtUiDir({ pages: input });
    host = await startServe({ uiDir: outDir, input: true });
    // The test speaks as the main window: the key it registers is held by `main`.
    bridge = await sideBridge(host);
    setBridge(bridge);
    await call('grant_fs_scope', { path: root });
    await call('oplog_set_enabled', { enabled: true });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(plain, 3, {
      title: (i) => `Note ${'ABC'[i]}`,
      content: (i) => `<h1>Part ${i}</h1><p>body ${i}</p><h2>Detail ${i}</h2>`,
    });
    await call('notes_db_close', { notebookPath: plain });
    writeFileSync(join(plain, '.notebookinfo'), JSON.stringify({ id: PLAIN, name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [PLAIN, SECRET] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: PLAIN }));
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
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
    page.on('pageerror', (e) => failures.push(String(e)));
    await page.goto(url);
    return page;
  }

  async function openMain(): Promise<Page> {
    const page = await pageAt(host.url);
    await page.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
    return page;
  }

  /** Double-clicks a note of the main window's list and opens the window the program made. */
  async function openByDoubleClick(main: Page, noteId: string): Promise<Page> {
    const made = host.nextOutput((l) => l.window === `note-${noteId}`);
    await main.dblclick(`[data-note-id=${noteId}]`);
    const page = await pageAt(String((await made).url));
    await page.waitForSelector(BODY, WAIT);
    return page;
  }

  // The page closes an idle database as it works: a plain read goes through the session
  // guard, which opens it first and once more after "DB not open".
  const stored = async (path: string, noteId: string, key?: { overrideNotebookId: string }) => {
    const read = () => notesDbLoadNoteContentRev(path, { noteId }, key);
    return (await (key ? read() : guardedCall(path, read, { overrideKey: 'plain' })))?.content ?? '';
  };

  /** The language every window reads at its start. */
  async function useLanguage(code: 'en' | 'ja'): Promise<void> {
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'appLanguage', value: code });
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: PLAIN, appLanguage: code }));
  }

  it(
    'opens a note by a double-click, shows its body and panel, reloads the main window after an edit, and saves on close',
    async () => {
      await useLanguage('en');
      const main = await openMain();
      await main.click(`[data-note-id=${id8(0)}]`);
      await main.waitForSelector(`${MAIN_BODY} >> text=body 0`, WAIT);
      const note = await openByDoubleClick(main, id8(0));
      await expect.poll(() => note.textContent(BODY), WAIT).toContain('body 0');
      expect(await note.textContent('[data-testid=note-title]')).toBe('Note A');
      // The panel: the headings, no folios or tags, the times and the plain badge.
      // The panel's table of contents is drawn after the body, from the loaded headings.
      const toc = () => note.$$eval('[data-testid=nw-toc] .qm-nw-toc-item', (els) => els.map((e) => e.textContent));
      await expect.poll(toc, WAIT).toEqual(['Note A', 'Part 0', 'Detail 0']);
      expect(await note.textContent('[data-testid=nw-folios]')).toContain(translate('en', 'info.no_folios'));
      expect(await note.textContent('[data-testid=nw-badge]')).toBe(translate('en', 'info.plaintext'));
      expect(await note.getAttribute('[data-testid=nw-close]', 'aria-label')).toBe(translate('en', 'common.close'));
      // Its times are written as the main window's information panel writes them.
      expect(await note.textContent('[data-testid=nw-created]')).toMatch(/^\d{4}\/\d\d\/\d\d \d\d:\d\d$/);
      expect(await note.getAttribute('[data-testid=nw-updated]', 'title')).toMatch(/^\d{4}\/\d\d\/\d\d \d\d:\d\d$/);
      await note.screenshot({ path: join(SHOTS, 'note-window-en.png') });

      // The window takes part in a preservation's hold of its notebook: it is asked, and answers.
      type Hold = { sessionId: string; holdRequested: string[] };
      const hold = (await bridge.invoke('preserve_session_begin', {
        source: { notebook_path: plain, notebook_id: PLAIN, encrypted: false },
        destNotebookId: 'NBCOPY01',
        destEncrypted: false,
      })) as Hold;
      expect(hold.holdRequested).toContain(`note-${id8(0)}`);
      const pending = async () =>
        ((await bridge.invoke('preserve_hold_status', { sessionId: hold.sessionId })) as { pending: string[] }[])[0]?.pending;
      await expect.poll(pending, WAIT).not.toContain(`note-${id8(0)}`);
      await bridge.invoke('preserve_session_end', { sessionId: hold.sessionId });

      // An edit saved in the note window shows in the main window, which had the note open.
      await note.click(`${BODY} p`);
      await note.keyboard.press('End');
      await note.keyboard.type(' edited there');
      expect(await note.getAttribute('[data-testid=note-window]', 'data-dirty')).toBe('true');
      await note.keyboard.press('Control+s');
      await expect.poll(() => note.getAttribute('[data-testid=note-window]', 'data-dirty'), WAIT).toBe('false');
      await expect.poll(() => stored(plain, id8(0)), WAIT).toContain('body 0 edited there');
      await expect.poll(() => main.textContent(MAIN_BODY), WAIT).toContain('body 0 edited there');
      // The main window's update time follows the save made there (the seeded one is from 1970).
      await expect
        .poll(() => main.textContent('[data-testid=editor-status]'), WAIT)
        .toContain(`${translate('en', 'editor.status.updated')}Just now`);
      // The status line names no storage folder of the note.
      expect(await main.textContent('[data-testid=editor-status]')).not.toMatch(/shard_|n0000000/);

      // Typing, then the bar's close button: saved, the size remembered, the window gone.
      await note.keyboard.type(' and closed');
      const closed = host.nextOutput((l) => l.closed === `note-${id8(0)}`);
      await note.click('[data-testid=nw-toggle-info]');
      expect(await note.$('[data-testid=note-info-panel]')).toBeNull();
      await note.setViewportSize({ width: 700, height: 500 });
      await note.click('[data-testid=nw-close]');
      expect(await closed).toEqual({ closed: `note-${id8(0)}` });
      expect(await stored(plain, id8(0))).toContain('edited there and closed');
      // The note window wrote it; another page of the browser sees it a moment later.
      await expect
        .poll(async () => JSON.parse((await main.evaluate(() => localStorage.getItem('noteWindowSize'))) ?? 'null'), WAIT)
        .toEqual({ width: 700, height: 500, showInfo: false });
      await expect.poll(() => main.textContent(MAIN_BODY), WAIT).toContain('and closed');
      expect(failures).toEqual([]);
      await note.close();
      await main.close();
    },
    scaled(120_000),
  );

  it(
    'after the key was revoked, refuses the save and asks before discarding on close, in Japanese',
    async () => {
      await useLanguage('ja');
      const main = await openMain();
      await main.evaluate(() => localStorage.setItem('noteWindowSize', JSON.stringify({ width: 640, height: 480, showInfo: false })));
      const note = await openByDoubleClick(main, id8(1));
      await expect.poll(() => note.textContent(BODY), WAIT).toContain('body 1');
      // The window opens with the panel as the remembered size says: hidden.
      expect(await note.$('[data-testid=note-info-panel]')).toBeNull();
      await note.click('[data-testid=nw-toggle-info]');
      expect(await note.textContent('[data-testid=nw-badge]')).toBe(translate('ja', 'info.plaintext'));
      await note.click(`${BODY} p`);
      await note.keyboard.press('End');
      await note.keyboard.type(' unsent');
      await host.emitFromHost('notebook-key-revoked', `note-${id8(1)}`, { notebookId: PLAIN });
      await expect
        .poll(() => note.textContent('[data-testid=error-banner]'), WAIT)
        .toContain(translate('ja', 'noteWindow.notebookKeyRevoked'));
      expect(await note.getAttribute(BODY_ANY, 'contenteditable')).toBe('false');
      await note.screenshot({ path: join(SHOTS, 'note-window-revoked-ja.png') });
      // The edit typed before the revocation stays unsaved: the user's close asks whether to
      // discard it and logs the failure. Declined, the window stays; confirmed, it goes.
      const label = `note-${id8(1)}`;
      // The question is the note window's own, in its language.
      host.send({ close: label });
      await note.waitForSelector('[data-testid=page-question]', WAIT);
      expect(await pageQuestion(note)).toEqual({
        message: translate('ja', 'nw.save_failed_discard_body'),
        title: translate('ja', 'nw.save_failed_discard_title'),
        ok: translate('ja', 'nw.save_failed_discard_confirm'),
        cancel: translate('ja', 'common.cancel'),
      });
      await note.click('[data-testid=page-question-cancel]');
      await note.waitForSelector('[data-testid=page-question]', { ...WAIT, state: 'detached' });
      await expect.poll(async () => JSON.stringify(await getOpLogEntries()), WAIT).toContain('NOTE_WINDOW_CLOSE_SAVE_FAILED');
      expect(await bridge.invoke('plugin:window|get_all_windows', {})).toContain(label);
      expect(await note.textContent(BODY_ANY)).toContain('unsent');
      const closed = host.nextOutput((l) => l.closed === label);
      await note.click('[data-testid=nw-close]');
      await note.click('[data-testid=page-question-ok]', WAIT);
      expect(await closed).toEqual({ closed: label });
      expect(await stored(plain, id8(1))).toBe('<h1>Part 1</h1><p>body 1</p><h2>Detail 1</h2>');
      expect(failures).toEqual([]);
      await note.close();
      await main.close();
    },
    scaled(120_000),
  );

  it(
    'a note of an encrypted notebook stays locked until the main window unlocks it, edits under the key, and goes when the main window locks it',
    async () => {
      await useLanguage('en');
      const EARLY = 'SEC00001';
      const LATER = 'SEC00002';
      await seedEncryptedNotebook(
        vault,
        SECRET,
        { maskName: 'Locked Book', name: 'Secret Book' },
        [
          { id: EARLY, title: 'Early' },
          { id: LATER, title: 'Later', folioId: 'FOLIO001' },
        ],
        [{ id: 'FOLIO001', name: 'Sealed folio', emoji: '🗝️' }],
      );
      const holders = async () => (await call('notebook_key_holders', {})).find((h) => h.notebook_id === SECRET)?.labels ?? [];
      const seen: Record<string, unknown[]> = { 'note-ready': [], 'saved-and-closing': [] };
      for (const event of Object.keys(seen)) await bridge.listen(event, (p) => seen[event].push(p));

      const main = await openMain();
      await main.click(`[data-testid=notebook-item][data-notebook-id=${SECRET}]`);
      await main.waitForSelector('[data-testid=notebook-locked]', WAIT);
      // A window of the notebook open before the main window unlocked it announces itself and waits.
      const q = new URLSearchParams({
        noteId: EARLY,
        notebookId: SECRET,
        noteTitle: 'Early',
        windowLabel: `note-${EARLY}`,
        encrypted: '1',
      });
      const url = new URL(host.url);
      const early = await pageAt(`${url.origin}/note-window.html?${q.toString()}&token=${url.searchParams.get('token')}`);
      await expect.poll(() => seen['note-ready'], WAIT).toEqual([{ notebookId: SECRET, windowLabel: `note-${EARLY}` }]);
      expect(await holders()).toEqual([]);
      expect(await early.$(BODY)).toBeNull();

      // The main window's dialog, opened by the click on the notebook's row, unlocks the notebook:
      // the waiting window attaches and shows its note.
      await main.waitForSelector('[data-testid=unlock-dialog]', WAIT);
      await main.fill('[data-testid=unlock-password]', 'right-pw');
      await main.click('[data-testid=unlock-submit]');
      await main.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
      await expect.poll(() => early.textContent(BODY).catch(() => ''), WAIT).toContain('Early body');
      expect((await holders()).sort()).toEqual(['main', `note-${EARLY}`]);

      // A double-click opens the other note: its window attaches to the key and shows the body.
      await main.click(`[data-note-id=${LATER}]`);
      await main.waitForSelector(`${MAIN_BODY} >> text=Later body`, WAIT);
      const note = await openByDoubleClick(main, LATER);
      await expect.poll(() => note.textContent(BODY), WAIT).toContain('Later body');
      expect((await holders()).sort()).toEqual(['main', `note-${EARLY}`, `note-${LATER}`].sort());
      if (!(await note.$('[data-testid=note-info-panel]'))) await note.click('[data-testid=nw-toggle-info]');
      expect(await note.textContent('[data-testid=nw-badge]')).toBe(translate('en', 'info.encrypted'));
      // Its folio under the name the key opens.
      await expect.poll(() => note.textContent('[data-testid=nw-folios]'), WAIT).toContain('🗝️ Sealed folio');
      await note.screenshot({ path: join(SHOTS, 'note-window-encrypted-en.png') });
      // A click on it shows the folio in the main window.
      const folioShown = () =>
        main.evaluate(
          () =>
            (window as unknown as { quillmarStore: { getState(): { selectedFolioId: string | null } } }).quillmarStore.getState()
              .selectedFolioId,
        );
      expect(await folioShown()).toBeNull();
      await note.click('[data-testid=nw-folios] .qm-nw-chip');
      await expect.poll(folioShown, WAIT).toBe('FOLIO001');

      // An edit saved there reloads the note in the main window.
      await note.click(`${BODY} p`);
      await note.keyboard.press('End');
      await note.keyboard.type(' edited there');
      await note.keyboard.press('Control+s');
      await expect.poll(() => note.getAttribute('[data-testid=note-window]', 'data-dirty'), WAIT).toBe('false');
      await expect.poll(() => main.textContent(MAIN_BODY), WAIT).toContain('Later body edited there');

      // Words typed just before the main window locks the notebook are saved as both windows go.
      await note.keyboard.type(' and more');
      const gone = [EARLY, LATER].map((id) => host.nextOutput((l) => l.closed === `note-${id}`));
      expect(
        await main.evaluate(
          (id) => (window as unknown as { quillmarLockNotebook(id: string): Promise<string> }).quillmarLockNotebook(id),
          SECRET,
        ),
      ).toBe('locked');
      expect(await Promise.all(gone)).toEqual([{ closed: `note-${EARLY}` }, { closed: `note-${LATER}` }]);
      expect((seen['saved-and-closing'] as { label: string }[]).map((a) => a.label).sort()).toEqual([`note-${EARLY}`, `note-${LATER}`]);
      await main.waitForSelector('[data-testid=notebook-locked]', WAIT);
      await expect.poll(holders, WAIT).toEqual([]);
      // On disk the database holds no plain text of the note.
      expect(readFileSync(join(secret, 'notes.db')).includes(Buffer.from('Later body'))).toBe(false);

      // Unlocked again, the main window shows the words saved on the lock.
      await main.click('[data-testid=notebook-locked]');
      await main.fill('[data-testid=unlock-password]', 'right-pw');
      await main.click('[data-testid=unlock-submit]');
      await main.click(`[data-note-id=${LATER}]`, WAIT);
      await expect.poll(() => main.textContent(MAIN_BODY).catch(() => ''), WAIT).toContain('Later body edited there and more');
      expect(failures).toEqual([]);
      await early.close();
      await note.close();
      await main.close();
    },
    scaled(180_000),
  );
});
