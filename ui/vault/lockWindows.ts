// Before notebooks lock, the windows that may hold their keys are asked to save and close.
// A window that answers is given time; one that never answers, or answers clean and stays,
// is closed; one that keeps reporting unsaved work is closed only after two minutes of it.

import type { Release } from '../client/bridge';
import { sessionNow, sessionSleep } from '../client/sessions';
import { events, windows } from '../client/shell';
import { onWindowEvent, sendWindowEventTo } from '../window/windowEvents';

export const LOCK_SAVE_FIRST_WAIT_MS = 5_000;
export const LOCK_SAVE_SECOND_WAIT_MS = 10_000;
export const LOCK_DIRTY_CLOSE_AFTER_MS = 120_000;
export const LOCK_CLOSE_ACK_WAIT_MS = 2_000;

export interface CloseCounts {
  closed: number;
  silent: number;
  clean: number;
  dirtyOverLimit: number;
  notClosed: number;
}

export interface CloseRound {
  counts: CloseCounts;
  /** Labels that reported unsaved work and stay open. */
  dirtyOpen: Set<string>;
}

/** Where the round reaches the windows; the real ones by default. */
export interface LockWindowPorts {
  labels(): Promise<string[]>;
  send(label: string): Promise<void>;
  destroy(label: string): Promise<void>;
  onAck(handler: (label: string) => void): Promise<Release[]>;
  onReceived(handler: (p: { label: string; dirty: boolean; instanceId: string }) => void): Promise<Release>;
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realLockWindowPorts: LockWindowPorts = {
  labels: () => windows.labels(),
  send: (label) => sendWindowEventTo(label, 'gate-save-and-close', null),
  destroy: async (label) => void (await windows.destroy(label)),
  onAck: async (handler) => [await onWindowEvent('saved-and-closing', (p) => p && handler(p.label)), await events.onDestroyed(handler)],
  onReceived: (handler) => onWindowEvent('gate-save-received', (p) => p && handler(p)),
  now: sessionNow,
  sleep: sessionSleep,
};

// The label and instance id of a working window -> when it was first seen dirty during a lock.
const dirtySince = new Map<string, number>();

/**
 * Asks `requested` to save and close and waits (`firstWaitMs`, then `secondWaitMs` after asking
 * again those that neither acknowledged nor answered); then closes what of `closable` stayed.
 */
export async function closeWindowsForLock(
  requested: readonly string[],
  closable: ReadonlySet<string>,
  options: { firstWaitMs?: number; secondWaitMs?: number; onDirtyClosed?(label: string): void },
  ports: LockWindowPorts = realLockWindowPorts,
): Promise<CloseRound> {
  const counts: CloseCounts = { closed: 0, silent: 0, clean: 0, dirtyOverLimit: 0, notClosed: 0 };
  const dirtyOpen = new Set<string>();
  const open = new Set(await ports.labels().catch(() => []));
  const asked = [...new Set(requested)].filter((l) => l !== 'main' && open.has(l));
  if (asked.length === 0) return { counts, dirtyOpen };
  const acked = new Set<string>();
  const received = new Map<string, { dirty: boolean; instanceId: string }>();
  let wake: (() => void) | null = null;
  const releases: Release[] = [];
  try {
    releases.push(
      ...(await ports.onAck((label) => {
        acked.add(label);
        wake?.();
      })),
    );
    releases.push(await ports.onReceived((p) => received.set(p.label, { dirty: p.dirty !== false, instanceId: p.instanceId })));
    const pending = () => asked.filter((l) => !acked.has(l));
    const waitAll = async (ms: number) => {
      const until = ports.now() + ms;
      while (pending().length > 0 && ports.now() < until) {
        await Promise.race([ports.sleep(Math.min(500, Math.max(0, until - ports.now()))), new Promise<void>((r) => (wake = r))]);
        wake = null;
      }
    };
    for (const label of asked) await ports.send(label).catch(() => acked.add(label));
    await waitAll(options.firstWaitMs ?? LOCK_SAVE_FIRST_WAIT_MS);
    const again = pending().filter((l) => !received.has(l));
    for (const label of again) await ports.send(label).catch(() => undefined);
    if (pending().length > 0) await waitAll(options.secondWaitMs ?? LOCK_SAVE_SECOND_WAIT_MS);

    for (const label of pending()) {
      if (!closable.has(label)) continue;
      const answer = received.get(label);
      if (answer?.dirty) {
        const key = `${label}\0${answer.instanceId}`;
        const first = dirtySince.get(key) ?? ports.now();
        dirtySince.set(key, first);
        if (ports.now() - first < LOCK_DIRTY_CLOSE_AFTER_MS) {
          counts.notClosed++;
          dirtyOpen.add(label);
          continue;
        }
        counts.dirtyOverLimit++;
        options.onDirtyClosed?.(label);
      } else if (answer) counts.clean++;
      else counts.silent++;
      try {
        await ports.destroy(label);
        counts.closed++;
        dirtySince.forEach((_, k) => k.startsWith(`${label}\0`) && dirtySince.delete(k));
      } catch {
        counts.notClosed++;
        continue;
      }
      const until = ports.now() + LOCK_CLOSE_ACK_WAIT_MS;
      while (!acked.has(label) && ports.now() < until) await ports.sleep(100);
    }
    return { counts, dirtyOpen };
  } finally {
    for (const r of releases) r();
  }
}

export const addCounts = (a: CloseCounts, b: CloseCounts): CloseCounts => ({
  closed: a.closed + b.closed,
  silent: a.silent + b.silent,
  clean: a.clean + b.clean,
  dirtyOverLimit: a.dirtyOverLimit + b.dirtyOverLimit,
  notClosed: a.notClosed + b.notClosed,
});
