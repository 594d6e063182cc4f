// The windows the main window opens (note and compact windows) and the request that asks
// sub-windows to save and close.

import type { Release } from '../client/bridge';
import { events, windows } from '../client/shell';
import { raceTimeout } from './chain';
import { onWindowEvent, sendWindowEventTo } from './windowEvents';

export const NOTE_WINDOW_DEFAULT = { width: 780, height: 600 };
export const NOTE_WINDOW_MIN = { width: 400, height: 300 };
export const COMPACT_WINDOW_SIZE = { width: 480, height: 720 };
export const COMPACT_WINDOW_MIN = { width: 320, height: 400 };
export const CLOSE_WITH_SAVE_MS = 5_000;

/** Note id -> the window opened for it. Entries stay when windows close; an open finds out. */
export const noteWindowRegistry = new Map<string, { label: string; notebookId: string }>();

async function labelsNow(): Promise<string[]> {
  try {
    return await windows.labels();
  } catch {
    return [];
  }
}

async function diag(step: string): Promise<void> {
  console.log('[DIAG-WINDOW]', step, await labelsNow());
}

/** Unminimizes and focuses `label`; false when it has no window (or the calls fail). */
async function bringForward(label: string): Promise<boolean> {
  try {
    if (!(await labelsNow()).includes(label)) return false;
    if (await windows.isMinimized(label)) await windows.unminimize(label);
    await windows.focus(label);
    return true;
  } catch {
    return false;
  }
}

/** The size a new note window opens with: `noteWindowSize` as stored, else 780 x 600. */
export function readNoteWindowSize(storage: Pick<Storage, 'getItem'> | null): { width: number; height: number } {
  let width = NOTE_WINDOW_DEFAULT.width;
  let height = NOTE_WINDOW_DEFAULT.height;
  try {
    const v = JSON.parse(storage?.getItem('noteWindowSize') ?? 'null') as { width?: unknown; height?: unknown } | null;
    if (v && typeof v.width === 'number' && Number.isFinite(v.width) && v.width > 0) width = Math.round(v.width);
    if (v && typeof v.height === 'number' && Number.isFinite(v.height) && v.height > 0) height = Math.round(v.height);
  } catch {
    // unreadable counts as absent
  }
  return { width, height };
}

function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The note page's address. The title is encoded once here and once more by the query. */
export function noteWindowUrl(note: { id: string; notebookId: string; title: string }, encryptedUnlocked: boolean): string {
  const q = new URLSearchParams({
    noteId: note.id,
    notebookId: note.notebookId,
    noteTitle: encodeURIComponent(note.title),
    windowLabel: `note-${note.id}`,
    encrypted: encryptedUnlocked ? '1' : '0',
  });
  return `/note-window.html?${q.toString()}`;
}

/** The title a note page shows: its query's `noteTitle`, decoded once more. */
export function noteTitleFromQuery(query: URLSearchParams): string {
  const raw = query.get('noteTitle') ?? '';
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

export async function openNoteWindow(note: { id: string; notebookId: string; title: string }, encryptedUnlocked: boolean): Promise<void> {
  await diag('openNoteWindow:enter');
  const known = noteWindowRegistry.get(note.id);
  if (known) {
    if (await bringForward(known.label)) return;
    noteWindowRegistry.delete(note.id);
  }
  const size = readNoteWindowSize(localStore());
  const label = `note-${note.id}`;
  noteWindowRegistry.set(note.id, { label, notebookId: note.notebookId });
  await diag('openNoteWindow:before-create');
  await windows.create({
    label,
    url: noteWindowUrl(note, encryptedUnlocked),
    title: 'Quillmar',
    width: size.width,
    height: size.height,
    minWidth: NOTE_WINDOW_MIN.width,
    minHeight: NOTE_WINDOW_MIN.height,
    resizable: true,
    decorations: false,
  });
  await diag('openNoteWindow:after-create');
}

export interface CompactTarget {
  id: string;
  name: string;
  theme: string;
  encrypted: boolean;
  /** Locked in the main window. */
  locked: boolean;
}

export function compactWindowUrl(nb: CompactTarget): string {
  const q = new URLSearchParams({ compact: '1', label: `compact-${nb.id}`, notebookId: nb.id, notebookName: nb.name, theme: nb.theme });
  if (nb.encrypted && nb.locked) q.set('encrypted', '1');
  return `/?${q.toString()}`;
}

export async function openCompactWindow(nb: CompactTarget): Promise<void> {
  await diag('openCompactWindow:enter');
  const label = `compact-${nb.id}`;
  if (await bringForward(label)) return;
  await diag('openCompactWindow:before-create');
  await windows.create({
    label,
    url: compactWindowUrl(nb),
    title: 'Quillmar',
    width: COMPACT_WINDOW_SIZE.width,
    height: COMPACT_WINDOW_SIZE.height,
    minWidth: COMPACT_WINDOW_MIN.width,
    minHeight: COMPACT_WINDOW_MIN.height,
    resizable: true,
    decorations: false,
  });
  await diag('openCompactWindow:after-create');
}

/**
 * Asks each window of `labels` to save and close. True when every one that exists
 * acknowledged or went within `timeoutMs`.
 */
export async function closeWithSave(labels: readonly string[], timeoutMs = CLOSE_WITH_SAVE_MS): Promise<boolean> {
  const open = new Set(await labelsNow());
  const waiting = new Set(labels.filter((l) => open.has(l)));
  if (waiting.size === 0) return true;
  const releases: Release[] = [];
  let done!: (ok: boolean) => void;
  const all = new Promise<boolean>((resolve) => (done = resolve));
  const settle = (label: string) => {
    waiting.delete(label);
    if (waiting.size === 0) done(true);
  };
  try {
    releases.push(await onWindowEvent('saved-and-closing', (p) => p && settle(p.label)));
    releases.push(await events.onDestroyed((label) => settle(label)));
    for (const label of [...waiting]) {
      await sendWindowEventTo(label, 'gate-save-and-close', null).catch(() => settle(label));
    }
    return await raceTimeout(all, timeoutMs, false);
  } finally {
    for (const r of releases) r();
  }
}
