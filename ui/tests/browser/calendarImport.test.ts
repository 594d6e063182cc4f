// The calendar import as a person uses it, in Debian's Chromium over the real
// `quillmar --serve`, once with the pages in Asia/Tokyo and once in America/New_York: a
// calendar file chosen in the dialog gives a label of the nearest colour, its events become
// diary posts (the summary in bold, each description line a paragraph, the uid in the
// note's information file), an all-day event shows on its own day in the diary's calendar,
// and importing the file again with one event more counts and adds that one alone; a locked
// notebook is refused as the target.
// The dialog is opened from the data tab of the settings screen. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { CHROMIUM, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { createNotebookByClicks } from './sidebarForms';
import { WAIT, scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const SHOTS = artifactsDir('screenshots');
const ZONES = ['Asia/Tokyo', 'America/New_York'] as const;
const SECRET = 'NBSECRT1';

/** The file: a timed event today and an all-day event on the first of this month, in the page's zone; `more` adds a second timed event today. */
function calendarFile(today: string, first: string, more = false): string {
  return [
    'BEGIN:VCALENDAR',
    'X-WR-CALNAME:Work',
    'X-APPLE-CALENDAR-COLOR:#FF0000',
    'BEGIN:VEVENT',
    'UID:ev-s',
    'SUMMARY:S',
    'DESCRIPTION:a\\nb',
    `DTSTART:${today}T120000Z`,
    'END:VEVENT',
    'BEGIN:VEVENT',
    'UID:ev-allday',
    'SUMMARY:Holiday',
    'DESCRIPTION:the whole day',
    `DTSTART;VALUE=DATE:${first}`,
    'END:VEVENT',
    ...(more ? ['BEGIN:VEVENT', 'UID:ev-more', 'SUMMARY:M', 'DESCRIPTION:later', `DTSTART:${today}T130000Z`, 'END:VEVENT'] : []),
    'END:VCALENDAR',
  ].join('\r\n');
}

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the calendar import in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-calimport-'));
  let outDir = '';
  let host: ServeHandle | null = null;
  let context: BrowserContext | null = null;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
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
  const shot = (page: Page, name: string, zone: string) =>
    page.screenshot({ path: join(SHOTS, `calendar-import-${name}-${zone.replace('/', '-')}.png`) });

  /** Opens the dialog from the settings screen's data tab and chooses the file. */
  async function chooseFile(page: Page, file: string): Promise<void> {
    await page.click('[data-testid=sidebar-settings]');
    await page.click('[data-testid=settings-tab-data]');
    await page.click('[data-testid=settings-import-calendar]');
    await page.waitForSelector('[data-testid=calendar-import-dialog]', WAIT);
    const picker = nextDialog();
    await page.click('[data-testid=calendar-import-select]');
    const asked = await picker;
    // The file dialog offers calendar files by their extension.
    expect(asked.filters).toEqual([{ name: 'Calendar', extensions: ['ics'] }]);
    answer(asked, [file]);
    await page.waitForSelector('[data-testid=calendar-import-found]', WAIT);
  }

  for (const zone of ZONES) {
    it(
      `imports a calendar into the diary, each event on its own day, once (${zone})`,
      async () => {
        await context?.close();
        await host?.stop();
        const tag = zone.replace('/', '-');
        const vault = join(root, `vault-${tag}`);
        mkdirSync(vault);
        writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: 'en' }));
        host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, `data-${tag}`)] });
        setBridge(await sideBridge(host));
        await call('grant_fs_scope', { path: root });
        await seedEncryptedNotebook(vault, SECRET, { maskName: 'Locked', name: 'Secret' }, []);
        writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [SECRET] }));
        await rememberVault(host, vault);
        context = await launchChromium(join(root, `profile-${tag}`), { timezoneId: zone });
        const page = await context.newPage();
        const errors: string[] = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        if (process.env.CALENDAR_DEBUG) page.on('console', (m) => console.log('[page]', m.text()));
        await page.setViewportSize({ width: 1280, height: 860 });
        await page.goto(host.url);
        await page.waitForSelector(OPEN, WAIT);
        await createNotebookByClicks(page, 'Journal', { theme: 'diary', ...WAIT });
        await page.waitForSelector('[data-testid=diary-view]', WAIT);
        const id = (JSON.parse(readFileSync(join(vault, 'manifest.json'), 'utf8')) as { order: string[] }).order.find((x) => x !== SECRET)!;
        const nbPath = join(vault, id);

        const days = await page.evaluate(() => {
          const d = new Date();
          const p = (n: number) => String(n).padStart(2, '0');
          return {
            today: `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}`,
            first: `${d.getFullYear()}${p(d.getMonth() + 1)}01`,
            firstKey: `${d.getFullYear()}-${p(d.getMonth() + 1)}-01`,
          };
        });
        const file = join(root, `cal-${tag}.ics`);
        writeFileSync(file, calendarFile(days.today, days.first));

        // The mapping: one calendar of two events, a new label in the nearest palette colour.
        await chooseFile(page, file);
        expect(await page.textContent('[data-testid=calendar-import-found]')).toBe('Found 1 calendars (2 events)');
        expect(await page.inputValue('[data-testid=calendar-import-label-name]')).toBe('Work');
        expect(await page.getAttribute('[data-testid=calendar-import-color][aria-checked=true]', 'data-color')).toBe('#ef4444');
        await shot(page, 'mapping', zone);
        await page.click('[data-testid=calendar-import-next]');
        // The diary is the target offered; the locked notebook is refused before anything is written.
        expect(await page.inputValue('[data-testid=calendar-import-target]')).toBe(id);
        await page.selectOption('[data-testid=calendar-import-target]', SECRET);
        expect(await page.textContent('[data-testid=calendar-import-lock-hint]')).toContain('The target notebook is locked');
        await page.click('[data-testid=calendar-import-start]');
        expect(await page.textContent('[data-testid=calendar-import-refusal]')).toBe('Cannot import because the notebook is locked');
        await shot(page, 'locked', zone);
        expect(readdirSync(join(vault, SECRET)).filter((f) => f.startsWith('shard_'))).toEqual([]);
        await page.selectOption('[data-testid=calendar-import-target]', id);
        await page.waitForSelector('[data-testid=calendar-import-planned]', WAIT);
        expect(await page.textContent('[data-testid=calendar-import-planned]')).toBe('2 events will be imported');
        await shot(page, 'options', zone);
        await page.click('[data-testid=calendar-import-start]');
        await page.waitForSelector('[data-testid=calendar-import-done]', WAIT);
        expect(await page.textContent('[data-testid=calendar-import-imported]')).toBe('Events imported: 2');
        expect(await page.textContent('[data-testid=calendar-import-labels]')).toBe('Labels created: 1');
        await shot(page, 'done', zone);
        // Escape closes the import dialog alone; the settings screen behind it stays until closed.
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-testid=calendar-import-dialog]', { state: 'detached', ...WAIT });
        expect(await page.isVisible('[data-testid=settings-dialog]')).toBe(true);
        await page.click('[data-testid=settings-close]');

        // The notes: the body, the uid in the information file, the label's colour.
        const folders = readdirSync(join(nbPath, 'shard_0001'));
        const infos = folders.map(
          (f) =>
            JSON.parse(readFileSync(join(nbPath, 'shard_0001', f, '._data', '.noteinfo'), 'utf8')) as {
              id: string;
              gcalUid: string;
              memberFolioIds: string[];
            },
        );
        expect(infos.map((i) => i.gcalUid).sort()).toEqual(['ev-allday', 'ev-s']);
        const s = infos.find((i) => i.gcalUid === 'ev-s')!;
        // The page opens and closes the same database meanwhile: these reads take the pages' own
        // rule (open first, and once more after "DB not open").
        expect(await guardedCall(nbPath, () => call('notes_db_load_note_content', { notebookPath: nbPath, noteId: s.id }))).toBe(
          '<p><strong>S</strong></p><p>a</p><p>b</p>',
        );
        const folios = (await guardedCall(nbPath, () => call('notes_db_load_folios', { notebookPath: nbPath }))) as {
          id: string;
          name: string;
          color: string | null;
        }[];
        expect(folios.map((f) => [f.id, f.name, f.color])).toEqual([[s.memberFolioIds[0], 'Work', '#ef4444']]);

        // The all-day event shows on the first of the month, and alone there.
        const allDay = infos.find((i) => i.gcalUid === 'ev-allday')!;
        await expect
          .poll(() => page.getAttribute(`[data-testid=cal-day][data-date="${days.firstKey}"]`, 'data-count').catch(() => '0'), WAIT)
          .toBe('1');
        await page.click(`[data-testid=cal-day][data-date="${days.firstKey}"]`);
        await expect
          .poll(
            () =>
              page.$$eval('[data-testid=diary-timeline] [data-testid=diary-entry]', (els) =>
                els.map((e) => e.getAttribute('data-entry-id')),
              ),
            WAIT,
          )
          .toEqual([allDay.id]);
        expect(await page.textContent(`[data-entry-id="${allDay.id}"]`)).toContain('Holiday');
        await shot(page, 'day', zone);
        await page.click('[data-testid=diary-day-clear]');

        // The file again with one event more: the count knows the two the diary holds, and the run agrees.
        writeFileSync(file, calendarFile(days.today, days.first, true));
        await chooseFile(page, file);
        await page.click('[data-testid=calendar-import-next]');
        await page.waitForSelector('[data-testid=calendar-import-planned]', WAIT);
        expect(await page.textContent('[data-testid=calendar-import-planned]')).toBe('1 event will be imported');
        expect(await page.textContent('[data-testid=calendar-import-planned-skips]')).toBe('2 events will not be imported');
        await page.click('[data-testid=calendar-import-start]');
        await page.waitForSelector('[data-testid=calendar-import-done]', WAIT);
        expect(await page.textContent('[data-testid=calendar-import-imported]')).toBe('Events imported: 1');
        expect(await page.textContent('[data-testid=calendar-import-skipped]')).toBe('Skipped: 2');
        await page.click('[data-testid=calendar-import-close]');
        await page.click('[data-testid=settings-close]');
        expect(readdirSync(join(nbPath, 'shard_0001'))).toHaveLength(3);
        expect(errors).toEqual([]);
      },
      scaled(180_000),
    );
  }
});
