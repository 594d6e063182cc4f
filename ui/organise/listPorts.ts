// Where the list hands work to modules built elsewhere: the folio mirror, the order
// restore from `.orderindex`, and the window's localStorage. The order restore throws until
// the main window's start-up plugs it in.

import type { FolioRow } from '../client/records';
import { syncFolioMirror } from './folioMirror';
import { notWired } from '../frame/unwired';

export interface ListPorts {
  /** Rewrites the notebook's folio mirror file. */
  syncFolioMirror(notebookPath: string, notebookId: string, options?: { preloadedRows?: readonly FolioRow[]; allowEmpty?: boolean }): Promise<void>;
  /** Restores a notebook's orders from `.orderindex`. */
  reconcileOrderForNotebook(notebookId: string, options: { reason: string; force: boolean }): Promise<void>;
  localStorage: Pick<Storage, 'getItem' | 'setItem'> | null;
}

function windowStorage(): ListPorts['localStorage'] {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

const ports: ListPorts = {
  syncFolioMirror: (notebookPath, notebookId, options) => syncFolioMirror(notebookPath, { ...options, notebookId }),
  reconcileOrderForNotebook: async () => notWired('reconcileOrderForNotebook')(),
  localStorage: windowStorage(),
};

export function setListPorts(patch: Partial<ListPorts>): void {
  Object.assign(ports, patch);
}

export const listPorts = (): ListPorts => ports;
