// When a compact window reloads after a change made elsewhere: not while the user is typing
// in the post box (it waits until 600 ms passed without a keystroke, but never longer than
// 3 s after the first change it held back), and calendar refreshes asked for in a burst run
// once, 600 ms after the last request.

import type { SessionClock } from '../client/sessions';

export const TYPING_QUIET_MS = 600;
export const MAX_DEFER_MS = 3_000;
export const CALENDAR_COALESCE_MS = 600;

type Clock = Pick<SessionClock, 'now' | 'setTimeout' | 'clearTimeout'>;

export class DeferredRefresh {
  private lastTyping = -Infinity;
  private firstDeferred: number | null = null;
  private timer: unknown = null;

  constructor(
    private readonly clock: Clock,
    private readonly run: () => void,
  ) {}

  typed(): void {
    this.lastTyping = this.clock.now();
  }

  /** An outside change: refreshed now, or once typing pauses (3 s at most after the first held one). */
  changed(): void {
    const now = this.clock.now();
    if (now - this.lastTyping >= TYPING_QUIET_MS && this.firstDeferred === null) return this.fire();
    this.firstDeferred ??= now;
    this.schedule();
  }

  private schedule(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    const now = this.clock.now();
    const quietAt = this.lastTyping + TYPING_QUIET_MS;
    const limit = (this.firstDeferred ?? now) + MAX_DEFER_MS;
    const at = Math.min(Math.max(quietAt, now), limit);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      const t = this.clock.now();
      if (t - this.lastTyping >= TYPING_QUIET_MS || t >= limit) this.fire();
      else this.schedule();
    }, at - now);
  }

  private fire(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.firstDeferred = null;
    this.run();
  }

  dispose(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}

/** Runs `run` once, 600 ms after the last of a burst of requests. */
export class CoalescedRequest {
  private timer: unknown = null;

  constructor(
    private readonly clock: Clock,
    private readonly run: () => void,
  ) {}

  request(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.run();
    }, CALENDAR_COALESCE_MS);
  }

  dispose(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}
