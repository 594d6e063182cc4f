// The start of a compact post window: the vault and its notebook loaded, then "compact-ready"
// sent to the main window; the key hand-over, the outside-change and close listeners, the
// preserve hold of a post under way, and every port a compact window answers.

import { useEffect, useRef, type RefObject } from 'react';
import { listenBackend } from '../client/events';
import { unregisterNotebookKey } from '../client/commands';
import { registerPreserveHoldWaiter, startPreserveHoldListener } from '../client/sessions';
import { events } from '../client/shell';
import { normalizePath } from '../client/helpers';
import { subscribeVaultPrefs } from '../client/vaultPrefs';
import { MAIN_ONLY_PORTS, plugFramePorts, portsNotInWindow, registerPortCheck } from '../window/framePorts';
import { listPortsCheck, plugListPorts, subWindowListPorts } from './listPorts';
import { plugVaultLoadPorts, vaultLoadPortsCheck } from '../vault/loadPorts';
import { subWindowVaultPorts } from '../vault/windowVaultPorts';
import { indexFramePorts } from '../window/ports';
import { waitEncryptedResourceWrites } from '../storage/resourceList';
import type { AppStore } from '../state/store';
import { onWindowEvent, sendWindowEvent } from '../window/windowEvents';
import type { DeferredRefresh } from './compactRefresh';
import { findNotebook } from '../storage/paging';

export interface CompactStart {
  store: AppStore;
  notebookId: string;
  /** The refresh that follows an outside change of the notebook's database. */
  outside: DeferredRefresh;
  /** The post being written, which a close and a preserve hold wait for. */
  posting: RefObject<Promise<unknown> | null>;
  /** Whether a post is under way (an edit not yet saved, to the frame). */
  busy(): boolean;
  onClose(): Promise<void>;
  /** The search key: the timeline's search opens. */
  onOpenSearch(): void;
  /** The notebook is selected and the main window told. */
  onReady(): void;
}

/** Releases a notebook key this window registered but its store does not hold. */
export function dropUnheldKey(store: AppStore, notebookId: string): Promise<void> {
  if (store.getState().isNotebookUnlocked(notebookId)) return Promise.resolve();
  return unregisterNotebookKey({ notebookId }).then(
    () => undefined,
    () => undefined,
  );
}

/** Runs once per window; the callbacks are read when they are called. */
export function useCompactStart(w: CompactStart): void {
  const latest = useRef(w);
  latest.current = w;
  const { store, notebookId } = w;
  // Start: the vault and this notebook, then "compact-ready"; the key hand-over and the window's listeners.
  useEffect(() => {
    let gone = false;
    const releases: Promise<() => void>[] = [];
    const s = () => store.getState();
    releases.push(onWindowEvent('vault-key-ready', () => void s().unlockNotebookForCompactWindow(s().selectedNotebookId ?? notebookId)));
    releases.push(
      listenBackend('external-notes-db-changed', (p) => {
        if (p?.notebookId !== notebookId) return;
        markStale(store, notebookId);
        w.outside.changed();
      }),
    );
    releases.push(events.onCloseRequested(() => void latest.current.onClose()));
    // The main window's choice of notebook reaches this window through the shared preferences.
    const offPrefs = subscribeVaultPrefs((prefs) => {
      const chosen = (prefs as { lastActiveNotebookId?: unknown }).lastActiveNotebookId;
      if (typeof chosen === 'string' && chosen !== '' && chosen !== s().selectedNotebookId) {
        console.info('[compact] the main window chose notebook', chosen, 'in place of', s().selectedNotebookId);
        store.setState({ selectedNotebookId: chosen });
      }
    });
    registerPreserveHoldWaiter((path) => {
      const own = findNotebook(store, notebookId);
      return own && normalizePath(own.path) === normalizePath(path) ? (w.posting.current ?? undefined) : undefined;
    });
    void startPreserveHoldListener().catch((err: unknown) => console.error('[compact] hold listener not started:', err));
    // Every frame port of a compact window, in one call; the main window's own are answered as absent.
    plugFramePorts({
      saveCurrentNote: async () => {
        s().flushPendingNoteUpdates();
        await w.posting.current?.catch(() => undefined);
        await dropUnheldKey(store, notebookId);
      },
      hasUnsavedEdits: async () => latest.current.busy(),
      // A post is written whole or not at all: nothing is left to rescue, and no draft is held.
      rescueCurrentBody: async () => [],
      commitSourceDraft: async () => undefined,
      keyRevoked: () => false,
      selectedNote: () => ({ noteId: null, notebookId: notebookId }),
      waitEncryptedResourceWrites: async (ms) => {
        const own = findNotebook(store, notebookId);
        if (own) await waitEncryptedResourceWrites(own.path, ms);
      },
      // The search key opens the timeline's search, except while typing in a field.
      focusInEditor: () => typingInField(document.activeElement),
      openNoteSearch: () => {
        latest.current.onOpenSearch();
      },
      ...indexFramePorts,
      ...portsNotInWindow('compact', MAIN_ONLY_PORTS),
    });
    plugListPorts(subWindowListPorts('compact'));
    registerPortCheck('list', listPortsCheck);
    plugVaultLoadPorts(subWindowVaultPorts('compact'));
    registerPortCheck('vault', vaultLoadPortsCheck);
    void (async () => {
      try {
        if (!s().isLoaded) await s().initVaultForWindow(null, notebookId);
        if (gone) return;
        await s().selectNotebook(notebookId);
        latest.current.onReady();
        await sendWindowEvent('compact-ready', { notebookId: notebookId });
      } catch (err) {
        console.error('[compact] start failed:', err);
      }
    })();
    return () => {
      gone = true;
      offPrefs();
      registerPreserveHoldWaiter(null);
      for (const r of releases) void r.then((release) => release()).catch(() => undefined);
    };
    // The start runs once per window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

/** After an outside change: the loaded bodies of the notebook's notes are read again when next shown. */
function markStale(store: AppStore, notebookId: string): void {
  const s = store.getState();
  const notes = s.notes as { id: string; notebookId: string; content: string }[];
  if (!notes.some((n) => n.notebookId === notebookId && n.content !== '')) return;
  for (const n of notes)
    if (n.notebookId === notebookId && n.content !== '') void s.reloadNoteFromDb(n.id, { notNewer: 'keep' }).catch(() => undefined);
}

/** Whether the focus is in a field being typed into. */
function typingInField(el: Element | null): boolean {
  return el instanceof HTMLElement && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
}
