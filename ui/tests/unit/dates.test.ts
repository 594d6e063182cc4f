// Every date of the windows in one form: the absolute forms, and the relative texts of the list,
// the trash, the status line and the information panel, which fall back to those same forms.

import { beforeAll, describe, expect, it } from 'vitest';
import { localClock, localDate, localDateTime, sameLocalDay } from '../../client/dates';
import { formatDate } from '../../client/helpers';
import { absoluteTime } from '../../features/noteInfo';
import { loadLanguage, timeAgo } from '../../i18n/translator';
import { historyTimeLabel } from '../../storage/historyView';

const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s);

describe('the one way of writing dates and times', () => {
  beforeAll(async () => {
    await Promise.all([loadLanguage('en'), loadLanguage('ja')]);
  });

  it('writes a date, a time of day and both, in local time, from an ISO text or milliseconds', () => {
    const cases: [string, Date, string, string][] = [
      ['the local epoch', local(1970, 1, 1), '1970/01/01', '00:00'],
      ['one minute before midnight', local(2026, 1, 31, 23, 59, 59), '2026/01/31', '23:59'],
      ['midnight, the next day', local(2026, 2, 1), '2026/02/01', '00:00'],
      ['noon, no AM or PM', local(2026, 2, 1, 12, 5), '2026/02/01', '12:05'],
      ['a day of another year', local(1999, 12, 31, 9, 7), '1999/12/31', '09:07'],
      ['a year of four digits', local(2100, 10, 3, 18, 45), '2100/10/03', '18:45'],
    ];
    for (const [name, d, date, clock] of cases) {
      for (const value of [d.getTime(), d.toISOString()]) {
        expect(localDate(value), name).toBe(date);
        expect(localClock(value), name).toBe(clock);
        expect(localDateTime(value), name).toBe(`${date} ${clock}`);
      }
    }
    // The information panel's form is the same.
    expect(absoluteTime(local(1970, 1, 1, 0, 16).toISOString())).toBe('1970/01/01 00:16');
  });

  it('gives back what is not a time as it came, and nothing for a number that is not one', () => {
    for (const f of [localDate, localClock, localDateTime]) {
      expect(f('not a date')).toBe('not a date');
      expect(f('')).toBe('');
      expect(f(Number.NaN)).toBe('');
      expect(f(Number.POSITIVE_INFINITY)).toBe('');
    }
  });

  it('tells the same local day across midnight', () => {
    const ms = (y: number, mo: number, d: number, h = 0, mi = 0) => local(y, mo, d, h, mi).getTime();
    expect(sameLocalDay(ms(2026, 1, 31, 0, 0), ms(2026, 1, 31, 23, 59))).toBe(true);
    expect(sameLocalDay(ms(2026, 1, 31, 23, 59), ms(2026, 2, 1, 0, 0))).toBe(false);
    expect(sameLocalDay(ms(2025, 1, 31), ms(2026, 1, 31))).toBe(false);
    expect(sameLocalDay('junk', ms(2026, 1, 31))).toBe(false);
  });

  it('words relative times in the language, and writes older ones in the one form in both languages', () => {
    const now = local(2026, 3, 10, 12, 0);
    const at = (d: Date) => d.toISOString();
    const cases: [string, Date, string, string, string, string][] = [
      // name, time, formatDate en, formatDate ja, timeAgo en, timeAgo ja
      ['just now', local(2026, 3, 10, 11, 59, 30), 'Just now', 'たった今', 'Just now', 'たった今'],
      ['minutes ago', local(2026, 3, 10, 11, 15), '45m ago', '45分前', '45m ago', '45分前'],
      ['hours ago, the clock of the day', local(2026, 3, 10, 9, 5), '09:05', '09:05', '2h ago', '2時間前'],
      ['just after midnight', local(2026, 3, 10, 0, 0), '00:00', '00:00', '12h ago', '12時間前'],
      ['days ago', local(2026, 3, 7, 12, 0), '3d ago', '3日前', '3d ago', '3日前'],
      ['a week ago, the date', local(2026, 3, 3, 8, 0), '2026/03/03', '2026/03/03', '2026/03/03', '2026/03/03'],
      ['another year', local(2024, 12, 31, 23, 59), '2024/12/31', '2024/12/31', '2024/12/31', '2024/12/31'],
      ['the local epoch', local(1970, 1, 1), '1970/01/01', '1970/01/01', '1970/01/01', '1970/01/01'],
    ];
    for (const [name, d, fEn, fJa, aEn, aJa] of cases) {
      expect([formatDate(at(d), 'en', now.getTime()), formatDate(at(d), 'ja', now.getTime())], name).toEqual([fEn, fJa]);
      expect([timeAgo(at(d), 'en', now.getTime()), timeAgo(at(d), 'ja', now.getTime())], name).toEqual([aEn, aJa]);
    }
  });

  it('labels a version of the history with the same forms', () => {
    const now = local(2026, 1, 1, 0, 30).getTime();
    expect(historyTimeLabel(local(2026, 1, 1, 0, 0).getTime(), now)).toBe('00:00');
    expect(historyTimeLabel(local(2025, 12, 31, 23, 59).getTime(), now)).toBe('2025/12/31 23:59');
  });
});
