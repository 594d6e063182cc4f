// The calendar import's run against the real back end (`quillmar --serve`), under
// Asia/Tokyo and under America/New_York: events become diary notes with their labels and
// uids, a second run adds nothing, an all-day event is filed on its own local day, a label
// that can't be made keeps its calendar out, an encrypted notebook is written sealed (and its
// sealed information files read back for the uids), and the refusals come before any write.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { notesDbLoadAllMeta } from '../../client/commandWrappers';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { mergeCalendars, parseIcs } from '../../features/calendarImportIcs';
import { DEFAULT_OPTIONS, defaultMappings, importPlan } from '../../features/calendarImportMapping';
import { DIARY_NO_KEY_REFUSAL, eventKeysInNotebook, runCalendarImport, type CalendarImportInput } from '../../features/calendarImportRun';
import { localDateKey } from '../../organise/diaryModel';
import { loadNotebookFolios } from '../../storage/folioRows';
import { createFolio } from '../../storage/folioStorage';
import { openKeyedNotebook } from '../encryptedFixture';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const ICS = [
  'BEGIN:VCALENDAR',
  'X-WR-CALNAME:Work',
  'X-APPLE-CALENDAR-COLOR:#FF0000',
  'BEGIN:VEVENT',
  'UID:ev-1',
  'SUMMARY:S',
  'DESCRIPTION:a\\nb',
  'DTSTART:20240305T101500Z',
  'END:VEVENT',
  'BEGIN:VEVENT',
  'UID:ev-allday',
  'SUMMARY:Holiday',
  'DESCRIPTION:all day',
  'DTSTART;VALUE=DATE:20240306',
  'END:VEVENT',
  'BEGIN:VEVENT',
  'UID:ev-1',
  'SUMMARY:repeat',
  'DESCRIPTION:same uid',
  'DTSTART:20240307T000000Z',
  'END:VEVENT',
  'BEGIN:VEVENT',
  'UID:ev-empty',
  'SUMMARY:no text',
  'DTSTART:20240308T000000Z',
  'END:VEVENT',
  'END:VCALENDAR',
].join('\r\n');
const OTHER = [
  'BEGIN:VCALENDAR',
  'X-WR-CALNAME:Home',
  'BEGIN:VEVENT',
  'UID:home-1',
  'SUMMARY:H',
  'DESCRIPTION:h',
  'DTSTART:20240309T080000',
  'END:VEVENT',
  'END:VCALENDAR',
].join('\r\n');

const ZONES = ['Asia/Tokyo', 'America/New_York'] as const;
const plain = { overrideKey: 'plain' } as const;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('calendar import through quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-calimport-'));
  let n = 0;

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await loadLanguage('en');
    S.installNotesDbSessions();
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  /** A fresh plain notebook folder. */
  function plainNotebook(): { id: string; path: string; isEncrypted: boolean } {
    const id = `nbCal${++n}`;
    const path = join(dir, id);
    mkdirSync(path, { recursive: true });
    writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id, theme: 'diary' }));
    return { id, path, isEncrypted: false };
  }

  function input(
    notebook: CalendarImportInput['notebook'],
    texts: string[],
    patch: Partial<CalendarImportInput> = {},
  ): CalendarImportInput {
    const calendars = mergeCalendars(texts.map((t) => parseIcs(t, 'Calendar')));
    return {
      notebook,
      hasKey: true,
      calendars,
      mappings: defaultMappings(calendars, []),
      options: DEFAULT_OPTIONS,
      createLabel: (name, color) =>
        createFolio({ id: notebook.id, path: notebook.path, encrypted: notebook.isEncrypted, unlocked: true }, name, null, null, color),
      onProgress: () => undefined,
      text: (key, params) => translate('en', key, params),
      ...patch,
    };
  }

  const noteFolders = (path: string) => readdirSync(join(path, 'shard_0001')).map((id) => join(path, 'shard_0001', id));
  const noteinfoText = (folder: string) => readFileSync(join(folder, '._data', '.noteinfo'), 'utf8');

  for (const zone of ZONES) {
    describe(zone, () => {
      const before = process.env.TZ;
      beforeAll(() => void (process.env.TZ = zone));
      afterAll(() => void (before === undefined ? delete process.env.TZ : (process.env.TZ = before)));

      it('imports each event once as a labelled diary note, and nothing the second time', async () => {
        const nb = plainNotebook();
        const steps: string[] = [];
        const first = await runCalendarImport(
          input(nb, [ICS, OTHER], { onProgress: (p) => steps.push(`${p.done}/${p.total} ${p.current}`) }),
        );
        expect(first).toEqual({ importedCount: 3, skippedCount: 2, labelsCreated: 2, errors: [] });
        expect(steps).toEqual([
          '0/0 Checking existing notes...',
          '0/5 Preparing...',
          '0/5 S',
          '1/5 Holiday',
          '2/5 repeat',
          '3/5 no text',
          '4/5 H',
          '5/5 Done',
        ]);

        const rows = await notesDbLoadAllMeta(nb.path, plain);
        const folios = (await call('notes_db_load_folios', { notebookPath: nb.path })) as {
          id: string;
          name: string;
          color: string | null;
        }[];
        const work = folios.find((f) => f.name === 'Work')!;
        expect(work.color).toBe('#ef4444');
        expect(folios.find((f) => f.name === 'Home')!.color).toBe('#6366f1');

        const infos = noteFolders(nb.path).map((f) => ({ text: noteinfoText(f), folder: f }));
        const byUid = new Map(infos.map((i) => [(JSON.parse(i.text) as { gcalUid: string }).gcalUid, i]));
        expect([...byUid.keys()].sort()).toEqual(['ev-1', 'ev-allday', 'home-1']);
        const s = byUid.get('ev-1')!;
        // Two-space JSON with the uid and the label beside the usual fields.
        expect(s.text).toContain('\n  "gcalUid": "ev-1"');
        expect(JSON.parse(s.text)).toMatchObject({
          title: '',
          notebookId: nb.id,
          createdAt: '2024-03-05T10:15:00.000Z',
          memberFolioIds: [work.id],
        });
        const sRow = rows.find((r) => s.folder.endsWith(r.id))!;
        expect(sRow).toMatchObject({
          title: '',
          theme: 'diary',
          created_at: Date.UTC(2024, 2, 5, 10, 15),
          preview: 'S\na\nb',
          member_folio_ids: JSON.stringify([work.id]),
        });
        expect(await call('notes_db_load_note_content', { notebookPath: nb.path, noteId: sRow.id })).toBe(
          '<p><strong>S</strong></p><p>a</p><p>b</p>',
        );
        const file = readFileSync(join(s.folder, '._data', 'note.note'), 'utf8');
        expect(file).toMatch(/\ntheme: "?diary"?\n/);
        expect(file.endsWith('<p><strong>S</strong></p><p>a</p><p>b</p>')).toBe(true);

        // The all-day event and the floating time are filed on their own local days.
        const allDay = rows.find((r) => byUid.get('ev-allday')!.folder.endsWith(r.id))!;
        expect(allDay.created_at).toBe(new Date(2024, 2, 6).getTime());
        expect(localDateKey(allDay.created_at)).toBe('2024-03-06');
        expect((JSON.parse(byUid.get('ev-allday')!.text) as { createdAt: string }).createdAt.slice(0, 10)).toBe('2024-03-06');
        expect(rows.find((r) => byUid.get('home-1')!.folder.endsWith(r.id))!.created_at).toBe(new Date(2024, 2, 9, 8, 0).getTime());

        // Run again, with the folios now there: nothing new, every event skipped.
        const again = input(nb, [ICS, OTHER]);
        const second = await runCalendarImport({ ...again, mappings: defaultMappings(again.calendars, folios) });
        expect(second).toEqual({ importedCount: 0, skippedCount: 5, labelsCreated: 0, errors: [] });
        expect(noteFolders(nb.path)).toHaveLength(3);
      });

      it('counts before the run what the run imports: the events the notebook holds already are left out of the count', async () => {
        const nb = plainNotebook();
        expect(await runCalendarImport(input(nb, [ICS]))).toMatchObject({ importedCount: 2, skippedCount: 2 });
        // the same calendar with one event more: the two held ones, the repeat and the empty one are no part of the count
        const more = ICS.replace(
          'END:VCALENDAR',
          ['BEGIN:VEVENT', 'UID:ev-new', 'SUMMARY:N', 'DESCRIPTION:new', 'DTSTART:20240310T090000Z', 'END:VEVENT', 'END:VCALENDAR'].join(
            '\r\n',
          ),
        );
        const next = input(nb, [more]);
        const mappings = defaultMappings(next.calendars, await loadNotebookFolios(nb.path, nb.id, false));
        expect(await eventKeysInNotebook(nb)).toEqual(new Set(['ev-1', 'ev-allday']));
        expect(importPlan(next.calendars, mappings, DEFAULT_OPTIONS, await eventKeysInNotebook(nb))).toEqual({
          planned: 1,
          newLabels: 0,
          skipped: 4,
        });
        expect(await runCalendarImport({ ...next, mappings })).toEqual({ importedCount: 1, skippedCount: 4, labelsCreated: 0, errors: [] });
      });

      it('keeps out the events of a calendar whose label cannot be made, and reports the calendar', async () => {
        const nb = plainNotebook();
        const result = await runCalendarImport(
          input(nb, [ICS, OTHER], {
            createLabel: (name, color) =>
              name === 'Work'
                ? Promise.reject(new Error('disk full'))
                : createFolio({ id: nb.id, path: nb.path, encrypted: false, unlocked: true }, name, null, null, color),
          }),
        );
        expect(result).toEqual({ importedCount: 1, skippedCount: 0, labelsCreated: 1, errors: ['Could not create the label "Work"'] });
      });
    });
  }

  it('counts a real calendar of a series and its changed occurrences as it imports it, and as nothing once it is there', async () => {
    // the test suite of ical.js (MPL-2.0): one uid for the series and two of its occurrences,
    // the last with no text of its own (only its alarm's), which the rules leave out
    const real = readFileSync(join(import.meta.dirname, '../fixtures/ics/recur_instances.ics'), 'utf8');
    const nb = plainNotebook();
    const first = input(nb, [real]);
    expect(importPlan(first.calendars, first.mappings, DEFAULT_OPTIONS, await eventKeysInNotebook(nb))).toEqual({
      planned: 2,
      newLabels: 1,
      skipped: 1,
    });
    expect(await runCalendarImport(first)).toMatchObject({ importedCount: 2, skippedCount: 1, errors: [] });
    const again = input(nb, [real]);
    const mappings = defaultMappings(again.calendars, await loadNotebookFolios(nb.path, nb.id, false));
    expect(importPlan(again.calendars, mappings, DEFAULT_OPTIONS, await eventKeysInNotebook(nb))).toEqual({
      planned: 0,
      newLabels: 0,
      skipped: 3,
    });
    expect(await runCalendarImport({ ...again, mappings })).toEqual({ importedCount: 0, skippedCount: 3, labelsCreated: 0, errors: [] });
  });

  it('writes an encrypted notebook sealed and reads its sealed information files for the uids', async () => {
    const id = 'nbCalEnc';
    const path = join(dir, id);
    mkdirSync(path, { recursive: true });
    await openKeyedNotebook(path, id, '.dat');
    const nb = { id, path, isEncrypted: true, fileExtension: '.dat' };
    const first = await runCalendarImport(input(nb, [ICS]));
    expect(first).toEqual({ importedCount: 2, skippedCount: 2, labelsCreated: 1, errors: [] });
    const [folder] = noteFolders(path);
    const sealed = JSON.parse(noteinfoText(folder!)) as Record<string, unknown>;
    expect(Object.keys(sealed).sort()).toEqual(['ciphertext', 'nonce', 'recovery_key_backup']);
    expect(noteinfoText(folder!)).not.toContain('gcalUid');
    const again = input(nb, [ICS]);
    const folios = await loadNotebookFolios(path, id, true);
    // the count reads the sealed information files too
    expect(await eventKeysInNotebook(nb)).toEqual(new Set(['ev-1', 'ev-allday']));
    expect(await runCalendarImport({ ...again, mappings: defaultMappings(again.calendars, folios) })).toEqual({
      importedCount: 0,
      skippedCount: 4,
      labelsCreated: 0,
      errors: [],
    });
    S.registerNotesDbKeyProvider(null);
  });

  it.each([
    ['an encrypted notebook without its key', { id: 'nbLocked', isEncrypted: true }, false, DIARY_NO_KEY_REFUSAL],
    ['a notebook without an id', { id: '', isEncrypted: false }, true, 'notebook_key_unresolved'],
  ])('refuses %s before writing', async (_name, nb, hasKey, refusal) => {
    const path = join(dir, `refused-${nb.id || 'noid'}`);
    mkdirSync(path, { recursive: true });
    const result = await runCalendarImport(input({ ...nb, path }, [ICS], { hasKey }));
    expect(result).toEqual({ importedCount: 0, skippedCount: 0, labelsCreated: 0, errors: [refusal] });
    expect(readdirSync(path)).toEqual([]);
  });
});
