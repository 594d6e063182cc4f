// The store's pin actions: the list shows the new pins at once, the files follow, and a
// failure puts the earlier pins back with the store error.

import { formatOperationError } from '../client/errors';
import { getTranslator, type LanguageCode } from '../i18n/translator';
import { flipPins, togglePinNotesInFolio, togglePinNotesInNotebook, withStorePins, type PinTarget } from '../vault/pinToggles';
import type { AppState } from '../state/store';
import { readListFolio } from './actions';
import { listPorts } from './listPorts';

export const PIN_FAILED_TEXT = 'ピン留めの更新に失敗しました';
export const PIN_FOLIO_MISSING_TEXT = '選択中のフォリオが見つからないため、ピン留めを中止しました';
export const PIN_NO_EFFECT = 'pin_toggle_no_effect';

export interface PinActions {
  /** Flips one note's pin in the folio when one is given, else in the notebook. */
  togglePinNote(noteId: string, notebookId: string, folioId?: string | null): Promise<void>;
  /** Flips each note against the pins as they were before the batch. */
  togglePinNotesBatch(noteIds: string[], notebookId: string, folioId: string | null): Promise<void>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends PinActions {}
}

/** A store error in the shared operation wording, in the window's language. */
export function operationErrorText(language: LanguageCode, err: unknown, prefix: string): string {
  return formatOperationError(err, prefix, getTranslator(language)('error.opNotebookFolderIncomplete'));
}

type Get = () => AppState;
type Set = (partial: Partial<AppState>) => void;

export function pinActions(get: Get, set: Set): PinActions {
  const setNotebookPins = (notebookId: string, pins: string[], encryption?: Record<string, unknown>) =>
    set({ notebooks: get().notebooks.map((n) => (n.id === notebookId ? withStorePins(n, pins, encryption) : n)) });
  const setFolioPins = (folioId: string, pins: string[]) =>
    set({ folios: get().folios.map((f) => (f.id === folioId ? { ...f, pinnedNoteIds: pins } : f)) });
  const fail = (err: unknown) => get().setError(operationErrorText(get().appLanguage, err, PIN_FAILED_TEXT));

  async function toggle(noteIds: readonly string[], notebookId: string, folioId: string | null): Promise<void> {
    const s = get();
    const nb = s.notebooks.find((n) => n.id === notebookId);
    if (!nb || typeof nb.path !== 'string' || noteIds.length === 0) return;
    const target: PinTarget = {
      notebookPath: nb.path,
      notebookId,
      unlocked: s.isNotebookUnlocked(notebookId),
      syncFolioMirror: (path, id) => listPorts().syncFolioMirror(path, id),
    };
    if (folioId) {
      const folio = s.folios.find((f) => f.id === folioId && (f.notebookId ?? notebookId) === notebookId);
      if (!folio) return s.setError(PIN_FOLIO_MISSING_TEXT);
      const before = readListFolio(folio).pinnedNoteIds ?? [];
      const { next, changes } = flipPins(before, noteIds);
      setFolioPins(folioId, next);
      try {
        const stored = await togglePinNotesInFolio(target, folioId, noteIds);
        if (stored.length === 0 && changes.some((c) => c.pinned)) throw new Error(PIN_NO_EFFECT);
        setFolioPins(folioId, stored);
      } catch (err) {
        setFolioPins(folioId, before);
        fail(err);
      }
      return;
    }
    const before = Array.isArray(nb.pinnedNoteIds) ? nb.pinnedNoteIds.filter((x): x is string => typeof x === 'string') : [];
    setNotebookPins(notebookId, flipPins(before, noteIds).next);
    try {
      const stored = await togglePinNotesInNotebook(target, noteIds);
      setNotebookPins(notebookId, stored.pinnedNoteIds, stored.encryption);
    } catch (err) {
      setNotebookPins(notebookId, before);
      fail(err);
    }
  }

  return {
    togglePinNote: (noteId, notebookId, folioId = null) => toggle([noteId], notebookId, folioId ?? null),
    togglePinNotesBatch: (noteIds, notebookId, folioId) => toggle(noteIds, notebookId, folioId),
  };
}
