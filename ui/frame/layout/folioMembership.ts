// Adding notes to a folio, removing them and moving them between folios: the whole set is
// checked first, then each note again just before it is handled, so that a notebook locked
// or a folio reloaded half-way stops the run with the notes done so far kept.

import type { AppStore } from '../store';
import type { FolioRef, NoteRef } from '../../organise/dragStore';
import { ADD_OTHER_NOTEBOOK, REMOVE_OTHER_NOTEBOOK } from '../../organise/actions';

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
  const folioExists = (f: FolioRef) => (s().folios as { id: string; notebookId?: string }[]).some((x) => x.id === f.folioId && (x.notebookId ?? f.notebookId) === f.notebookId);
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
      s().setError(err instanceof Stopped ? stopText(err.reason, operation) : `${operation}に失敗しました: ${err instanceof Error ? err.message : String(err)}`);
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
