// The note count kept in a notebook's information file (`noteCount`), written back by the
// main window at most every ten minutes per notebook; and the last open folio of a
// notebook (`.lastfolio.enc`).

import { notesDbExists } from './commands';
import { notesDbCountNotes } from './commandWrappers';
import { joinPath, normalizePath } from './helpers';
import { call, emitTo, listen } from './invoke';
import type { Release } from './bridge';
import { editNotebookInfo } from './mirrorReconcile';
import {
  isNotebookPreserveHeld,
  isNotesDbReadOnlyPath,
  isNotesDbSchemaUnreadablePath,
  registerPreserveHoldWaiter,
  sessionNow,
  sessionSleep,
  settlesWithin,
} from './sessions';
import { fs } from './shell';

export const NOTE_COUNT_INTERVAL_MS = 600_000;
export const NOTE_COUNT_DIRTY_EVENT = 'notebook-note-count-dirty';
const COUNT_MIN_REMAINING_MS = 400;

export type NoteCountResult = 'invalid-count' | 'held' | 'unreadable' | 'unchanged' | 'conflict' | 'written';

interface CountRecord {
  rawPath: string;
  dirty: boolean;
  timer: number | null;
  lastWrite: number | null;
  inFlight: Promise<NoteCountResult | null> | null;
}

const records = new Map<string, CountRecord>();
let resolver: ((path: string) => string | null) | null = null;
let markListener: ((listedPath: string) => void) | null = null;
// How many write-backs are running in this page; a page counts as the main window while one is.
let writeBacks = 0;
let timerSeq = 0;

/** Maps a path to the path of a listed notebook (normalised comparison), or null for unknown ones. */
export function registerNoteCountPathResolver(r: ((path: string) => string | null) | null): void {
  resolver = r;
}

/** Hears each mark the main window takes (its own and other windows'), with the listed path. */
export function registerNoteCountMarkListener(l: ((listedPath: string) => void) | null): void {
  markListener = l;
}

function recordFor(rawPath: string): CountRecord {
  const key = normalizePath(rawPath);
  let r = records.get(key);
  if (!r) records.set(key, (r = { rawPath, dirty: false, timer: null, lastWrite: null, inFlight: null }));
  return r;
}

function schedule(r: CountRecord): void {
  if (r.timer !== null) return;
  const at = Math.max(sessionNow() + NOTE_COUNT_INTERVAL_MS, (r.lastWrite ?? -Infinity) + NOTE_COUNT_INTERVAL_MS);
  const id = ++timerSeq;
  r.timer = id;
  void sessionSleep(at - sessionNow()).then(() => {
    if (r.timer !== id) return;
    r.timer = null;
    if (r.dirty) void write(r);
  });
}

const resolve = (path: string) => (resolver ? resolver(path) : null);

/** Marks a notebook's count stale; outside the main window it tells the main window. */
export function markNoteCountDirty(nbPath: string): void {
  if (writeBacks === 0) {
    void emitTo('main', NOTE_COUNT_DIRTY_EVENT, { notebookPath: nbPath }).catch(() => undefined);
    return;
  }
  markHere(nbPath);
}

function markHere(nbPath: string): void {
  const listed = resolve(nbPath);
  if (!listed) return;
  const r = recordFor(listed);
  r.dirty = true;
  schedule(r);
  markListener?.(listed);
}

async function countNotes(path: string, deadline: number | null): Promise<number | null> {
  if (deadline !== null && deadline - sessionNow() < COUNT_MIN_REMAINING_MS) return null;
  if ((await notesDbExists({ notebookPath: path }).catch(() => false)) !== true) return null;
  const counting = notesDbCountNotes(path);
  if (deadline === null) return counting;
  let count: number | null = null;
  const done = counting.then((n) => (count = n));
  return (await settlesWithin(done, deadline - sessionNow())) ? count : null;
}

function write(r: CountRecord, count?: number, deadline: number | null = null): Promise<NoteCountResult | null> {
  const run = async (): Promise<NoteCountResult | null> => {
    r.dirty = false;
    const path = resolve(r.rawPath) ?? r.rawPath;
    if (isNotebookPreserveHeld(path) || isNotesDbReadOnlyPath(path) || isNotesDbSchemaUnreadablePath(path)) return null;
    const n = count ?? (await countNotes(path, deadline).catch(() => null));
    if (n === null) return null;
    if (!Number.isInteger(n) || n < 0) return 'invalid-count';
    let held = false;
    const end = await editNotebookInfo(path, async (info) => {
      // A preservation may have taken the notebook while the lock was awaited.
      held = isNotebookPreserveHeld(path);
      return held || info.noteCount === n ? null : { ...info, noteCount: n };
    });
    if (end === null) return null;
    const result: NoteCountResult = held ? 'held' : end;
    if (result === 'written') r.lastWrite = sessionNow();
    return result;
  };
  const prev = r.inFlight;
  const next: Promise<NoteCountResult | null> = (prev ? prev.then(run, run) : run()).catch(() => null);
  r.inFlight = next;
  void next.then(() => {
    if (r.inFlight === next) r.inFlight = null;
  });
  return next;
}

/** Writes a known count now, unless a write ran within ten minutes or runs: then it only schedules. */
export function writeNoteCountNow(nbPath: string, count: number): Promise<NoteCountResult | null> {
  const r = recordFor(resolve(nbPath) ?? nbPath);
  if (r.inFlight || (r.lastWrite !== null && sessionNow() - r.lastWrite < NOTE_COUNT_INTERVAL_MS)) {
    r.dirty = true;
    schedule(r);
    return Promise.resolve(null);
  }
  return write(r, count);
}

/** Leaving a notebook: a stale count is written now. */
export async function flushNoteCountsOnLeave(nbPath: string): Promise<NoteCountResult | null> {
  const r = records.get(normalizePath(resolve(nbPath) ?? nbPath));
  if (!r?.dirty) return null;
  if (r.inFlight) await r.inFlight;
  return write(r);
}

/** Leaving the application: every stale count is written before the deadline. */
export async function flushAllNoteCounts(deadlineMs = 1000): Promise<void> {
  const deadline = sessionNow() + deadlineMs;
  const writes = [...records.values()].filter((r) => r.dirty).map((r) => write(r, undefined, deadline));
  await settlesWithin(Promise.all(writes), deadlineMs);
}

/** Resolves when the notebook's write in flight (if any) has ended; a preservation hold waits on it. */
export async function awaitNoteCountWrite(nbPath: string): Promise<void> {
  await records.get(normalizePath(resolve(nbPath) ?? nbPath))?.inFlight;
}

/** The main window: hears other windows' marks, and lets a preservation hold wait for a write. */
export async function startNoteCountWriteBack(): Promise<Release> {
  writeBacks++;
  registerPreserveHoldWaiter(awaitNoteCountWrite);
  let release: Release;
  try {
    // A heard mark is kept here: sending it on would echo between the main windows (and back
    // to this one) without end.
    release = await listen(NOTE_COUNT_DIRTY_EVENT, (payload) => {
      const p = payload as { notebookPath?: unknown } | null;
      if (typeof p?.notebookPath === 'string') markHere(p.notebookPath);
    });
  } catch (err) {
    stopWriteBack();
    throw err;
  }
  let live = true;
  return () => {
    if (!live) return;
    live = false;
    release();
    stopWriteBack();
  };
}

// One start's end; the hold waiter stays while another start in this page still runs.
function stopWriteBack(): void {
  writeBacks--;
  if (writeBacks === 0) registerPreserveHoldWaiter(null);
}

// ---- The last open folio

const LAST_FOLIO = '.lastfolio.enc';

export async function saveLastFolioId(nbPath: string, notebookId: string, folioId: string): Promise<void> {
  const blob = await call('encrypt_note_data', {
    plaintext: JSON.stringify({ folioId, savedAt: new Date(sessionNow()).toISOString() }),
    notebookId,
  });
  await fs.writeTextFile(joinPath(nbPath, LAST_FOLIO), JSON.stringify(blob));
}

/** The folio saved for the notebook, or null for anything that cannot be read. */
export async function loadLastFolioId(nbPath: string, notebookId: string): Promise<string | null> {
  try {
    const path = joinPath(nbPath, LAST_FOLIO);
    if (!(await fs.exists(path))) return null;
    const plain = await call('decrypt_note_data', { blob: JSON.parse(await fs.readTextFile(path)), notebookId });
    const v: unknown = JSON.parse(plain);
    const id = (v as { folioId?: unknown } | null)?.folioId;
    return typeof id === 'string' ? id : null;
  } catch {
    return null;
  }
}
