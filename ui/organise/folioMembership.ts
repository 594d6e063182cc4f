// Adding notes to a folio, removing them and moving them between folios: the whole set is
// checked first, then each note again just before it is handled, so that a notebook locked
// or a folio reloaded half-way stops the run with the notes done so far kept.

import type { AppStore } from '../state/store';
import type { FolioRef, NoteRef } from './dragStore';
import { operationErrorText } from './pins';
import { ADD_OTHER_NOTEBOOK, REMOVE_OTHER_NOTEBOOK } from './actions';

export const MOVE_OTHER_NOTEBOOK = '別のブックのノートが含まれているため、このフォリオへは移動できません';
export const STOPPED_SUFFIX = 'を途中で中止しました（中止前に処理済みのノートはそのままです）';
export const REASON_TEXT: Record<string, string> = {
  notebookinfo_unreadable: 'ブックがロックされたため',
  notebook_not_found: 'ブックが見つからなくなったため',
  folio_notebook_mismatch: 'フォリオが見つからなくなった（削除または再読み込みされた）ため',
};
const OTHER_REASON = 'ブックまたはフォリオの状態が変わったため';
export const OPERATION = { add: 'フォリオへの追加', remove: 'フォリオからの除去', move: '移動' } as const;

export interface FolioMembershipPorts {
  addNoteToFolio(ref: NoteRef, folio: FolioRef): Promise<void>;
  removeNoteFromFolio(ref: NoteRef, folio: FolioRef): Promise<void>;
}

class Stopped extends Error {
  constructor(readonly reason: string) {
    super(reason);
  }
}

export function stopText(reason: string, operation: string): string {
  return `${REASON_TEXT[reason] ?? OTHER_REASON}、${operation}${STOPPED_SUFFIX}`;
}

export function folioRunner(store: AppStore, ports: FolioMembershipPorts) {
  const s = () => store.getState();
  const folioExists = (f: FolioRef) =>
    (s().folios as { id: string; notebookId?: string }[]).some(
      (x) => x.id === f.folioId && (x.notebookId ?? f.notebookId) === f.notebookId,
    );
  const setsFit = (refs: readonly NoteRef[], f: FolioRef) => folioExists(f) && refs.every((r) => r.notebookId === f.notebookId);
  const check = (ref: NoteRef, f: FolioRef) => {
    const nb = (s().notebooks as { id: string; isLocked?: boolean; isEncrypted?: boolean }[]).find((n) => n.id === ref.notebookId);
    if (!nb) throw new Stopped('notebook_not_found');
    if ((nb.isLocked || nb.isEncrypted) && !s().isNotebookUnlocked(nb.id)) throw new Stopped('notebookinfo_unreadable');
    if (ref.notebookId !== f.notebookId || !folioExists(f)) throw new Stopped('folio_notebook_mismatch');
  };
  const each = async (refs: readonly NoteRef[], f: FolioRef, op: (r: NoteRef, f: FolioRef) => Promise<void>) => {
    for (const r of refs) {
      check(r, f);
      await op(r, f);
    }
  };
  const run = async (operation: string, body: () => Promise<void>) => {
    try {
      await body();
    } catch (err) {
      s().setError(
        err instanceof Stopped ? stopText(err.reason, operation) : operationErrorText(s().appLanguage, err, `${operation}に失敗しました`),
      );
    }
  };
  return {
    async add(refs: readonly NoteRef[], folio: FolioRef) {
      if (!setsFit(refs, folio)) return s().setError(ADD_OTHER_NOTEBOOK);
      await run(OPERATION.add, () => each(refs, folio, ports.addNoteToFolio));
    },
    async remove(refs: readonly NoteRef[], folio: FolioRef) {
      if (!setsFit(refs, folio)) return s().setError(REMOVE_OTHER_NOTEBOOK);
      await run(OPERATION.remove, () => each(refs, folio, ports.removeNoteFromFolio));
    },
    async move(refs: readonly NoteRef[], from: FolioRef, to: FolioRef) {
      if (!setsFit(refs, from) || !setsFit(refs, to)) return s().setError(MOVE_OTHER_NOTEBOOK);
      await run(OPERATION.move, async () => {
        await each(refs, from, ports.removeNoteFromFolio);
        await each(refs, to, ports.addNoteToFolio);
      });
    },
  };
}

// ---- The store's add and remove of one note

/** The storage module's membership change: resolves to the note's new list of folio ids. */
export interface FolioMembershipStorage {
  addNoteToFolio(vaultPath: string, notebookId: string, noteId: string, folioId: string): Promise<string[]>;
  removeNoteFromFolio(vaultPath: string, notebookId: string, noteId: string, folioId: string): Promise<string[]>;
}

/** A failure that still changed the stored list carries it here. */
export class MembershipPartialError extends Error {
  constructor(
    message: string,
    readonly memberFolioIds: string[],
  ) {
    super(message);
  }
}

let membershipStorage: FolioMembershipStorage | null = null;
/** The note-field update path plugs in here; until then no folio actions are offered. */
export function setFolioMembershipStorage(s: FolioMembershipStorage | null): void {
  membershipStorage = s;
}
export const folioMembershipStorage = () => membershipStorage;

const FAILED_TEXT = { add: 'フォリオへの追加に失敗しました', remove: 'フォリオからの除去に失敗しました' } as const;

/** `addNoteToFolio` and `removeNoteFromFolio` on the store; each failure is shown and passed on. */
export function storeMembership(store: AppStore, storage: FolioMembershipStorage): FolioMembershipPorts {
  const s = () => store.getState();
  const setMembers = (ref: NoteRef, ids: string[]) =>
    store.setState({
      notes: s().notes.map((n) => (n.id === ref.noteId && n.notebookId === ref.notebookId ? { ...n, memberFolioIds: ids } : n)),
    });
  const change = (kind: 'add' | 'remove') => async (ref: NoteRef, folio: FolioRef) => {
    try {
      const exists = (s().folios as { id: string; notebookId?: string }[]).some(
        (f) => f.id === folio.folioId && (f.notebookId ?? folio.notebookId) === folio.notebookId,
      );
      const vaultPath = s().vaultPath;
      if (ref.notebookId !== folio.notebookId || !exists || !vaultPath) throw new Error('folio_notebook_mismatch');
      const op = kind === 'add' ? storage.addNoteToFolio : storage.removeNoteFromFolio;
      setMembers(ref, await op(vaultPath, folio.notebookId, ref.noteId, folio.folioId));
    } catch (err) {
      if (err instanceof MembershipPartialError) setMembers(ref, err.memberFolioIds);
      s().setError(operationErrorText(s().appLanguage, err, FAILED_TEXT[kind]));
      throw err;
    }
  };
  return { addNoteToFolio: change('add'), removeNoteFromFolio: change('remove') };
}
