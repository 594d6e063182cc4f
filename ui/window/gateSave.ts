// A note or compact window's answer to `gate-save-and-close`: every request is reported,
// the first one saves, relays the worst rescue, acknowledges and closes the window.

import type { Release } from '../client/bridge';
import { appendOpLog } from '../client/oplog';
import { windows } from '../client/shell';
import { raceTimeout } from './chain';
import type { FramePorts, RescueResult } from './framePorts';
import { onWindowEvent, sendWindowEvent } from './windowEvents';
import type { RescueKind } from './windowEvents';
import type { WindowKind } from './windowKind';

export const RESOURCE_WRITE_WAIT_MS = 1_500;

const SEVERITY: Record<RescueKind, number> = { failed: 5, 'rescued-outside-kept': 4, 'rescued-outside': 3, rescued: 2, titleOnly: 1 };

/** The rescue result to relay: the most severe one, or null. */
export function mostSevereRescue(results: readonly RescueResult[]): RescueResult | null {
  let worst: RescueResult | null = null;
  for (const r of results) if (!worst || (SEVERITY[r.kind] ?? 0) > (SEVERITY[worst.kind] ?? 0)) worst = r;
  return worst;
}

/** A random id for this page, telling a reloaded window apart from its predecessor. */
export function makeInstanceId(): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    // fall through to the plain form
  }
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

async function step<T>(fn: () => Promise<T>, fallback: T): Promise<T> {
  try {
    return await fn();
  } catch {
    return fallback;
  }
}

export function answerGateSave(
  kind: Exclude<WindowKind, 'main'>,
  label: string,
  ports: FramePorts,
  instanceId = makeInstanceId(),
): Promise<Release> {
  let closing = false;
  const saveAndClose = async () => {
    // Requests already delivered are reported before the window goes.
    await new Promise((r) => setTimeout(r, 0));
    try {
      await ports.saveCurrentNote();
    } catch {
      if (kind === 'note') await appendOpLog('NOTE_WINDOW_GATE_SAVE_FAILED', 'save on gate lock failed').catch(() => undefined);
    }
    if (await step(() => ports.hasUnsavedEdits(), true)) {
      const worst = mostSevereRescue(await step(() => ports.rescueCurrentBody(), []));
      if (worst) await sendWindowEvent('subwindow-note-rescued', worst).catch(() => undefined);
    }
    if (kind === 'note' && !ports.keyRevoked()) {
      await raceTimeout(
        step(() => ports.waitEncryptedResourceWrites(RESOURCE_WRITE_WAIT_MS), undefined),
        RESOURCE_WRITE_WAIT_MS,
        undefined,
      );
    }
    const { noteId, notebookId } = ports.selectedNote();
    await sendWindowEvent('saved-and-closing', { label, noteId, notebookId }).catch(() => undefined);
    await windows.destroy().catch(() => undefined);
  };
  return onWindowEvent('gate-save-and-close', () => {
    const first = !closing;
    closing = true;
    void (async () => {
      if (kind === 'note') await step(() => ports.commitSourceDraft(), undefined);
      const dirty = await step(() => ports.hasUnsavedEdits(), true);
      await sendWindowEvent('gate-save-received', { label, dirty, instanceId }).catch(() => undefined);
      if (first) await saveAndClose();
    })();
  });
}
