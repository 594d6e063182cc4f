// @vitest-environment jsdom
// Reading calendar files and mapping their calendars to labels. Every case runs under
// Asia/Tokyo and under America/New_York: dates without a time and times without a zone are
// local, so the expectations for them are written in local time and both zones must agree.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { IcsWithoutCalendar, eventKey, mergeCalendars, parseDtstart, parseIcs, unescapeIcsText } from '../../features/calendarImportIcs';
import {
  defaultMappings,
  defaultTargetId,
  eventContentHtml,
  everyCalendarSkipped,
  importPlan,
  mappingsForLabels,
  nearestLabelColor,
  withChosenLabel,
} from '../../features/calendarImportMapping';
import { localDateKey } from '../../organise/diaryModel';

const ZONES = [
  ['Asia/Tokyo', -540],
  ['America/New_York', 300],
] as const;

const ics = (...lines: string[]) => lines.join('\r\n');
const calendar = (...body: string[]) => ics('BEGIN:VCALENDAR', ...body, 'END:VCALENDAR');
const event = (...props: string[]) => ['BEGIN:VEVENT', ...props, 'END:VEVENT'];
const local = (y: number, m: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, m - 1, d, h, mi, s).getTime();

for (const [zone, offset] of ZONES) {
  describe(zone, () => {
    const before = process.env.TZ;
    beforeAll(() => void (process.env.TZ = zone));
    afterAll(() => void (before === undefined ? delete process.env.TZ : (process.env.TZ = before)));
    it('runs in that zone', () => expect(new Date(2024, 2, 5).getTimezoneOffset()).toBe(offset));

    describe('text values', () => {
      it.each([
        ['a line break', 'a\\nb', 'a\nb'],
        ['a capital N is a line break too', 'a\\Nb', 'a\nb'],
        ['an escaped backslash before n stays a backslash and n', 'C:\\\\new', 'C:\\new'],
        ['an escaped backslash then a line break', 'x\\\\\\ny', 'x\\\ny'],
        ['comma and semicolon', 'a\\, b\\; c', 'a, b; c'],
        ['an unknown escape is kept', 'a\\tb', 'a\\tb'],
      ])('%s', (_name, raw, text) => expect(unescapeIcsText(raw)).toBe(text));
    });

    describe('start times', () => {
      it.each([
        ['an all-day date is local midnight of that day', 'DTSTART;VALUE=DATE:20240305', () => local(2024, 3, 5), true],
        ['eight digits alone are a date', 'DTSTART:20240305', () => local(2024, 3, 5), true],
        ['a UTC time', 'DTSTART:20240305T101500Z', () => Date.UTC(2024, 2, 5, 10, 15), false],
        ['a time in a named zone', 'DTSTART;TZID=Europe/Paris:20240305T101500', () => Date.UTC(2024, 2, 5, 9, 15), false],
        ['a named zone in summer time', 'DTSTART;TZID="Europe/Paris":20240705T101500', () => Date.UTC(2024, 6, 5, 8, 15), false],
        ['an unknown zone is taken as UTC', 'DTSTART;TZID=Nowhere/Else:20240305T101500', () => Date.UTC(2024, 2, 5, 10, 15), false],
        ['a time without a zone is local', 'DTSTART:20240305T101500', () => local(2024, 3, 5, 10, 15), false],
        // The times are worked out in the test, once the zone is set.
      ])('%s', (_name, line, ms, allDay) => {
        const start = parseDtstart(line);
        expect(Date.parse(start.startIso)).toBe(ms());
        expect(start.isAllDay).toBe(allDay);
      });

      it('files an all-day event under its own day', () => {
        const start = parseDtstart('DTSTART;VALUE=DATE:20241231');
        expect(localDateKey(Date.parse(start.startIso))).toBe('2024-12-31');
        expect(start.startIso.slice(0, 10)).toBe('2024-12-31');
      });

      it('leaves an unreadable start empty', () => expect(parseDtstart('DTSTART:soon').startIso).toBe(''));
    });

    describe('files', () => {
      it('reads an event: folded lines, escapes, parameters, first value wins, last start wins', () => {
        const text = calendar(
          'X-WR-CALNAME:Work\\, home',
          'X-APPLE-CALENDAR-COLOR: #FF0000 ',
          ...event(
            'UID:u1',
            'SUMMARY;LANGUAGE=en:Long',
            '  summary',
            'SUMMARY:second',
            'DESCRIPTION:a\\nb',
            'DTSTART:20240301T000000Z',
            'DTSTART:20240302T000000Z',
          ),
        );
        const [cal] = parseIcs(text, 'Calendar');
        expect(cal).toMatchObject({ name: 'Work, home', color: '#FF0000' });
        expect(cal!.events).toEqual([
          {
            uid: 'u1',
            summary: 'Long summary',
            description: 'a\nb',
            startIso: '2024-03-02T00:00:00.000Z',
            isAllDay: false,
            calendarName: 'Work, home',
          },
        ]);
      });

      it.each([
        [
          'LF line breaks and a tab fold',
          'BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\nSUMMARY:a\n\tb\nDTSTART:20240301\nEND:VEVENT\nEND:VCALENDAR',
          'ab',
        ],
        [
          'CR line breaks and blank lines',
          'BEGIN:VCALENDAR\r\rBEGIN:VEVENT\rUID:u\rSUMMARY:ab\rDTSTART:20240301\rEND:VEVENT\rEND:VCALENDAR',
          'ab',
        ],
        [
          'a byte-order mark and lower-case names',
          '\uFEFFbegin:vcalendar\nbegin:vevent\nuid:u\nsummary:ab\ndtstart:20240301\nend:vevent\nend:vcalendar',
          'ab',
        ],
      ])('%s', (_name, text, summary) => expect(parseIcs(text, 'Calendar')[0]!.events[0]!.summary).toBe(summary));

      it('drops an event without a start, reads no alarm text, names a calendar without a name by default', () => {
        const text = calendar(
          ...event('UID:a', 'SUMMARY:no start'),
          ...event('UID:b', 'DTSTART:20240301', 'BEGIN:VALARM', 'DESCRIPTION:This is an event reminder', 'DTSTART:20990101', 'END:VALARM'),
        );
        const [cal] = parseIcs(`X-WR-CALNAME:outside\r\n${text}\r\nBEGIN:VEVENT\r\nUID:c\r\nDTSTART:20240301\r\nEND:VEVENT`, 'Calendar');
        expect(cal!.name).toBe('Calendar');
        expect(cal!.events.map((e) => [e.uid, e.description, e.startIso.slice(0, 10)])).toEqual([['b', '', '2024-03-01']]);
      });

      it('reads a TZID from the zone the file defines, before the zone names it knows', () => {
        const zone = [
          'BEGIN:VTIMEZONE',
          'TZID:W. Europe Standard Time',
          'BEGIN:STANDARD',
          'DTSTART:16010101T030000',
          'TZOFFSETFROM:+0200',
          'TZOFFSETTO:+0100',
          'RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10',
          'END:STANDARD',
          'BEGIN:DAYLIGHT',
          'DTSTART:16010101T020000',
          'TZOFFSETFROM:+0100',
          'TZOFFSETTO:+0200',
          'RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3',
          'END:DAYLIGHT',
          'END:VTIMEZONE',
        ];
        const odd = [
          'BEGIN:VTIMEZONE',
          'TZID:Asia/Tokyo',
          'BEGIN:STANDARD',
          'DTSTART:19700101T000000',
          'TZOFFSETFROM:+0100',
          'TZOFFSETTO:+0100',
          'END:STANDARD',
          'END:VTIMEZONE',
        ];
        const [cal] = parseIcs(
          calendar(
            ...zone,
            ...odd,
            ...event('UID:w', 'DTSTART;TZID=W. Europe Standard Time:20240701T100000'),
            ...event('UID:s', 'DTSTART;TZID="W. Europe Standard Time":20240105T100000'),
            ...event('UID:t', 'DTSTART;TZID=Asia/Tokyo:20240105T100000'),
          ),
          'Default',
        );
        expect(cal!.events.map((e) => e.startIso)).toEqual([
          '2024-07-01T08:00:00.000Z',
          '2024-01-05T09:00:00.000Z',
          '2024-01-05T09:00:00.000Z',
        ]);
      });

      it('keeps a changed occurrence of a series apart from the series', () => {
        const [cal] = parseIcs(
          calendar(
            ...event('UID:s', 'DTSTART:20240101T100000Z', 'RRULE:FREQ=WEEKLY'),
            ...event('UID:s', 'RECURRENCE-ID:20240108T100000Z', 'DTSTART:20240109T100000Z'),
          ),
          'D',
        );
        expect(cal!.events.map((e) => [e.uid, e.recurrenceId, e.startIso])).toEqual([
          ['s', undefined, '2024-01-01T10:00:00.000Z'],
          ['s', '20240108T100000Z', '2024-01-09T10:00:00.000Z'],
        ]);
        expect(new Set(cal!.events.map(eventKey)).size).toBe(2);
      });

      it('says so of a file with events and no calendar around them', () => {
        expect(() => parseIcs(ics(...event('UID:a', 'DTSTART:20240101T100000Z')), 'D')).toThrow(IcsWithoutCalendar);
        expect(parseIcs(ics('X-NOTHING:1'), 'D')).toEqual([]);
      });

      it('gives an event without a uid a made-up one', () => {
        const [cal] = parseIcs(calendar(...event('DTSTART:20240301'), ...event('DTSTART:20240301')), 'Calendar');
        const [a, b] = cal!.events.map((e) => e.uid);
        expect(a).toMatch(/^uid-[0-9a-z]+$/);
        expect(a).not.toBe(b);
      });

      it('reduces an HTML description to its text', () => {
        const [cal] = parseIcs(
          calendar(...event('UID:u', 'DTSTART:20240301', 'DESCRIPTION:<b>bold</b> &amp; <script>x()</script>plain')),
          'Calendar',
        );
        expect(cal!.events[0]!.description).toBe('bold & plain');
      });

      it('merges calendars of the same name from several files, in order', () => {
        const one = parseIcs(
          calendar('X-WR-CALNAME:A', ...event('UID:1', 'DTSTART:20240301')) +
            '\r\n' +
            calendar('X-WR-CALNAME:B', ...event('UID:2', 'DTSTART:20240301')),
          'Calendar',
        );
        const two = parseIcs(
          calendar('X-WR-CALNAME:A', 'X-APPLE-CALENDAR-COLOR:#00ff00', ...event('UID:3', 'DTSTART:20240301')),
          'Calendar',
        );
        const merged = mergeCalendars([one, two]);
        expect(merged.map((c) => [c.name, c.color, c.events.map((e) => e.uid)])).toEqual([
          ['A', '', ['1', '3']],
          ['B', '', ['2']],
        ]);
      });
    });

    describe('mapping', () => {
      it.each([
        ['#FF0000', '#ef4444'],
        ['00ff00', '#22c55e'],
        ['#0000FF', '#3b82f6'],
        ['#FF0000FF', '#6366f1'],
        ['', '#6366f1'],
        ['red', '#6366f1'],
      ])('the colour %j gives %s', (color, label) => expect(nearestLabelColor(color)).toBe(label));

      it('uses a folio of the same name, else creates a label named after the calendar', () => {
        const cals = [
          { name: 'Work', color: '#FF0000', events: [] },
          { name: 'Home', color: '', events: [] },
          { name: 'Gym', color: '#FF0000', events: [] },
        ];
        const folios = [
          { id: 'f1', name: 'Work', color: '#3b82f6' },
          { id: 'f2', name: 'Gym' },
        ];
        expect(defaultMappings(cals, folios)).toEqual([
          {
            calendarName: 'Work',
            calendarColor: '#FF0000',
            action: 'use',
            labelName: 'Work',
            labelColor: '#3b82f6',
            existingLabelId: 'f1',
          },
          { calendarName: 'Home', calendarColor: '', action: 'create', labelName: 'Home', labelColor: '#6366f1', existingLabelId: null },
          { calendarName: 'Gym', calendarColor: '#FF0000', action: 'use', labelName: 'Gym', labelColor: '#ef4444', existingLabelId: 'f2' },
        ]);
        const chosen = withChosenLabel(defaultMappings(cals, [])[1]!, { id: 'f9', name: 'Other', color: '#ec4899' });
        expect(chosen).toMatchObject({ existingLabelId: 'f9', labelName: 'Other', labelColor: '#ec4899' });
        // Another target notebook: a folio it doesn't have becomes a new label of that name and colour.
        expect(
          mappingsForLabels(defaultMappings(cals, folios), [{ id: 'f2', name: 'Gym' }]).map((m) => [
            m.action,
            m.labelName,
            m.labelColor,
            m.existingLabelId,
          ]),
        ).toEqual([
          ['create', 'Work', '#3b82f6', null],
          ['create', 'Home', '#6366f1', null],
          ['use', 'Gym', '#ef4444', 'f2'],
        ]);
        expect(everyCalendarSkipped(defaultMappings(cals, []).map((m) => ({ ...m, action: 'skip' })))).toBe(true);
        expect(everyCalendarSkipped(defaultMappings(cals, []))).toBe(false);
      });

      it('counts the planned events, the new labels and the skipped events', () => {
        const ev = (n: number) =>
          Array.from({ length: n }, () => ({
            uid: `u${(uid += 1)}`,
            summary: '',
            description: 'text',
            startIso: '',
            isAllDay: false,
            calendarName: '',
          }));
        let uid = 0;
        const cals = [
          { name: 'a', color: '', events: ev(2) },
          { name: 'b', color: '', events: ev(3) },
          { name: 'c', color: '', events: ev(4) },
        ];
        const m = defaultMappings(cals, [{ id: 'f', name: 'b' }]);
        m[2] = { ...m[2]!, action: 'skip' };
        expect(importPlan(cals, m)).toEqual({ planned: 5, newLabels: 1, skipped: 4 });
      });

      it('counts by the rules the run skips with: no content (when asked), an event seen before, a changed occurrence kept', () => {
        const e = (uid: string, description: string, recurrenceId?: string) => ({
          uid,
          summary: 's',
          description,
          startIso: '',
          isAllDay: false,
          calendarName: 'a',
          ...(recurrenceId ? { recurrenceId } : {}),
        });
        const cals = [
          { name: 'a', color: '', events: [e('1', 'x'), e('2', ' '), e('1', 'again'), e('1', 'moved', '20240105T100000'), e('3', 'old')] },
        ];
        const m = defaultMappings(cals, []);
        expect(importPlan(cals, m, { skipEmptyDescription: true, skipDuplicates: true }, new Set(['3']))).toEqual({
          planned: 2,
          newLabels: 1,
          skipped: 3,
        });
        expect(importPlan(cals, m, { skipEmptyDescription: false, skipDuplicates: true })).toEqual({
          planned: 4,
          newLabels: 1,
          skipped: 1,
        });
      });

      it.each([
        ['a description with line breaks', 'S', 'a\nb', '<p><strong>S</strong></p><p>a</p><p>b</p>'],
        ['blank and padded lines', 'S', ' a \n\n  \nb', '<p><strong>S</strong></p><p>a</p><p>b</p>'],
        ['escaped characters', '<S & "T">', "x > y 'z'", "<p><strong>&lt;S &amp; &quot;T&quot;&gt;</strong></p><p>x &gt; y 'z'</p>"],
        ['no summary', '', 'a', '<p>a</p>'],
      ])('a body from %s', (_name, summary, description, html) => expect(eventContentHtml(summary, description)).toBe(html));

      it('targets the first diary notebook, else the first notebook', () => {
        expect(
          defaultTargetId([
            { id: 'a', theme: 'default' },
            { id: 'b', theme: 'diary' },
          ]),
        ).toBe('b');
        expect(defaultTargetId([{ id: 'a' }, { id: 'b' }])).toBe('a');
        expect(defaultTargetId([])).toBeNull();
      });
    });
  });
}
