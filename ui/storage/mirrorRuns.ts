// Scheduling of the store's reconciles. Each notebook and file kind has one run at a time;
// asking during a run queues exactly one more. A file unchanged since it was last applied,
// or still as this window wrote it, is skipped.

import { notesDbExists } from '../client/commands';
import { getOwnWrite, MirrorDeferredError } from '../client/indexFiles';
import {
  applyMetaIndex,
  reconcileOrderFromIndex,
  reconcilePinsFromIndex,
  reconcileSignature,
  type MetaApplyHolder,
  type PinReconcileResult,
} from '../client/mirrorReconcile';
import { getNotesDbReadOnlyVersion, sessionNow, sessionSleep } from '../client/sessions';
import type { AppState } from '../state/store';
import { withStorePins } from '../vault/pinToggles';

export const TYPING_QUIET_MS = 600;
export const TYPING_WAIT_MS = 500;

export interface ReconcileNotebook {
  path: string;
  notebookId: string;
  encrypted: boolean;
  readOnly: boolean;
  /** Encrypted and its key not held. */
  locked: boolean;
}

export interface ReconcilePorts {
  notebook(notebookId: string): ReconcileNotebook | null;
  /** Whether the caller's generation is still the store's. */
  isCurrent(gen: number | undefined): boolean;
  /** When the user last typed (0: never). */
  lastTypedAt(): number;
  applyPins(notebookId: string, result: PinReconcileResult): void;
  /** Makes the lists reload after orders or metadata changed. */
  bumpExternalChange(): void;
}

export interface ReconcileOptions {
  reason?: string;
  gen?: number;
  /** Orders only: run now, outside the queue, without the typing wait and the signature skip. */
  force?: boolean;
}

type Kind = 'pinindex' | 'orderindex' | 'metaindex';

export function createMirrorReconciles(ports: ReconcilePorts) {
  const applied = new Map<string, string>();
  const runs = new Map<string, { dirty: boolean; done: Promise<void> }>();

  async function once(kind: Kind, notebookId: string, options: ReconcileOptions): Promise<void> {
    const nb = ports.notebook(notebookId);
    if (!nb || nb.readOnly || (nb.encrypted && nb.locked)) return;
    const exists = await notesDbExists({ notebookPath: nb.path }).catch(() => false);
    if (exists !== true || !ports.isCurrent(options.gen)) return;
    const force = options.force === true;
    if (!force && sessionNow() - ports.lastTypedAt() < TYPING_QUIET_MS) await sessionSleep(TYPING_WAIT_MS);
    const key = `${kind}\0${nb.path}`;
    const sig = await reconcileSignature(kind, nb.path);
    if (!force) {
      if (applied.get(key) === sig) return;
      const own = getOwnWrite(kind, nb.path);
      // The file is as this window wrote it over the state it had applied: nothing new in it.
      const wrap = (s: string) => (kind === 'metaindex' ? `${s}|copies:[]` : s);
      if (own && sig === wrap(own.post) && applied.get(key) === wrap(own.pre)) {
        applied.set(key, sig);
        return;
      }
    }
    const holder: MetaApplyHolder = {};
    try {
      if (kind === 'pinindex') {
        const result = await reconcilePinsFromIndex(nb.path, nb.encrypted, nb.notebookId);
        if (result) ports.applyPins(notebookId, result);
      } else if (kind === 'orderindex') {
        if (await reconcileOrderFromIndex(nb.path, nb.encrypted, nb.notebookId)) ports.bumpExternalChange();
      } else if ((await applyMetaIndex(nb.path, nb.encrypted, nb.notebookId, holder)) > 0) ports.bumpExternalChange();
    } catch (err) {
      // A mirror waiting for its key is looked at again on the next occasion.
      if (err instanceof MirrorDeferredError) return;
      throw err;
    }
    if (holder.held) applied.delete(key);
    else applied.set(key, await reconcileSignature(kind, nb.path));
  }

  function queued(kind: Kind, notebookId: string, options: ReconcileOptions): Promise<void> {
    const key = `${kind}\0${notebookId}`;
    const running = runs.get(key);
    if (running) {
      running.dirty = true;
      return running.done;
    }
    const entry = { dirty: false, done: Promise.resolve() };
    entry.done = (async () => {
      try {
        do {
          entry.dirty = false;
          await once(kind, notebookId, options).catch(() => undefined);
        } while (entry.dirty);
      } finally {
        runs.delete(key);
      }
    })();
    runs.set(key, entry);
    return entry.done;
  }

  return {
    reconcilePinsForNotebook: (notebookId: string, options: ReconcileOptions = {}) => queued('pinindex', notebookId, options),
    reconcileOrderForNotebook: (notebookId: string, options: ReconcileOptions = {}) =>
      options.force ? once('orderindex', notebookId, options).catch(() => undefined) : queued('orderindex', notebookId, options),
    reconcileMetaForNotebook: (notebookId: string, options: ReconcileOptions = {}) => queued('metaindex', notebookId, options),
    /** All three kinds at once (the main window: on focus, and when notes.db changed outside). */
    reconcileAll: (notebookId: string, options: ReconcileOptions = {}) =>
      Promise.all([
        queued('pinindex', notebookId, options),
        queued('orderindex', notebookId, options),
        queued('metaindex', notebookId, options),
      ]).then(() => undefined),
  };
}

export type MirrorReconciles = ReturnType<typeof createMirrorReconciles>;

// ---- The store's reconciles

let typedAt = 0;
/** Notes a key press, so that a reconcile waits while the user types. */
function recordTyping(): void {
  typedAt = sessionNow();
}

export interface ReconcileActions {
  reconcilePinsForNotebook(notebookId: string, options?: ReconcileOptions): Promise<void>;
  reconcileOrderForNotebook(notebookId: string, options?: ReconcileOptions): Promise<void>;
  reconcileMetaForNotebook(notebookId: string, options?: ReconcileOptions): Promise<void>;
  /** Marks a key press or an edit, so that a reconcile waits while the user types. */
  setInputActivity(): void;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends ReconcileActions {}
}

/** The three reconciles on the store's notebooks; pins found land in the store's notebooks and folios. */
export function storeReconciles(get: () => AppState, set: (partial: Partial<AppState>) => void): ReconcileActions {
  const runs = createMirrorReconciles({
    notebook(notebookId) {
      const nb = get().notebooks.find((n) => n.id === notebookId);
      if (!nb || typeof nb.path !== 'string') return null;
      const encrypted = nb.isLocked === true;
      return {
        path: nb.path,
        notebookId,
        encrypted,
        readOnly: getNotesDbReadOnlyVersion(nb.path) !== null,
        locked: encrypted && !get().isNotebookUnlocked(notebookId),
      };
    },
    isCurrent: () => true,
    lastTypedAt: () => typedAt,
    applyPins(notebookId, result) {
      const s = get();
      const folioPins = new Map(result.changedFolioPins.map((f) => [f.folioId, f.pinnedNoteIds]));
      const patch: Partial<AppState> = {};
      if (folioPins.size > 0) patch.folios = s.folios.map((f) => (folioPins.has(f.id) ? { ...f, pinnedNoteIds: folioPins.get(f.id) } : f));
      if (result.notebookPins) {
        const pins = result.notebookPins;
        patch.notebooks = s.notebooks.map((n) => (n.id === notebookId ? withStorePins(n, pins, result.notebookEncryption) : n));
      }
      set(patch);
    },
    bumpExternalChange: () => get().bumpExternalNotesDbChangeNonce(),
  });
  return {
    reconcilePinsForNotebook: runs.reconcilePinsForNotebook,
    reconcileOrderForNotebook: runs.reconcileOrderForNotebook,
    reconcileMetaForNotebook: runs.reconcileMetaForNotebook,
    setInputActivity: recordTyping,
  };
}
