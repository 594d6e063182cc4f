// The events windows send each other, with their payloads, and who receives each: every
// window, `main` alone, or one window named by the sender.

import type { Release } from '../client/bridge';
import { emit, emitTo, listen } from '../client/invoke';
import type { Theme } from '../state/store';
import type { UpdateNotice } from '../state/records';

export type RescueKind = 'failed' | 'rescued-outside-kept' | 'rescued-outside' | 'rescued' | 'titleOnly';

export interface WindowEvents {
  'kq-theme-changed': { theme: Theme };
  'kq-content-protection-changed': { enabled: boolean };
  'kq-vault-prefs-changed': { path: string; tag: string };
  'kq-request-update-install': null;
  /** The main window's update as it stands, for the other windows' read-only notices. */
  'kq-update-state': { updateAvailable: UpdateNotice | null; updateStatus: string };
  /** A window that just started asks the main window for the above. */
  'kq-update-state-request': null;
  'note-window-init': { noteId: string; windowLabel: string };
  'note-window-data': Record<string, unknown>;
  'note-ready': { notebookId: string; windowLabel: string };
  'compact-ready': { notebookId: string };
  'vault-key-ready': Record<string, never>;
  'note-window-updated': { notebookId: string; noteId: string };
  'compact-note-updated': { notebookId: string; noteId: string };
  'compact-note-created': { notebookId: string; noteId: string };
  'main-note-saved': { notebookId: string; noteId: string };
  'gate-save-and-close': null;
  'gate-save-received': { label: string; dirty: boolean; instanceId: string };
  'saved-and-closing': { label: string; noteId: string | null; notebookId: string | null };
  'subwindow-note-rescued': { kind: RescueKind; title: string; notebookId: string };
  'navigate-to-folio': { notebookId: string; folioId: string };
  'navigate-to-tag': { notebookId: string; tag: string };
  'navigate-to-facet': { notebookId: string; facetId: string; value: string };
  'navigate-to-note-resource': { notebookId: string; noteId: string };
  /** A link to a note clicked in a note window: `persistentId` names the linked note's notebook ("" when the link names none). */
  'navigate-to-note': { notebookId: string; noteId: string; persistentId: string };
  'notebook-note-count-dirty': { notebookPath: string };
}

export type WindowEventName = keyof WindowEvents;

/** Events a sender addresses to one window of its choice. */
export type TargetedEvent = 'note-window-data' | 'vault-key-ready' | 'gate-save-and-close';

const TO_MAIN: ReadonlySet<WindowEventName> = new Set<WindowEventName>([
  'kq-update-state-request',
  'compact-note-updated',
  'compact-note-created',
  'subwindow-note-rescued',
  'navigate-to-folio',
  'navigate-to-tag',
  'navigate-to-facet',
  'navigate-to-note-resource',
  'navigate-to-note',
  'notebook-note-count-dirty',
]);

/** Where an event goes when its sender names no window: `main`, or every window. */
export function targetOf(event: WindowEventName): string {
  return TO_MAIN.has(event) ? 'main' : '*';
}

/** Sends an event to its receivers (every window, or `main` for the events meant for it). */
export function sendWindowEvent<E extends Exclude<WindowEventName, TargetedEvent>>(event: E, payload: WindowEvents[E]): Promise<void> {
  const target = targetOf(event);
  return target === '*' ? emit(event, payload) : emitTo(target, event, payload);
}

/** Sends an event to the one window `label`. */
export function sendWindowEventTo<E extends TargetedEvent>(label: string, event: E, payload: WindowEvents[E]): Promise<void> {
  return emitTo(label, event, payload);
}

export function onWindowEvent<E extends WindowEventName>(event: E, handler: (payload: WindowEvents[E]) => void): Promise<Release> {
  return listen(event, (p) => handler(p as WindowEvents[E]));
}
