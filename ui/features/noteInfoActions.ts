// The store's writes behind the information panel and the line-spacing menu: a note's two
// times, its facet values and its own line spacing.

import { notesDbUpdateCreatedAt } from '../client/commands';
import { decryptNoteData, notesDbUpdateUpdatedAt } from '../client/commandWrappers';
import { NoteinfoRebuildFailedError } from '../client/errors';
import { joinPath } from '../client/helpers';
import { recordMetaIndexField } from '../client/indexFiles';
import type { EncryptedBlob } from '../client/records';
import { fs } from '../client/shell';
import type { AppState, AppStore, LineSpacing } from '../state/store';
import { notebookKey } from '../storage/folioRows';
import { writeNoteField } from '../storage/folioStorage';
import type { NoteEntry } from '../state/noteEntry';
import { operationErrorText } from '../organise/pins';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';
import { NOTEINFO, writeNoteinfo, type NoteinfoFields } from '../storage/noteBodies';
import { DATA_DIR } from '../storage/resourcePaths';

export const SPACING_SAVE_FAILED = '行間設定の保存に失敗しました';
export const DATES_SAVE_FAILED = '日時の保存に失敗しました';
export const FACET_VALUE_SAVE_FAILED = 'ファセット値の保存に失敗しました';

export type NoteDates = { createdAtIso: string } | { updatedAtIso: string };

export interface NoteInfoActions {
  /** Sets a note's creation or update time; false when nothing was stored. */
  updateNoteDates(noteId: string, notebookId: string, dates: NoteDates): Promise<boolean>;
  /** A note's own line spacing; null follows the notebook again. */
  updateNoteSpacing(noteId: string, spacing: LineSpacing | null): Promise<void>;
  /** One facet value of a note; null removes it. */
  setNoteFacetValue(noteId: string, facetId: string, value: string | null): Promise<void>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends NoteInfoActions {}
}

interface Nb {
  id: string;
  path: string;
  isLocked: boolean;
}

export interface SpacingTarget {
  notebookId: string;
  notebookPath: string;
  encrypted: boolean;
  /** The note folder. */
  folder: string;
  /** What a missing information file is made anew from. */
  fresh: NoteinfoFields;
}

async function readNoteinfoObject(t: SpacingTarget, file: string): Promise<Record<string, unknown>> {
  const text = await fs.readTextFile(file);
  const info: unknown = JSON.parse(t.encrypted ? await decryptNoteData(JSON.parse(text) as EncryptedBlob, t.notebookId) : text);
  if (!info || typeof info !== 'object' || Array.isArray(info)) throw new Error('noteinfo is not an object');
  return info as Record<string, unknown>;
}

/**
 * Stores a note's line spacing in its row, then in its information file (made anew when
 * missing), so that a rebuilt database finds it again. A file that is there but cannot be
 * read is left alone. A failure of the second step says the row already holds the value.
 */
export async function updateNoteLineSpacing(t: SpacingTarget, noteId: string, spacing: LineSpacing | null): Promise<void> {
  await writeNoteField({ id: t.notebookId, path: t.notebookPath, encrypted: t.encrypted }, noteId, 'line_spacing', spacing);
  try {
    const file = joinPath(t.folder, DATA_DIR, NOTEINFO);
    const info = (await fs.exists(file)) ? await readNoteinfoObject(t, file) : { ...t.fresh };
    if (spacing === null) delete info.lineSpacing;
    else info.lineSpacing = spacing;
    await writeNoteinfo({ id: t.notebookId, path: t.notebookPath, isEncrypted: t.encrypted }, t.folder, info as NoteinfoFields);
  } catch (err) {
    console.warn('[lineSpacing] information file not updated:', err);
    throw new NoteinfoRebuildFailedError(spacing);
  }
}

export function noteInfoActions(api: AppStore): NoteInfoActions {
  const get = () => api.getState();
  const notebookOf = (id: string) => (get().notebooks as Nb[]).find((n) => n.id === id);
  const noteOf = (noteId: string, notebookId?: string) =>
    (get().notes as NoteEntry[]).find(
      (n) => n.id === noteId && (notebookId === undefined ? n.notebookId === get().selectedNotebookId : n.notebookId === notebookId),
    ) ?? (notebookId === undefined ? (get().notes as NoteEntry[]).find((n) => n.id === noteId) : undefined);
  const patchNote = (note: NoteEntry, patch: (n: NoteEntry) => NoteEntry) =>
    api.setState((s: AppState) => ({
      notes: (s.notes as NoteEntry[]).map((n) => (n.id === note.id && n.notebookId === note.notebookId ? patch(n) : n)),
    }));
  /** The notebook when this window may write to it: not newer-version data, plain or unlocked. */
  const writable = (notebookId: string): Nb | null => {
    const nb = notebookOf(notebookId);
    if (!nb || saveWindowOf(api).isViewOnly(notebookId)) return null;
    return !nb.isLocked || get().isNotebookUnlocked(nb.id) ? nb : null;
  };
  const fail = (err: unknown, prefix: string) => get().setError(operationErrorText(get().appLanguage, err, prefix));

  return {
    async updateNoteDates(noteId, notebookId, dates) {
      const note = noteOf(noteId, notebookId);
      const nb = writable(notebookId);
      const iso = 'createdAtIso' in dates ? dates.createdAtIso : dates.updatedAtIso;
      const ms = Date.parse(iso);
      if (!note || !nb || Number.isNaN(ms)) return false;
      const stamp = new Date(ms).toISOString();
      const key = notebookKey(nb.isLocked, nb.id);
      try {
        if ('createdAtIso' in dates) {
          await notesDbUpdateCreatedAt(nb.path, { noteId, createdAtMs: ms }, key);
          patchNote(note, (n) => ({ ...n, createdAt: stamp, createdAtMs: ms }));
        } else {
          const before = await notesDbUpdateUpdatedAt(nb.path, noteId, ms, key);
          // The editor's base names the row by its update time: it follows the row, so that
          // the next save does not take this change for a write from elsewhere.
          if (typeof before === 'number') saveWindowOf(api).registry.advanceRev(noteKey(notebookId, noteId), before, ms);
          patchNote(note, (n) => ({ ...n, updatedAt: stamp }));
        }
        return true;
      } catch (err) {
        fail(err, DATES_SAVE_FAILED);
        return false;
      }
    },

    async updateNoteSpacing(noteId, spacing) {
      const note = noteOf(noteId);
      if (!note) return;
      const nb = writable(note.notebookId);
      if (!nb) return;
      const apply = () =>
        patchNote(note, (n) => {
          const { lineSpacing: _, ...rest } = n;
          return spacing === null ? rest : { ...rest, lineSpacing: spacing };
        });
      try {
        const fresh = {
          id: note.id,
          title: note.title,
          notebookId: nb.id,
          createdAt: Date.parse(note.createdAt),
          updatedAt: Date.parse(note.updatedAt),
        };
        await updateNoteLineSpacing(
          { notebookId: nb.id, notebookPath: nb.path, encrypted: nb.isLocked, folder: note.path, fresh },
          noteId,
          spacing,
        );
        apply();
      } catch (err) {
        // The row holds the new value even when the information file could not follow.
        if (err instanceof NoteinfoRebuildFailedError) apply();
        fail(err, SPACING_SAVE_FAILED);
      }
    },

    async setNoteFacetValue(noteId, facetId, value) {
      const note = noteOf(noteId);
      if (!note) return;
      const nb = writable(note.notebookId);
      if (!nb) return;
      const values = { ...(note.facetValues ?? {}) };
      if (value === null) delete values[facetId];
      else values[facetId] = value;
      const text = Object.keys(values).length > 0 ? JSON.stringify(values) : null;
      try {
        await writeNoteField({ id: nb.id, path: nb.path, encrypted: nb.isLocked }, noteId, 'facet_values', text);
        recordMetaIndexField(nb.path, nb.isLocked, { noteId, field: 'facet_values', value: text }, nb.id);
        patchNote(note, (n) => {
          const { facetValues: _, ...rest } = n;
          return text === null ? rest : { ...rest, facetValues: values };
        });
      } catch (err) {
        fail(err, FACET_VALUE_SAVE_FAILED);
      }
    },
  };
}
