// The main window's answers to sub-windows about keys: a note or compact window that is
// ready for its notebook's key hears "vault-key-ready" once the main window holds that key,
// at once or after the main window unlocks the notebook. The rescue notices a sub-window
// reports arrive here too.

import type { Release } from '../client/bridge';
import type { AppStore } from '../state/store';
import { onWindowEvent, sendWindowEventTo } from '../window/windowEvents';

// Window label -> the notebook whose key it waits for.
const waiting = new Map<string, string>();
// How many hand-overs run in this page; the windows waiting are forgotten when the last ends.
let handovers = 0;

const tell = (label: string) =>
  void sendWindowEventTo(label, 'vault-key-ready', {}).catch((err: unknown) => console.warn('[keys] vault-key-ready not sent:', err));

/** After the main window unlocked a notebook: the windows that asked for its key get it now. */
export function announceKeyReady(notebookId: string): void {
  for (const [label, id] of [...waiting]) {
    if (id !== notebookId) continue;
    waiting.delete(label);
    tell(label);
  }
}

/** Starts the main window's key hand-over and rescue-notice listeners; resolves to their release. */
export async function startKeyHandover(store: AppStore): Promise<Release> {
  const answer = (label: string, notebookId: string) => {
    if (store.getState().isNotebookUnlocked(notebookId)) {
      waiting.delete(label);
      tell(label);
    } else waiting.set(label, notebookId);
  };
  handovers++;
  const releases: Release[] = [];
  let live = true;
  const stop = () => {
    if (!live) return;
    live = false;
    for (const r of releases.splice(0)) r();
    if (--handovers === 0) waiting.clear();
  };
  try {
    releases.push(await onWindowEvent('note-ready', (p) => p && answer(p.windowLabel, p.notebookId)));
    releases.push(await onWindowEvent('compact-ready', (p) => p && answer(`compact-${p.notebookId}`, p.notebookId)));
    releases.push(await onWindowEvent('subwindow-note-rescued', (p) => p && store.getState()._onSubwindowRescued(p)));
  } catch (err) {
    stop();
    throw err;
  }
  return stop;
}
