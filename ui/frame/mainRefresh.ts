// What the main window refreshes by itself: on each focus (the drag-drop state always, the
// rest once past the start-up gate),
// every minute, and shortly after another program changed the selected notebook's database.

import type { Release } from '../client/bridge';
import type { FramePorts } from '../window/framePorts';
import type { AppStore } from '../state/store';

export const FOCUS_REASON = 'window:focus';
export const INTERVAL_REASON = 'interval60s';
export const INTERVAL_MS = 60_000;
export const OUTSIDE_CHANGE_QUIET_MS = 1_000;

export interface RefreshSources {
  onFocus(handler: () => void): Promise<Release>;
  onOutsideChange(handler: (notebookId: string) => void): Promise<Release>;
}

export async function startMainRefresh(
  store: AppStore,
  ports: FramePorts,
  sources: RefreshSources,
  reapplyDragDrop: () => void,
): Promise<Release> {
  const quietly = (p: Promise<unknown>) => void p.catch((err: unknown) => console.error('[mainRefresh]', err));
  const passed = () => store.getState().startupGate === 'passed';
  const onFocus = () => {
    reapplyDragDrop();
    if (!passed()) return;
    quietly(ports.refreshNotebooks());
    const selected = store.getState().selectedNotebookId;
    if (selected) quietly(ports.reconcileIndexes(selected, FOCUS_REASON));
    quietly(ports.retryPendingReopen());
  };
  const every = setInterval(() => {
    const selected = store.getState().selectedNotebookId;
    if (passed() && selected) quietly(ports.reconcileIndexes(selected, INTERVAL_REASON));
  }, INTERVAL_MS);

  let timer: ReturnType<typeof setTimeout> | undefined;
  let running = false;
  const fire = (notebookId: string) => {
    timer = undefined;
    // A refresh still running pushes the next one back.
    if (running) return schedule(notebookId);
    running = true;
    ports
      .reopenAfterOutsideChange(notebookId)
      .catch((err: unknown) => console.error('[mainRefresh] reopen failed:', err))
      .finally(() => (running = false));
  };
  const schedule = (notebookId: string) => {
    clearTimeout(timer);
    timer = setTimeout(() => fire(notebookId), OUTSIDE_CHANGE_QUIET_MS);
  };
  const releases = await Promise.all([
    sources.onFocus(onFocus),
    sources.onOutsideChange((id) => {
      if (id && id === store.getState().selectedNotebookId) schedule(id);
    }),
  ]);
  return () => {
    clearInterval(every);
    clearTimeout(timer);
    for (const r of releases) r();
  };
}
