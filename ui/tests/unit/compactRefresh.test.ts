// The compact window's refresh after outside changes: held back while the post box is typed
// in, never more than 3 s after the first held change; calendar requests coalesced.

import { describe, expect, it } from 'vitest';
import { CoalescedRequest, DeferredRefresh } from '../../organise/compactRefresh';
import { manualClock } from '../manualClock';

describe('the deferred refresh', () => {
  it('refreshes at once when nobody typed lately, and 600 ms after the last keystroke otherwise', async () => {
    const clock = manualClock();
    let runs = 0;
    const r = new DeferredRefresh(clock, () => runs++);
    r.changed();
    expect(runs).toBe(1);
    r.typed();
    await clock.advance(100);
    r.changed();
    expect(runs).toBe(1);
    await clock.advance(499);
    expect(runs).toBe(1);
    await clock.advance(1);
    expect(runs).toBe(2);
  });

  it('a second change while typing goes on waits, but never beyond 3 s after the first', async () => {
    const clock = manualClock();
    let runs = 0;
    const r = new DeferredRefresh(clock, () => runs++);
    r.typed();
    r.changed();
    for (let i = 0; i < 14; i++) {
      await clock.advance(200);
      r.typed();
      if (i === 5) r.changed();
    }
    // 2.8 s of typing: still held.
    expect(runs).toBe(0);
    await clock.advance(200);
    expect(runs).toBe(1);
    expect(clock.pending()).toBe(0);
  });
});

describe('the coalesced calendar refresh', () => {
  it('runs once, 600 ms after the last request', async () => {
    const clock = manualClock();
    let runs = 0;
    const c = new CoalescedRequest(clock, () => runs++);
    c.request();
    await clock.advance(400);
    c.request();
    await clock.advance(599);
    expect(runs).toBe(0);
    await clock.advance(1);
    expect(runs).toBe(1);
  });
});
