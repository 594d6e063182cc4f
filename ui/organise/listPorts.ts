// Where the list hands work to modules built elsewhere: the folio mirror, the order
// restore from `.orderindex`, and the window's localStorage. Each seam throws until the
// window's start-up plugs the real one in, so an unplugged one is seen at once.

import type { FolioRow } from '../client/records';
import { syncFolioMirror } from '../storage/folioMirror';
import { PortNotInWindow } from '../window/framePorts';
import { PortNotWired, portSet } from '../window/unwired';

export interface ListPorts {
  /** Rewrites the notebook's folio mirror file. */
  syncFolioMirror(
    notebookPath: string,
    notebookId: string,
    options?: { preloadedRows?: readonly FolioRow[]; allowEmpty?: boolean },
  ): Promise<void>;
  /** Restores a notebook's orders from `.orderindex`. */
  reconcileOrderForNotebook(notebookId: string, options: { reason: string; force: boolean }): Promise<void>;
  localStorage: Pick<Storage, 'getItem' | 'setItem'> | null;
}

export class ListPortUnplugged extends PortNotWired {
  constructor(readonly port: keyof ListPorts) {
    super(port);
  }
}

const unplugged = (port: keyof ListPorts) => () => {
  throw new ListPortUnplugged(port);
};

const initial = (): ListPorts => ({
  syncFolioMirror: unplugged('syncFolioMirror'),
  reconcileOrderForNotebook: unplugged('reconcileOrderForNotebook'),
  localStorage: { getItem: unplugged('localStorage'), setItem: unplugged('localStorage') },
});

const set = portSet(initial);

export const setListPorts = set.set;

/** A window plugs every seam at once: the parameter lists each, so none is forgotten. */
export function plugListPorts(all: ListPorts): void {
  set.set(all);
}

/** Back to the unplugged seams (tests). */
export const resetListPorts = set.reset;

/** Every seam, by name. */
export const LIST_PORTS = set.names;

function windowStorage(): ListPorts['localStorage'] {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The seams every window serves the same way: the folio mirror module and the page's own storage. */
export const listWindowPorts = (): Pick<ListPorts, 'syncFolioMirror' | 'localStorage'> => ({
  syncFolioMirror: (notebookPath, notebookId, options) => syncFolioMirror(notebookPath, { ...options, notebookId }),
  localStorage: windowStorage(),
});

/** A sub-window's seams: it has no note list of its own whose order could be restored. */
export const subWindowListPorts = (window: string): ListPorts => ({
  ...listWindowPorts(),
  reconcileOrderForNotebook: () => Promise.reject(new PortNotInWindow('reconcileOrderForNotebook', window)),
});

export const listPorts = set.get;

/** The seams still unplugged, for the window's port check. */
export const listPortsCheck = (): (keyof ListPorts)[] => LIST_PORTS.filter((p) => !set.isPlugged(p));
