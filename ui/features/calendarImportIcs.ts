// Reading calendar files (iCalendar text) for the diary import: calendars with their events,
// each event's start as an ISO time. Pure functions; nothing here touches the back end.
//
// Dates without a time and times without a zone name no zone, so they are read as this
// computer's local time: an all-day event of 5 March stays on 5 March whichever zone the
// program runs in, as the diary files posts by their local day.

import ICAL from 'ical.js';
import { generateId } from '../client/helpers';
import { sanitizedText } from '../editor/sanitize';
import { localIsoString } from '../organise/diaryModel';

export interface IcsEvent {
  uid: string;
  summary: string;
  description: string;
  /** The start as an ISO 8601 time; empty when the start could not be read. */
  startIso: string;
  isAllDay: boolean;
  calendarName: string;
  /** The `RECURRENCE-ID` of a changed occurrence of a series (it shares the series' UID). */
  recurrenceId?: string;
}

/** What tells one event from another: its UID, and for a changed occurrence its recurrence id too. */
export const eventKey = (e: Pick<IcsEvent, 'uid' | 'recurrenceId'>) => (e.recurrenceId ? `${e.uid}::${e.recurrenceId}` : e.uid);

/** A file with events but no calendar around them. */
export class IcsWithoutCalendar extends Error {
  constructor() {
    super('The file holds events but no BEGIN:VCALENDAR around them');
  }
}

/** The zones a file defines (its VTIMEZONE parts), by TZID. */
export type IcsZones = ReadonlyMap<string, ICAL.Timezone>;

export interface IcsCalendar {
  name: string;
  /** The colour as the file gives it (may be empty or not a colour at all). */
  color: string;
  events: IcsEvent[];
}

const ESCAPED: Record<string, string> = { n: '\n', N: '\n', ',': ',', ';': ';', '\\': '\\' };

/**
 * An iCalendar text value with its escapes undone, in one pass from the left: an escaped
 * backslash followed by "n" stays a backslash and an "n". Other backslashes are kept.
 */
export const unescapeIcsText = (value: string): string => value.replace(/\\([nN,;\\])/g, (_all, c: string) => ESCAPED[c]!);

/** The content lines of a file: a byte-order mark dropped, line breaks normalised, folded lines joined, blank lines dropped. */
export function icsContentLines(text: string): string[] {
  return text
    .replace(/^\uFEFF/, '')
    .replace(/\r\n?/g, '\n')
    .replace(/\n[ \t]/g, '')
    .split('\n')
    .filter((line) => line.trim() !== '');
}

/** A content line cut at its first colon outside a quoted parameter value. */
function splitLine(line: string): { name: string; params: string[]; value: string } | null {
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === '"') quoted = !quoted;
    else if (c === ':' && !quoted) {
      const [name = '', ...params] = line.slice(0, i).split(';');
      return { name: name.trim().toUpperCase(), params, value: line.slice(i + 1) };
    }
  }
  return null;
}

const paramOf = (params: readonly string[], key: string): string | null => {
  for (const p of params) {
    const at = p.indexOf('=');
    if (at > 0 && p.slice(0, at).trim().toUpperCase() === key)
      return p
        .slice(at + 1)
        .trim()
        .replace(/^"(.*)"$/, '$1');
  }
  return null;
};

// ---- Start times ----

const DATE_ONLY = /^(\d{4})-?(\d{2})-?(\d{2})$/;
const DATE_TIME = /^(\d{4})-?(\d{2})-?(\d{2})T(\d{2}):?(\d{2})(?::?(\d{2}))?(?:\.\d+)?(Z)?$/i;

const formatters = new Map<string, Intl.DateTimeFormat | null>();
function zoneFormatter(zone: string): Intl.DateTimeFormat | null {
  if (!formatters.has(zone)) {
    let f: Intl.DateTimeFormat | null;
    try {
      f = new Intl.DateTimeFormat('en-US', {
        timeZone: zone,
        hourCycle: 'h23',
        year: 'numeric',
        month: '2-digit',
        day: '2-digit',
        hour: '2-digit',
        minute: '2-digit',
        second: '2-digit',
      });
    } catch {
      f = null;
    }
    formatters.set(zone, f);
  }
  return formatters.get(zone) ?? null;
}

/** How far the zone's wall clock is ahead of UTC at `ms`. */
function zoneOffsetMs(f: Intl.DateTimeFormat, ms: number): number {
  const part: Record<string, number> = {};
  for (const p of f.formatToParts(new Date(ms))) if (p.type !== 'literal') part[p.type] = Number(p.value);
  const wall = Date.UTC(part.year!, part.month! - 1, part.day!, part.hour!, part.minute!, part.second!);
  return wall - Math.floor(ms / 1000) * 1000;
}

/** The instant a wall-clock time in an IANA zone stands for, or null for an unknown zone. */
export function zonedWallClockMs(zone: string, y: number, mo: number, d: number, h: number, mi: number, s: number): number | null {
  const f = zoneFormatter(zone);
  if (!f) return null;
  const wall = Date.UTC(y, mo, d, h, mi, s);
  // The offset at the guessed instant, then at the instant that gives (right across a change of offset).
  const first = wall - zoneOffsetMs(f, wall);
  return wall - zoneOffsetMs(f, first);
}

/** The instant a wall-clock time in a zone the file defines stands for. */
function fileZoneMs(zone: ICAL.Timezone, y: number, mo: number, d: number, h: number, mi: number, s: number): number | null {
  try {
    const t = new ICAL.Time({ year: y, month: mo + 1, day: d, hour: h, minute: mi, second: s, isDate: false }, zone);
    const ms = t.toUnixTime() * 1000;
    return Number.isFinite(ms) ? ms : null;
  } catch {
    return null;
  }
}

/** The VTIMEZONE parts of a file's lines, read by the iCalendar library; one it can't read is left out. */
export function icsZones(lines: readonly string[]): Map<string, ICAL.Timezone> {
  const zones = new Map<string, ICAL.Timezone>();
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].trim().toUpperCase() !== 'BEGIN:VTIMEZONE') continue;
    const end = lines.findIndex((l, k) => k > i && l.trim().toUpperCase() === 'END:VTIMEZONE');
    if (end < 0) break;
    try {
      const zone = new ICAL.Timezone(new ICAL.Component(ICAL.parse(lines.slice(i, end + 1).join('\r\n'))));
      if (zone.tzid) zones.set(zone.tzid, zone);
    } catch (err) {
      console.warn('[calendar-import] time zone not read:', err);
    }
    i = end;
  }
  return zones;
}

/** The start of an event from its whole `DTSTART` line; a TZID the file defines is read from that definition. */
export function parseDtstart(line: string, zones: IcsZones = new Map()): { startIso: string; isAllDay: boolean } {
  const parts = splitLine(line);
  if (!parts) return { startIso: '', isAllDay: false };
  const value = parts.value.trim();
  const date = DATE_ONLY.exec(value) ?? DATE_TIME.exec(value);
  if (paramOf(parts.params, 'VALUE')?.toUpperCase() === 'DATE' || /^\d{8}$/.test(value)) {
    const ms = date ? new Date(Number(date[1]), Number(date[2]) - 1, Number(date[3])).getTime() : Number.NaN;
    return { startIso: Number.isNaN(ms) ? '' : localIsoString(ms), isAllDay: true };
  }
  const m = DATE_TIME.exec(value);
  if (!m) return { startIso: '', isAllDay: false };
  const [y, mo, d, h, mi, s] = [Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0)];
  let ms: number;
  const zone = paramOf(parts.params, 'TZID');
  const defined = zone !== null ? zones.get(zone) : undefined;
  if (m[7]) ms = Date.UTC(y, mo, d, h, mi, s);
  else if (defined)
    ms = fileZoneMs(defined, y, mo, d, h, mi, s) ?? zonedWallClockMs(zone!, y, mo, d, h, mi, s) ?? Date.UTC(y, mo, d, h, mi, s);
  else if (zone !== null) ms = zonedWallClockMs(zone, y, mo, d, h, mi, s) ?? Date.UTC(y, mo, d, h, mi, s);
  else return { startIso: localIsoString(new Date(y, mo, d, h, mi, s).getTime()), isAllDay: false };
  return { startIso: Number.isNaN(ms) ? '' : new Date(ms).toISOString(), isAllDay: false };
}

// ---- Files ----

function eventOf(props: ReadonlyMap<string, string>, dtstart: string | null, calendarName: string, zones: IcsZones): IcsEvent | null {
  if (dtstart === null) return null;
  const text = (name: string) => unescapeIcsText(props.get(name) ?? '');
  const uid = props.has('UID') ? text('UID') : `uid-${generateId()}`;
  const raw = text('DESCRIPTION');
  const recurrenceId = text('RECURRENCE-ID').trim();
  return {
    uid,
    summary: text('SUMMARY'),
    description: raw.includes('<') ? sanitizedText(raw) : raw,
    ...parseDtstart(dtstart, zones),
    calendarName,
    ...(recurrenceId ? { recurrenceId } : {}),
  };
}

/**
 * The calendars of one file, in file order. `defaultName` names a calendar that gives no name
 * of its own. Lines outside a calendar and the parts nested inside an event (its alarms) are
 * not read; an event without a start is dropped.
 */
export function parseIcs(text: string, defaultName: string): IcsCalendar[] {
  const out: IcsCalendar[] = [];
  let cal: IcsCalendar | null = null;
  let event: { props: Map<string, string>; dtstart: string | null } | null = null;
  let nested = 0;
  const lines = icsContentLines(text);
  const zones = icsZones(lines);
  let eventsOutside = false;
  for (const line of lines) {
    const upper = line.trim().toUpperCase();
    if (upper === 'BEGIN:VCALENDAR') {
      cal = { name: defaultName, color: '', events: [] };
      out.push(cal);
      event = null;
      continue;
    }
    if (!cal) {
      if (upper === 'BEGIN:VEVENT') eventsOutside = true;
      continue;
    }
    if (upper === 'END:VCALENDAR') {
      cal = null;
      event = null;
      continue;
    }
    if (!event) {
      if (upper === 'BEGIN:VEVENT') {
        event = { props: new Map(), dtstart: null };
        nested = 0;
        continue;
      }
      const parts = splitLine(line);
      if (parts?.name === 'X-WR-CALNAME') cal.name = unescapeIcsText(parts.value).trim() || defaultName;
      else if (parts?.name === 'X-APPLE-CALENDAR-COLOR') cal.color = parts.value.trim();
      continue;
    }
    if (upper.startsWith('BEGIN:')) nested++;
    else if (nested > 0 && upper.startsWith('END:')) nested--;
    else if (upper === 'END:VEVENT') {
      const made = eventOf(event.props, event.dtstart, cal.name, zones);
      if (made) cal.events.push(made);
      event = null;
    } else if (nested === 0) {
      if (upper.startsWith('DTSTART')) event.dtstart = line;
      else {
        const parts = splitLine(line);
        if (parts && !event.props.has(parts.name)) event.props.set(parts.name, parts.value);
      }
    }
  }
  if (out.length === 0 && eventsOutside) throw new IcsWithoutCalendar();
  // A calendar's name may come after its first events.
  for (const c of out) for (const e of c.events) e.calendarName = c.name;
  return out;
}

/** Calendars of the same name, from one file or several, as one: their events appended in order. */
export function mergeCalendars(lists: readonly (readonly IcsCalendar[])[]): IcsCalendar[] {
  const byName = new Map<string, IcsCalendar>();
  for (const list of lists) {
    for (const c of list) {
      const held = byName.get(c.name);
      if (held) held.events.push(...c.events);
      else byName.set(c.name, { name: c.name, color: c.color, events: [...c.events] });
    }
  }
  return [...byName.values()];
}
