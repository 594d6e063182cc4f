// Custom orders: database rows of note ids per scope, mirrored into `.orderindex`.

import { markNotesDbWritten, notesDbLoadCustomOrder, notesDbSaveCustomOrder } from '../client/commands';
import { recordOrderIndexScope } from '../client/indexFiles';

export function loadCustomOrder(notebookPath: string, scope: string): Promise<string[]> {
  return notesDbLoadCustomOrder(notebookPath, { scope });
}

/** The notebook an order belongs to. */
export interface OrderNotebook {
  notebookPath: string;
  notebookId: string;
  isEncrypted?: boolean;
}

/** Saves the order and mirrors it; failures are dropped (the next save writes it all again). */
export async function saveCustomOrder(nb: OrderNotebook, scope: string, noteIds: string[]): Promise<void> {
  try {
    await notesDbSaveCustomOrder(nb.notebookPath, { scope, noteIds });
    await recordOrderIndexScope(nb.notebookPath, nb.isEncrypted === true, { scope, noteIds }, nb.notebookId);
  } catch (err) {
    console.warn('[customOrder] not saved:', err);
  }
}

export async function resetCustomOrder(nb: OrderNotebook, scope: string): Promise<void> {
  await markNotesDbWritten().catch(() => undefined);
  await saveCustomOrder(nb, scope, []);
}
