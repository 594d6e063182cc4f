// What the calendar import does with the calendars it read: the label each one maps to (a
// folio of the target notebook, made new or taken over), the colour offered for a new label,
// the notes' bodies and the counts the dialog shows before the run. Pure functions.

import { LABEL_COLORS, LABEL_FALLBACK_COLOR } from '../organise/diaryModel';
import { escapeAttribute } from '../storage/noteCopyNames';
import { eventKey, type IcsCalendar, type IcsEvent } from './calendarImportIcs';

export type MappingAction = 'create' | 'use' | 'skip';

export interface CalendarMapping {
  calendarName: string;
  calendarColor: string;
  action: MappingAction;
  labelName: string;
  labelColor: string;
  existingLabelId: string | null;
}

/** What the mapping reads of a folio of the target notebook. */
export interface LabelChoice {
  id: string;
  name: string;
  color?: string | null;
}

export interface ImportOptions {
  skipEmptyDescription: boolean;
  skipDuplicates: boolean;
}

export const DEFAULT_OPTIONS: ImportOptions = { skipEmptyDescription: true, skipDuplicates: true };

const HEX6 = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i;
const rgbOf = (hex: string): [number, number, number] | null => {
  const m = HEX6.exec(hex.trim());
  return m ? [parseInt(m[1]!, 16), parseInt(m[2]!, 16), parseInt(m[3]!, 16)] : null;
};

/** The label colour nearest to a calendar's colour (RGB distance); the fallback for anything but six hex digits. */
export function nearestLabelColor(calendarColor: string): string {
  const rgb = rgbOf(calendarColor);
  if (!rgb) return LABEL_FALLBACK_COLOR;
  let best: string = LABEL_COLORS[0];
  let bestDistance = Infinity;
  for (const c of LABEL_COLORS) {
    const [r, g, b] = rgbOf(c)!;
    const distance = (r - rgb[0]) ** 2 + (g - rgb[1]) ** 2 + (b - rgb[2]) ** 2;
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}

/** Each calendar's first mapping: the folio of the same name when there is one, else a new label. */
export function defaultMappings(calendars: readonly IcsCalendar[], labels: readonly LabelChoice[]): CalendarMapping[] {
  return calendars.map((c) => {
    const color = nearestLabelColor(c.color);
    const same = labels.find((l) => l.name === c.name);
    if (same)
      return {
        calendarName: c.name,
        calendarColor: c.color,
        action: 'use',
        labelName: same.name,
        labelColor: same.color || color,
        existingLabelId: same.id,
      };
    return { calendarName: c.name, calendarColor: c.color, action: 'create', labelName: c.name, labelColor: color, existingLabelId: null };
  });
}

/** The mapping with another folio chosen for "use": its name and colour come along. */
export function withChosenLabel(m: CalendarMapping, label: LabelChoice | null): CalendarMapping {
  if (!label) return { ...m, existingLabelId: null };
  return { ...m, existingLabelId: label.id, labelName: label.name, labelColor: label.color || m.labelColor };
}

/**
 * The mappings against the folios of another notebook: a folio taken over that isn't among
 * them becomes a new label of the same name and colour.
 */
export function mappingsForLabels(mappings: readonly CalendarMapping[], labels: readonly LabelChoice[]): CalendarMapping[] {
  return mappings.map((m) =>
    m.action === 'use' && m.existingLabelId !== null && !labels.some((l) => l.id === m.existingLabelId)
      ? { ...m, action: 'create', existingLabelId: null }
      : m,
  );
}

/** Whether the run passes over an event: one without content (when asked), or one whose key it has seen. */
export const skippedByRules = (event: IcsEvent, options: ImportOptions, known: ReadonlySet<string>) =>
  (options.skipEmptyDescription && event.description.trim() === '') || known.has(eventKey(event));

/**
 * The counts shown before the run, by the rules the run skips with: the events of calendars
 * not imported, those without content (when asked), and repeats of an event within the files.
 * `known` holds the keys of events the notebook has already.
 */
export function importPlan(
  calendars: readonly IcsCalendar[],
  mappings: readonly CalendarMapping[],
  options: ImportOptions = DEFAULT_OPTIONS,
  known: ReadonlySet<string> = new Set(),
): { planned: number; newLabels: number; skipped: number } {
  let planned = 0;
  let skipped = 0;
  let newLabels = 0;
  const seen = new Set(known);
  calendars.forEach((c, i) => {
    const action = mappings[i]?.action ?? 'skip';
    if (action === 'create') newLabels++;
    if (action === 'skip') {
      skipped += c.events.length;
      return;
    }
    for (const e of c.events) {
      if (skippedByRules(e, options, seen)) skipped++;
      else {
        planned++;
        seen.add(eventKey(e));
      }
    }
  });
  return { planned, newLabels, skipped };
}

export const everyCalendarSkipped = (mappings: readonly CalendarMapping[]) => mappings.every((m) => m.action === 'skip');

/** An event's note body: the summary in bold, then each non-empty line of the description. */
export function eventContentHtml(summary: string, description: string): string {
  const lines = description
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  const head = summary === '' ? '' : `<p><strong>${escapeAttribute(summary)}</strong></p>`;
  return head + lines.map((l) => `<p>${escapeAttribute(l)}</p>`).join('');
}

/** The notebook the run writes to by default: the first diary notebook, else the first one. */
export function defaultTargetId(notebooks: readonly { id: string; theme?: string }[]): string | null {
  return (notebooks.find((n) => n.theme === 'diary') ?? notebooks[0])?.id ?? null;
}
