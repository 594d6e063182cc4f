// How the windows write a date or a time: one form everywhere, in local time. A date is the
// four-digit year, two-digit month and day joined by "/" ("2026/01/31"), a time of day is 24-hour
// "HH:MM", and both together are "2026/01/31 09:05". The numbers read the same in every language
// of the interface; the words of a relative time ("Just now", "たった今") are the language's own
// and come from the callers. An input that is not a time is written as it was given.

/** A stored time: an ISO text or milliseconds since the epoch. */
export type TimeValue = string | number;

const two = (n: number) => String(n).padStart(2, '0');

/** The local date of `value`, or null when it is not a time. */
function dateOf(value: TimeValue): Date | null {
  const ms = typeof value === 'number' ? value : Date.parse(value);
  if (!Number.isFinite(ms)) return null;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d;
}

const raw = (value: TimeValue) => (typeof value === 'number' ? '' : value);

/** "YYYY/MM/DD" in local time; the input itself (or "" for a number) when it is not a time. */
export function localDate(value: TimeValue): string {
  const d = dateOf(value);
  return d ? `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())}` : raw(value);
}

/** "HH:MM" in local time, 24-hour. */
export function localClock(value: TimeValue): string {
  const d = dateOf(value);
  return d ? `${two(d.getHours())}:${two(d.getMinutes())}` : raw(value);
}

/** "YYYY/MM/DD HH:MM" in local time. */
export function localDateTime(value: TimeValue): string {
  const d = dateOf(value);
  return d ? `${localDate(value)} ${localClock(value)}` : raw(value);
}

/** Whether two times fall on the same local day. */
export function sameLocalDay(a: TimeValue, b: TimeValue): boolean {
  const x = dateOf(a);
  const y = dateOf(b);
  return !!x && !!y && x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}
