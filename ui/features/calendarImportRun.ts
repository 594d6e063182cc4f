// The calendar import's run: every event of the calendars kept becomes a diary note of the
// target notebook, carrying the label its calendar maps to. Events already imported (known by
// their uid in the notes' information files) are left out. Single failures are collected as
// texts; only a failure before the loop ends the run.

import { markNotesDbWritten } from '../client/commands';
import { notesDbLoadAllMeta } from '../client/commandWrappers';
import { NotebookRootUnverifiedError } from '../client/errors';
import type { NoteRow } from '../client/records';
import { withNotesDbHold, withNotesDbOverrideKey, withNotesDbOverrideNotebookId } from '../client/sessions';
import { eachLimited } from '../storage/bulk';
import { openNotebookDb } from '../storage/noteBodies';
import { noteFolderOf, readNoteinfoObject } from '../storage/resourceOrphans';
import { eventKey, type IcsCalendar, type IcsEvent } from './calendarImportIcs';
import { eventContentHtml, skippedByRules, type CalendarMapping, type ImportOptions } from './calendarImportMapping';
import {
  importNoteRow,
  insertImportRows,
  makeImportNoteFolder,
  importKeyContext,
  openImportTarget,
  importNoteBodyFile,
  importNoteinfoFile,
  writeImportNoteFiles,
  type ImportNotebook,
  type ImportTarget,
} from './importWriters';

export const DIARY_NO_KEY_REFUSAL = '[ZKA-2] Refusing to import diary into an encrypted notebook without a master key (fail-closed)';
export const NOTEINFO_READS_AT_ONCE = 20;
export const YIELD_EVERY = 50;

export interface CalendarImportProgress {
  total: number;
  done: number;
  current: string;
}

export interface CalendarImportResult {
  importedCount: number;
  skippedCount: number;
  labelsCreated: number;
  errors: string[];
}

export interface CalendarImportInput {
  notebook: ImportNotebook;
  /** Whether this window holds the notebook's key. */
  hasKey: boolean;
  calendars: readonly IcsCalendar[];
  /** One per calendar, in the same order. */
  mappings: readonly CalendarMapping[];
  options: ImportOptions;
  /** Makes a folio in the target notebook; throws when it cannot. */
  createLabel(name: string, color: string): Promise<{ id: string }>;
  onProgress(p: CalendarImportProgress): void;
  /** The catalogue's text for a key. */
  text(key: string, params?: Record<string, string | number>): string;
  /** The time now, in milliseconds. */
  now?: () => number;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
const pause = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Every `gcalUid` the notebook's live notes carry; information files that can't be read are passed over. */
export async function knownEventUids(target: Pick<ImportTarget, 'notebook' | 'key'>): Promise<Set<string>> {
  const { path, id, isEncrypted } = target.notebook;
  const rows = (await notesDbLoadAllMeta(path, { deriveThumbnails: false, ...target.key })).filter((r) => r.trashed_at == null);
  const uids = new Set<string>();
  await eachLimited(rows, NOTEINFO_READS_AT_ONCE, async (row) => {
    const info = await readNoteinfoObject(noteFolderOf(path, row), isEncrypted ? id : null);
    if (typeof info?.gcalUid === 'string') uids.add(info.gcalUid);
  });
  return uids;
}

/** `work` as one use of the notebook, with its key or as plain. */
const inNotebookUse = <T>(notebook: ImportNotebook, work: () => Promise<T>): Promise<T> =>
  withNotesDbHold(notebook.path, () =>
    notebook.isEncrypted
      ? withNotesDbOverrideNotebookId(notebook.path, notebook.id, work)
      : withNotesDbOverrideKey(notebook.path, 'plain', work),
  );

/**
 * The event keys the notebook already holds, for the dialog's count (the run leaves those
 * events out). A notebook without its database has none the run would know (the run makes
 * the database); any other failure to read it rejects.
 */
export function eventKeysInNotebook(notebook: ImportNotebook): Promise<Set<string>> {
  return inNotebookUse(notebook, async () => {
    try {
      await openNotebookDb(notebook);
    } catch (err) {
      if (err instanceof NotebookRootUnverifiedError && err.reason === 'notes-db-absent') return new Set<string>();
      throw err;
    }
    return knownEventUids({ notebook, key: importKeyContext(notebook) });
  });
}

/** Runs the import; resolves to its result, never rejects. */
export function runCalendarImport(input: CalendarImportInput): Promise<CalendarImportResult> {
  const run = () =>
    importEvents(input).catch((err: unknown) => ({ importedCount: 0, skippedCount: 0, labelsCreated: 0, errors: [errorText(err)] }));
  return inNotebookUse(input.notebook, run);
}

async function importEvents(input: CalendarImportInput): Promise<CalendarImportResult> {
  const { options, text } = input;
  const now = input.now ?? Date.now;
  const target = await openImportTarget(input.notebook, { hasKey: input.hasKey, noKeyRefusal: DIARY_NO_KEY_REFUSAL });
  const result: CalendarImportResult = { importedCount: 0, skippedCount: 0, labelsCreated: 0, errors: [] };

  let known = new Set<string>();
  if (options.skipDuplicates) {
    input.onProgress({ total: 0, done: 0, current: text('import.scanning_existing') });
    known = await knownEventUids(target);
  }

  // Each calendar kept, with the label its events carry.
  const labelOf = new Map<string, string | null>();
  for (const [i, cal] of input.calendars.entries()) {
    const m = input.mappings[i];
    if (!m || m.action === 'skip') continue;
    if (m.action === 'use') {
      labelOf.set(cal.name, m.existingLabelId);
      continue;
    }
    const name = m.labelName.trim() || cal.name;
    try {
      labelOf.set(cal.name, (await input.createLabel(name, m.labelColor)).id);
      result.labelsCreated++;
    } catch (err) {
      console.warn('[calendar-import] label not created:', err);
      result.errors.push(text('import.label_create_failed', { name }));
    }
  }

  const events: IcsEvent[] = input.calendars.filter((c) => labelOf.has(c.name)).flatMap((c) => c.events);
  input.onProgress({ total: events.length, done: 0, current: text('import.preparing') });

  const rows: NoteRow[] = [];
  for (const [i, event] of events.entries()) {
    input.onProgress({ total: events.length, done: i, current: event.summary });
    if (i > 0 && i % YIELD_EVERY === 0) await pause();
    if (skippedByRules(event, options, known)) {
      result.skippedCount++;
      continue;
    }
    try {
      rows.push(await writeEventNote(target, event, labelOf.get(event.calendarName) ?? null, now()));
      known.add(eventKey(event));
    } catch (err) {
      result.errors.push(`${text('import.event_import_failed')}: "${event.summary}" - ${errorText(err)}`);
    }
  }

  const outcome = await insertImportRows(target, rows, result.errors);
  result.importedCount = outcome.inserted.size;
  await markNotesDbWritten().catch(() => undefined);
  input.onProgress({ total: events.length, done: events.length, current: text('import.done') });
  return result;
}

/** One event's note folder, information file and body; returns its database row. */
async function writeEventNote(target: ImportTarget, event: IcsEvent, labelId: string | null, nowMs: number): Promise<NoteRow> {
  const startMs = Date.parse(event.startIso);
  const createdMs = Number.isNaN(startMs) ? nowMs : startMs;
  const createdAt = Number.isNaN(startMs) ? new Date(nowMs).toISOString() : event.startIso;
  const updatedAt = new Date(nowMs).toISOString();
  const labels = labelId ? [labelId] : [];
  const content = eventContentHtml(event.summary, event.description);
  const { id, folder } = await makeImportNoteFolder(target);
  const noteinfo = await importNoteinfoFile(target, folder, {
    id,
    title: '',
    notebookId: target.notebook.id,
    createdAt,
    updatedAt,
    gcalUid: eventKey(event),
    ...(labelId ? { memberFolioIds: labels } : {}),
  });
  const body = await importNoteBodyFile(target, folder, { id, title: '', content, tags: [], createdAt, updatedAt, theme: 'diary' });
  await writeImportNoteFiles([noteinfo, body]);
  return importNoteRow(target, {
    id,
    title: '',
    content,
    tags: [],
    theme: 'diary',
    createdAt: createdMs,
    updatedAt: nowMs,
    memberFolioIds: labels,
  });
}
